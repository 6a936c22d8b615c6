/* Local socket layer: the listening socket, the accept loop, local
 * connects and the scatter-gather reads and sends. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Opens, accepts, connects, reads and writes the sockets of the agent. A descriptor bound by
   init_socket_server goes to run_socket_server, which listens on it and turns each accepted,
   allowed connection into a node on the caller's list. Incoming bytes pass through
   fd_read_all_data, which fills a scatter list through a read callback, so the socket readers here
   and the cdev device reader share one loop. Outgoing messages leave through forward_message_fast
   as gather sends. Address text of the form "ip/port" is parsed into a sockaddr that the port
   helpers and connect_to_addr then work on. */
int create_server_socket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Failed to create TCP socket, error code: %d\n", errno);
        return -1;
    }
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return fd;
}

/* Tries successive ports until one binds, and leaves the port that worked in addr for the caller
   to read. With port 5000 and 3 attempts it tries 5000, 5001 and 5002. The returned descriptor is
   bound but not yet listening. */
int init_socket_server(struct sockaddr_in *addr, int32_t attempts)
{
    int fd = create_server_socket(addr->sin_family);
    if (fd < 0)
        return -1;
    /* The socket already exists here, so this exit has to close it too. */
    if (attempts < 1) {
        close(fd);
        return -1;
    }
    for (int32_t i = 0; i < attempts; i++) {
        if (bind(fd, (struct sockaddr *)addr, sizeof(*addr)) == 0)
            return fd;
        LOG_DEBUG("ERROR on binding, error code: %d\n", errno);
        /* The port is kept in network byte order, so it must be converted to host order before
           adding one and converted back afterwards. */
        addr->sin_port = htons((uint16_t)(ntohs(addr->sin_port) + 1));
    }
    close(fd);
    return -1;
}

/* Formats into the caller's buffer and returns that same buffer, so the result lives only as long
   as buf does. */
static const char *addr_text(const struct sockaddr_storage *ss, char *buf, size_t size, int *port)
{
    /* A family other than IPv4 or IPv6 leaves these defaults: an empty text and port 0. */
    buf[0] = '\0';
    *port = 0;
    if (ss->ss_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)ss;
        inet_ntop(AF_INET, &in->sin_addr, buf, (socklen_t)size);
        *port = ntohs(in->sin_port);
    } else if (ss->ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)ss;
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, (socklen_t)size);
        *port = ntohs(in6->sin6_port);
    }
    return buf;
}

/* True when accept failed for lack of descriptors (process or system limit) or of memory. The
   accept loop pauses for these and retries at once after other errors. */
static bool accept_error_is_resource(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

/* Runs until a stop is requested, so the caller's thread is held here, and each way out returns
   -1. The socket must already be bound, and it is not closed here. */
int run_socket_server(int fd, node_list *list)
{
    if (listen(fd, 5) < 0) {
        LOG_ERROR("ERROR on listen, error code: %d\n", errno);
        return -1;
    }
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        int cfd = accept4(fd, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
        if (cfd < 0) {
            /* Saved first, because the calls that follow may overwrite errno before it is logged
               and tested. */
            int err = errno;
            /* the stop sequence shut the socket down to wake us */
            if (cdev_stop_requested())
                return -1;
            LOG_ERROR("Failed to accept a connection, error code: %d\n", err);
            /* Out of descriptors or memory: the pending connection stays
             * queued, so retrying at once would only spin. */
            if (accept_error_is_resource(err))
                msleep(100);
            continue;
        }
        struct sockaddr_storage local;
        socklen_t llen = sizeof(local);
        /* The result of getsockname is not checked; with the storage zeroed, a failure is simply
           logged as an empty address with port 0. */
        memset_s(&local, sizeof(local), 0, sizeof(local));
        getsockname(cfd, (struct sockaddr *)&local, &llen);
        char ptext[INET6_ADDRSTRLEN], ltext[INET6_ADDRSTRLEN];
        int pport, lport;
        addr_text(&peer, ptext, sizeof(ptext), &pport);
        addr_text(&local, ltext, sizeof(ltext), &lport);
        LOG_DEBUG("New connection: [%s/%d] -> [%s/%d], fd: %d\n", ptext, pport, ltext, lport, cfd);
        /* The peer is checked before a node is made for it, so a refused connection does not reach
           the list. */
        if (!cdev_peer_allowed(cfd)) {
            LOG_DEBUG("Close socket %d\n", cfd);
            shutdown(cfd, SHUT_RDWR);
            close(cfd);
            continue;
        }
        /* On success the descriptor belongs to the node in the list. On a negative result it is
           still owned here and must be closed, or it would leak. */
        if (add_to_head(list, alloc_node(cfd, -1)) < 0) {
            LOG_DEBUG("Close socket %d\n", cfd);
            shutdown(cfd, SHUT_RDWR);
            close(cfd);
        }
    }
    return -1;
}

/* Takes the port in network byte order, as it stands in a message header, and copies it
   unconverted into the address. The caller owns the returned descriptor. */
int connect_to_local_port(uint16_t port_be, uint16_t is_tcp)
{
    int fd = socket(AF_INET, (is_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Failed to create socket, error code: %d\n", errno);
        return -1;
    }
    struct sockaddr_in addr;
    memset_s(&addr, sizeof(addr), 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = port_be;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* For a datagram socket connect only fixes the default peer, so success does not show that
       anything is listening on that port. */
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
        LOG_INFO("Connect to port %d successfully, sock_fd: %d.\n", ntohs(port_be), fd);
        return fd;
    }
    LOG_ERROR("Failed to connect to server, error code: %d\n", errno);
    LOG_DEBUG("Close socket %d\n", fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return -1;
}

/* MSG_NOSIGNAL makes a closed connection show up as an error return instead of a SIGPIPE that
   could end the process. A short count is passed back as it is. */
ssize_t send_msg_header(int fd, const void *header)
{
    ssize_t n = send(fd, header, MSG_HEADER_LEN, MSG_NOSIGNAL);
    return n < 0 ? -1 : n;
}

/* Does not wait: with nothing queued it returns -1 and errno is EAGAIN, while 0 means the peer has
   closed its side. */
ssize_t recv_msg_header(int fd, void *header)
{
    ssize_t n = recv(fd, header, MSG_HEADER_LEN, MSG_DONTWAIT);
    return n < 0 ? -1 : n;
}

/* Has the shape of read_op_t, so fd_read_all_data can call it. It must not block, since that loop
   goes on reading until the source runs dry. */
ssize_t recv_msg_all(int fd, void *buf, size_t len)
{
    return recv(fd, buf, len, MSG_DONTWAIT);
}

/* Fills the parts in order until a short read, an empty source or the last part. With parts of
   1024 bytes and 2500 bytes waiting, the reads give 1024, 1024 and 452, so *cnt becomes 3 and 2500
   is returned. On entry iov_len is the capacity of a part, on return the bytes it holds, so a
   reused list needs its lengths set again. */
int64_t fd_read_all_data(int fd, read_op_t rd, struct iovec *iov, uint64_t *cnt)
{
    int64_t total = 0;
    uint64_t n = *cnt;
    uint64_t i = 0;
    if (n > IOV_MAX_CNT)
        n = IOV_MAX_CNT;
    for (i = 0; i < n; i++) {
        /* A missing part is allocated on demand and stays in the list, so whoever owns the list
           frees it, also after an error return. */
        if (iov[i].iov_base == NULL) {
            iov[i].iov_base = calloc(1, (size_t)BUFSIZE);
            if (iov[i].iov_base == NULL) {
                LOG_ERROR("Failed to malloc more data.\n");
                return -1;
            }
            iov[i].iov_len = (size_t)BUFSIZE;
        }
        ssize_t r = rd(fd, iov[i].iov_base, iov[i].iov_len);
        /* Taken before the log call, which could change errno. */
        int read_err = errno;
        LOG_DEBUG("fd: %d, do_read: %ld, iov_len: %lu, iov_cnt: %lu, total: %ld\n", fd, (long)r,
                  (unsigned long)iov[i].iov_len, (unsigned long)i, (long)total);
        if (r < 0) {
            int err = read_err;
            /* Nothing was read into this part, so its length must not go on showing its capacity. */
            iov[i].iov_len = 0;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                LOG_DEBUG("No more data, done.\n");
                break;
            }
            /* A reset is reported as 0 bytes, whatever earlier parts had received, so the caller
               sees it like an end of stream. */
            if (err == ECONNRESET) {
                *cnt = 1;
                LOG_ERROR("Connection %d reset by peer, shutdown now.\n", fd);
                return 0;
            }
            /* a device that has gone: its reader logs that, once */
            if (err != ENODEV && err != ENOTCONN)
                LOG_ERROR("ERROR reading from peer %d, error code: %d\n", fd, err);
            errno = err;
            return -1;
        }
        total += r;
        /* A read that does not fill its part is taken to mean the source is drained, which saves
           one more call. End of stream, a read of 0, also ends here. */
        if ((size_t)r < iov[i].iov_len) {
            iov[i].iov_len = (size_t)r;
            break;
        }
    }
    /* After an early break i is the index of the last part touched, so the count is one more. When
       the loop ran to its end, *cnt keeps its value. */
    if (i < n)
        *cnt = i + 1;
    LOG_DEBUG("Final len: %ld at fd %d, iov len: %lu/%lu.\n", (long)total, fd, (unsigned long)i,
              (unsigned long)*cnt);
    return total;
}

/* Sets the part lengths back to their capacity before reading. The reserve and restore calls
   enclose the read with the same length and have to stay paired. */
int64_t tcp_data_recv(int fd, common_io_buf *buf)
{
    iov_reset(buf->iov, IOV_MAX_CNT, (size_t)BUFSIZE);
    iov_reserve_buf(buf, MSG_HEADER_LEN);
    buf->iov_cnt = IOV_MAX_CNT;
    buf->total = fd_read_all_data(fd, recv_msg_all, buf->iov, &buf->iov_cnt);
    iov_restore_buf(buf, MSG_HEADER_LEN);
    return buf->total;
}

/* Reads with no reset and no header reservation, so parts that are already allocated must come in
   with their capacity in iov_len. */
int64_t tcp_buf_recv_iov(int fd, common_io_buf *buf)
{
    buf->iov_cnt = IOV_MAX_CNT;
    buf->total = fd_read_all_data(fd, recv_msg_all, buf->iov, &buf->iov_cnt);
    return buf->total;
}

/* Sends at most IOV_MAX_CNT parts and returns only when their bytes are all sent or an error
   occurs. It works on a copy of the list, because resuming changes bases and lengths and the
   caller's list must stay intact. */
ssize_t forward_message_fast(int fd, struct iovec *iov, uint64_t cnt)
{
    struct iovec parts[IOV_MAX_CNT];
    size_t n_parts = cnt > IOV_MAX_CNT ? IOV_MAX_CNT : (size_t)cnt;
    size_t want = 0;
    for (size_t i = 0; i < n_parts; i++) {
        parts[i] = iov[i];
        want += iov[i].iov_len;
    }
    /* One gather send; a send that the system cut short (a signal, a full
     * buffer) is carried on from where it stopped so no bytes are lost. */
    size_t first = 0;
    ssize_t total = 0;
    for (;;) {
        struct msghdr mh;
        memset_s(&mh, sizeof(mh), 0, sizeof(mh));
        mh.msg_iov = parts + first;
        mh.msg_iovlen = n_parts - first;
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            /* A signal arrived before any byte of this call was sent, so the same parts can be
               offered again. */
            if (errno == EINTR)
                continue;
            LOG_ERROR("Failed to send msg, error code: %d\n", errno);
            return -1;
        }
        total += n;
        if ((size_t)total >= want)
            return total;
        size_t left = (size_t)n;
        /* Skips the parts that went out whole, then moves into the one that was cut. With parts of
           28 and 1000 bytes and 528 sent, the first is skipped and the second resumes at offset
           500 with 500 bytes left. */
        while (first < n_parts && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            first++;
        }
        if (first < n_parts) {
            parts[first].iov_base = (uint8_t *)parts[first].iov_base + left;
            parts[first].iov_len -= left;
        }
    }
}

/* Turns off Nagle's algorithm, so small messages are not held back until earlier data is
   acknowledged. */
int set_tcp_no_delay(int fd)
{
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

/* Lets the kernel probe an idle connection, so a vanished peer is noticed even when nothing is
   being sent. */
int set_tcp_keep_alive(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

/* The zero-length peek neither waits nor takes bytes from the stream. ECONNREFUSED is the one
   error that gives false; EAGAIN, for instance, still gives true. */
bool sock_is_peer_alive(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 0, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0)
        return true;
    return errno != ECONNREFUSED;
}

int decode_addr(const char *text, struct sockaddr_storage *out)
{
    /* Text of up to 52 characters fits with its terminator; anything longer is rejected, not cut.
       A copy is needed because the slash gets overwritten. */
    char copy[53];
    if (text == NULL || strnlen(text, sizeof(copy)) >= sizeof(copy) ||
        strcpy_s(copy, sizeof(copy), text) != 0) {
        LOG_ERROR("Invalid address format: [%s].\n", text ? text : "");
        return -1;
    }
    char *slash = strrchr(copy, '/');
    if (slash == NULL) {
        LOG_ERROR("Invalid address format: [%s].\n", text);
        return -1;
    }
    *slash = '\0';
    /* Port 0 is outside the range, and the fallback of -1 cannot be mistaken for a valid port. */
    int port = parse_int_in_range(slash + 1, 1, 65535, -1);
    if (port < 0) {
        LOG_ERROR("Invalid port: [%s].\n", slash + 1);
        return -1;
    }
    LOG_DEBUG("port is: %d.\n", port);
    memset_s(out, sizeof(*out), 0, sizeof(*out));
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)out;
    struct sockaddr_in *in = (struct sockaddr_in *)out;
    /* Dotted IPv4 text does not parse as IPv6, so trying IPv6 first cannot claim it by mistake. */
    if (inet_pton(AF_INET6, copy, &in6->sin6_addr) == 1) {
        LOG_DEBUG("This is an IPv6 address.\n");
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        return 0;
    }
    if (inet_pton(AF_INET, copy, &in->sin_addr) == 1) {
        LOG_DEBUG("This is an IPv4 address.\n");
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        return 0;
    }
    LOG_ERROR("Invalid IP address.\n");
    return -1;
}

/* Allocates a full sockaddr_storage so that either family fits. The caller frees the result; NULL
   means no memory or bad text. */
struct sockaddr *alloc_and_parse_addr(const char *text)
{
    struct sockaddr_storage *ss = malloc(sizeof(*ss));
    if (ss == NULL) {
        LOG_ERROR("Failed to malloc buf for addr\n");
        return NULL;
    }
    if (decode_addr(text, ss) != 0) {
        free(ss);
        return NULL;
    }
    return (struct sockaddr *)ss;
}

/* Returns the port in network byte order. Any family other than IPv6 is read as IPv4. */
uint16_t sock_addr_get_port_be(const struct sockaddr *addr)
{
    if (addr->sa_family == AF_INET6)
        return ((const struct sockaddr_in6 *)addr)->sin6_port;
    return ((const struct sockaddr_in *)addr)->sin_port;
}

/* These are the sizes of sockaddr_in and sockaddr_in6 on Linux; connect needs the length that
   belongs to the family. */
socklen_t sock_addr_get_size(const struct sockaddr *addr)
{
    return addr->sa_family == AF_INET ? 16 : 28;
}

/* Adds one in host order and writes the port back in network order; 65535 wraps to 0. */
void sock_addr_inc_port(struct sockaddr *addr)
{
    uint16_t port = (uint16_t)(ntohs(sock_addr_get_port_be(addr)) + 1);
    if (addr->sa_family == AF_INET6)
        ((struct sockaddr_in6 *)addr)->sin6_port = htons(port);
    else
        ((struct sockaddr_in *)addr)->sin_port = htons(port);
}

/* Returns a connected descriptor that the caller must close, or -1 with nothing left open. */
int connect_to_addr(const struct sockaddr *addr)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, addr, sock_addr_get_size(addr)) != 0) {
        LOG_ERROR("Failed to connect to port: %d, error code: %d\n", ntohs(sock_addr_get_port_be(addr)), errno);
        close(fd);
        return -1;
    }
    struct sockaddr_storage local;
    socklen_t llen = sizeof(local);
    memset_s(&local, sizeof(local), 0, sizeof(local));
    getsockname(fd, (struct sockaddr *)&local, &llen);
    char ltext[INET6_ADDRSTRLEN], ptext[INET6_ADDRSTRLEN];
    int lport, pport;
    struct sockaddr_storage peer;
    memset_s(&peer, sizeof(peer), 0, sizeof(peer));
    /* Only as many bytes as the family needs are copied. Casting addr to sockaddr_storage instead
       would claim more memory than a plain sockaddr_in has. */
    memcpy_s(&peer, sizeof(peer), addr, sock_addr_get_size(addr));
    addr_text(&local, ltext, sizeof(ltext), &lport);
    addr_text(&peer, ptext, sizeof(ptext), &pport);
    LOG_INFO("Connected from [%s/%d] to [%s/%d], fd: %d\n", ltext, lport, ptext, pport, fd);
    return fd;
}

/* Reads the fourth argument after the program name. A missing, unparsable or out-of-range value
   gives 65535. */
int get_bind_retry_count(int argc, char **argv)
{
    int count = argc > 4 ? parse_int_in_range(argv[4], 1, 65535, -1) : -1;
    if (count < 0) {
        LOG_INFO("'bind_retry_count' is invalid.\n");
        return 65535;
    }
    return count;
}
