/* Process frame: start-up, process name, signals, service threads, the
 * service user and the privilege drop, the stop sequence. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cdev.h"
#include "lib/common/process/LeakCheck.h"
#include "cdev_safe.h"

int g_server_fd = -1;
node_list g_request_list;
node_list g_forward_list;
pthread_t g_heartbeat_thread_id, g_socket_handler_thread_id, g_cdev_handler_thread_id, g_cdev_thread_id,
    g_garbage_collector_thread_id;
static bool g_heartbeat_started, g_socket_handler_started, g_cdev_handler_started, g_cdev_thread_started,
    g_garbage_collector_started;
void (*g_exit_callback)(void *);
void *g_exit_arg;

/* The stop sequence runs once, in the signal thread or in the main thread,
 * whichever comes first; the other one waits for the process to end.
 *
 * Locks: g_stop_mutex guards g_stopping, the started flags and the thread
 * ids, and is held only for those reads and writes and for the service
 * threads' sleeps on g_stop_cond (no log line, no join, no other lock
 * under it, and no other lock held while waiting on it). The device
 * descriptor is set up and closed under g_Send_Msg_Mutex, whose holders may
 * then take the device seam's lock and the log lock:
 * g_Send_Msg_Mutex -> g_emu_mutex -> g_log_mutex. */
static pthread_mutex_t g_stop_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_stop_cond;
static pthread_once_t g_stop_cond_once = PTHREAD_ONCE_INIT;
static bool g_stopping;
static pthread_t g_main_thread;
static bool g_main_thread_known;
/* Set by the stop sequence when every thread that reads the device
 * descriptor outside g_Send_Msg_Mutex has been joined. */
static bool g_device_readers_stopped;

#define USAGE "usage: %s <device> <listen_port> [bind_retry_count]\n"
#define OLVU_CONFIG_DIR "/opt/olvu/config"
#define OLVU_CONFIG_FILE "Olvu.ini"
#define OLVU_USER_KEY "Olvu_user"

/* -------------------------------------------- default forwarding hooks */

__attribute__((weak)) int check_connection_request(node *n)
{
    (void)n;
    LOG_INFO("Default action: connect to peer successfully.\n");
    return CONN_ESTABLISHED;
}

__attribute__((weak)) int check_connection_status(node *n, int wait)
{
    (void)wait;
    LOG_INFO("Default action: connection status: %d.\n", n->status);
    return CONN_ESTABLISHED;
}

__attribute__((weak)) void connection_established(node *n)
{
    (void)n;
    LOG_INFO("Default action: connection established for node.\n");
}

__attribute__((weak)) void connection_rejected(node *n)
{
    (void)n;
    LOG_INFO("Default action: reject connection for node.\n");
}

__attribute__((weak)) void *forward_one_node(void *n)
{
    (void)n;
    LOG_INFO("Default action: no forward, stop thread.\n");
    return NULL;
}

/* ------------------------------------------------------------ start-up */

int change_my_exe_name(const char *old_name, int32_t port)
{
    char name[20];
    if (sprintf_s(name, sizeof(name), "%s.%d", "cdev", port) <= 0) {
        LOG_ERROR("Failed to generate new name\n");
        return -1;
    }
    int ret = pthread_setname_np(pthread_self(), name);
    if (ret != 0) {
        LOG_ERROR("Failed to change name from [%s] to [%s].\n", old_name, name);
        return -ret;
    }
    LOG_ERROR("Change name from [%s] to [%s] successfully.\n", old_name, name);
    return 0;
}

int register_exit_callback(void (*cb)(void *), void *arg)
{
    g_exit_callback = cb;
    g_exit_arg = arg;
    return 0;
}

/* The stop sequence. _exit skips the sanitizer builds' leak check at exit:
 * outside signal context (the signal thread) it runs here, once the workers
 * are gone. */
_Noreturn static void stop_and_exit(bool leak_check)
{
    if (g_exit_callback != NULL)
        g_exit_callback(g_exit_arg);
    if (leak_check)
        olvu_leak_check();
    _exit(0);
}

void do_exit_after_signal(int sig)
{
    (void)sig;
    stop_and_exit(false);
}

/* The three stop signals are taken by a thread of their own with sigwait,
 * so the stop sequence runs outside signal context. */
static sigset_t g_stop_signals;

static void *signal_thread(void *arg)
{
    (void)arg;
    pthread_detach(pthread_self());
    int sig = 0;
    while (sigwait(&g_stop_signals, &sig) != 0)
        ;
    stop_and_exit(true);
}

int signal_register(void)
{
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&g_stop_signals);
    sigaddset(&g_stop_signals, SIGHUP);
    sigaddset(&g_stop_signals, SIGINT);
    sigaddset(&g_stop_signals, SIGTERM);
    /* Blocked here, before the service threads start, so that they all
     * inherit the mask and only the signal thread takes these signals. */
    pthread_sigmask(SIG_BLOCK, &g_stop_signals, NULL);
    /* Before the signal thread exists, so that it sees the callback. */
    register_exit_callback(kill_all_worker, NULL);
    pthread_t tid;
    if (pthread_create(&tid, NULL, signal_thread, NULL) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &g_stop_signals, NULL);
        signal(SIGHUP, do_exit_after_signal);
        signal(SIGINT, do_exit_after_signal);
        signal(SIGTERM, do_exit_after_signal);
    }
    return 0;
}

static bool start_thread(pthread_t *id, bool *started, void *(*entry)(void *), void *arg, const char *ok_fmt,
                         const char *fail_fmt)
{
    /* The id and the flag are written under the stop lock, which the stop
     * sequence takes to read them; once it runs, no thread starts. */
    pthread_mutex_lock(&g_stop_mutex);
    int rc = g_stopping ? ECANCELED : pthread_create(id, NULL, entry, arg);
    if (rc == 0)
        *started = true;
    pthread_t tid = *id;
    pthread_mutex_unlock(&g_stop_mutex);
    if (rc != 0) {
        cdev_log_write(LOG_LEVEL_ERROR, 0, "spawn_threads", __LINE__, fail_fmt, rc);
        return false;
    }
    cdev_log_write(LOG_LEVEL_INFO, 0, "spawn_threads", __LINE__, ok_fmt, (unsigned long)tid);
    return true;
}

bool spawn_threads(void)
{
    return start_thread(&g_heartbeat_thread_id, &g_heartbeat_started, heartbeat_thread, &g_cdev_fd,
                        "CDEV heartbeat thread id: %lu.\n", "Failed to create heartbeat thread, error code: %d\n") &&
           start_thread(&g_socket_handler_thread_id, &g_socket_handler_started, handle_socket_connection,
                        &g_request_list, "Thread for handling socket connection: %lu.\n",
                        "Failed to create thread to handle new connection, error code: %d\n") &&
           start_thread(&g_cdev_handler_thread_id, &g_cdev_handler_started, handle_cdev_request, &g_cdev_fd,
                        "Thread for handling cdev request: %lu.\n",
                        "Failed to create thread to handle cdev request, error code: %d\n") &&
           start_thread(&g_cdev_thread_id, &g_cdev_thread_started, read_thread, &g_cdev_fd,
                        "Thread for reading cdev message: %lu.\n",
                        "Failed to create thread to read cdev message, error code: %d\n") &&
           start_thread(&g_garbage_collector_thread_id, &g_garbage_collector_started, garbage_collector_thread,
                        &g_cdev_fd, "Thread for garbage collector: %lu.\n",
                        "Failed to create thread to handle garbage nodes, error code: %d\n");
}

/* ------------------------------------------------------- service user */

static char g_ini_line[1024];

const char *get_ini_Olvu_user(void)
{
    char logical[1024];
    char path[4096];
    if (sprintf_s(logical, sizeof(logical), "%s/%s", OLVU_CONFIG_DIR, OLVU_CONFIG_FILE) <= 0 ||
        cdev_host_path(logical, path, sizeof(path)) != 0)
        return "root";
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return "root";
    const char *user = "root";
    while (fgets(g_ini_line, sizeof(g_ini_line), f) != NULL) {
        if (g_ini_line[0] == '#')
            continue;
        char *eq = strchr(g_ini_line, '=');
        if (eq == NULL)
            continue;
        /* the key must be exactly Olvu_user */
        if ((size_t)(eq - g_ini_line) != strlen(OLVU_USER_KEY) ||
            strncmp(g_ini_line, OLVU_USER_KEY, strlen(OLVU_USER_KEY)) != 0)
            continue;
        char *value = eq + 1;
        size_t len = strlen(value);
        if (len > 0 && value[len - 1] == '\n')
            value[--len] = '\0';
        if (len > 0 && value[len - 1] == '\r')
            value[--len] = '\0';
        user = value;
        break;
    }
    fclose(f);
    return user;
}

bool change_gid_uid(void)
{
    const char *name = get_ini_Olvu_user();
    struct passwd pwd;
    struct passwd *found = NULL;
    char buf[4096];
    if (getpwnam_r(name, &pwd, buf, sizeof(buf), &found) != 0 || found == NULL) {
        LOG_ERROR("%s is not exist.\n\n", name);
        return false;
    }
    if (pwd.pw_uid == 0)
        return true;
    /* Each step is checked: the daemon must not run on as root, nor with
     * root's supplementary groups, when one of them fails. */
    if (initgroups(pwd.pw_name, pwd.pw_gid) != 0) {
        LOG_ERROR("Set supplementary groups failed.\n\n");
        return false;
    }
    if (setgid(pwd.pw_gid) != 0) {
        LOG_ERROR("Set group ID failed.\n\n");
        return false;
    }
    if (setuid(pwd.pw_uid) != 0) {
        LOG_ERROR("Set user ID failed.\n\n");
        return false;
    }
    if (setuid(0) == 0) {
        LOG_ERROR("Set user ID failed.\n\n");
        return false;
    }
    g_service_uid = pwd.pw_uid;
    return true;
}

bool init_cdev_socket_server(int32_t port, int32_t attempts, char **argv)
{
    struct sockaddr_in addr;
    memset_s(&addr, sizeof(addr), 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_server_fd = init_socket_server(&addr, attempts);
    if (g_server_fd < 0) {
        LOG_ERROR("Failed to init socket server.\n");
        return false;
    }
    int bound = ntohs(addr.sin_port);
    LOG_INFO("Open local server port %d successfully.\n", bound);
    (void)change_my_exe_name(argv[0], bound);
    init_list(&g_request_list);
    init_list(&g_forward_list);
    signal_register();
    /* The stop sequence reads the device descriptor under this lock. */
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    bool opened = setup_char_device(argv[1], 0);
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    if (!opened)
        return false;
    if (!spawn_threads())
        return false;
    if (!change_gid_uid()) {
        LOG_ERROR("Failed to drop privileges, exit.\n");
        return false;
    }
    return true;
}

/* ------------------------------------------------------------- stop */

bool cdev_stop_requested(void)
{
    return __atomic_load_n(&g_stopping, __ATOMIC_ACQUIRE);
}

static void init_stop_cond(void)
{
    monotonic_cond_init(&g_stop_cond);
}

static void deadline_after(clockid_t clock, uint32_t ms, struct timespec *until)
{
    clock_gettime(clock, until);
    until->tv_sec += ms / 1000;
    until->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

bool cdev_stop_wait(uint32_t ms)
{
    pthread_once(&g_stop_cond_once, init_stop_cond);
    struct timespec until;
    deadline_after(CLOCK_MONOTONIC, ms, &until);
    pthread_mutex_lock(&g_stop_mutex);
    while (!g_stopping && pthread_cond_timedwait(&g_stop_cond, &g_stop_mutex, &until) != ETIMEDOUT)
        ;
    bool stopping = g_stopping;
    pthread_mutex_unlock(&g_stop_mutex);
    return stopping;
}

typedef struct worker {
    bool started;
    pthread_t id;
    const char *what;
} worker;

/* True while the monotonic clock is before *until. */
static bool mono_before(const struct timespec *until)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < until->tv_sec || (now.tv_sec == until->tv_sec && now.tv_nsec < until->tv_nsec);
}

/* A millisecond between the tries of the stop's bounded waits (a join, the
 * send lock): they happen once, at the stop, and are polled so that the
 * deadline is on the monotonic clock with the calls every checker knows. */
static void stop_nap(void)
{
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
}

/* Waits for the service threads to end, until one shared deadline; true
 * when all of them have. */
static bool join_threads(const worker *ws, size_t n, uint32_t max_wait_ms)
{
    struct timespec until;
    deadline_after(CLOCK_MONOTONIC, max_wait_ms, &until);
    bool all = true;
    for (size_t i = 0; i < n; i++) {
        if (!ws[i].started)
            continue;
        int rc;
        while ((rc = pthread_tryjoin_np(ws[i].id, NULL)) == EBUSY && mono_before(&until))
            stop_nap();
        cdev_log_write(LOG_LEVEL_DEBUG, 0, "kill_all_worker", __LINE__, ws[i].what, rc);
        if (rc != 0)
            all = false;
    }
    return all;
}

static void park_until_exit(void)
{
    for (;;)
        pause();
}

/* Runs the stop sequence once: the first caller (the signal thread or the
 * main thread) tells the service threads to end, wakes the accept loop,
 * joins the threads with a bounded wait and cleans up; any later caller
 * waits for the first one to end the process. */
void kill_all_worker(void *arg)
{
    (void)arg;
    pthread_once(&g_stop_cond_once, init_stop_cond);
    pthread_mutex_lock(&g_stop_mutex);
    bool first = !g_stopping;
    __atomic_store_n(&g_stopping, true, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&g_stop_cond);
    worker ws[] = {
        {g_socket_handler_started, g_socket_handler_thread_id, "Stopped socket connection handler (%d)\n"},
        {g_heartbeat_started, g_heartbeat_thread_id, "Stopped CDEV heartbeat handler (%d)\n"},
        {g_cdev_handler_started, g_cdev_handler_thread_id, "Stopped CDEV request handler (%d)\n"},
        {g_cdev_thread_started, g_cdev_thread_id, "Stopped CDEV handler (%d)\n"},
    };
    pthread_mutex_unlock(&g_stop_mutex);
    if (!first)
        park_until_exit();
    /* A blocked accept returns and the main thread sees the stop; the
     * descriptor itself is the main thread's to close. */
    if (g_server_fd >= 0)
        shutdown(g_server_fd, SHUT_RDWR);
    g_device_readers_stopped = join_threads(ws, sizeof(ws) / sizeof(ws[0]), 500);
    clean_up();
}

/* Idempotent. Closes only what no other thread can still be using; what is
 * left open is closed by the kernel when the process ends right after. */
void clean_up(void)
{
    /* The reader is joined and every writer holds the send lock: the device
     * can be closed under it. A forwarder may still be inside a device
     * write, so the lock is waited for only briefly. */
    struct timespec until;
    deadline_after(CLOCK_MONOTONIC, 100, &until);
    int rc;
    while ((rc = pthread_mutex_trylock(&g_Send_Msg_Mutex)) == EBUSY && mono_before(&until))
        stop_nap();
    if (rc == 0) {
        if (g_device_readers_stopped && g_cdev_fd >= 0) {
            g_dev_ops.close(g_cdev_fd);
            g_cdev_fd = -1;
        }
        cdev_free_send_buf();
        pthread_mutex_unlock(&g_Send_Msg_Mutex);
    }
    if (g_main_thread_known && pthread_equal(pthread_self(), g_main_thread) && g_server_fd >= 0) {
        LOG_DEBUG("Close socket %d\n", g_server_fd);
        shutdown(g_server_fd, SHUT_RDWR);
        close(g_server_fd);
        g_server_fd = -1;
    }
    close_log();
}

/* ------------------------------------------------------------- main */

int cdev_main(int argc, char **argv)
{
    if (getuid() != 0)
        _exit(127);
    g_main_thread = pthread_self();
    g_main_thread_known = true;
    cdev_safe_init();
    init_log(LOG_LEVEL_ERROR);
    if (argc < 3) {
        fprintf(stderr, USAGE, argv[0]);
        goto out;
    }
    int32_t port = parse_int_in_range(argv[2], 1024, 65535, -1);
    if (port < 0) {
        LOG_ERROR("'listen_port' is invalid.\n");
        goto out;
    }
    int32_t attempts = argc == 3 ? 65535 : parse_int_in_range(argv[3], 0, 65535, -1);
    if (attempts < 0) {
        LOG_ERROR("'bind_retry_count' is invalid.\n");
        goto out;
    }
    LOG_INFO("server pid: %d, device: %s, port: %d, retry %d.\n", (int)getpid(), argv[1], port, attempts);
    if (!init_cdev_socket_server(port, attempts, argv))
        goto out;
    run_socket_server(g_server_fd, &g_request_list);
    LOG_INFO("CDEV agent is ready to exit\n");
out:
    kill_all_worker(NULL);
    olvu_leak_check();
    _exit(0);
}
