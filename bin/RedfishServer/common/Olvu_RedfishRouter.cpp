/*
 * Keeps routes as a tree with one level per path segment and finds the handler for a method and
 * path by walking it. add() cuts a pattern into segments, creates the nodes it lacks and stores
 * the handler at the last one; match() cuts the request path the same way and searches with
 * backtracking. Routes are added first, since nothing here locks the tree.
 */
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

#include <map>
#include <stdexcept>

// A node may have many fixed children but one variable child, whose name is kept here in the
// parent. A node without handlers is just a step towards longer routes.
struct RfRouter::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> variable;
    std::string varName;
    std::map<std::string, RfHandler, std::less<>> handlers;
};

// The special members are defined here because unique_ptr needs the complete Node to destroy it.
RfRouter::RfRouter() : root_(std::make_unique<Node>()) {}
RfRouter::~RfRouter() = default;
RfRouter::RfRouter(RfRouter&&) noexcept = default;
RfRouter& RfRouter::operator=(RfRouter&&) noexcept = default;

namespace {

// Splits "/a/b/" into {"a", "b"}: one trailing "/" is dropped.
std::vector<std::string_view> segments(std::string_view path) {
    // The views point into the caller's text, which must outlive them. "/a//b" gives "a", "" and
    // "b"; "/" gives no segments.
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') {
        return out;
    }
    path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t pos = path.find('/', start);
        out.push_back(path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace

void RfRouter::add(const std::string& method, const std::string& pattern, RfHandler handler) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("Route pattern must begin with '/': " + pattern);
    }
    Node* node = root_.get();
    for (std::string_view seg : segments(pattern)) {
        if (seg.empty()) {
            throw std::invalid_argument("Route pattern has an empty segment: " + pattern);
        }
        if (seg.front() == '<' && seg.back() == '>' && seg.size() > 2) {
            std::string name(seg.substr(1, seg.size() - 2));
            if (!node->variable) {
                node->variable = std::make_unique<Node>();
                node->varName = name;
            } else if (node->varName != name) {
                throw std::invalid_argument("Route variable name clash at " + pattern);
            }
            node = node->variable.get();
        } else {
            auto it = node->literal.find(seg);
            if (it == node->literal.end()) {
                it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
            }
            node = it->second.get();
        }
    }
    if (!node->handlers.emplace(method, std::move(handler)).second) {
        throw std::invalid_argument("Route registered twice: " + method + " " + pattern);
    }
}

void RfRouter::addGroup(const RouteGroup& group) {
    for (const auto& route : group.routes()) {
        for (const auto& method : route.methods) {
            add(method, route.pattern, route.handler);
        }
    }
}

namespace {

// Depth-first search, fixed segments before variables. `want` is the method;
// the first node that holds it wins. The first node with any handler is kept
// for the "method not allowed" answer.
template <class NodeT>
bool search(const NodeT* node, const std::vector<std::string_view>& segs, size_t i, std::string_view want,
            RouteParams& params, const NodeT*& found, const NodeT*& anyNode, RouteParams& anyParams) {
    if (i == segs.size()) {
        if (node->handlers.empty()) return false;
        // A node without the wanted method does not end the search: with POST on "/a/b" and GET on
        // "/a/<x>", a GET of "/a/b" goes on to the variable route.
        if (node->handlers.count(want)) {
            found = node;
            return true;
        }
        if (!anyNode) {
            anyNode = node;
            anyParams = params;
        }
        return false;
    }
    std::string_view seg = segs[i];
    auto it = node->literal.find(seg);
    if (it != node->literal.end()) {
        if (search(it->second.get(), segs, i + 1, want, params, found, anyNode, anyParams)) return true;
    }
    if (node->variable && !seg.empty()) {
        auto [pos, inserted] = params.insert_or_assign(node->varName, std::string(seg));
        if (search(node->variable.get(), segs, i + 1, want, params, found, anyNode, anyParams)) return true;
        // The failed branch's value must not reach another route. With "/a/<x>/c" and "/<y>/b/d",
        // the path "/a/b/d" first sets x to "b", fails at "d", drops x and then matches with y as
        // "a" alone.
        params.erase(pos);
    }
    return false;
}

}  // namespace

RfRouter::Match RfRouter::match(std::string_view method, std::string_view path) const {
    Match m;
    if (method == "HEAD") method = "GET";
    auto segs = segments(path);
    // Such a path has no segments, just like "/", and would otherwise match a route at the root.
    if (path.empty() || path.front() != '/') {
        return m;
    }
    RouteParams params;
    RouteParams anyParams;
    const Node* found = nullptr;
    const Node* anyNode = nullptr;
    if (search(root_.get(), segs, 0, method, params, found, anyNode, anyParams)) {
        m.outcome = Outcome::Found;
        // search() has seen this method at the node, so find() succeeds. The pointer leads into
        // the tree and is valid only while the tree lives.
        m.handler = &found->handlers.find(method)->second;
        m.params = std::move(params);
        return m;
    }
    if (anyNode) {
        m.outcome = Outcome::MethodNotAllowed;
        for (const auto& [name, h] : anyNode->handlers) {
            m.allowed.push_back(name);
        }
        // HEAD is served through GET, so handlers for GET and POST give "GET", "POST", "HEAD".
        if (anyNode->handlers.count("GET")) {
            m.allowed.push_back("HEAD");
        }
    }
    return m;
}
