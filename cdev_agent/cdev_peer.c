/* Who is on the other end of an accepted loopback connection: the owner of
 * the peer's socket, found through sock_diag (or /proc/net/tcp). Only root
 * and the service user may have their connections forwarded. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cdev.h"
#include "cdev_safe.h"

/* While this is 0, root is the only user cdev_peer_allowed accepts. */
uid_t g_service_uid = 0;

/* Asks the kernel for the one socket with these addresses and ports. *uid is written only on a
   match; everything else returns -1, and cdev_peer_uid then tries procfs. */
static int peer_uid_netlink(const struct sockaddr_in *client, const struct sockaddr_in *server, uid_t *uid)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    memset_s(&msg, sizeof(msg), 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    /* All state bits are set, so the request does not narrow the search by TCP state. */
    msg.req.idiag_states = ~0u;
    /* The peer's socket: its source is the client address, its destination ours. */
    msg.req.id.idiag_sport = client->sin_port;
    msg.req.id.idiag_dport = server->sin_port;
    msg.req.id.idiag_src[0] = client->sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = server->sin_addr.s_addr;
    /* No cookie is known for the peer's socket, so addresses and ports alone identify it. */
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    int ret = -1;
    struct timeval tv = {.tv_sec = 1};
    /* Without a limit, a missing answer would block the caller in recv; after one second the
       procfs lookup gets its turn. */
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (sendto(nl, &msg, sizeof(msg), 0, (struct sockaddr *)&kernel, sizeof(kernel)) == (ssize_t)sizeof(msg)) {
        /* An array of long gives the buffer the alignment that the netlink headers need. */
        long aligned[2048 / sizeof(long)];
        char *buf = (char *)aligned;
        ssize_t n = recv(nl, buf, sizeof(aligned), 0);
        if (n > 0) {
            for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                    const struct inet_diag_msg *d = NLMSG_DATA(h);
                    /* Both sides are in network byte order, so the ports compare without
                       conversion. The first diag message ends the walk, matching or not. */
                    if (d->id.idiag_sport == client->sin_port && d->id.idiag_dport == server->sin_port) {
                        *uid = d->idiag_uid;
                        ret = 0;
                    }
                    break;
                }
                /* The kernel reports a socket it cannot find as NLMSG_ERROR, which leaves ret at
                   -1. */
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
                    break;
            }
        }
    }
    close(nl);
    return ret;
}

static int peer_uid_procfs(const struct sockaddr_in *client, const struct sockaddr_in *server, uid_t *uid)
{
    char path[256];
    if (cdev_host_path("/proc/net/tcp", path, sizeof(path)) != 0)
        return -1;
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return -1;
    char line[512];
    int ret = -1;
    while (fgets(line, sizeof(line), f) != NULL) {
        unsigned la, lp, ra, rp, st;
        unsigned long u;
        /* Suppressed fields do not count towards the six; the table's heading line fails to match
           and is skipped. */
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*x:%*x %*x:%*x %*x %lu", &la, &lp, &ra, &rp, &st, &u) != 6)
            continue;
        if (la == client->sin_addr.s_addr && lp == ntohs(client->sin_port) && ra == server->sin_addr.s_addr &&
            rp == ntohs(server->sin_port)) {
            *uid = (uid_t)u;
            ret = 0;
            break;
        }
    }
    fclose(f);
    return ret;
}

/* Handles IPv4 only; other families return -1 before any lookup. On failure *uid must not be used. */
int cdev_peer_uid(int fd, uid_t *uid)
{
    struct sockaddr_in client, server;
    socklen_t clen = sizeof(client), slen = sizeof(server);
    if (getpeername(fd, (struct sockaddr *)&client, &clen) != 0 ||
        getsockname(fd, (struct sockaddr *)&server, &slen) != 0 || client.sin_family != AF_INET)
        return -1;
    if (peer_uid_netlink(&client, &server, uid) == 0)
        return 0;
    return peer_uid_procfs(&client, &server, uid);
}

bool cdev_peer_allowed(int fd)
{
    uid_t uid;
    /* An owner that cannot be found is refused, so a failed lookup never lets a connection
       through. */
    if (cdev_peer_uid(fd, &uid) != 0) {
        LOG_ERROR("Cannot find the owner of connection %d, refused.\n", fd);
        return false;
    }
    if (uid == 0 || uid == g_service_uid)
        return true;
    LOG_ERROR("Connection %d from user %u refused.\n", fd, (unsigned)uid);
    return false;
}
