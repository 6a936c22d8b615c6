/*
 * Checks how connections are forwarded between the BMC, played by the far end of a device pair,
 * and local sockets. Messages from the BMC go straight into cdev_handle_conn_request, while local
 * clients are nodes in a list that handle_socket_connection_once works through, one pass per call.
 * Answers to the BMC are read without waiting, so the step that sends them has to run first. The
 * link id in the header ties answers, queued messages and nodes together.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "CdevTestUtil.h"
#include "FwdPeer.h"
#include "tests/support/Loopback.h"

using namespace cdevtest;
using fwd::Bytes;

namespace {

class cdevForwardUnit : public ::testing::Test {
protected:
    void SetUp() override {
        resetTransport();
        useCdevMode();
        init_list(&g_forward_list);
    }
    void TearDown() override { resetTransport(); }
};

// Packs header and payload into the first part, which must be large enough, as the copy has no
// bounds check. The tests hand the result to the handler or the queue and do not free it
// themselves.
common_io_buf *bmcMessage(const fwd::MsgHeader &h, const Bytes &payload = {}) {
    Bytes raw = fwd::encode(h, payload.data(), payload.size());
    common_io_buf *m = alloc_common_io_buf(1);
    std::memcpy(m->iov[0].iov_base, raw.data(), raw.size());
    m->iov[0].iov_len = raw.size();
    m->iov_cnt = 1;
    m->total = (int64_t)raw.size();
    return m;
}

// Does not wait, so the answer must already have been sent: a missing one fails the check with -1
// instead of hanging the test. The check does not stop the test either, and h then keeps its
// default values.
fwd::MsgHeader readAnswer(int fd) {
    fwd::MsgHeader h;
    EXPECT_EQ(recv(fd, &h, sizeof(h), MSG_DONTWAIT), 32);
    return h;
}

}  // namespace

TEST_F(cdevForwardUnit, LinkIdsAreConsecutiveWrapAndSkipHeldIds) {
    g_link_id_counter = 100;
    EXPECT_EQ(cdev_generate_link_id(), 101u);
    EXPECT_EQ(cdev_generate_link_id(), 102u);
    // One above the largest value wraps to 0, which is passed over, so the next id is 1.
    g_link_id_counter = 0xFFFFFFFFu;
    EXPECT_EQ(cdev_generate_link_id(), 1u);
    node *held = alloc_node(-1, -1);
    // The counter stands at 1, so 2 would come next. A node in the forward list holds it, and 3 is
    // given out instead.
    held->link_id = 2;
    add_to_head(&g_forward_list, held);
    EXPECT_EQ(check_link_id_in_forward_list(2), 1);
    EXPECT_EQ(cdev_generate_link_id(), 3u);
    detach_one_node(&g_forward_list, held);
    free_node(held);
    // a message left under an id from an earlier connection is freed
    fwd::MsgHeader h;
    // The counter stands at 3, so this message waits under exactly the id that is generated next.
    h.local_link_id = 4;
    enqueue_msg(&g_p_recv_msg_list, bmcMessage(h));
    EXPECT_EQ(cdev_generate_link_id(), 4u);
    EXPECT_EQ(read_cdev_iov(4), nullptr);
}

TEST_F(cdevForwardUnit, BmcConnectToClosedPortIsRefused) {
    DevicePair dev;
    fwd::MsgHeader h;
    h.type = fwd::kConnectRequest;
    h.port = htons(static_cast<uint16_t>(freeLoopbackPort()));  // nothing listens there
    h.peer_link_id = 0x1234;
    cdev_handle_conn_request(bmcMessage(h));
    auto ans = readAnswer(dev.bmc());
    EXPECT_EQ(ans.type, fwd::kClose);
    EXPECT_EQ(ans.source, 1);
    EXPECT_EQ(ans.ret_code, 1);
    // No link was set up on this side, hence id 0. The BMC's own id is echoed so that it can match
    // the refusal to its request.
    EXPECT_EQ(ans.local_link_id, 0u);
    EXPECT_EQ(ans.peer_link_id, 0x1234u);
}

TEST_F(cdevForwardUnit, BmcRequestsOfOtherKindsAreRejected) {
    LogCapture log;
    DevicePair dev;
    fwd::MsgHeader h;
    h.type = fwd::kData;
    h.protocol = 0;
    cdev_handle_conn_request(bmcMessage(h));
    EXPECT_TRUE(log.has("Reject msg type 3, protocol 0 with BMC id is 0x00000000."));
    common_io_buf *shortMsg = bmcMessage(h);
    // Only total drops below the 32 bytes of a header while the part keeps its length, so the
    // format check has to look at total.
    shortMsg->total = 20;
    cdev_handle_conn_request(shortMsg);
    EXPECT_TRUE(log.has("Request with invalid MSG format"));
}

TEST_F(cdevForwardUnit, BmcDatagramReachesLocalPort) {
    uint16_t up;
    int u = fwd::udpBind(&up);
    fwd::MsgHeader h;
    h.type = fwd::kData;
    // With protocol 1 a data message needs no connection first, whereas the same type with
    // protocol 0 is rejected.
    h.protocol = 1;
    h.port = htons(up);
    cdev_handle_conn_request(bmcMessage(h, Bytes{'p', 'i', 'n', 'g'}));
    char buf[16];
    EXPECT_EQ(recv(u, buf, sizeof(buf), MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(u);
}

TEST_F(cdevForwardUnit, StateMachineDropsSilentAndUnansweredClients) {
    LogCapture log;
    DevicePair dev;
    node_list list;
    init_list(&list);
    int sv[2], sv2[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv2);
    add_to_head(&list, alloc_node(sv[0], -1));  // sends nothing
    fwd::MsgHeader req;
    req.source = 1;
    req.port = htons(443);
    // The request has to be waiting before the first pass, because that pass already drops a
    // client that has sent nothing.
    ASSERT_EQ(write(sv2[1], &req, sizeof(req)), 32);
    add_to_head(&list, alloc_node(sv2[0], -1));
    handle_socket_connection_once(&list);
    EXPECT_TRUE(log.has("No active data from"));
    auto sent = readAnswer(dev.bmc());
    EXPECT_EQ(sent.type, fwd::kConnectRequest);
    EXPECT_NE(sent.local_link_id, 0u);
    ASSERT_NE(get_list_head(&list), nullptr);
    EXPECT_EQ(get_list_head(&list)->next, nullptr);
    // the sending pass counts as the first pending pass; the 25th after it drops the node
    for (int i = 1; i < g_connection_check_retry_count; i++) handle_socket_connection_once(&list);
    EXPECT_NE(get_list_head(&list), nullptr);
    handle_socket_connection_once(&list);
    EXPECT_EQ(get_list_head(&list), nullptr);
    EXPECT_TRUE(log.has("Node connection timeout, free this node"));
    char c;
    EXPECT_EQ(read(sv2[1], &c, 1), 0);  // closed without an answer
    close(sv[1]);
    close(sv2[1]);
}

TEST_F(cdevForwardUnit, RefusedAnswerSendsCloseBack) {
    LogCapture log;
    DevicePair dev;
    node_list list;
    init_list(&list);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    fwd::MsgHeader req;
    req.port = htons(443);
    ASSERT_EQ(write(sv[1], &req, sizeof(req)), 32);
    add_to_head(&list, alloc_node(sv[0], -1));
    handle_socket_connection_once(&list);
    auto sent = readAnswer(dev.bmc());
    // Copying the sent header keeps its local_link_id, under which the next pass looks for the
    // answer in the queue.
    fwd::MsgHeader ans = sent;
    ans.type = fwd::kClose;
    enqueue_msg(&g_p_recv_msg_list, bmcMessage(ans));
    handle_socket_connection_once(&list);
    EXPECT_TRUE(log.has("Response type is 2, abort connection."));
    auto close_ = readAnswer(dev.bmc());
    EXPECT_EQ(close_.type, fwd::kClose);
    EXPECT_EQ(close_.local_link_id, sent.local_link_id);
    EXPECT_EQ(get_list_head(&list), nullptr);
    close(sv[1]);
}
