/* Device I/O seam. The driver is reached through g_dev_ops. With
 * CDEV_HOST_ROOT set (tests only), a device path that resolves to a UNIX
 * socket is connected as SOCK_SEQPACKET and read the way the driver
 * delivers messages: successive reads of the asked size, ended by a short
 * (possibly empty) read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Opens, reads, writes, polls and closes the device, and puts these functions into two operation
   tables. One descriptor at a time can be attached: each packet it receives is kept in a shared
   buffer and handed out piece by piece, while reads on other descriptors go straight to the
   kernel. dev_open attaches a socket it has connected and dev_close detaches it. g_emu_mutex
   guards the attached descriptor, the buffer and the read position. */
static pthread_mutex_t g_emu_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_emu_fd = -1;
static uint8_t *g_emu_buf;
static size_t g_emu_len, g_emu_off;
/* An empty read is still owed, because the last piece filled the caller's request exactly and so
   did not mark the end. */
static bool g_emu_need_end;

void cdev_dev_attach_seqpacket(int fd)
{
    pthread_mutex_lock(&g_emu_mutex);
    if (g_emu_buf == NULL)
        g_emu_buf = malloc(CDEV_SEND_BUF_SIZE);
    g_emu_fd = fd;
    g_emu_len = g_emu_off = 0;
    g_emu_need_end = false;
    pthread_mutex_unlock(&g_emu_mutex);
}

void cdev_dev_detach(int fd)
{
    pthread_mutex_lock(&g_emu_mutex);
    /* Closing some other descriptor must leave the attached one's state alone. */
    if (g_emu_fd == fd) {
        g_emu_fd = -1;
        g_emu_len = g_emu_off = 0;
        g_emu_need_end = false;
    }
    pthread_mutex_unlock(&g_emu_mutex);
}

static int dev_open(const char *path)
{
    int fd = open(path, O_RDWR | O_EXCL | O_APPEND | O_CLOEXEC);
    if (fd >= 0 || cdev_host_root()[0] == '\0')
        return fd;
    /* stat may overwrite errno, and the caller needs the error from open. */
    int err = errno;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = err;
        return -1;
    }
    struct sockaddr_un sun;
    memset_s(&sun, sizeof(sun), 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    if (strcpy_s(sun.sun_path, sizeof(sun.sun_path), path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) != 0) {
        err = errno;
        close(fd);
        errno = err == ECONNREFUSED ? ENODEV : err;
        return -1;
    }
    cdev_dev_attach_seqpacket(fd);
    return fd;
}

ssize_t cdev_dev_read(int fd, void *buf, size_t len)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&g_emu_mutex);
    if (fd != g_emu_fd || g_emu_buf == NULL) {
        pthread_mutex_unlock(&g_emu_mutex);
        return read(fd, buf, len);
    }
    if (g_emu_off >= g_emu_len) {
        if (g_emu_need_end) {
            g_emu_need_end = false;
            pthread_mutex_unlock(&g_emu_mutex);
            return 0;
        }
        ssize_t n = recv(fd, g_emu_buf, CDEV_SEND_BUF_SIZE, 0);
        if (n <= 0) {
            int err = errno;
            pthread_mutex_unlock(&g_emu_mutex);
            if (n == 0) {
                errno = ENODEV; /* the far end has gone: the device vanished */
                return -1;
            }
            errno = err;
            return -1;
        }
        g_emu_len = (size_t)n;
        g_emu_off = 0;
    }
    size_t chunk = g_emu_len - g_emu_off;
    if (chunk > len)
        chunk = len;
    if (chunk > 0)
        memcpy_s(buf, len, g_emu_buf + g_emu_off, chunk);
    g_emu_off += chunk;
    /* With len 40, an 80-byte message reads as 40, 40, 0, while a 100-byte one reads as 40, 40, 20
       and needs no empty read. */
    g_emu_need_end = g_emu_off >= g_emu_len && chunk == len;
    pthread_mutex_unlock(&g_emu_mutex);
    return (ssize_t)chunk;
}

static ssize_t dev_write(int fd, const void *buf, size_t len)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    /* MSG_NOSIGNAL makes a broken socket return EPIPE without raising SIGPIPE; a real device fails
       with ENOTSOCK and gets a plain write. */
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, buf, len);
    if (n < 0 && errno == EPIPE)
        errno = ENODEV;
    return n;
}

static bool dev_poll(int fd, int32_t timeout_ms)
{
    pthread_mutex_lock(&g_emu_mutex);
    /* Buffered bytes or an owed empty read are invisible to poll on the descriptor, so they count
       as ready here. */
    bool pending = fd == g_emu_fd && (g_emu_off < g_emu_len || g_emu_need_end);
    pthread_mutex_unlock(&g_emu_mutex);
    return pending || poll_one_fd(fd, timeout_ms);
}

static int dev_close(int fd)
{
    /* Detached first, since the kernel may give the number to an unrelated descriptor as soon as
       it is closed. */
    cdev_dev_detach(fd);
    return close(fd);
}

const cdev_dev_ops cdev_default_dev_ops = {
    .open = dev_open,
    .read = cdev_dev_read,
    .write = dev_write,
    .poll = dev_poll,
    .close = dev_close,
};

cdev_dev_ops g_dev_ops = {
    .open = dev_open,
    .read = cdev_dev_read,
    .write = dev_write,
    .poll = dev_poll,
    .close = dev_close,
};
