#pragma once
// The router of the Redfish service: routes are path patterns made of fixed
// segments and variables ("<name>", one non-empty segment each). At every
// segment a fixed segment is preferred to a variable; every route answers
// with and without one trailing "/". A path that matches only with another
// method is "method not allowed".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishHttp.h"

using RfHandler = std::function<RfAnswer(const RfRequest&)>;

// A group of routes registered under one name (the route groups of the
// service: Nic, Event, GPU, ...).
class RouteGroup {
public:
    struct Route {
        std::vector<std::string> methods;
        std::string pattern;
        RfHandler handler;
    };

    explicit RouteGroup(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void route(std::vector<std::string> methods, std::string pattern, RfHandler handler) {
        routes_.push_back(Route{std::move(methods), std::move(pattern), std::move(handler)});
    }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string name_;
    std::vector<Route> routes_;
};

class RfRouter {
public:
    enum class Outcome { Found, NotFound, MethodNotAllowed };
    struct Match {
        Outcome outcome = Outcome::NotFound;
        const RfHandler* handler = nullptr;
        RouteParams params;
        std::vector<std::string> allowed;  // for MethodNotAllowed
    };

    RfRouter();
    ~RfRouter();
    RfRouter(RfRouter&&) noexcept;
    RfRouter& operator=(RfRouter&&) noexcept;

    // Throws std::invalid_argument on a malformed pattern or when the same
    // method and pattern are registered twice.
    void add(const std::string& method, const std::string& pattern, RfHandler handler);
    void addGroup(const RouteGroup& group);
    // HEAD is matched as GET.
    Match match(std::string_view method, std::string_view path) const;

private:
    struct Node;
    std::unique_ptr<Node> root_;
};
