/* cdev_agent: carries TCP and UDP connections between local ports and the
 * BMC over the BMC device. Declarations shared by the daemon's modules. */
#ifndef CDEV_H
#define CDEV_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ log */

#define LOG_LEVEL_DEBUG 0
#define LOG_LEVEL_INFO 1
#define LOG_LEVEL_ERROR 2

int init_log(int level);
FILE *get_log(int level);
void close_log(void);
void cdev_log_write(int level, int use_pgid, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Directory of the log file; "./log" unless a test moves it. */
extern const char *g_log_dir;

#define CDEV_LOG(level, ...) cdev_log_write((level), 0, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) CDEV_LOG(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) CDEV_LOG(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_ERROR(...) CDEV_LOG(LOG_LEVEL_ERROR, __VA_ARGS__)

/* ------------------------------------------------------------ utilities */

/* Initialises a condition whose timed waits run on the monotonic clock. */
void monotonic_cond_init(pthread_cond_t *cond);
/* Seconds on the monotonic clock (arbitrary origin): every age and deadline
 * is measured on it, so a step of the wall clock changes none of them. */
time_t monotonic_seconds(void);
void msleep(uint32_t ms);
int32_t parse_int_in_range(const char *text, int32_t min, int32_t max, int32_t dflt);
int read_comm_from_file(const char *path, char *buf, size_t size);
int is_dir_exists(const char *base, const char *name);
int start_network_interface(const char *name, int tests);

/* Root under which the daemon resolves "/dev/..." and "/opt/olvu/...";
 * "" (the real root) unless CDEV_HOST_ROOT is set. Tests only. */
const char *cdev_host_root(void);
int cdev_host_path(const char *path, char *out, size_t size);

/* ----------------------------------------------------- nodes and buffers */

#define IOV_MAX_CNT 128

typedef struct common_io_buf {
    struct iovec iov[IOV_MAX_CNT];
    uint64_t iov_cnt;
    int64_t total;
} common_io_buf;

typedef struct node {
    struct node *next;
    int32_t sock_fd;
    int32_t peer_fd;
    uint8_t check_count;
    int8_t status;
    uint32_t link_id;
    common_io_buf *io_buf;
} node;

typedef struct node_list {
    node *head;
    pthread_rwlock_t lock;
} node_list;

int init_list(node_list *list);
node *get_list_head(node_list *list);
int add_to_head(node_list *list, node *n);
node *detach_node_fast(node_list *list, node *prev_hint, node *n);
int detach_one_node(node_list *list, node *n);

node *alloc_node(int32_t sock_fd, int32_t peer_fd);
void free_node(node *n);

common_io_buf *alloc_common_io_buf(uint64_t n);
void free_common_io_buf(common_io_buf *buf);
void iov_reset(struct iovec *iov, uint64_t cnt, size_t size);
void free_iov(struct iovec *iov, uint64_t cnt);
void *iov_reserve_buf(common_io_buf *buf, int32_t n);
void iov_restore_buf(common_io_buf *buf, int32_t n);

bool poll_one_fd(int fd, int32_t timeout_ms);

/* ------------------------------------------------------------- sockets */

typedef ssize_t (*read_op_t)(int fd, void *buf, size_t len);

int init_socket_server(struct sockaddr_in *addr, int32_t attempts);
int create_server_socket(int family);
int run_socket_server(int fd, node_list *list);
int connect_to_local_port(uint16_t port_be, uint16_t is_tcp);
ssize_t send_msg_header(int fd, const void *header);
ssize_t recv_msg_header(int fd, void *header);
int64_t fd_read_all_data(int fd, read_op_t rd, struct iovec *iov, uint64_t *cnt);
ssize_t recv_msg_all(int fd, void *buf, size_t len);
int64_t tcp_data_recv(int fd, common_io_buf *buf);
int64_t tcp_buf_recv_iov(int fd, common_io_buf *buf);
ssize_t forward_message_fast(int fd, struct iovec *iov, uint64_t cnt);
int set_tcp_no_delay(int fd);
int set_tcp_keep_alive(int fd);
bool sock_is_peer_alive(int fd);
struct sockaddr *alloc_and_parse_addr(const char *text);
int decode_addr(const char *text, struct sockaddr_storage *out);
int connect_to_addr(const struct sockaddr *addr);
uint16_t sock_addr_get_port_be(const struct sockaddr *addr);
socklen_t sock_addr_get_size(const struct sockaddr *addr);
void sock_addr_inc_port(struct sockaddr *addr);
int get_bind_retry_count(int argc, char **argv);

/* Who may use the listening socket: uid 0 and the service user. */
extern uid_t g_service_uid;
int cdev_peer_uid(int fd, uid_t *uid);
bool cdev_peer_allowed(int fd);

/* ------------------------------------------------------ message header */

#define MSG_HEADER_LEN 32

enum {
    MSG_CONNECT_REQUEST = 0,
    MSG_CONNECT_RESPONSE = 1,
    MSG_CLOSE = 2,
    MSG_DATA = 3,
    MSG_HEARTBEAT = 4,
    MSG_INIT = 5,
};

#define SOURCE_HOST 1
#define PROTOCOL_TCP 0
#define PROTOCOL_UDP 1

typedef struct __attribute__((packed)) msg_header {
    uint8_t type;
    uint8_t source;
    uint16_t port;
    uint8_t protocol;
    uint8_t reserved;
    uint16_t ret_code;
    uint32_t peer_link_id;
    uint32_t local_link_id;
    uint8_t reserved2[16];
} msg_header;

msg_header *get_msg_header(common_io_buf *msg);
msg_header *iov_build_header(common_io_buf *msg);
bool is_check_connection_response(const msg_header *h);
int copy_connection_response_header(node *n, const msg_header *h);
int send_connection_request(node *n, int sock, uint16_t port_be, int is_udp);

/* ---------------------------------------------------- device transport */

#define CDEV_SEND_BUF_SIZE 131072
#define MAX_LIST_LENGTH 1000
#define ENQUEUE_RETRY 5
#define SLEEP_TIME 10
#define CDEV_PATH "/dev/net_cdev"
#define USB_PATH "/dev/lcd1"

typedef int64_t (*read_iov_func_t)(int fd, common_io_buf *msg);
typedef ssize_t (*write_iov_func_t)(struct iovec *iov, uint64_t cnt);

extern int g_cdev_fd;
extern int g_connect_mode;
extern int BUFSIZE;
extern read_iov_func_t g_read_iov_func;
extern write_iov_func_t g_write_iov_func;
extern uint8_t *g_send_buf;
extern bool g_record_log;
extern pthread_mutex_t g_Send_Msg_Mutex;

/* Device I/O seam: the daemon reaches the device only through these, so
 * tests can stand a message-preserving socket in for the driver. */
typedef struct cdev_dev_ops {
    int (*open)(const char *path);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    bool (*poll)(int fd, int32_t timeout_ms);
    int (*close)(int fd);
} cdev_dev_ops;

extern cdev_dev_ops g_dev_ops;
extern const cdev_dev_ops cdev_default_dev_ops;
/* Marks fd as a SOCK_SEQPACKET stand-in for the device: reads then return a
 * received message in pieces of the asked size, ending with a short read. */
void cdev_dev_attach_seqpacket(int fd);
void cdev_dev_detach(int fd);
ssize_t cdev_dev_read(int fd, void *buf, size_t len);

bool setup_char_device(const char *path, int lowest_fd);
bool cdev_init_send_buf(void);
void cdev_free_send_buf(void);
ssize_t write_cdev_iov(struct iovec *iov, uint64_t cnt);
int64_t cdev_buf_recv_iov(int fd, common_io_buf *msg);
ssize_t write_cdev_buf(const void *buf, size_t len);

typedef struct msg_list_entry {
    struct msg_list_entry *next;
    common_io_buf *msg;
    time_t enqueue_time; /* monotonic_seconds() */
} msg_list_entry;

extern msg_list_entry *g_p_recv_msg_list;
extern pthread_mutex_t g_recv_msg_list_mutex;
extern int g_list_length;
extern bool g_report_list_full;

int enqueue_msg(msg_list_entry **queue, common_io_buf *msg);
int enqueue_msg_with_lock(msg_list_entry **queue, common_io_buf *msg);
common_io_buf *dequeue_msg(msg_list_entry **queue, uint32_t key);
common_io_buf *dequeue_msg_with_lock(msg_list_entry **queue, uint32_t key);
common_io_buf *read_cdev_iov(uint32_t key);
/* The next message of the link, waiting up to max_wait_ms for one to be
 * queued; NULL when none came. */
common_io_buf *wait_cdev_iov(uint32_t key, uint32_t max_wait_ms);
void cdev_flush_old_link_msg(uint32_t link_id);
bool msg_is_well_formed(const common_io_buf *msg);

/* ------------------------------------------------------- USB transport */

#define USB_PACKET_SIZE 468
#define USB_SLICE_PAYLOAD 450
#define USB_RECV_BUF_SIZE 2044
#define USB_WRITE_TRIES 11

enum { SLICE_MIDDLE = 0, SLICE_FIRST = 1, SLICE_LAST = 2, SLICE_SINGLE = 3 };

typedef struct __attribute__((packed)) packet_node_header {
    uint32_t token;
    uint32_t number;
    uint32_t cut_packet_len;
} packet_node_header;

void fill_packet_node_header(packet_node_header *h, uint64_t index, uint64_t count, uint32_t length,
                             uint32_t number);
ssize_t write_packet_to_usb(uint8_t *packet);
ssize_t write_usb_buf(uint8_t *packet);
ssize_t write_packet_retry(uint8_t *packet);
ssize_t write_iov_to_usb(struct iovec *iov, uint64_t cnt);
int64_t read_iov_from_usb(int fd, common_io_buf *msg);
packet_node_header *find_node_start(uint8_t *buf);
int check_valid_node(const packet_node_header *slice, uint64_t parts, uint32_t last_token,
                     uint32_t last_number);
int64_t fill_slice_into_iov(common_io_buf *msg, uint64_t *index, const packet_node_header *slice,
                            uint32_t last_number);

/* --------------------------------- device reader, heartbeat, collector */

#define CLEAR_INTERVAL 10000
#define MSG_TIMEOUT 600
#define HEARTBEAT_INTERVAL 10
#define READ_POLL_MS 100

void *heartbeat_thread(void *arg);
void *read_thread(void *arg);
void *garbage_collector_thread(void *arg);
void send_heartbeat(uint32_t interval, const uint8_t *packet);
/* One pass of the reader and of the collector, for the threads and tests. */
int read_thread_once(common_io_buf **buf);
/* The reader's record of a device that has gone (for tests). */
#define DEV_GONE_FIRST_MS 100
#define DEV_GONE_MAX_MS 5000
bool cdev_device_gone(void);
void cdev_reader_reset(void);
int garbage_collect_once(time_t now); /* now: monotonic_seconds() */

/* ----------------------------------------------------------- forwarding */

enum { CONN_DISCONNECTED = 0, CONN_REQUEST_SENT = 1, CONN_ESTABLISHED = 2, CONN_WAITING = 3 };

#define LINK_ID_START 0x10000000u
#define READ_FROM_CDEV_SLEEP_TIME_MS 5

extern int g_connection_check_retry_count;
extern uint32_t g_link_id_counter;
extern pthread_mutex_t g_link_id_mutex;

int check_connection_request(node *n);
int check_connection_status(node *n, int wait);
void connection_established(node *n);
void connection_rejected(node *n);
void *forward_one_node(void *n);

int cdev_check_connection_request(node *n);
int cdev_check_connection_status(node *n, int wait);
void cdev_connection_established(node *n);
void cdev_connection_rejected(node *n);
void *cdev_forward_one_node(void *n);

int send_connection_request_to_peer(msg_header *h, common_io_buf *msg, int sock);
int cdev_check_and_forward_msg(node *n, common_io_buf *msg);
int cdev_handle_forward_msg(common_io_buf *msg, int protocol);
uint32_t cdev_generate_link_id(void);
int check_link_id_in_forward_list(uint32_t link_id);
void set_connection_check_retry_count(int count);
void *handle_socket_connection(void *list);
void *handle_cdev_request(void *arg);
void *cdev_forward_one_node_from_tcp(void *n);
/* One pass of the state machine and one BMC request, for the threads and tests. */
void handle_socket_connection_once(node_list *list);
void cdev_handle_conn_request(common_io_buf *msg);

/* ------------------------------------------------------ process frame */

extern int g_server_fd;
extern node_list g_request_list;
extern node_list g_forward_list;
extern pthread_t g_heartbeat_thread_id, g_socket_handler_thread_id, g_cdev_handler_thread_id,
    g_cdev_thread_id, g_garbage_collector_thread_id;
extern void (*g_exit_callback)(void *);
extern void *g_exit_arg;

bool init_cdev_socket_server(int32_t port, int32_t attempts, char **argv);
int change_my_exe_name(const char *old_name, int32_t port);
int signal_register(void);
bool spawn_threads(void);
const char *get_ini_Olvu_user(void);
bool change_gid_uid(void);
int register_exit_callback(void (*cb)(void *), void *arg);
void do_exit_after_signal(int sig) __attribute__((noreturn));
void kill_all_worker(void *arg);
void clean_up(void);
/* True once the stop sequence has begun. The service threads that it
 * joins end by themselves then: they sleep through cdev_stop_wait, which
 * returns true, at once, when the stop has begun. */
bool cdev_stop_requested(void);
bool cdev_stop_wait(uint32_t ms);
int cdev_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
