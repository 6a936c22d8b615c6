/* USB mode: every message goes out as a run of 468-byte packets of at most
 * 450 message bytes each; received slices are checked and put together. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* Cuts outgoing messages into fixed-size packets and rebuilds incoming ones from numbered slices.
   write_iov_to_usb packs parts behind a header in the shared send packet and passes it to
   write_packet_to_usb, which also reopens a lost device. On the way in, read_iov_from_usb finds
   the slice in the raw buffer, has check_valid_node test its place in the sequence and lets
   fill_slice_into_iov copy it. The send packet is guarded by g_Send_Msg_Mutex. */
static uint8_t g_usb_send_packet[USB_PACKET_SIZE];
/* Used without a lock, so only one thread at a time may run read_iov_from_usb. */
static uint8_t g_usb_recv_buf[USB_RECV_BUF_SIZE];

#define PACKET_HEADER_LEN ((uint32_t)sizeof(packet_node_header))

/* With count 3, numbers and indexes 0, 1 and 2 give FIRST, MIDDLE and LAST. A count of 0 or 1
   gives SINGLE whatever the number is. */
void fill_packet_node_header(packet_node_header *h, uint64_t index, uint64_t count, uint32_t length,
                             uint32_t number)
{
    if (count <= 1)
        h->token = SLICE_SINGLE;
    else if (number == 0)
        h->token = SLICE_FIRST;
    else if (index == count - 1)
        h->token = SLICE_LAST;
    else
        h->token = SLICE_MIDDLE;
    h->number = number;
    h->cut_packet_len = length;
}

/* Takes no lock, so the caller holds g_Send_Msg_Mutex, as write_usb_buf does. The whole fixed-size
   packet is written, but the payload length from its header is returned, so callers can add up
   message bytes. */
ssize_t write_packet_to_usb(uint8_t *packet)
{
    const packet_node_header *h = (const packet_node_header *)packet;
    ssize_t n = -1;
    int err = EBADF;
    if (g_cdev_fd >= 0) {
        n = g_dev_ops.write(g_cdev_fd, packet, USB_PACKET_SIZE);
        if (n >= 0)
            return (ssize_t)h->cut_packet_len;
        err = errno;
    }
    if (g_record_log)
        LOG_ERROR("send: Failed to write usb, ret: %ld, errno: %d g_cdev_fd\xef\xbc\x9a%d\n", (long)n, err,
                  g_cdev_fd);
    /* With these errors the descriptor is of no more use: it is closed and the device opened
       again. Other errors go straight back to the caller with the descriptor left open. */
    if (err == ENOENT || err == EBADF || err == ENODEV) {
        if (g_cdev_fd >= 0) {
            g_dev_ops.close(g_cdev_fd);
            g_cdev_fd = -1;
        }
    } else if (g_cdev_fd >= 0) {
        errno = err;
        return n;
    }
    /* Even when this reopen succeeds the packet has not been sent, so -1 is returned and the
       caller's retry uses the new descriptor. */
    setup_char_device(USB_PATH, 0);
    msleep(50);
    /* The reopen and the sleep may have changed errno, so the write error is put back. */
    errno = err;
    return -1;
}

ssize_t write_usb_buf(uint8_t *packet)
{
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    ssize_t n = write_packet_to_usb(packet);
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    return n;
}

/* Takes no lock either. A failed try may have reopened the device, so a later one can succeed on a
   new descriptor. */
ssize_t write_packet_retry(uint8_t *packet)
{
    ssize_t n = -1;
    for (int i = 0; i < USB_WRITE_TRIES; i++) {
        n = write_packet_to_usb(packet);
        if (n >= 0)
            break;
        msleep(10);
    }
    return n;
}

/* Returns the payload bytes sent, without packet headers. A part is not split over packets, so
   each must fit the payload of one. The mutex is held for the whole message, which keeps its
   packets together and in order. */
ssize_t write_iov_to_usb(struct iovec *iov, uint64_t cnt)
{
    pthread_mutex_lock(&g_Send_Msg_Mutex);
    if (cnt == 0) {
        pthread_mutex_unlock(&g_Send_Msg_Mutex);
        return 0;
    }
    packet_node_header *h = (packet_node_header *)g_usb_send_packet;
    uint8_t *payload = g_usb_send_packet + PACKET_HEADER_LEN;
    size_t fill = 0;
    uint32_t number = 0;
    ssize_t written = 0;
    for (uint64_t i = 0; i < cnt; i++) {
        size_t room = USB_SLICE_PAYLOAD - fill;
        if (iov[i].iov_len > room) {
            pthread_mutex_unlock(&g_Send_Msg_Mutex);
            LOG_ERROR("Failed to copy memory, ret: %d, errno: %d\n", ESNOSPC, errno);
            return -1;
        }
        if (iov[i].iov_len > 0) {
            errno_t rc = memcpy_s(payload + fill, room, iov[i].iov_base, iov[i].iov_len);
            if (rc != 0) {
                pthread_mutex_unlock(&g_Send_Msg_Mutex);
                LOG_ERROR("Failed to copy memory, ret: %d, errno: %d\n", rc, errno);
                return -1;
            }
        }
        fill += iov[i].iov_len;
        bool last = i == cnt - 1;
        /* Goes on collecting only while another part of BUFSIZE would still fit. While BUFSIZE
           equals the payload of 450, a part of 28 bytes leaves 422 and is sent at once, so only
           empty parts share a packet with the next one. */
        if (USB_SLICE_PAYLOAD - fill >= (size_t)BUFSIZE && !last)
            continue;
        if (cnt == 1)
            h->token = SLICE_SINGLE;
        else if (number == 0)
            h->token = SLICE_FIRST;
        else if (last)
            h->token = SLICE_LAST;
        else
            h->token = SLICE_MIDDLE;
        h->number = number;
        h->cut_packet_len = (uint32_t)fill;
        ssize_t n = -1;
        for (int t = 0; t < USB_WRITE_TRIES; t++) {
            n = write_packet_to_usb(g_usb_send_packet);
            if (n >= 0)
                break;
            msleep(10);
        }
        if (n < 0) {
            /* The packet is cleared on failure as well, so the next message starts from zeros. */
            memset_s(g_usb_send_packet, sizeof(g_usb_send_packet), 0, sizeof(g_usb_send_packet));
            pthread_mutex_unlock(&g_Send_Msg_Mutex);
            return n;
        }
        written += n;
        number++;
        /* Packets go out at full size, including the space behind a short payload; clearing keeps
           bytes of the previous slice out of it. */
        memset_s(g_usb_send_packet, sizeof(g_usb_send_packet), 0, sizeof(g_usb_send_packet));
        fill = 0;
    }
    pthread_mutex_unlock(&g_Send_Msg_Mutex);
    return written;
}

/* Searches for two 0xFF bytes starting at offsets 0 to 9 and returns the position just behind
   them. A marker at offsets 0 and 1 puts the slice header at offset 2. */
packet_node_header *find_node_start(uint8_t *buf)
{
    for (int i = 0; i < 10; i++) {
        if (buf[i] == 0xFF && buf[i + 1] == 0xFF)
            return (packet_node_header *)(buf + i + 2);
    }
    return NULL;
}

/* Returns 0 if the slice may follow the last one, otherwise EINVAL. The state is passed in and not
   changed, so a rejected slice leaves the open message as it was. */
int check_valid_node(const packet_node_header *slice, uint64_t parts, uint32_t last_token, uint32_t last_number)
{
    (void)parts;
    /* Limits how many bytes fill_slice_into_iov will copy from the receive buffer. */
    if (slice->cut_packet_len > USB_SLICE_PAYLOAD) {
        LOG_ERROR("recv: wrong cut_packet_len\n");
        return EINVAL;
    }
    /* The previous message is complete, so only the start of a new one, numbered 0, can come next. */
    if (last_token == SLICE_LAST || last_token == SLICE_SINGLE) {
        if (slice->token != SLICE_FIRST && slice->token != SLICE_SINGLE) {
            LOG_ERROR("recv: first slice: token %d is wrong\n", (int)slice->token);
            return EINVAL;
        }
        if (slice->number != 0) {
            LOG_ERROR("recv: first slice: wrong number\n");
            return EINVAL;
        }
        return 0;
    }
    if (slice->token != SLICE_MIDDLE && slice->token != SLICE_LAST) {
        LOG_ERROR("recv: middle slice: token %d is wrong\n", (int)slice->token);
        return EINVAL;
    }
    /* After number 3 both 4 and a second 3 pass; read_iov_from_usb then drops the repeat. */
    if (slice->number != last_number + 1 && slice->number != last_number) {
        LOG_ERROR("recv: middle slice: wrong number\n");
        return EINVAL;
    }
    return 0;
}

/* Copies the payload in pieces of at most BUFSIZE, each into a fresh part, and moves *index past
   the parts used. Parts that already exist must have room for BUFSIZE bytes. The result is the
   byte count stored, or negative on failure. */
int64_t fill_slice_into_iov(common_io_buf *msg, uint64_t *index, const packet_node_header *slice,
                            uint32_t last_number)
{
    (void)last_number;
    const uint8_t *src = (const uint8_t *)slice + PACKET_HEADER_LEN;
    size_t remaining = slice->cut_packet_len;
    int64_t stored = 0;
    if (*index >= msg->iov_cnt)
        return 0;
    while (remaining > 0) {
        struct iovec *part = &msg->iov[*index];
        if (part->iov_base == NULL) {
            part->iov_base = calloc(1, (size_t)BUFSIZE);
            if (part->iov_base == NULL) {
                LOG_ERROR("fail to alloc iov_base\n");
                return -1;
            }
        }
        memset_s(part->iov_base, (size_t)BUFSIZE, 0, (size_t)BUFSIZE);
        size_t len = remaining < (size_t)BUFSIZE ? remaining : (size_t)BUFSIZE;
        errno_t rc = memcpy_s(part->iov_base, (size_t)BUFSIZE, src, len);
        if (rc != 0) {
            LOG_ERROR("Memory copy failed\n");
            /* Made negative because the caller recognises a failure by a result below zero. */
            return rc > 0 ? -rc : rc;
        }
        part->iov_len = len;
        src += len;
        remaining -= len;
        stored += (int64_t)len;
        (*index)++;
        if (*index >= msg->iov_cnt)
            return stored;
    }
    return stored;
}

/* Gathers slices until a LAST or SINGLE one. With BUFSIZE 450, slices of 450, 450 and 100 bytes
   give 3 parts and a total of 1000. Returns -1 on a stop request or when the device has gone. */
int64_t read_iov_from_usb(int fd, common_io_buf *msg)
{
    (void)fd;
    uint64_t index = 0;
    uint32_t last_number = 0xFFFFFFFFu;
    /* Starting as if a message had just ended makes the first slice have to open a new one.
       last_number has no effect until such a message is open. */
    uint32_t last_token = SLICE_SINGLE;
    int64_t bytes = 0;
    msg->iov_cnt = IOV_MAX_CNT;
    while (index < msg->iov_cnt) {
        /* Tested in each round, because rounds without a device or without data sleep and loop
           instead of returning. */
        if (cdev_stop_requested())
            return -1;
        /* Read afresh in each round, since a failed write may close or reopen the device; the fd
           argument is not used for this reason. */
        int cur = g_cdev_fd;
        if (cur < 0) {
            msleep(50);
            continue;
        }
        ssize_t n = g_dev_ops.read(cur, g_usb_recv_buf, sizeof(g_usb_recv_buf));
        if (n < 0 && (errno == ENODEV || errno == ENOTCONN))
            return -1; /* the device has gone: the reader handles it */
        if (n < 1) {
            msleep(50);
            continue;
        }
        /* Bytes behind a short read could be left from an earlier one and be taken for a marker or
           payload. */
        if (n < (ssize_t)sizeof(g_usb_recv_buf))
            memset_s(g_usb_recv_buf + n, sizeof(g_usb_recv_buf) - (size_t)n, 0, sizeof(g_usb_recv_buf) - (size_t)n);
        packet_node_header *slice = find_node_start(g_usb_recv_buf);
        if (slice == NULL) {
            LOG_ERROR("recv: cannot find node start flag\n");
            msleep(50);
            continue;
        }
        /* A new first or single slice while a message is still open means a
         * slice of that message was lost: drop what was gathered and start
         * over, so one lost packet does not block everything after it. */
        if ((last_token == SLICE_FIRST || last_token == SLICE_MIDDLE) &&
            (slice->token == SLICE_FIRST || slice->token == SLICE_SINGLE) && slice->number == 0 &&
            slice->cut_packet_len <= USB_SLICE_PAYLOAD) {
            LOG_ERROR("recv: new message starts, drop %lu incomplete parts\n", (unsigned long)index);
            index = 0;
            bytes = 0;
            last_token = SLICE_SINGLE;
            last_number = 0xFFFFFFFFu;
        }
        if (check_valid_node(slice, index, last_token, last_number) != 0) {
            msleep(50);
            continue;
        }
        /* Must come before the copy, or a repeated slice would be stored twice and spoil the
           message. */
        if ((last_token == SLICE_FIRST || last_token == SLICE_MIDDLE) && slice->number == last_number) {
            /* the same slice again: its bytes are already in place */
            continue;
        }
        int64_t stored = fill_slice_into_iov(msg, &index, slice, last_number);
        if (stored < 0)
            return stored;
        last_token = slice->token;
        bytes += stored;
        if (last_token == SLICE_LAST || last_token == SLICE_SINGLE) {
            /* Cuts the count from its maximum to the parts really filled, so the receiver does not
               walk over unused ones. */
            msg->iov_cnt = index;
            break;
        }
        last_number = slice->number;
        memset_s(g_usb_recv_buf, sizeof(g_usb_recv_buf), 0, sizeof(g_usb_recv_buf));
    }
    msg->total = bytes;
    return bytes;
}
