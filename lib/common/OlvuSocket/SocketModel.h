#pragma once
// The request record of the local RPC socket, and who sent it.
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "lib/common/text/Json.h"

// Message framing on the socket: a message is read in reads of READ_SIZE
// bytes and ends with the first shorter read; a message whose length is a
// multiple of READ_SIZE is sent with END_MARKER after it, which the reader
// removes.
class FramedMessage {
public:
    static constexpr size_t READ_SIZE = 1024;
    static constexpr const char* END_MARKER = ";;over;";

    // maxBytes 0: no bound. Past the bound the rest of the message is read
    // and dropped, and the message is refused (std::length_error) at its end.
    explicit FramedMessage(size_t maxBytes = 0) : maxBytes_(maxBytes) {}

    // One read of n bytes (1..READ_SIZE); the message when this read ends it.
    std::optional<std::string> add(const char* bytes, size_t n);
    // The peer closed: the message read so far, none when it closed before
    // sending anything.
    std::optional<std::string> closed();
    // Whether any read was taken.
    bool started() const { return !first_; }

private:
    size_t maxBytes_;
    std::string data_;
    bool first_ = true;
    bool tooLong_ = false;
};

class SocketModel {
public:
    Json method;        // text
    Json modelName;     // text or null
    Json requestType;   // "GET", "POST", "PATCH", "DELETE" or null
    Json requestData;   // any JSON value or null
    Json needList = false;
    Json item1, item2, item3, item4;
    Json func;          // text or null
    Json requestToken;  // text or null

    // The wire text: a JSON object with exactly the eleven keys in order,
    // pure ASCII.
    std::string getSocketInfo() const;
    Json toJson() const;
    // From a parsed JSON object: missing keys give null (needList false),
    // unknown keys are ignored. A value that is not an object gives an empty
    // record.
    static SocketModel getSockModel(const Json& obj);

    // Text of a member, "" when it is not a text.
    static std::string textOf(const Json& v);
};

// Who is on the other end of a request.
struct SocketPeer {
    enum class Kind {
        InProcess,  // the engine called from inside the same process
        Loopback,   // a TCP peer on the loopback interface
        Other,      // anything else
    };
    Kind kind = Kind::Other;
    // Owner uid of the peer's socket when it could be found.
    std::optional<uid_t> uid;

    static SocketPeer inProcess() { return SocketPeer{Kind::InProcess, std::nullopt}; }
};
