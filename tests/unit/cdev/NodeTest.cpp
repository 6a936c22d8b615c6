/*
 * Tests the building blocks of the forwarding code: the linked list of nodes, the multi-part I/O
 * buffers and the wait on a single descriptor. List calls only link and unlink, so each test frees
 * its nodes itself after the last use of the list. Part sizes follow the global BUFSIZE, which the
 * buffer tests set to 1024 and put back at the end.
 */
#include <poll.h>

#include <thread>

#include "CdevTestUtil.h"

using namespace cdevtest;

TEST(cdevNode, ListAddDetach) {
    node_list list;
    init_list(&list);
    EXPECT_EQ(add_to_head(&list, nullptr), -1);
    EXPECT_EQ(get_list_head(&list), nullptr);
    node *a = alloc_node(-1, -1), *b = alloc_node(-1, -1), *c = alloc_node(-1, -1);
    add_to_head(&list, a);
    add_to_head(&list, b);
    add_to_head(&list, c);  // c b a
    EXPECT_EQ(get_list_head(&list), c);
    node *stranger = alloc_node(-1, -1);
    // 1 reports that the node was not in the list, 0 that it was taken out.
    EXPECT_EQ(detach_one_node(&list, stranger), 1);
    EXPECT_EQ(detach_one_node(&list, b), 0);  // c a
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(b->next, nullptr);
    // a hint that no longer links to the node: found by a search
    EXPECT_EQ(detach_node_fast(&list, b, a), a);
    EXPECT_EQ(c->next, nullptr);
    // empty hint while a node was added at the head after the walk began
    node *d = alloc_node(-1, -1);
    add_to_head(&list, d);  // d c
    // An empty hint says that c is the head, but d is by now. Trusting the hint and moving the
    // head past c would lose d.
    detach_node_fast(&list, nullptr, c);
    EXPECT_EQ(get_list_head(&list), d);
    EXPECT_EQ(d->next, nullptr);
    for (node *n : {a, b, c, d, stranger}) free_node(n);
}

TEST(cdevNode, FreeNodeClosesDescriptors) {
    LogCapture log;
    free_node(nullptr);
    EXPECT_TRUE(log.has("Trying to free node."));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    node *n = alloc_node(-1, sv[0]);
    n->io_buf = alloc_common_io_buf(3);
    free_node(n);
    char c;
    // The other end sees end of stream only once sv[0] is closed, which free_node did through the
    // node's second descriptor.
    EXPECT_EQ(recv(sv[1], &c, 1, 0), 0);  // peer_fd was closed
    close(sv[1]);
}

TEST(cdevNode, IoBufAllocation) {
    LogCapture log;
    int saved = BUFSIZE;
    BUFSIZE = 1024;
    common_io_buf *b0 = alloc_common_io_buf(0);
    ASSERT_NE(b0, nullptr);
    EXPECT_EQ(b0->iov[0].iov_base, nullptr);
    common_io_buf *b127 = alloc_common_io_buf(127);
    ASSERT_NE(b127, nullptr);
    EXPECT_NE(b127->iov[126].iov_base, nullptr);
    EXPECT_EQ(b127->iov[126].iov_len, 1024u);
    // Even the largest request, 127 parts, leaves the last slot without storage, and 128 is
    // refused.
    EXPECT_EQ(b127->iov[127].iov_base, nullptr);
    // iov_cnt counts the parts filled with data, not those allocated, so it starts at 0.
    EXPECT_EQ(b127->iov_cnt, 0u);
    EXPECT_EQ(alloc_common_io_buf(128), nullptr);
    EXPECT_TRUE(log.has("Invalid iov array size: 128"));
    free_common_io_buf(b0);
    free_common_io_buf(b127);
    BUFSIZE = saved;
}

TEST(cdevNode, ReserveRestoreAndReset) {
    int saved = BUFSIZE;
    BUFSIZE = 1024;
    common_io_buf *b = alloc_common_io_buf(1);
    void *start = b->iov[0].iov_base;
    // Returns the old start, where a header can go, and moves the part past it: 1024 - 32 = 992
    // bytes remain. The restore must be given the same 32 to undo this.
    EXPECT_EQ(iov_reserve_buf(b, 32), start);
    EXPECT_EQ(b->iov[0].iov_len, 992u);
    EXPECT_EQ(b->iov[0].iov_base, (uint8_t *)start + 32);
    iov_restore_buf(b, 32);
    EXPECT_EQ(b->iov[0].iov_base, start);
    EXPECT_EQ(b->iov[0].iov_len, 1024u);
    b->iov[0].iov_len = 5;
    b->iov[1].iov_len = 77;  // no storage: left alone
    iov_reset(b->iov, IOV_MAX_CNT, 1024);
    EXPECT_EQ(b->iov[0].iov_len, 1024u);
    EXPECT_EQ(b->iov[1].iov_len, 77u);
    b->iov[1].iov_len = 0;
    free_common_io_buf(b);
    BUFSIZE = saved;
}

TEST(cdevNode, PollOneFd) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_FALSE(poll_one_fd(sv[0], 10));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_TRUE(poll_one_fd(sv[0], 10));
    close(sv[1]);
    EXPECT_TRUE(poll_one_fd(sv[0], 10));  // hang-up counts as ready
    close(sv[0]);
}

TEST(cdevNode, ConcurrentAddWhileDetaching) {
    node_list list;
    init_list(&list);
    std::vector<node *> all;
    for (int i = 0; i < 200; i++) all.push_back(alloc_node(-1, -1));
    std::thread adder([&] {
        for (int i = 100; i < 200; i++) add_to_head(&list, all[i]);
    });
    for (int i = 0; i < 100; i++) {
        add_to_head(&list, all[i]);
        // The other thread may have put a node in front since the add, so the empty hint is often
        // wrong and the node has to be searched for while the list is changing.
        detach_node_fast(&list, nullptr, all[i]);
    }
    // The walk below follows the links directly, so the other thread must be done first. Only its
    // 100 nodes should remain.
    adder.join();
    int count = 0;
    for (node *n = get_list_head(&list); n; n = n->next) count++;
    EXPECT_EQ(count, 100);
    for (node *n : all) free_node(n);
}
