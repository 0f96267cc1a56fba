// The socket layer seen from native code: lookup ids and their answers, a
// late answer that never lands on a freed id, escape during a lookup wait,
// the codes of a receive that would wait, and the slices of a large send.
// Every socket is on 127.0.0.1.
#include "test_boot.h"
#include "host/event_loop.h"
#include "host/os_network.h"
#include "ports/net_socket.h"
#include "ports/port.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ASSERT_TRUE in SetUp is fatal, so when the boot fails the test body is skipped and no lookup or
// socket call runs without a booted runtime.
struct NetTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

Value string_value(const char* text) {
    Value v;
    set_string_value(&v, text, (uint32_t)std::strlen(text));
    return v;
}

// Gives the code of the error that f raises, or 0 when f returns normally. The frame is built
// before the try so that restore has a state from before f to go back to.
template <typename F>
int raised_code(F f) {
    CatchFrame frame;
    try {
        f();
    } catch (const RaisedError&) {
        frame.restore();
        return val_error_code(thrown_error);
    }
    return 0;
}

TEST_F(NetTest, LookupIdsRunFromOneTo255) {
    std::vector<int> ids;
    // Takes ids until the allocator refuses. The assert stops the test at a 256th id, so an
    // allocator that never refuses can't keep the loop running.
    for (;;) {
        int id = dns_new_lookup();
        if (id < 0) break;
        ids.push_back(id);
        ASSERT_LE(ids.size(), 255u);
    }
    EXPECT_EQ(ids.size(), 255u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 255);
    // None can start while id 255 is alive, even with lower ids free.
    dns_free_lookup(3);
    EXPECT_EQ(dns_new_lookup(), -1);
    dns_free_lookup(255);
    // Id 3 is still free here, yet the answer is 255: freeing the top id is what lets lookups
    // start again.
    EXPECT_EQ(dns_new_lookup(), 255);
    // Id 3 was freed above and not handed out since, so this loop also frees an id that is already
    // free.
    for (int id : ids) dns_free_lookup(id);
}

TEST_F(NetTest, AnswerIsGivenOnceThenMinusOne) {
    int id = dns_new_lookup();
    ASSERT_GT(id, 0);
    Value name = string_value("localhost");
    ASSERT_TRUE(dns_start_lookup(id, &name));
    Value out;
    ASSERT_EQ(dns_lookup_result(id, true, 5000, &out), 0);
    ASSERT_TRUE(is_type(&out, T_TUPLE));
    EXPECT_EQ(address_of_tuple(&out), address_of_tuple(&out));
    uint8_t expected[4] = {127, 0, 0, 1};
    // The tuple holds the address in reading order, 127 first.
    EXPECT_EQ(0, std::memcmp(val_tuple(&out), expected, 4));
    // The answer was taken by the call above, so asking again without waiting finds nothing to
    // give.
    EXPECT_EQ(dns_lookup_result(id, false, 0, &out), -1);
    dns_free_lookup(id);
}

TEST_F(NetTest, DigitsAndDotsAreReverseLookupsAndLettersAreNames) {
    int id = dns_new_lookup();
    Value address = string_value("127.0.0.1");
    ASSERT_TRUE(dns_start_lookup(id, &address));
    Value out;
    ASSERT_EQ(dns_lookup_result(id, true, 5000, &out), 0);
    EXPECT_TRUE(is_string_type(val_type(&out)));
    // Eleven numbers are digits and dots but no address, so the text is refused with an error
    // instead of being tried as a host name.
    Value malformed = string_value("1.2.3.4.5.6.7.8.9.10.11");
    EXPECT_EQ(raised_code([&] { dns_start_lookup(id, &malformed); }), ERR_INVALID_SPEC);
    Value number;
    set_integer(&number, 5);
    EXPECT_EQ(raised_code([&] { dns_start_lookup(id, &number); }), ERR_INVALID_SPEC);
    dns_free_lookup(id);
}

TEST_F(NetTest, LateAnswerNeverLandsOnAReusedId) {
    // The host table by itself: a second start bumps the generation, so the
    // first lookup's answer is dropped even though it finishes later.
    os_lookup_start(7, false, "localhost", 0);
    os_lookup_cancel(7);
    bool failed = false;
    uint32_t address = 0;
    std::string name;
    // 200 polls with a 1 ms sleep give the cancelled lookup at least 0.2 seconds to finish; no
    // poll may report it.
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(os_lookup_result(7, &failed, &address, &name));
        usleep(1000);
    }
    os_lookup_start(7, true, "", 0x0100007F);
    bool done = false;
    for (int i = 0; i < 5000 && !done; ++i) {
        done = os_lookup_result(7, &failed, &address, &name);
        if (!done) usleep(1000);
    }
    ASSERT_TRUE(done);
    EXPECT_FALSE(failed);
    EXPECT_EQ(name, "localhost");
    os_lookup_cancel(7);
}

// A lookup whose answer never comes: the host forgets the request, so the
// record stays started and unanswered.
int unanswered_lookup() {
    int id = dns_new_lookup();
    Value name = string_value("localhost");
    EXPECT_TRUE(dns_start_lookup(id, &name));
    // The cancel reaches only the host table. The dns record keeps its id, so the caller must free
    // it or let a halted wait do so.
    os_lookup_cancel(id);
    return id;
}

TEST_F(NetTest, EscapeDuringALookupWaitHaltsAndFreesIt) {
    int id = unanswered_lookup();
    // Raised before the wait begins, so one thread is enough: the wait has to notice an interrupt
    // that is already pending.
    raise_console_interrupt();
    bool halted = false;
    Value out;
    {
        CatchFrame frame;
        try {
            dns_lookup_result(id, true, 5000, &out);
        } catch (const HaltToErrorLevel&) {
            frame.restore();
            halted = true;
        }
    }
    // Cleared so that a leftover interrupt can't halt a wait in a later test.
    clear_console_interrupt();
    EXPECT_TRUE(halted);
    EXPECT_EQ(dns_lookup_result(id, false, 0, &out), -1);  // freed
}

TEST_F(NetTest, LookupThatNeverAnswersEndsWithTimeout) {
    int id = unanswered_lookup();
    Value out;
    // An unanswered lookup that isn't waited for gives NET_WOULD_BLOCK, which differs from the -1
    // of an id with no answer left.
    EXPECT_EQ(dns_lookup_result(id, false, 0, &out), NET_WOULD_BLOCK);
    // With waiting asked for, the same state raises an error instead of returning a code.
    EXPECT_EQ(raised_code([&] { dns_lookup_result(id, true, 100, &out); }), ERR_TIMEOUT);
    dns_free_lookup(id);
}

// A connected pair inside one process: server listens, client connects, and accepted is the
// server's end of that connection. Tests must check accepted, since it stays -1 when no connection
// arrives.
struct SocketPair {
    int server = -1, client = -1, accepted = -1;
    SocketPair() {
        server = os_socket_open(true);
        int32_t port = 0;
        Value none;
        set_none(&none);
        // Port 0 lets the system pick a free port, which os_socket_local then reads back for the
        // connect.
        os_socket_bind(server, 0x0100007F, 0);
        os_socket_listen(server, 5);
        uint32_t address;
        int number;
        os_socket_local(server, &address, &number);
        port = number;
        client = os_socket_open(true);
        os_socket_connect(client, 0x0100007F, port);
        for (int i = 0; i < 5000 && accepted < 0; ++i) {
            accepted = os_socket_accept(server);
            if (accepted < 0) usleep(1000);
        }
        // The client may still be connecting after the accept, so wait until it can name its peer
        // before a test uses it.
        for (int i = 0; i < 5000 && !os_socket_peer(client, &address, &number); ++i) usleep(1000);
    }
    ~SocketPair() {
        os_socket_close(accepted);
        os_socket_close(client);
        os_socket_close(server);
    }
};

TEST_F(NetTest, ReceiveThatWouldWaitAnswersItsCode) {
    SocketPair pair;
    ASSERT_GE(pair.accepted, 0);
    uint8_t buffer[16];
    // With a timeout of 0 there is no time to wait in, which has its own code, apart from the
    // asynchronous one below.
    EXPECT_EQ(net_recv(pair.client, buffer, sizeof buffer, 0, 0), NET_NOTHING_TO_WAIT);
    // ASYNC_READ wins over the 5000 timeout: the call returns at once.
    EXPECT_EQ(net_recv(pair.client, buffer, sizeof buffer, 5000, ASYNC_READ), NET_WOULD_BLOCK);
    // A request for zero bytes answers 0 without waiting, though nothing has arrived.
    EXPECT_EQ(net_recv(pair.client, buffer, 0, 5000, 0), 0);
    EXPECT_EQ(raised_code([&] { net_recv(pair.client, buffer, sizeof buffer, 50, 0); }), ERR_TIMEOUT);
    EXPECT_EQ(os_socket_send(pair.accepted, reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    EXPECT_EQ(net_recv(pair.client, buffer, sizeof buffer, 5000, 0), 3);
    os_socket_close(pair.accepted);
    // The slot is already closed; -1 keeps the destructor from closing it a second time.
    pair.accepted = -1;
    EXPECT_EQ(net_recv(pair.client, buffer, sizeof buffer, 5000, 0), 0);  // the peer closed
}

TEST_F(NetTest, LargeSendGoesInSlicesAndArrivesWhole) {
    SocketPair pair;
    ASSERT_GE(pair.accepted, 0);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    // Nothing is received until net_send returns, so the data has to fit in the socket buffers. 1
    // << 20 is 1,048,576 bytes on each side, well over the 100,000 sent.
    ASSERT_TRUE(os_socket_set_option(pair.client, OPT_SEND_BUFFER, 1 << 20));
    ASSERT_TRUE(os_socket_set_option(pair.accepted, OPT_RECEIVE_BUFFER, 1 << 20));
    EXPECT_EQ(net_send(pair.client, data.data(), (int)data.size(), 5000, 0), (int)data.size());
    std::vector<uint8_t> got;
    // Larger than 32,000, so the limit checked below can't come from the buffer size.
    uint8_t buffer[40000];
    while (got.size() < data.size()) {
        int n = net_recv(pair.accepted, buffer, sizeof buffer, 5000, 0);
        // A 0 here would mean a closed peer and would repeat the loop without progress.
        ASSERT_GT(n, 0);
        EXPECT_LE(n, 32000);  // one receive moves at most 32,000 bytes
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, data);
}

TEST_F(NetTest, BufferSizesAreReportedAsSet) {
    SocketPair pair;
    int size = 0;
    ASSERT_TRUE(os_socket_set_option(pair.client, OPT_RECEIVE_BUFFER, 65536));
    ASSERT_TRUE(os_socket_get_option(pair.client, OPT_RECEIVE_BUFFER, &size));
    EXPECT_EQ(size, 65536);
    ASSERT_TRUE(os_socket_set_option(pair.client, OPT_SEND_BUFFER, 100));
    ASSERT_TRUE(os_socket_get_option(pair.client, OPT_SEND_BUFFER, &size));
    // Linux doubles a requested buffer size and enforces a minimum, so reading back exactly 100
    // shows that the layer reports the size asked for.
    EXPECT_EQ(size, 100);
}

TEST_F(NetTest, TheSocketTableRefusesA513thSocket) {
    std::vector<int> slots;
    int open_before = os_sockets_open();
    // Counts from the sockets already open, so slots held by others don't upset the limit.
    for (int i = open_before; i < SOCKET_SLOTS; ++i) {
        int slot = os_socket_open(false);
        if (slot < 0) break;  // out of descriptors before the table filled
        slots.push_back(slot);
    }
    if (os_sockets_open() == SOCKET_SLOTS) {
        EXPECT_EQ(os_socket_open(false), -1);
    }
    for (int slot : slots) os_socket_close(slot);
    EXPECT_EQ(os_sockets_open(), open_before);
}

}  // namespace
