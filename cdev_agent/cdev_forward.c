/* The forwarding protocol: local connections waiting for the BMC's answer,
 * requests from the BMC, and the two threads of every forwarded connection. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Carries data between local sockets and the BMC over the device. One thread walks the request
   list and moves each node from its first header, through the wait for an answer, to an
   established connection or its removal. Another takes the BMC's own requests, queued under link
   id 0, and connects them to local ports. Both hand an established node to forward_one_node, which
   owns it from then on, starts a second thread for the socket-to-device direction and frees the
   node at the end. Link ids tie queued messages to their connection, so they must be unique and
   nonzero. */
int g_connection_check_retry_count = 25;
/* Incremented before use, so the first id handed out is the one after LINK_ID_START. */
uint32_t g_link_id_counter = LINK_ID_START;
pthread_mutex_t g_link_id_mutex = PTHREAD_MUTEX_INITIALIZER;

static int8_t node_status(const node *n)
{
    /* Pairs with the release store in set_node_status: the two threads of a connection share this
       field without a lock. */
    return __atomic_load_n(&n->status, __ATOMIC_ACQUIRE);
}

static void set_node_status(node *n, int8_t status)
{
    __atomic_store_n(&n->status, status, __ATOMIC_RELEASE);
}

/* ---------------------------------------------------------- link ids */

int check_link_id_in_forward_list(uint32_t link_id)
{
    int found = 0;
    pthread_rwlock_rdlock(&g_forward_list.lock);
    for (node *n = g_forward_list.head; n != NULL; n = n->next) {
        if (n->link_id == link_id) {
            found = 1;
            break;
        }
    }
    pthread_rwlock_unlock(&g_forward_list.lock);
    return found;
}

uint32_t cdev_generate_link_id(void)
{
    uint32_t id;
    /* Held over the whole search, so two callers cannot pick the same number. The list's read lock
       is taken inside it, so code holding that lock for writing must not ask for an id. */
    pthread_mutex_lock(&g_link_id_mutex);
    do {
        g_link_id_counter++;
        /* Zero is skipped on wrap-around: handle_cdev_request waits on id 0 for new requests, and
           cdev_connection_rejected takes it as no link. */
        if (g_link_id_counter == 0)
            g_link_id_counter = 1;
        id = g_link_id_counter;
    } while (check_link_id_in_forward_list(id));
    pthread_mutex_unlock(&g_link_id_mutex);
    /* Done before the caller learns the id, and so before any request carrying it goes out. */
    cdev_flush_old_link_msg(id);
    return id;
}

void set_connection_check_retry_count(int count)
{
    LOG_INFO("connection retry count: %d -> %d.\n", g_connection_check_retry_count, count);
    g_connection_check_retry_count = count;
}

/* ------------------------------------------------ local connection set-up */

int send_connection_request_to_peer(msg_header *h, common_io_buf *msg, int sock)
{
    (void)sock;
    /* Only the header is sent. h must be the header inside msg, or the new id written below would
       not reach the BMC. */
    msg->iov[0].iov_len = MSG_HEADER_LEN;
    msg->iov_cnt = 1;
    msg->total = MSG_HEADER_LEN;
    h->local_link_id = cdev_generate_link_id();
    return g_write_iov_func(msg->iov, msg->iov_cnt) == MSG_HEADER_LEN ? 1 : 0;
}

/* Handles a node's first message. CONN_DISCONNECTED is both the state that leads here and the
   result that makes handle_socket_connection_once drop the node, so every failure simply returns
   it. */
int cdev_check_connection_request(node *n)
{
    /* A client that stays silent holds up the whole pass over the list for up to 100 ms, and is
       then dropped. */
    if (!poll_one_fd(n->sock_fd, 100)) {
        LOG_DEBUG("No active data from %d, shutdown connection\n", n->sock_fd);
        return CONN_DISCONNECTED;
    }
    if (n->io_buf == NULL)
        n->io_buf = alloc_common_io_buf(1);
    if (n->io_buf == NULL) {
        LOG_ERROR("Failed to malloc io buf, enter disconnected state\n");
        return CONN_DISCONNECTED;
    }
    msg_header *h = get_msg_header(n->io_buf);
    ssize_t len = recv_msg_header(n->sock_fd, h);
    if (len != MSG_HEADER_LEN) {
        LOG_DEBUG("No connection request header from %d, connection aborted, len: %ld, error code: %d\n", n->sock_fd,
                  (long)len, errno);
        return CONN_DISCONNECTED;
    }
    LOG_INFO("header info: link id 0x%08x/0x%08x,port %d, protocol %d, source %d, type %d.\n",
             ntohl(h->local_link_id), ntohl(h->peer_link_id), ntohs(h->port), h->protocol, h->source, h->type);
    if (h->type == MSG_CONNECT_REQUEST) {
        if (send_connection_request_to_peer(h, n->io_buf, n->sock_fd)) {
            LOG_INFO("Send connection request to peer successfully, fd: %d, link id: 0x%08x.\n", n->sock_fd,
                     ntohl(h->local_link_id));
            return CONN_REQUEST_SENT;
        }
        LOG_ERROR("Failed to send request, error code: %d\n", errno);
        return CONN_DISCONNECTED;
    }
    /* Data with a nonzero protocol needs no handshake: the payload is sent at once, and the node
       stays only to wait for one reply. */
    if (h->type == MSG_DATA && h->protocol != 0) {
        uint32_t id = cdev_generate_link_id();
        h->local_link_id = id;
        /* The node gets its id here, since this kind of request never reaches
           cdev_connection_established. */
        n->link_id = id;
        int64_t got = tcp_data_recv(n->sock_fd, n->io_buf);
        LOG_INFO("This is a forward request, link id 0x%08x, len %lu.\n", ntohl(id), (unsigned long)got);
        if (got <= 0)
            return CONN_DISCONNECTED;
        ssize_t w = g_write_iov_func(n->io_buf->iov, n->io_buf->iov_cnt);
        LOG_INFO("Forward data length %lu, link id 0x%08x.\n", (unsigned long)w, ntohl(id));
        return CONN_REQUEST_SENT;
    }
    LOG_INFO("This is not a request, connection abort.\n");
    return CONN_DISCONNECTED;
}

int cdev_check_connection_status(node *n, int wait)
{
    (void)wait;
    if (n->io_buf == NULL)
        return CONN_DISCONNECTED;
    msg_header *nh = get_msg_header(n->io_buf);
    common_io_buf *msg = read_cdev_iov(nh->local_link_id);
    /* No answer yet is not an error; check_node_timeout limits how many passes a node may wait. */
    if (msg == NULL) {
        LOG_DEBUG("No message for link id 0x%08x, fd %d\n", ntohl(nh->local_link_id), n->sock_fd);
        return CONN_WAITING;
    }
    LOG_INFO("received %ld in total, link id 0x%08x, fd %d, iov_cnt: %lu.\n", (long)msg->total,
             ntohl(nh->local_link_id), n->sock_fd, (unsigned long)msg->iov_cnt);
    int ret;
    /* The single reply goes to the socket and the exchange is over, so the node is dropped
       whatever the forwarding returned. */
    if (nh->protocol != 0) {
        (void)cdev_check_and_forward_msg(n, msg);
        LOG_INFO("Forward done\n");
        ret = CONN_DISCONNECTED;
    } else if (msg->total != MSG_HEADER_LEN) {
        LOG_INFO("Invalid reply length: %lu.\n", (unsigned long)msg->total);
        ret = CONN_DISCONNECTED;
    } else {
        msg_header *mh = get_msg_header(msg);
        if (mh->type == MSG_CONNECT_RESPONSE) {
            /* The response header is copied into the node because msg is freed below, while the
               forwarding threads go on using the link ids. */
            copy_connection_response_header(n, mh);
            LOG_INFO("Connection accepted by Vemo, link id 0x%08x/0x%08x.\n", ntohl(mh->local_link_id),
                     ntohl(mh->peer_link_id));
            ret = CONN_ESTABLISHED;
        } else {
            LOG_INFO("Response type is %d, abort connection.\n", mh->type);
            ret = CONN_DISCONNECTED;
        }
    }
    /* A message taken from the queue belongs to this function, and each branch above falls through
       to here. */
    free_common_io_buf(msg);
    return ret;
}

void cdev_connection_established(node *n)
{
    /* io_buf must not be NULL; cdev_check_connection_status reports an established connection only
       for a node that has one. */
    msg_header *h = get_msg_header(n->io_buf);
    LOG_INFO("connection established, link id: 0x%08x/0x%08x, dst port: %d.\n", ntohl(h->local_link_id),
             ntohl(h->peer_link_id), ntohs(h->port));
    set_tcp_no_delay(n->sock_fd);
    /* Must be set before the forwarding thread starts, because that thread waits for messages by
       n->link_id. */
    n->link_id = h->local_link_id;
    if (n->io_buf->iov[0].iov_len == MSG_HEADER_LEN) {
        if (send_msg_header(n->sock_fd, h) != MSG_HEADER_LEN)
            LOG_ERROR("Failed to send header to %d (type %d)\n", n->sock_fd, h->type);
    } else {
        LOG_INFO("No header present, ignore.\n");
    }
}

void cdev_connection_rejected(node *n)
{
    if (n->io_buf == NULL || n->io_buf->iov[0].iov_base == NULL)
        return;
    msg_header *h = get_msg_header(n->io_buf);
    /* Without a link id the BMC has no connection to close, so nothing is sent. */
    if (h->protocol != PROTOCOL_TCP || h->local_link_id == 0)
        return;
    LOG_INFO("Reject connection for node.\n");
    /* Cut down to the bare header, so that data left in the buffer does not go out with the CLOSE.
       The node stays the caller's to free. */
    n->io_buf->iov_cnt = 1;
    n->io_buf->iov[0].iov_len = MSG_HEADER_LEN;
    h->type = MSG_CLOSE;
    if (g_write_iov_func(n->io_buf->iov, 1) == MSG_HEADER_LEN)
        LOG_INFO("Send CLOSE successfully.\n");
    else
        LOG_ERROR("Failed to send CLOSE, error code: %d\n", errno);
}

/* ------------------------------------------------------ state machine */

static bool check_node_timeout(node_list *list, node *prev, node *n)
{
    LOG_DEBUG("check fd (%d/%d), count: %d/%d.\n", n->sock_fd, n->peer_fd, n->check_count,
              g_connection_check_retry_count);
    /* With a limit of 25 and a count starting at 0, 25 calls count up and the 26th frees the node.
       Passes are 200 ms apart, so that is at least about 5 seconds. The limit is read on each
       call, so a change also reaches nodes already waiting. */
    if (n->check_count < g_connection_check_retry_count) {
        n->check_count++;
        return false;
    }
    LOG_INFO("Node connection timeout, free this node (%d/%d).\n", n->sock_fd, n->peer_fd);
    detach_node_fast(list, prev, n);
    free_node(n);
    return true;
}

static void do_forward(node_list *list, node *prev, node *n)
{
    /* Unlinked first, since the new thread links the same node into g_forward_list. */
    detach_node_fast(list, prev, n);
    connection_established(n);
    /* Copied for the log line below: once the thread exists it owns the node and may already have
       freed it. */
    int sock_fd = n->sock_fd, peer_fd = n->peer_fd;
    uint32_t link_id = n->link_id;
    pthread_t tid;
    int rc = pthread_create(&tid, NULL, forward_one_node, n);
    if (rc != 0) {
        LOG_ERROR("Failed to create thread to forward, error code: %d\n", rc);
        free_node(n);
        return;
    }
    LOG_INFO("Thread for new connection: %lu, fd: %d/%d, link id: 0x%08x.\n", (unsigned long)tid, sock_fd, peer_fd,
             ntohl(link_id));
}

void handle_socket_connection_once(node_list *list)
{
    node *prev = NULL;
    node *cur = get_list_head(list);
    while (cur != NULL) {
        /* Saved now, because cur may be freed or handed to another thread before the end of this
           pass. */
        node *next = cur->next;
        int status = cur->status;
        int res;
        if (status == CONN_REQUEST_SENT || status == CONN_WAITING)
            res = check_connection_status(cur, 100);
        else if (status == CONN_DISCONNECTED)
            res = check_connection_request(cur);
        else
            res = CONN_WAITING;
        if (res != status) {
            LOG_INFO("Node, fd: %d/%d, id: 0x%08x, status: %d -> %d.\n", cur->sock_fd, cur->peer_fd,
                     ntohl(cur->link_id), status, res);
            cur->status = (int8_t)res;
        }
        /* The rejection must come before the free, as it builds the CLOSE from the node's own
           header. */
        if (res == CONN_DISCONNECTED) {
            detach_node_fast(list, prev, cur);
            connection_rejected(cur);
            free_node(cur);
        } else if (res == CONN_ESTABLISHED) {
            do_forward(list, prev, cur);
        } else if (!check_node_timeout(list, prev, cur)) {
            /* prev moves only past nodes that stay. In a list A, B, C where B is removed, prev is
               still A when C is handled, so C can be unlinked correctly. */
            prev = cur;
        }
        cur = next;
    }
}

void *handle_socket_connection(void *list)
{
    /* One pass runs even if a stop was already requested; the 200 ms sleep between passes ends
       early on a stop. */
    do {
        handle_socket_connection_once((node_list *)list);
    } while (!cdev_stop_wait(200));
    return NULL;
}

/* ------------------------------------------------ established connections */

int cdev_check_and_forward_msg(node *n, common_io_buf *msg)
{
    /* Returns 1 to keep the connection, 0 after a CLOSE and -1 for an unknown type;
       cdev_forward_one_node ends the connection on anything but 1. */
    msg_header *h = get_msg_header(msg);
    uint8_t type = h->type;
    uint32_t local = h->local_link_id, peer = h->peer_link_id;
    int ret;
    /* Steps over the header so that the socket receives only the payload. iov_restore_buf undoes
       this for every type before the caller frees msg. */
    iov_reserve_buf(msg, MSG_HEADER_LEN);
    if (type == MSG_DATA) {
        ssize_t sent = forward_message_fast(n->sock_fd, msg->iov, msg->iov_cnt);
        LOG_INFO("forward %ld bytes from CDEV to fd %d, link id: 0x%08x/0x%08x\n", (long)sent, n->sock_fd,
                 ntohl(local), ntohl(peer));
        ret = 1;
    } else if (type == MSG_CLOSE) {
        LOG_INFO("connection CLOSE for fd %d, link id: 0x%08x/0x%08x\n", n->sock_fd, ntohl(local), ntohl(peer));
        ret = 0;
    } else {
        LOG_ERROR("Unknown command type %u, abort connection.\n", (unsigned)type);
        ret = -1;
    }
    iov_restore_buf(msg, MSG_HEADER_LEN);
    return ret;
}

void *cdev_forward_one_node_from_tcp(void *arg)
{
    node *n = arg;
    common_io_buf *buf = n->io_buf;
    /* The same header serves every message of the connection: the link ids stay from the set-up,
       and only source and type are written here. */
    msg_header *h = get_msg_header(buf);
    while (node_status(n) != CONN_DISCONNECTED) {
        /* The poll timeout also bounds how long this thread takes to notice that the other one has
           set CONN_DISCONNECTED. */
        if (!poll_one_fd(n->sock_fd, SLEEP_TIME))
            continue;
        int64_t got = tcp_data_recv(n->sock_fd, buf);
        LOG_INFO("fd %d received %ld bytes, iov_cnt: %lu.\n", n->sock_fd, (long)got, (unsigned long)buf->iov_cnt);
        h->source = SOURCE_HOST;
        /* A read error ends the connection like an end of input does, and
         * the BMC is told, instead of polling a dead socket for ever. */
        if (got <= 0) {
            h->type = MSG_CLOSE;
            buf->iov[0].iov_len = MSG_HEADER_LEN;
            buf->iov_cnt = 1;
            (void)g_write_iov_func(buf->iov, 1);
            LOG_INFO("connection CLOSE from fd %d, link id: 0x%08x/0x%08x\n", n->sock_fd, ntohl(h->local_link_id),
                     ntohl(h->peer_link_id));
            /* Leaving the loop is the only signal needed: cdev_forward_one_node finds the ended
               thread with pthread_tryjoin_np. The node is not freed here. */
            break;
        }
        h->type = MSG_DATA;
        ssize_t w = g_write_iov_func(buf->iov, buf->iov_cnt);
        /* No CLOSE is tried, since it would have to go through the write that has just failed. */
        if (w < 0) {
            LOG_INFO("Failed to forward msg to CDEV, connection is lost, link id: 0x%08x/0x%08x, error code: %d\n",
                     ntohl(h->local_link_id), ntohl(h->peer_link_id), errno);
            break;
        }
        LOG_INFO("forward %ld/%ld bytes from fd %d to CDEV, link id: 0x%08x/0x%08x\n", (long)got, (long)w,
                 n->sock_fd, ntohl(h->local_link_id), ntohl(h->peer_link_id));
    }
    LOG_INFO("Thread for handling tcp request cancel.\n");
    return NULL;
}

void *cdev_forward_one_node(void *arg)
{
    node *n = arg;
    /* Nobody joins this thread; it releases the node itself before it returns. */
    pthread_detach(pthread_self());
    /* From here check_link_id_in_forward_list finds the id, so it is not given out again while the
       connection lives. */
    add_to_head(&g_forward_list, n);
    /* Set before the reader is created, because the reader quits at once if it sees
       CONN_DISCONNECTED. */
    set_node_status(n, CONN_ESTABLISHED);
    pthread_t reader;
    int rc = pthread_create(&reader, NULL, cdev_forward_one_node_from_tcp, n);
    if (rc != 0) {
        LOG_ERROR("Failed to create thread to handle tcp request, error code: %d\n", rc);
        detach_one_node(&g_forward_list, n);
        free_node(n);
        return NULL;
    }
    LOG_INFO("Thread for handling tcp request: %lu.\n", (unsigned long)reader);
    bool joined = false;
    for (;;) {
        /* The poll interval is only the longest wait: a queued message
         * wakes the forwarder at once. */
        common_io_buf *msg = wait_cdev_iov(n->link_id, READ_FROM_CDEV_SLEEP_TIME_MS);
        if (msg != NULL) {
            int r = cdev_check_and_forward_msg(n, msg);
            free_common_io_buf(msg);
            if (r != 1) {
                set_node_status(n, CONN_DISCONNECTED);
                break;
            }
        }
        /* Succeeds only once the reader has ended, and then it has already been joined; the flag
           prevents a second join. */
        if (pthread_tryjoin_np(reader, NULL) == 0) {
            joined = true;
            LOG_INFO("tcp request:%lu stopped.\n", (unsigned long)reader);
            break;
        }
    }
    /* Needed for the join below: a reader still running leaves its loop only when it sees this
       status or its socket ends. */
    set_node_status(n, CONN_DISCONNECTED);
    if (!joined)
        pthread_join(reader, NULL);
    LOG_INFO("Stopped tcp request handler: %lu.\n", (unsigned long)reader);
    /* The reader is gone by now, so nothing else uses the socket or buffer. Unlinking comes before
       the free so that a list search cannot reach a freed node. */
    detach_one_node(&g_forward_list, n);
    free_node(n);
    return NULL;
}

/* ------------------------------------------------------ BMC requests */

int cdev_handle_forward_msg(common_io_buf *msg, int protocol)
{
    msg_header *h = get_msg_header(msg);
    /* Kept in network byte order, as connect_to_local_port is given it; only the log lines convert
       it. */
    uint16_t port = h->port;
    iov_reserve_buf(msg, MSG_HEADER_LEN);
    int fd = connect_to_local_port(port, protocol == 0);
    if (fd < 0) {
        LOG_ERROR("Failed to connect to port %d, is_udp %d\n", ntohs(port), protocol);
        iov_restore_buf(msg, MSG_HEADER_LEN);
        return -1;
    }
    LOG_INFO("Connected to port %d, is_udp %d, sock_fd %d\n", ntohs(port), protocol, fd);
    ssize_t sent = forward_message_fast(fd, msg->iov, msg->iov_cnt);
    LOG_INFO("Forward %ld bytes to %d successfully, peer alive: %d\n", (long)sent, fd, sock_is_peer_alive(fd));
    LOG_DEBUG("Close socket %d\n", fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    /* The payload was sent once and no answer is read back. msg is put back as it was and remains
       the caller's to free. */
    iov_restore_buf(msg, MSG_HEADER_LEN);
    return 0;
}

void cdev_handle_conn_request(common_io_buf *msg)
{
    /* The length is checked before the header is read. This function takes over msg, and every
       path either frees it or gives it to a node. */
    if (msg->total < MSG_HEADER_LEN) {
        LOG_ERROR("Request with invalid MSG format, iov_cnt: %lu, length: %lu.\n", (unsigned long)msg->iov_cnt,
                  (unsigned long)msg->total);
        free_common_io_buf(msg);
        return;
    }
    msg_header *h = get_msg_header(msg);
    if (h->protocol == PROTOCOL_UDP && h->type == MSG_DATA) {
        LOG_INFO("This is an UDP forward packet.\n");
        (void)cdev_handle_forward_msg(msg, 1);
        free_common_io_buf(msg);
        return;
    }
    if (!(h->protocol == PROTOCOL_TCP && h->type == MSG_CONNECT_REQUEST)) {
        LOG_ERROR("Reject msg type %d, protocol %d with BMC id is 0x%08x.\n", h->type, h->protocol,
                  ntohl(h->peer_link_id));
        free_common_io_buf(msg);
        return;
    }
    LOG_INFO("This is a TCP connect request.\n");
    LOG_INFO("New request for port %d, link id 0x%08x.\n", ntohs(h->port), ntohl(h->peer_link_id));
    int fd = connect_to_local_port(h->port, 1);
    node *n = NULL;
    /* A failed connect and a failed allocation both leave n NULL, so one refusal branch below
       serves both. The socket is closed here because no node owns it. */
    if (fd >= 0) {
        n = alloc_node(fd, -1);
        if (n == NULL) {
            LOG_DEBUG("Close socket %d\n", fd);
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
    if (n != NULL) {
        uint32_t id = cdev_generate_link_id();
        h->local_link_id = id;
        n->link_id = id;
        h->type = MSG_CONNECT_RESPONSE;
        h->source = SOURCE_HOST;
        /* From here msg belongs to the node and goes with free_node, so it must not be freed
           separately. */
        n->io_buf = msg;
        set_tcp_no_delay(fd);
    } else {
        /* The refusal reuses the request's header, so the BMC's own link id goes back with it. */
        h->local_link_id = 0;
        h->type = MSG_CLOSE;
        h->source = SOURCE_HOST;
        h->ret_code = 1;
    }
    ssize_t w = g_write_iov_func(msg->iov, msg->iov_cnt);
    /* Any count other than a bare header is a failure, and just one of the two frees applies: the
       node takes msg with it, or msg goes alone. */
    if (w != MSG_HEADER_LEN) {
        LOG_ERROR("Failed to send CDEV response, link id: 0x%08x/0x%08x, code: %d\n", ntohl(h->local_link_id),
                  ntohl(h->peer_link_id), errno);
        if (n != NULL)
            free_node(n);
        else
            free_common_io_buf(msg);
        return;
    }
    LOG_INFO("Send connection response successfully, link id: 0x%08x/0x%08x.\n", ntohl(h->local_link_id),
             ntohl(h->peer_link_id));
    if (n == NULL) {
        free_common_io_buf(msg);
        return;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, NULL, forward_one_node, n);
    if (rc != 0) {
        LOG_ERROR("Failed to create forward thread, error code: %d\n", rc);
        /* The BMC has already been told that the connection was accepted, so a CLOSE must follow
           before the node goes. */
        connection_rejected(n);
        free_node(n);
        return;
    }
    LOG_INFO("Thread for handling BMC request: %lu.\n", (unsigned long)tid);
}

void *handle_cdev_request(void *arg)
{
    (void)arg;
    while (!cdev_stop_requested()) {
        /* Requests are handled one after another on this thread; the 100 ms limit lets the loop
           look at the stop flag again. */
        common_io_buf *msg = wait_cdev_iov(0, 100);
        if (msg != NULL)
            cdev_handle_conn_request(msg);
    }
    return NULL;
}

/* The daemon's connection handling, under the framework's hook names. */
int check_connection_request(node *n)
{
    return cdev_check_connection_request(n);
}

int check_connection_status(node *n, int wait)
{
    return cdev_check_connection_status(n, wait);
}

void connection_established(node *n)
{
    cdev_connection_established(n);
}

void connection_rejected(node *n)
{
    cdev_connection_rejected(n);
}

/* Thread entry for both do_forward and cdev_handle_conn_request. Like the hooks above, it is an
   ordinary definition, so the linker prefers it to the weak default in cdev_frame.c. */
void *forward_one_node(void *n)
{
    return cdev_forward_one_node(n);
}
