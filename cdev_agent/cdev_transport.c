/* Message header helpers, device set-up, the cdev-mode writer and reader,
 * and the receive queue that hands messages to the thread of their link. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Holds the device descriptor and the mode switches, builds and checks message headers, and moves
   messages between the device and the threads that wait for them. setup_char_device opens the
   device and, for the cdev path, replaces the default USB reader and writer. Received messages are
   put on a queue and taken off by link id, either at once or with a timed wait. One mutex covers
   device writes and the send buffer, another the receive queue and its condition. */
int g_cdev_fd = -1;
/* 1 goes with the USB functions set below; setup_char_device changes it to 0 for the cdev path. */
int g_connect_mode = 1;
/* A variable in spite of its capitals: setup_char_device changes it to 1024 in cdev mode. Buffers
   sized from it before and after that call therefore differ, so the mode has to be settled first. */
int BUFSIZE = USB_SLICE_PAYLOAD;
read_iov_func_t g_read_iov_func = read_iov_from_usb;
write_iov_func_t g_write_iov_func = write_iov_to_usb;
uint8_t *g_send_buf;
/* Cleared after the first failed open and set again by a successful one, so a device that stays
   away is logged once per outage instead of at each retry. */
bool g_record_log = true;
/* Held over both the filling of the shared send buffer and the write, so messages of different
   threads cannot mix. */
pthread_mutex_t g_Send_Msg_Mutex = PTHREAD_MUTEX_INITIALIZER;

msg_list_entry *g_p_recv_msg_list;
pthread_mutex_t g_recv_msg_list_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Signalled under g_recv_msg_list_mutex whenever a message is queued, so a
 * thread waiting for its link wakes at once instead of at its next poll. */
static pthread_cond_t g_recv_msg_cond;
/* The condition needs a monotonic clock, which the static initializer cannot give it, so it is set
   up once at first use. */
static pthread_once_t g_recv_msg_cond_once = PTHREAD_ONCE_INIT;
/* Counts allocated entries, including those whose message has been taken. Dequeuing leaves the
   entry in place for reuse, so the count does not drop then. */
int g_list_length;
bool g_report_list_full = true;

/* ------------------------------------------------------------ header */

msg_header *get_msg_header(common_io_buf *msg)
{
    /* Makes no checks: the first part must be allocated and hold a whole header, which
       msg_is_well_formed tests for queued messages. */
    return (msg_header *)msg->iov[0].iov_base;
}

/* Also cuts the first part to header length, so payload has to go into later parts. */
msg_header *iov_build_header(common_io_buf *msg)
{
    msg->iov[0].iov_len = MSG_HEADER_LEN;
    return (msg_header *)msg->iov[0].iov_base;
}

bool is_check_connection_response(const msg_header *h)
{
    if (h == NULL) {
        LOG_INFO("Invalid header found, bye!\n");
        return false;
    }
    LOG_INFO("header info: link_id 0x%08x/0x%08x, port: %d, protocol: %d, source: %d, type: %d, ret_code: 0x%04x.\n",
             ntohl(h->local_link_id), ntohl(h->peer_link_id), ntohs(h->port), h->protocol, h->source, h->type,
             h->ret_code);
    return h->type == MSG_CONNECT_RESPONSE;
}

/* Both headers must be present and the node's first part must hold a whole one; otherwise -1 is
   returned and nothing is copied. */
int copy_connection_response_header(node *n, const msg_header *h)
{
    if (h == NULL || n == NULL || n->io_buf == NULL || n->io_buf->iov[0].iov_base == NULL ||
        n->io_buf->iov[0].iov_len < MSG_HEADER_LEN)
        return -1;
    return memcpy_s(n->io_buf->iov[0].iov_base, MSG_HEADER_LEN, h, MSG_HEADER_LEN) == 0 ? 0 : -1;
}

/* Builds the request in the node's own buffer, so whatever header was there is overwritten.
   port_be is already in network byte order. */
int send_connection_request(node *n, int sock, uint16_t port_be, int is_udp)
{
    if (n == NULL || n->io_buf == NULL || n->io_buf->iov[0].iov_base == NULL ||
        n->io_buf->iov[0].iov_len < MSG_HEADER_LEN) {
        LOG_INFO("Insufficient buf for connection request.\n");
        return -1;
    }
    msg_header *h = get_msg_header(n->io_buf);
    /* Clears the fields not set below, such as the link ids, so nothing from an earlier message is
       sent along. */
    memset_s(h, MSG_HEADER_LEN, 0, MSG_HEADER_LEN);
    h->source = SOURCE_HOST;
    h->port = port_be;
    h->protocol = is_udp ? PROTOCOL_UDP : PROTOCOL_TCP;
    if (send(sock, h, MSG_HEADER_LEN, MSG_NOSIGNAL) >= 0) {
        LOG_DEBUG("send connection request for port: %d successfully.\n", ntohs(port_be));
        return 0;
    }
    LOG_ERROR("Failed to send messgae, error code: %d\n", errno);
    return -1;
}

/* ------------------------------------------------------------ device */

bool setup_char_device(const char *path, int lowest_fd)
{
    size_t len = strnlen(path, 64);
    /* Equal length plus a substring match amounts to an exact match, so a longer path that merely
       contains the device path is refused. */
    if (len == strlen(CDEV_PATH) && strstr(path, CDEV_PATH) != NULL) {
        /* The mode is switched before the device is opened and stays switched if the open fails,
           so a later retry finds it in place. */
        BUFSIZE = 1024;
        g_connect_mode = 0;
        g_read_iov_func = cdev_buf_recv_iov;
        g_write_iov_func = write_cdev_iov;
    } else if (len == strlen(USB_PATH) && strstr(path, USB_PATH) != NULL) {
        /* USB mode is the default state */
    } else {
        LOG_ERROR("Failed to open %s, error code: %d\n", path, errno);
        return false;
    }
    char real[4096];
    if (cdev_host_path(path, real, sizeof(real)) != 0) {
        /* No open was tried, so errno is set by hand for the failure log below. */
        errno = ENAMETOOLONG;
        g_cdev_fd = -1;
    } else {
        g_cdev_fd = g_dev_ops.open(real);
    }
    if (g_cdev_fd >= lowest_fd && g_cdev_fd >= 0) {
        /* The buffer is kept across reopens; without the NULL test each reopen would leak the old
           one. */
        if (g_connect_mode == 0 && g_send_buf == NULL && !cdev_init_send_buf()) {
            LOG_ERROR("Failed to init send buf\n");
            return false;
        }
        g_record_log = true;
        LOG_INFO("Open %s successfully, fd: %d\n", path, g_cdev_fd);
        return true;
    }
    if (g_record_log) {
        LOG_ERROR("Failed to open %s, error code: %d\n", path, errno);
        g_record_log = false;
    }
    return false;
}

/* Replaces the pointer without looking at it, so the caller makes sure that no buffer is held yet. */
bool cdev_init_send_buf(void)
{
    g_send_buf = malloc(CDEV_SEND_BUF_SIZE);
    return g_send_buf != NULL;
}

/* Clearing the pointer makes write_cdev_iov return -ENOMEM instead of using freed memory, and lets
   setup_char_device allocate again. */
void cdev_free_send_buf(void)
{
    free(g_send_buf);
    g_send_buf = NULL;
}

/* Joins all parts so that the device gets the message in a single write. Parts of 28 and 1000
   bytes land at offsets 0 and 28 and go out as 1028 bytes. Failures are negative: -ENOMEM without
   a buffer, -E2BIG for an oversized message, otherwise the result of the copy or write. */
ssize_t write_cdev_iov(struct iovec *iov, uint64_t cnt)
{
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    if (g_send_buf == NULL) {
        pthread_mutex_unlock(&g_Send_Msg_Mutex);
        return -ENOMEM;
    }
    size_t size = 0;
    for (uint64_t i = 0; i < cnt; i++) {
        size_t next = size + iov[i].iov_len;
        /* Tested before the copy. An oversized message is refused whole, since nothing reaches the
           device until all parts are joined. */
        if (next > CDEV_SEND_BUF_SIZE) {
            pthread_mutex_unlock(&g_Send_Msg_Mutex);
            LOG_ERROR("too large message, current size is %ld\n", (long)next);
            return -E2BIG;
        }
        if (iov[i].iov_len > 0) {
            errno_t rc = memcpy_s(g_send_buf + size, CDEV_SEND_BUF_SIZE - size, iov[i].iov_base, iov[i].iov_len);
            if (rc != 0) {
                pthread_mutex_unlock(&g_Send_Msg_Mutex);
                LOG_ERROR("Failed to copy memory, ret: %d, cnt: %lu\n", rc, (unsigned long)cnt);
                return -1;
            }
        }
        size = next;
    }
    ssize_t n = g_cdev_fd < 0 ? -1 : g_dev_ops.write(g_cdev_fd, g_send_buf, size);
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    LOG_INFO("CDEV send %ld bytes\n", (long)n);
    return n;
}

/* For data that is already contiguous: it skips the send buffer but takes the same mutex, so it
   cannot fall into the middle of another write. */
ssize_t write_cdev_buf(const void *buf, size_t len)
{
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    ssize_t n = g_cdev_fd < 0 ? -1 : g_dev_ops.write(g_cdev_fd, buf, len);
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    LOG_INFO("CDEV send %ld bytes\n", (long)n);
    return n;
}

/* Fits the device read to the callback type of fd_read_all_data and turns a closed device into
   EBADF. */
static ssize_t dev_read_op(int fd, void *buf, size_t len)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return g_dev_ops.read(fd, buf, len);
}

int64_t cdev_buf_recv_iov(int fd, common_io_buf *msg)
{
    msg->iov_cnt = IOV_MAX_CNT;
    msg->total = fd_read_all_data(fd, dev_read_op, msg->iov, &msg->iov_cnt);
    return msg->total;
}

/* ------------------------------------------------------------- queue */

bool msg_is_well_formed(const common_io_buf *msg)
{
    /* The order matters: each test makes the next access valid. A message that passes can have its
       link id read. */
    return msg != NULL && msg->iov_cnt != 0 && msg->iov[0].iov_base != NULL &&
           msg->iov[0].iov_len >= MSG_HEADER_LEN;
}

/* The caller must hold the queue mutex. An entry without a message is reused by moving it to the
   tail, which keeps arrival order: A, empty, C becomes A, C, new. On -1 the message still belongs
   to the caller. */
int enqueue_msg_with_lock(msg_list_entry **queue, common_io_buf *msg)
{
    /* Tracks the pointer that leads to the current entry. After the loop it is the tail's next
       field, or the queue head for an empty queue, which is where a new entry gets attached. */
    msg_list_entry **link = queue;
    msg_list_entry *tail = NULL;
    msg_list_entry *empty = NULL;
    msg_list_entry **empty_link = NULL;
    for (msg_list_entry *e = *queue; e != NULL; e = e->next) {
        if (empty == NULL && e->msg == NULL) {
            empty = e;
            empty_link = link;
        }
        tail = e;
        link = &e->next;
    }
    if (empty != NULL) {
        /* An empty entry that is already last stays where it is; relinking it behind itself would
           make the list a loop. */
        if (empty != tail) {
            *empty_link = empty->next;
            empty->next = NULL;
            tail->next = empty;
        }
        empty->msg = msg;
        empty->enqueue_time = monotonic_seconds();
        return 0;
    }
    if (g_list_length >= MAX_LIST_LENGTH) {
        if (g_report_list_full) {
            LOG_INFO("message list reached max length\n");
            g_report_list_full = false;
        }
        return -1;
    }
    msg_list_entry *e = calloc(1, sizeof(*e));
    if (e == NULL) {
        LOG_ERROR("Failed to malloc msg list, error code: %d\n", errno);
        return -1;
    }
    g_list_length++;
    e->msg = msg;
    e->enqueue_time = monotonic_seconds();
    *link = e;
    return 0;
}

/* Must use the same clock as the deadline in wait_cdev_iov. */
static void init_recv_msg_cond(void)
{
    monotonic_cond_init(&g_recv_msg_cond);
}

/* Retries while the queue is full or memory is short. The sleep comes after the unlock, so readers
   can empty an entry in the meantime. After -1 the caller still has to free the message. */
int enqueue_msg(msg_list_entry **queue, common_io_buf *msg)
{
    pthread_once(&g_recv_msg_cond_once, init_recv_msg_cond);
    for (int i = 0; i < ENQUEUE_RETRY; i++) {
        pthread_mutex_lock(&g_recv_msg_list_mutex);
        int ret = enqueue_msg_with_lock(queue, msg);
        /* Waiters for different links share one condition, so all are woken; a single signal might
           reach a thread whose link has no message. */
        if (ret == 0)
            pthread_cond_broadcast(&g_recv_msg_cond);
        pthread_mutex_unlock(&g_recv_msg_list_mutex);
        if (ret == 0)
            return 0;
        msleep(SLEEP_TIME);
    }
    return -1;
}

/* Takes the oldest message of the link and passes its ownership to the caller. The key is compared
   unconverted, so it must be in the byte order of local_link_id in the header. */
common_io_buf *dequeue_msg_with_lock(msg_list_entry **queue, uint32_t key)
{
    for (msg_list_entry *e = *queue; e != NULL; e = e->next) {
        if (e->msg == NULL)
            continue;
        if (!msg_is_well_formed(e->msg)) {
            LOG_DEBUG("invalid iov,iov %lu/%lu.\n", (unsigned long)e->msg->iov_cnt,
                      (unsigned long)e->msg->iov[0].iov_len);
            continue;
        }
        if (get_msg_header(e->msg)->local_link_id == key) {
            common_io_buf *msg = e->msg;
            e->msg = NULL;
            return msg;
        }
    }
    return NULL;
}

common_io_buf *dequeue_msg(msg_list_entry **queue, uint32_t key)
{
    pthread_mutex_lock(&g_recv_msg_list_mutex);
    common_io_buf *msg = dequeue_msg_with_lock(queue, key);
    pthread_mutex_unlock(&g_recv_msg_list_mutex);
    return msg;
}

common_io_buf *read_cdev_iov(uint32_t key)
{
    return dequeue_msg(&g_p_recv_msg_list, key);
}

/* Returns the next message of the link, or NULL once the time is up. The deadline is absolute, so
   being woken for other links does not lengthen the wait. */
common_io_buf *wait_cdev_iov(uint32_t key, uint32_t max_wait_ms)
{
    pthread_once(&g_recv_msg_cond_once, init_recv_msg_cond);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += max_wait_ms / 1000;
    until.tv_nsec += (long)(max_wait_ms % 1000) * 1000000L;
    /* tv_nsec must stay below one second or the wait fails as invalid. 2500 ms added to 700000000
       ns gives 2 s and 1200000000 ns, which is carried over to 3 s and 200000000 ns. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_recv_msg_list_mutex);
    common_io_buf *msg;
    while ((msg = dequeue_msg_with_lock(&g_p_recv_msg_list, key)) == NULL) {
        if (pthread_cond_timedwait(&g_recv_msg_cond, &g_recv_msg_list_mutex, &until) == ETIMEDOUT) {
            /* A message may have been queued between the timeout and getting the mutex back, so
               the queue is searched once more. */
            msg = dequeue_msg_with_lock(&g_p_recv_msg_list, key);
            break;
        }
    }
    pthread_mutex_unlock(&g_recv_msg_list_mutex);
    return msg;
}

/* Frees the queued messages of one link and leaves those of other links alone. The mutex is taken
   anew for each message. */
void cdev_flush_old_link_msg(uint32_t link_id)
{
    LOG_DEBUG("Flush link msg for link_id: 0x%08x\n", ntohl(link_id));
    int count = 0;
    common_io_buf *msg;
    while ((msg = read_cdev_iov(link_id)) != NULL) {
        free_common_io_buf(msg);
        count++;
    }
    LOG_DEBUG("Flushed %d link msg in total\n", count);
}
