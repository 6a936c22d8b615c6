/* Connection nodes, node lists and scatter-gather message buffers. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

int init_list(node_list *list)
{
    list->head = NULL;
    pthread_rwlock_init(&list->lock, NULL);
    return 0;
}

node *get_list_head(node_list *list)
{
    pthread_rwlock_rdlock(&list->lock);
    node *head = list->head;
    pthread_rwlock_unlock(&list->lock);
    return head;
}

/* The node must not be on a list already, because its next pointer is overwritten. */
int add_to_head(node_list *list, node *n)
{
    if (n == NULL)
        return -1;
    pthread_rwlock_wrlock(&list->lock);
    n->next = list->head;
    list->head = n;
    pthread_rwlock_unlock(&list->lock);
    return 0;
}

/* Unlinks n with the write lock held; 0 when found. */
static int unlink_locked(node_list *list, node *n)
{
    if (list->head == n) {
        list->head = n->next;
        n->next = NULL;
        return 0;
    }
    for (node *p = list->head; p != NULL; p = p->next) {
        if (p->next == n) {
            p->next = n->next;
            n->next = NULL;
            return 0;
        }
    }
    /* Not on the list; n is left unchanged. */
    return 1;
}

/* The hint saves the walk but is believed only if it still points at n under the write lock; a
   NULL hint means n should be the head. Otherwise the list is searched. Returns n whether or not
   it was found. */
node *detach_node_fast(node_list *list, node *prev_hint, node *n)
{
    pthread_rwlock_wrlock(&list->lock);
    if (prev_hint != NULL && prev_hint->next == n) {
        prev_hint->next = n->next;
        n->next = NULL;
    } else if (prev_hint == NULL && list->head == n) {
        list->head = n->next;
        n->next = NULL;
    } else {
        unlink_locked(list, n);
    }
    pthread_rwlock_unlock(&list->lock);
    return n;
}

int detach_one_node(node_list *list, node *n)
{
    pthread_rwlock_wrlock(&list->lock);
    int ret = unlink_locked(list, n);
    pthread_rwlock_unlock(&list->lock);
    return ret;
}

/* The node takes over both descriptors, and free_node closes them. A negative value means no
   socket; the remaining fields start zeroed. */
node *alloc_node(int32_t sock_fd, int32_t peer_fd)
{
    node *n = calloc(1, sizeof(*n));
    if (n == NULL)
        return NULL;
    n->sock_fd = sock_fd;
    n->peer_fd = peer_fd;
    return n;
}

static void close_socket(int32_t *fd)
{
    if (*fd < 0)
        return;
    LOG_DEBUG("Close socket %d\n", *fd);
    /* shutdown ends the connection even if another descriptor still refers to the same socket,
       which close alone would not do. */
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}

/* Does not touch any list, so the node has to be detached first. The attached buffer is freed
   along with it. */
void free_node(node *n)
{
    LOG_DEBUG("Trying to free node.\n");
    if (n == NULL)
        return;
    close_socket(&n->sock_fd);
    close_socket(&n->peer_fd);
    free_common_io_buf(n->io_buf);
    n->io_buf = NULL;
    free(n);
}

void free_iov(struct iovec *iov, uint64_t cnt)
{
    for (uint64_t i = 0; i < cnt; i++) {
        if (iov[i].iov_base != NULL) {
            free(iov[i].iov_base);
            iov[i].iov_base = NULL;
        }
    }
}

void free_common_io_buf(common_io_buf *buf)
{
    if (buf == NULL)
        return;
    /* Walks every slot, which also suits a half-built buffer because calloc left the unused bases
       NULL. Each base must be the address calloc returned, so undo iov_reserve_buf before coming
       here. */
    free_iov(buf->iov, IOV_MAX_CNT);
    free(buf);
}

common_io_buf *alloc_common_io_buf(uint64_t n)
{
    /* A count equal to IOV_MAX_CNT is refused too, so at least one slot stays empty. */
    if (n >= IOV_MAX_CNT) {
        LOG_ERROR("Invalid iov array size: %lu\n", (unsigned long)n);
        return NULL;
    }
    common_io_buf *buf = calloc(1, sizeof(*buf));
    if (buf == NULL) {
        LOG_ERROR("Failed to malloc common IO buf\n");
        return NULL;
    }
    for (uint64_t i = 0; i < n; i++) {
        buf->iov[i].iov_base = calloc(1, (size_t)BUFSIZE);
        if (buf->iov[i].iov_base == NULL) {
            LOG_ERROR("Failed to malloc buf, dealloc all\n");
            free_common_io_buf(buf);
            return NULL;
        }
        buf->iov[i].iov_len = (size_t)BUFSIZE;
    }
    return buf;
}

void iov_reset(struct iovec *iov, uint64_t cnt, size_t size)
{
    for (uint64_t i = 0; i < cnt; i++) {
        /* Slots without memory keep their length, so they never claim space they lack. */
        if (iov[i].iov_base != NULL)
            iov[i].iov_len = size;
    }
}

/* Sets aside n bytes at the front of the first slot and returns their start. With n = 16, a length
   of 100 becomes 84 and the base moves up by 16. n must not exceed the length, or it wraps. */
void *iov_reserve_buf(common_io_buf *buf, int32_t n)
{
    void *start = buf->iov[0].iov_base;
    buf->iov[0].iov_base = (uint8_t *)buf->iov[0].iov_base + n;
    buf->iov[0].iov_len -= (size_t)n;
    return start;
}

/* Needs the same n as the matching iov_reserve_buf, once per reservation. */
void iov_restore_buf(common_io_buf *buf, int32_t n)
{
    buf->iov[0].iov_base = (uint8_t *)buf->iov[0].iov_base - n;
    buf->iov[0].iov_len += (size_t)n;
}

bool poll_one_fd(int fd, int32_t timeout_ms)
{
    struct pollfd p = {.fd = fd, .events = POLLIN | POLLERR | POLLHUP};
    int r = poll(&p, 1, timeout_ms);
    /* Errors and hang-ups count as ready, so that the caller's next read reports them. A timeout
       and a failed poll both give false. */
    return r > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}
