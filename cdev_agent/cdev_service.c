/* Device-side service threads: init and heartbeat, the device reader that
 * fills the receive queue, and the collector of messages nobody took. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cdev.h"
#include "cdev_safe.h"

void send_heartbeat(uint32_t interval, const uint8_t *packet)
{
    uint8_t hb[USB_PACKET_SIZE];
    memcpy_s(hb, sizeof(hb), packet, USB_PACKET_SIZE);
    hb[sizeof(packet_node_header)] = MSG_HEARTBEAT;
    for (;;) {
        msleep(interval * 1000);
        write_usb_buf(hb);
    }
}

void *heartbeat_thread(void *arg)
{
    (void)arg;
    msg_header header;
    memset_s(&header, sizeof(header), 0, sizeof(header));
    header.type = MSG_INIT;
    header.source = SOURCE_HOST;
    if (g_connect_mode == 1) {
        uint8_t packet[USB_PACKET_SIZE];
        memset_s(packet, sizeof(packet), 0, sizeof(packet));
        fill_packet_node_header((packet_node_header *)packet, 0, 1, MSG_HEADER_LEN, 0);
        if (memcpy_s(packet + sizeof(packet_node_header), USB_SLICE_PAYLOAD, &header, sizeof(header)) != 0)
            LOG_ERROR("Failed to create 'init' msg\n");
        while (write_usb_buf(packet) < 0) {
            LOG_DEBUG("Failed to send 'init' msg to Vemo\n");
            if (cdev_stop_wait(100))
                return NULL;
        }
        LOG_INFO("Send 'init' msg to Vemo successfully\n");
        packet[sizeof(packet_node_header)] = MSG_HEARTBEAT;
        while (!cdev_stop_wait(HEARTBEAT_INTERVAL * 1000))
            (void)write_usb_buf(packet);
        return NULL;
    }
    while (write_cdev_buf(&header, sizeof(header)) < 0) {
        LOG_DEBUG("Failed to send 'init' msg to Vemo\n");
        if (cdev_stop_wait(100))
            return NULL;
    }
    LOG_INFO("Send 'init' msg to Vemo successfully\n");
    header.type = MSG_HEARTBEAT;
    while (!cdev_stop_wait(HEARTBEAT_INTERVAL * 1000))
        (void)write_cdev_buf(&header, sizeof(header));
    return NULL;
}

/* The device as the reader last saw it. A read that fails with ENODEV (the
 * driver went away) or ENOTCONN (the server of the device ended) means the
 * device has gone: the reader closes it, logs that once, and tries to open
 * it again after a wait that doubles from DEV_GONE_FIRST_MS up to
 * DEV_GONE_MAX_MS; reading goes on, and is logged, once it opens again.
 * Only the reader thread touches this. */
static uint32_t g_dev_gone_wait_ms; /* 0 while the device is there */

void cdev_reader_reset(void)
{
    g_dev_gone_wait_ms = 0;
}

bool cdev_device_gone(void)
{
    return g_dev_gone_wait_ms != 0;
}

static bool device_has_gone(int err)
{
    return err == ENODEV || err == ENOTCONN;
}

static void device_gone(int fd, int err)
{
    LOG_ERROR("The device has gone (error code: %d); trying to open it again at most every %d ms.\n", err,
              DEV_GONE_MAX_MS);
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    if (g_cdev_fd == fd) {
        g_dev_ops.close(fd);
        g_cdev_fd = -1;
    }
    /* the failed opens of this outage are not logged one by one */
    g_record_log = false;
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    g_dev_gone_wait_ms = DEV_GONE_FIRST_MS;
}

static int reopen_gone_device(void)
{
    if (cdev_stop_wait(g_dev_gone_wait_ms))
        return -1;
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    /* a USB write may have opened it meanwhile */
    bool open = g_cdev_fd >= 0 || setup_char_device(g_connect_mode == 0 ? CDEV_PATH : USB_PATH, 0);
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    if (open) {
        LOG_INFO("The device is back, reading it again.\n");
        g_dev_gone_wait_ms = 0;
        return -1;
    }
    g_dev_gone_wait_ms = g_dev_gone_wait_ms * 2 > DEV_GONE_MAX_MS ? DEV_GONE_MAX_MS : g_dev_gone_wait_ms * 2;
    return -1;
}

int read_thread_once(common_io_buf **buf)
{
    if (g_dev_gone_wait_ms != 0)
        return reopen_gone_device();
    int fd = g_cdev_fd;
    if (fd < 0) {
        msleep(SLEEP_TIME);
        return -1;
    }
    /* bounded, so that the reader sees a stop */
    if (!g_dev_ops.poll(fd, READ_POLL_MS)) {
        msleep(SLEEP_TIME);
        return -1;
    }
    if (*buf == NULL) {
        *buf = alloc_common_io_buf(1);
        if (*buf == NULL)
            return -1;
    } else {
        iov_reset((*buf)->iov, IOV_MAX_CNT, (size_t)BUFSIZE);
    }
    common_io_buf *msg = *buf;
    errno = 0;
    int64_t n = g_read_iov_func(fd, msg);
    if (n < 0 && device_has_gone(errno)) {
        device_gone(fd, errno);
        return -1;
    }
    if (n <= 0) {
        msleep(SLEEP_TIME);
        return -1;
    }
    LOG_INFO("fd %d received %ld bytes, iov_cnt: %lu.\n", fd, (long)msg->total, (unsigned long)msg->iov_cnt);
    if (msg->total < MSG_HEADER_LEN) {
        LOG_ERROR("Drop too short message, length: %lu.\n", (unsigned long)msg->total);
        return -1;
    }
    if (enqueue_msg(&g_p_recv_msg_list, msg) == 0) {
        *buf = NULL;
        return 0;
    }
    return -1;
}

void *read_thread(void *arg)
{
    (void)arg;
    common_io_buf *buf = NULL;
    while (!cdev_stop_requested())
        (void)read_thread_once(&buf);
    free_common_io_buf(buf);
    return NULL;
}

int garbage_collect_once(time_t now)
{
    int freed = 0;
    pthread_mutex_lock(&g_recv_msg_list_mutex);
    for (msg_list_entry *e = g_p_recv_msg_list; e != NULL; e = e->next) {
        if (e->msg == NULL)
            continue;
        if (!msg_is_well_formed(e->msg) || now - e->enqueue_time > MSG_TIMEOUT) {
            free_common_io_buf(e->msg);
            e->msg = NULL;
            freed++;
        }
    }
    pthread_mutex_unlock(&g_recv_msg_list_mutex);
    return freed;
}

void *garbage_collector_thread(void *arg)
{
    (void)arg;
    pthread_detach(pthread_self());
    for (;;) {
        (void)garbage_collect_once(monotonic_seconds());
        msleep(CLEAR_INTERVAL);
    }
    return NULL;
}
