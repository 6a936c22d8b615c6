/*
 * Turns JSON values into text and text into JSON values, and measures how deep and how large
 * either is. Writing is one recursive walk that appends to a single string, on one line or
 * indented, and yields plain ASCII. Reading scans the raw text for depth and, if a limit is set,
 * for item count, and then lets the library's event parser feed a builder that makes the tree. The
 * scans keep their own small state and need no parsed value, so oversized text is refused before a
 * tree is built. Read failures come back as an empty optional with a message, whereas writing too
 * deep a value throws.
 */
#include "lib/common/text/JsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "lib/common/text/PyNum.h"
#include "lib/common/text/Utf8.h"

namespace text {

namespace {

// Deepest nesting the writer follows: outside values are bounded at parse
// time, so only a value built by code can come near it.
constexpr int MAX_WRITE_DEPTH = static_cast<int>(2 * JSON_MAX_DEPTH);

// Writes one UTF-16 unit as a backslash, "u" and four hex digits. The mask holds it to four
// digits, so the six characters and the terminator fit the buffer.
void appendU(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "\\u%04x", v & 0xFFFF);
    out += buf;
}

void writeString(std::string& out, std::string_view s) {
    out += '"';
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        char32_t cp = utf8::next(s, pos);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x10000) {
                    // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600:
                    // the high ten bits 0x3D give d83d and the low ten bits 0x200 give de00.
                    char32_t v = cp - 0x10000;
                    appendU(out, 0xD800 | static_cast<unsigned>(v >> 10));
                    appendU(out, 0xDC00 | static_cast<unsigned>(v & 0x3FF));
                } else {
                    appendU(out, static_cast<unsigned>(cp));
                }
        }
    }
    out += '"';
}

// The words for NaN and the infinities are outside the JSON grammar, so jsonLoads rejects a text
// that holds them.
void writeFloat(std::string& out, double d) {
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
    else
        out += pyFloatRepr(d);
}

// indent < 0: one line; otherwise one item per line, `indent` spaces a level.
void write(std::string& out, const Json& v, bool sortKeys, int indent, int level) {
    // Call this only with indent >= 0: a negative indent cast to size_t would ask for an enormous
    // run of spaces.
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(lvl), ' ');
    };
    const char* sep = indent < 0 ? ", " : ",";
    // Bounds the recursion, since each level of nesting takes a stack frame. The exception passes
    // through jsonDumps and jsonDumpsIndented to their caller.
    if (level > MAX_WRITE_DEPTH) throw std::length_error("JSON value nested too deeply to write");
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        // Kept apart from the signed case so that values above the int64_t maximum keep their
        // digits.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_float: writeFloat(out, v.get<double>()); break;
        case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: {
            // Bytes have no JSON form: written as a list of numbers.
            out += '[';
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(static_cast<unsigned>(b));
            }
            out += ']';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += sep;
                first = false;
                if (indent >= 0) newline(level + 1);
                write(out, e, sortKeys, indent, level + 1);
            }
            // An empty list skips this line break and stays "[]" in indented output too.
            if (indent >= 0 && !v.empty()) newline(level);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            // Sorting works on pointers to the members, so the value itself is neither copied nor
            // reordered.
            std::vector<const std::pair<const std::string, Json>*> members;
            members.reserve(v.size());
            for (const auto& kv : v.get_ref<const Json::object_t&>()) members.push_back(&kv);
            if (sortKeys)
                std::stable_sort(members.begin(), members.end(),
                                 [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out += sep;
                first = false;
                if (indent >= 0) newline(level + 1);
                writeString(out, kv->first);
                out += ": ";
                write(out, kv->second, sortKeys, indent, level + 1);
            }
            if (indent >= 0 && !members.empty()) newline(level);
            out += '}';
            break;
        }
    }
}

}  // namespace

namespace {

// Calls f(c) for every byte of s outside string literals, until f answers
// false; answers whether the scan ran to the end.
template <class F>
bool scanOutsideStrings(std::string_view s, F&& f) {
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and a bracket after
            // it is still taken as string content.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (!f(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// With limit 2, "[[1]]" passes and "[[[" stops at the third bracket. Bracket kinds are not matched
// against each other, as the parser does that later. A surplus closing bracket is ignored, because
// depth is unsigned and would wrap below zero.
bool jsonDepthWithin(std::string_view s, size_t limit) {
    size_t depth = 0;
    return scanOutsideStrings(s, [&](char c) {
        if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return true;
    });
}

// Uses its own stack instead of recursion, so a very deep value cannot exhaust the call stack. A
// scalar has depth 0 and "[[]]" has depth 2, so limit 0 admits scalars alone.
bool jsonValueDepthWithin(const Json& value, size_t limit) {
    // Each stack entry: a container and the depth it stands at.
    std::vector<std::pair<const Json*, size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > limit) return false;
        for (const auto& e : *v)
            if (e.is_structured()) stack.emplace_back(&e, depth + 1);
    }
    return true;
}

std::string jsonDumps(const Json& value, bool sortKeys) {
    std::string out;
    write(out, value, sortKeys, -1, 0);
    return out;
}

// A negative indent would select the one-line form in write, so it is raised to 0: one item per
// line without leading spaces.
std::string jsonDumpsIndented(const Json& value, int indent, bool sortKeys) {
    std::string out;
    write(out, value, sortKeys, indent < 0 ? 0 : indent, 0);
    return out;
}

namespace {

// Builds the tree straight from the parser's events. Members are appended
// to the object's vector; a hash index per open object finds a repeated
// name, so reading is linear in the text (the library's own builder looks
// every member up by scanning the object).
class LinearBuilder {
public:
    // A maxItems of 0 means no limit.
    explicit LinearBuilder(size_t maxItems) : maxItems_(maxItems) {}

    Json root;
    std::string error;
    std::optional<std::string> duplicate;  // decided by the first object to close

    // The value handlers answer false when put refuses the value, which makes the parser stop at
    // once.
    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)) != nullptr; }
    bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        Json* placed = put(Json::object());
        if (!placed) return false;
        frames_.push_back(Frame{placed, {}, {}, std::nullopt});
        return true;
    }
    // The name arrives before its value and waits in the frame until put stores the member.
    bool key(Json::string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() {
        Frame& f = frames_.back();
        // Inner objects close first: {"a":{"b":1,"b":2},"a":3} reports "b", not "a".
        if (f.firstRepeat && !duplicate) duplicate = std::move(f.firstRepeat);
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json* placed = put(Json::array());
        if (!placed) return false;
        frames_.push_back(Frame{placed, {}, {}, std::nullopt});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = ex.what();
        if (what.starts_with('[')) {
            size_t close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        error = std::string(what);
        return false;
    }

private:
    // One open list or object. The container pointer leads into the parent's storage and holds
    // because the parent receives no further element until this frame is popped.
    struct Frame {
        Json* container;
        std::unordered_map<std::string, size_t> index;  // member name -> place
        std::string key;
        std::optional<std::string> firstRepeat;
    };

    // Places a value where the parser stands; the address stays valid while
    // the value is the innermost open container.
    Json* put(Json&& v) {
        // The root value is not counted as an item, which matches jsonItemCount.
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        // Every member and element counts: a text of empty lists costs as
        // much memory per value as one of members.
        if (maxItems_ && ++items_ > maxItems_) {
            error = "more than " + std::to_string(maxItems_) + " members and elements";
            return nullptr;
        }
        Frame& f = frames_.back();
        if (f.container->is_array()) {
            auto& arr = f.container->get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& members = static_cast<Json::object_t::Container&>(f.container->get_ref<Json::object_t&>());
        // The index holds positions, not pointers, because the vector moves its members when it
        // grows. The key is copied here, so it is still intact for the move below.
        auto [it, inserted] = f.index.try_emplace(f.key, members.size());
        if (!inserted) {
            if (!f.firstRepeat) f.firstRepeat = f.key;
            // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} becomes
            // a=3, b=2.
            members[it->second].second = std::move(v);
            return &members[it->second].second;
        }
        members.emplace_back(std::move(f.key), std::move(v));
        return &members.back().second;
    }

    size_t maxItems_;
    size_t items_ = 0;
    std::vector<Frame> frames_;
};

}  // namespace

// Counts colons outside strings, one per member in well-formed text. Repeated names count each
// time, and malformed text is not reported.
size_t jsonKeyCount(std::string_view s) {
    size_t keys = 0;
    scanOutsideStrings(s, [&](char c) {
        if (c == ':') ++keys;
        return true;
    });
    return keys;
}

// Members are counted by their colon, list elements by the first token after "[" and by each comma
// within a list. {"a":[1,2],"b":[]} gives 4: two members and two elements.
size_t jsonItemCount(std::string_view s) {
    size_t items = 0;
    std::vector<bool> arrays;  // the open containers, true for a list
    bool listOpened = false;   // the last token opened a list
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // A list's first element begins with the token after its "[".
        if (listOpened && c != ']') ++items;
        // Must be cleared before the switch, where a nested "[" sets it again for its own first
        // element.
        listOpened = false;
        switch (c) {
            case '"': inString = true; break;
            case '[':
                arrays.push_back(true);
                listOpened = true;
                break;
            case '{': arrays.push_back(false); break;
            case ']':
            case '}':
                if (!arrays.empty()) arrays.pop_back();
                break;
            case ':': ++items; break;
            case ',':
                // Commas between object members are skipped, since the colon already counted the
                // member.
                if (!arrays.empty() && arrays.back()) ++items;
                break;
            default: break;
        }
    }
    return items;
}

std::optional<Json> jsonLoads(std::string_view textIn, std::string* error) {
    return jsonLoads(textIn, JsonReadOptions{}, error, nullptr);
}

// Repeated names are no error here; the caller learns of one through duplicate, which is written
// only when reading succeeds.
std::optional<Json> jsonLoads(std::string_view textIn, const JsonReadOptions& options, std::string* error,
                              std::optional<std::string>* duplicate) {
    // Checked before parsing, so a tree that is returned stays well under the depth at which write
    // throws.
    if (!jsonDepthWithin(textIn, JSON_MAX_DEPTH)) {
        if (error) *error = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
        return std::nullopt;
    }
    if (options.maxItems && jsonItemCount(textIn) > options.maxItems) {
        if (error) *error = "more than " + std::to_string(options.maxItems) + " members and elements";
        return std::nullopt;
    }
    LinearBuilder builder(options.maxItems);
    bool ok = false;
    try {
        // The last two arguments make trailing text after the value an error and refuse comments.
        ok = Json::sax_parse(textIn.begin(), textIn.end(), &builder, nlohmann::detail::input_format_t::json, true,
                             false);
    } catch (const std::exception& e) {
        builder.error = e.what();
        ok = false;
    }
    if (!ok) {
        if (error) *error = builder.error.empty() ? "malformed JSON text" : builder.error;
        return std::nullopt;
    }
    if (duplicate) *duplicate = std::move(builder.duplicate);
    // The move is needed because root is a member of builder, so returning it plainly would copy
    // the whole tree.
    return std::move(builder.root);
}

}  // namespace text
