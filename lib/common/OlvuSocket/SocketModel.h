#pragma once
// The request record of the local RPC socket, and who sent it.
#include <optional>
#include <string>
#include <sys/types.h>

#include "lib/common/text/Json.h"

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
