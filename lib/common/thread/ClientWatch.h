#pragma once
// The client a thread is answering. While a `clientwatch::ForClient` lives,
// the work of the thread that made it is done for the client at the other
// end of a connected socket (a request being answered); waits that would
// serve only that client (an exchange with the BMC made for a read, a
// request to the monitor for a web client) ask `gone()` as they wait and
// end once the client has left, so that a thread whose client gave up is
// free again at once instead of waiting out its bounds for nobody.
namespace clientwatch {

class ForClient {
public:
    // `fd`: the client's connected socket, owned by the caller and open for
    // the watch's lifetime (-1: no client, as outside a request).
    explicit ForClient(int fd);
    ~ForClient();
    ForClient(const ForClient&) = delete;
    ForClient& operator=(const ForClient&) = delete;

private:
    int previous_;
};

// The socket of the client this thread answers, or -1.
int current();

// True when this thread answers a client that has gone: its peer closed the
// connection or its sending side, or reset it. False without a client. One
// poll of the socket, no wait.
bool gone();

// The same for a given socket (-1: false).
bool gone(int fd);

}  // namespace clientwatch
