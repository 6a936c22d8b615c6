/*
 * Judges a request's head in two stages that share the limits on field count and header bytes.
 * HeadMeter counts raw bytes and newlines as they arrive and keeps its verdict until reset()
 * clears it for the next head. check() goes over the parsed fields and returns the first breach it
 * meets, 431 for size and 400 for malformed content, or nothing.
 */
#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"

#include <httplib.h>

#include "lib/common/text/StrUtil.h"

namespace RfRequestCheck {

namespace {

// Fields the web server adds to every request itself.
constexpr size_t SERVER_FIELDS = 4;

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool isDecimal(const std::string& v) {
    // Up to 18 digits stay below 2^63, so converting the text to a 64-bit number later cannot
    // overflow.
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<Refusal> check(const httplib::Request& req) {
    if (req.headers.size() > MAX_HEADER_COUNT + SERVER_FIELDS)
        return Refusal{431, "too many header fields (" + std::to_string(req.headers.size()) + ")"};
    size_t bytes = 0;
    for (const auto& [name, value] : req.headers) {
        bytes += name.size() + value.size() + 4;
        for (char c : name)
            if (isControl(static_cast<unsigned char>(c))) return Refusal{400, "control byte in a header name"};
        for (char c : value)
            if (isControl(static_cast<unsigned char>(c))) return Refusal{400, "control byte in header " + name};
    }
    if (bytes > MAX_HEADER_BYTES + 128) return Refusal{431, "header fields too large"};
    if (req.get_header_value_count("X-Auth-Token") > 1) return Refusal{400, "X-Auth-Token given more than once"};
    const size_t lengths = req.get_header_value_count("Content-Length");
    if (lengths > 0) {
        if (req.has_header("Transfer-Encoding"))
            return Refusal{400, "both Content-Length and Transfer-Encoding"};
        // Repeats must agree (a list "5, 5" is one value repeated).
        std::string first;
        for (size_t i = 0; i < lengths; ++i) {
            for (const std::string& part : text::split(req.get_header_value("Content-Length", i), ",")) {
                std::string v = text::strip(part);
                if (!isDecimal(v)) return Refusal{400, "invalid Content-Length"};
                // isDecimal() has refused empty text, so an empty `first` means no value was seen
                // yet. Values are compared as text: "5" and "05" conflict.
                if (first.empty())
                    first = v;
                else if (v != first)
                    return Refusal{400, "conflicting Content-Length values"};
            }
        }
    }
    return std::nullopt;
}

bool HeadMeter::feed(const char* data, size_t n) {
    bytes_ += n;
    // A full head of 100 fields has 102 newlines; the 103rd trips the limit.
    for (size_t i = 0; i < n; ++i) lines_ += data[i] == '\n';
    // The request line, the header lines and the blank line that ends them.
    if (bytes_ > MAX_REQUEST_LINE + MAX_HEADER_BYTES || lines_ > MAX_HEADER_COUNT + 2) exceeded_ = true;
    return !exceeded_;
}

void HeadMeter::reset() {
    bytes_ = 0;
    lines_ = 0;
    exceeded_ = false;
}

}  // namespace RfRequestCheck
