/* cdev_agent: USB slices as the device hands them over, put together into a
 * message, and the message header read from it. The input is a run of
 * device reads, each a two-byte length and that many bytes. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cdev.h"

static const uint8_t *g_in;
static size_t g_left;
static int g_reads;

void __wrap_msleep(uint32_t ms) { (void)ms; }

static ssize_t fuzz_read(int fd, void *buf, size_t len)
{
    (void)fd;
    if (g_left >= 2 && g_reads < 64) {
        size_t n = (size_t)(g_in[0] | (g_in[1] << 8));
        g_in += 2;
        g_left -= 2;
        if (n > g_left) n = g_left;
        if (n > len) n = len;
        memcpy(buf, g_in, n);
        g_in += n;
        g_left -= n;
        g_reads++;
        return (ssize_t)n;
    }
    /* Input used up: a single empty slice ends any message. */
    uint8_t end[2 + sizeof(packet_node_header)] = {0xFF, 0xFF};
    packet_node_header h = {SLICE_SINGLE, 0, 0};
    memcpy(end + 2, &h, sizeof h);
    size_t n = sizeof end < len ? sizeof end : len;
    memcpy(buf, end, n);
    return (ssize_t)n;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready;
    if (!ready) {
        g_dev_ops.read = fuzz_read;
        g_cdev_fd = 3;
        ready = 1;
    }
    g_in = data;
    g_left = size;
    g_reads = 0;
    common_io_buf *msg = alloc_common_io_buf(1);
    if (!msg) return 0;
    int64_t got = read_iov_from_usb(g_cdev_fd, msg);
    if (got >= MSG_HEADER_LEN) {
        msg_header *h = get_msg_header(msg);
        if (h) is_check_connection_response(h);
    }
    free_common_io_buf(msg);
    return 0;
}
