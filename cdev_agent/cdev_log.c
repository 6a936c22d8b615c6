/* The daemon's log file and small utilities. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <dirent.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Relative by default, so init_log resolves it against the working directory at the moment it
   opens the file. */
const char *g_log_dir = "./log";

static FILE *g_log_stream;
/* The lowest level still written: with a threshold of 2, a message of level 1 is dropped and one
   of level 2 goes through. */
static int g_log_threshold;
static pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

/* The stream and the threshold change under g_log_mutex; the fast paths
 * read them without it, atomically. */
FILE *get_log(int level)
{
    if (__atomic_load_n(&g_log_threshold, __ATOMIC_RELAXED) > level)
        return NULL;
    /* Acquire pairs with the release store in init_log: a thread that sees the new pointer also
       sees the fully set up stream behind it. */
    return __atomic_load_n(&g_log_stream, __ATOMIC_ACQUIRE);
}

void cdev_log_write(int level, int use_pgid, const char *func, int line, const char *fmt, ...)
{
    /* Only a cheap early exit that saves the formatting. The stream may be closed or replaced
       before the lock is taken, so the test is repeated under the mutex. */
    if (get_log(level) == NULL)
        return;
    char text[2048];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long tid = use_pgid ? (unsigned long)getpgrp() : (unsigned long)syscall(SYS_gettid);
    int n = snprintf(text, sizeof(text), "[%lu.%lu][%lu,%lu] %s,%d -> ", (unsigned long)ts.tv_sec,
                     (unsigned long)ts.tv_nsec, (unsigned long)getpid(), tid, func, line);
    if (n < 0)
        return;
    /* snprintf returns the length it wanted, which can exceed the buffer. In that case the cut
       prefix is written alone, since the size left for the message would wrap around. */
    if ((size_t)n < sizeof(text)) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text + n, sizeof(text) - (size_t)n, fmt, ap);
        va_end(ap);
    }
    /* A thread cancelled at exit must not leave the log lock held. */
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    pthread_mutex_lock(&g_log_mutex);
    if (g_log_stream != NULL && g_log_threshold <= level) {
        /* The agent's log housekeeping copies and empties the file under an
         * exclusive lock: a line lands before or after that, never between. */
        int fd = fileno(g_log_stream);
        /* If the file lock fails the line is still written; only the unlock is skipped. */
        int locked = flock(fd, LOCK_SH) == 0;
        fputs(text, g_log_stream);
        /* Flushing has to come before the unlock, or the line would sit in the stdio buffer and
           reach the file outside the lock. */
        fflush(g_log_stream);
        if (locked)
            flock(fd, LOCK_UN);
    }
    pthread_mutex_unlock(&g_log_mutex);
    pthread_setcancelstate(old, NULL);
}

/* Opens the new file before touching the shared state, so any failure returns -1 and leaves an
   earlier stream in use. A second successful call replaces and closes the old stream. */
int init_log(int level)
{
    char name[20];
    char path[4096];
    memset_s(name, sizeof(name), 0, sizeof(name));
    if (read_comm_from_file("/proc/self/comm", name, sizeof(name)) != 0)
        return -1;
    if (sprintf_s(path, sizeof(path), "%s/%s.log", g_log_dir, name) <= 0)
        return -1;
    /* The directory may be writable by others: never follow a link there,
     * and set the mode on what was actually opened. */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    if (fchmod(fd, 0640) != 0) {
        close(fd);
        return -1;
    }
    FILE *stream = fdopen(fd, "a");
    if (stream == NULL) {
        close(fd);
        return -1;
    }
    pthread_mutex_lock(&g_log_mutex);
    if (g_log_stream != NULL)
        fclose(g_log_stream);
    /* The variable only has to exist; its value is not looked at. Threshold 0 then overrides the
       level passed in. */
    __atomic_store_n(&g_log_threshold, getenv("DEBUG_NETWORK") != NULL ? 0 : level, __ATOMIC_RELAXED);
    __atomic_store_n(&g_log_stream, stream, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_log_mutex);
    /* Called after the unlock because cdev_log_write takes the same mutex, which is not recursive. */
    if (__atomic_load_n(&g_log_threshold, __ATOMIC_RELAXED) <= 2)
        cdev_log_write(LOG_LEVEL_ERROR, 1, __func__, __LINE__, "%s is starting ...\n", name);
    return 0;
}

void close_log(void)
{
    pthread_mutex_lock(&g_log_mutex);
    FILE *stream = g_log_stream;
    /* Cleared before fclose so that new callers stop early; writers already waiting for the mutex
       find NULL in their second check. */
    __atomic_store_n(&g_log_stream, NULL, __ATOMIC_RELEASE);
    if (stream != NULL)
        fclose(stream);
    pthread_mutex_unlock(&g_log_mutex);
}

/* Timed waits on this condition need deadlines taken from CLOCK_MONOTONIC, so a change of the wall
   clock cannot stretch or shorten them. */
void monotonic_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

time_t monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void msleep(uint32_t ms)
{
    /* nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
       becomes 1 s and 500000000 ns. A signal can end the sleep early. */
    struct timespec ts = {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* The whole text must be one decimal number: "12x", NULL or a value outside min..max gives dflt,
   which is not checked against the range itself. */
int32_t parse_int_in_range(const char *text, int32_t min, int32_t max, int32_t dflt)
{
    if (text == NULL)
        return dflt;
    char *end = NULL;
    /* strtoll leaves errno alone on success, so an old ERANGE would be mistaken for an overflow. */
    errno = 0;
    long long val = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return dflt;
    cdev_log_write(LOG_LEVEL_DEBUG, 1, __func__, __LINE__, "r_min: %d, r_max: %d, val: %ld, dflt: %d\n", min,
                   max, (long)val, dflt);
    /* Compared as long long before narrowing, so 4294967297 is refused instead of turning into 1. */
    if (val < min || val > max)
        return dflt;
    return (int32_t)val;
}

int read_comm_from_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size);
    /* A trailing newline becomes the terminator, and a full buffer gives up its last byte. A
       shorter text without newline relies on the caller having zeroed buf, as init_log does. */
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    else if (n > 0 && (size_t)n == size)
        buf[size - 1] = '\0';
    close(fd);
    return 0;
}

int is_dir_exists(const char *base, const char *name)
{
    char path[PATH_MAX];
    if (sprintf_s(path, sizeof(path), "%s/%s", base, name) <= 0)
        return 0;
    DIR *d = opendir(path);
    if (d == NULL)
        return 0;
    closedir(d);
    return 1;
}

/* Sleeps one second before each look, the first included, so it waits up to tests seconds for the
   interface. Returns 0 once it is up, also when it already was. */
int start_network_interface(const char *name, int tests)
{
    int found = 0;
    for (int i = 0; i < tests; i++) {
        msleep(1000);
        if (is_dir_exists("/sys/class/net", name)) {
            found = 1;
            break;
        }
    }
    if (!found) {
        LOG_ERROR("Failed to find interface %s\n", name);
        return -1;
    }
    /* The socket is only a handle for the interface ioctls; nothing is sent through it. */
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    struct ifreq ifr;
    memset_s(&ifr, sizeof(ifr), 0, sizeof(ifr));
    if (strcpy_s(ifr.ifr_name, sizeof(ifr.ifr_name), name) != 0) {
        close(sock);
        return -1;
    }
    int ret = -1;
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        LOG_ERROR("Failed to get interface flags, error code: %d\n", errno);
    } else if (ifr.ifr_flags & IFF_UP) {
        LOG_INFO("Interface is already up, flags: 0x%08x\n", (unsigned)ifr.ifr_flags);
        ret = 0;
    } else {
        /* SIOCSIFFLAGS sets the flags as a whole, so IFF_UP is added to those just read to keep
           the others. */
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
            LOG_ERROR("Failed to bring %s up, error code: %d\n", name, errno);
        } else {
            LOG_INFO("Bring %s up successfully\n", name);
            ret = 0;
        }
    }
    close(sock);
    return ret;
}

const char *cdev_host_root(void)
{
    const char *root = getenv("CDEV_HOST_ROOT");
    return root == NULL ? "" : root;
}

int cdev_host_path(const char *path, char *out, size_t size)
{
    const char *root = cdev_host_root();
    size_t rl = strlen(root);
    /* Trailing slashes go because path brings its own: "/host/" and "/proc/net/tcp" give
       "/host/proc/net/tcp". */
    while (rl > 0 && root[rl - 1] == '/')
        rl--;
    if (rl + strlen(path) + 1 > size)
        return -1;
    if (rl > 0 && memcpy_s(out, size, root, rl) != 0)
        return -1;
    return strcpy_s(out + rl, size - rl, path) == 0 ? 0 : -1;
}
