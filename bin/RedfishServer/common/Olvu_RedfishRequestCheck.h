#pragma once
// Checks of a request's head before anything else looks at it, and the
// limits the web server holds each connection to.
#include <cstddef>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}

namespace RfRequestCheck {

// Header fields a request may carry (the web server adds four of its own:
// the peer's and the local address and port).
inline constexpr size_t MAX_HEADER_COUNT = 100;
// Bytes of all header lines of a request together.
inline constexpr size_t MAX_HEADER_BYTES = 32 * 1024;
// Bytes of the request line (the web server answers 414 past it).
inline constexpr size_t MAX_REQUEST_LINE = 8192;

struct Refusal {
    int status;           // 400 or 431
    std::string reason;   // for the log line
};

// Refuses a request head that is too large, carries a control byte in a
// header value, repeats "X-Auth-Token", or has a Content-Length that is not
// a plain decimal number or comes with a Transfer-Encoding.
std::optional<Refusal> check(const httplib::Request& req);

// Counts header bytes and lines as they arrive, before the web server has
// stored them: a head past the limits is cut short.
class HeadMeter {
public:
    // Feeds bytes of the request line and header section; false once a
    // limit is passed.
    bool feed(const char* data, size_t n);
    void reset();
    bool exceeded() const { return exceeded_; }

private:
    size_t bytes_ = 0;
    size_t lines_ = 0;
    bool exceeded_ = false;
};

}  // namespace RfRequestCheck
