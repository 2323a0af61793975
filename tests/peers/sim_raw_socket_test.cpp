// The simulator's framing and connection life over real loopback sockets.
#include "modbus_server/hex.hpp"
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

using zelvorn::testing::Conn;
using zelvorn::testing::free_port;
using zelvorn::testing::Harness;
using zelvorn::testing::hex;
using zelvorn::testing::start_server;
using zelvorn::testing::to_hex;

namespace {

// Fixture shared by every test here: SetUp starts the simulator through the harness on a free
// port, and TearDown stops it. The stop result is ignored, so tests that already stopped the
// server still finish cleanly.
class SimSocket : public ::testing::Test {
protected:
    void SetUp() override {
        port = start_server(h);
        // A port of 0 means all five start attempts in start_server failed, so no test may run.
        ASSERT_NE(port, 0);
    }
    void TearDown() override { h.call("stop_modbus_server"); }

    std::string ask(Conn& c, const char* request) {
        EXPECT_TRUE(c.send(hex(request)));
        auto reply = c.recv_frame();
        return reply ? to_hex(*reply) : "<none>";
    }

    Harness h;
    std::uint16_t port = 0;
};

TEST_F(SimSocket, HeaderFieldsAndShortRequests) {
    Conn c(port);
    ASSERT_TRUE(c.connected());
    // The transaction id ABCD and unit 11 come back, while the protocol field 1234 is answered as
    // 0000. Length 0006 counts unit, function and four data bytes; the reply's 0005 counts unit,
    // function, byte count and one register.
    EXPECT_EQ(ask(c, "ABCD 1234 0006 11 03 0000 0001"), to_hex(hex("ABCD 0000 0005 11 03 02 0000")));
    // Length 2 holds only unit and function 03, with no address or count. The expected answer is
    // exception function 83 (03 with the high bit set) with code 03.
    EXPECT_EQ(ask(c, "0001 0000 0002 01 03"), to_hex(hex("0001 0000 0003 01 83 03")));
    // Function 2B with no data is expected to get AB with code 01.
    EXPECT_EQ(ask(c, "0002 0000 0002 01 2B"), to_hex(hex("0002 0000 0003 01 AB 01")));
    // a request split into single bytes is answered once it is whole
    for (auto b : hex("0003 0000 0006 01 06 0010 BEEF")) {
        // Conn sets TCP_NODELAY, and the 1 ms pause lets each byte tend to arrive in its own read.
        // The server must keep partial bytes until the frame is whole.
        ASSERT_TRUE(c.send({b}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto reply = c.recv_frame();
    ASSERT_TRUE(reply);
    // A single-register write (06) is answered by echoing the request.
    EXPECT_EQ(to_hex(*reply), to_hex(hex("0003 0000 0006 01 06 0010 BEEF")));
}

TEST_F(SimSocket, LengthBelowTwoClosesWithoutReply) {
    // Length 1 leaves no room for a function code, and length 0 not even for the unit. The second
    // header is only the seven header bytes.
    for (const char* header : {"0001 0000 0001 01 03", "0001 0000 0000 01"}) {
        Conn c(port);
        ASSERT_TRUE(c.send(hex(header)));
        EXPECT_TRUE(c.closed_by_peer()) << header;
    }
    // A fresh connection is still served, so the bad header closed only its own connection.
    Conn after(port);
    EXPECT_EQ(ask(after, "0001 0000 0006 01 04 0000 0001"), to_hex(hex("0001 0000 0005 01 04 02 0000")));
}

TEST_F(SimSocket, TwoRequestsInOneSegmentGetTwoRepliesInOrder) {
    Conn c(port);
    // Both frames go in one send. The second reads register 5, which the first writes, so the 0007
    // in its reply also proves the requests ran in order.
    ASSERT_TRUE(c.send(hex("0001 0000 0006 01 06 0005 0007 0002 0000 0006 01 03 0005 0001")));
    auto first = c.recv_frame(), second = c.recv_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(to_hex(*first), to_hex(hex("0001 0000 0006 01 06 0005 0007")));
    EXPECT_EQ(to_hex(*second), to_hex(hex("0002 0000 0005 01 03 02 0007")));
}

TEST_F(SimSocket, LongReplyIsWrittenWhole) {
    // 51966 is 0xCAFE, placed in the last of the 40000 registers the next read covers.
    ASSERT_TRUE(h.call("set_server_register", R"({"regType":"holding_registers","address":39999,"value":51966})").ok);
    Conn c(port);
    // 9C40 is 40000 registers from address 0. That is 80000 data bytes plus function and byte
    // count, which is the 80002 given to recv_frame because the length field cannot describe it.
    ASSERT_TRUE(c.send(hex("0007 0000 0006 01 03 0000 9C40")));
    auto reply = c.recv_frame(80002);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 80009u);
    // The true length, 80003 (unit, function, count and data), exceeds 16 bits; the test expects
    // it cut to 80003 − 65536 = 14467.
    EXPECT_EQ(((*reply)[4] << 8) | (*reply)[5], 14467);
    // Register k starts at byte 9 + 2k, so register 39999 lands at 80007 and 80008.
    EXPECT_EQ((*reply)[80007], 0xCA);
    EXPECT_EQ((*reply)[80008], 0xFE);
    // the connection still serves
    EXPECT_EQ(ask(c, "0008 0000 0006 01 03 9C3F 0001"), to_hex(hex("0008 0000 0005 01 03 02 CAFE")));
}

// A write of 123 registers padded to `length` (the header's length field):
// the simulator reads the whole frame, however far it passes its first buffer.
std::vector<std::uint8_t> padded_write(std::uint16_t tid, std::uint16_t address, std::size_t length) {
    // Header with `tid`, protocol 0, the given length and unit 1, then function 10, address, count
    // 123 (007B) and byte count 246 = 123 × 2.
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0,
                                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1,
                                0x10, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                0, 123, 246};
    for (int i = 0; i < 123; ++i) {
        // Register i holds the low byte of `tid` followed by i, so values differ per request and
        // per register.
        f.push_back(static_cast<std::uint8_t>(tid));
        f.push_back(static_cast<std::uint8_t>(i));
    }
    // The frame is 6 header bytes plus `length`, and everything past the 259 real bytes is filled
    // with 0xEE. A length below 253 would cut the register data, but every case here is at least
    // 8190.
    f.resize(6 + length, 0xEE);
    return f;
}

TEST_F(SimSocket, RequestsLargerThanTheReadBufferAreAnswered) {
    struct Case {
        const char* name;
        std::size_t length;  // of the long request's header
        bool after_short;    // a short request ahead of it in the same write
        // How the bytes are split across sends; see `first_write` below.
        enum { whole, in_halves, header_then_rest, in_pieces } sent;
    };
    // 8190 + 6 = 8196 bytes, 4 past 8192. 65535 is the most the 16-bit length can say, giving
    // 65541 bytes.
    const Case cases[] = {
        {"just past 8 KiB", 8190, false, Case::whole},
        {"largest length", 65535, false, Case::whole},
        {"behind a short request", 12000, true, Case::whole},
        {"split", 30000, false, Case::in_halves},
        {"behind a short request and split", 65535, true, Case::in_halves},
        // the buffer grows only as bytes come: a header alone, then many reads
        {"largest length, its header alone first", 65535, false, Case::header_then_rest},
        {"largest length in pieces of 1000 bytes", 65535, true, Case::in_pieces},
    };
    // `tid` is pre-incremented, so the first case uses 0x101. `address` is taken before the
    // increment, so the first case writes at 1000 + 0x100 = 1256.
    std::uint16_t tid = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(port);
        ASSERT_TRUE(conn.connected());
        const std::uint16_t address = 1000 + tid;
        std::vector<std::uint8_t> bytes;
        // This short request writes 0x42 to register 0x10 and must be answered first.
        if (c.after_short) bytes = hex("00FF 0000 0006 01 06 0010 0042");
        auto big = padded_write(++tid, address, c.length);
        bytes.insert(bytes.end(), big.begin(), big.end());
        // Halves cut the whole buffer; with a 12-byte short request and length 65535 that is 65553
        // / 2 = 32776. header_then_rest sends the short request plus the long one's 7 header
        // bytes. in_pieces sends 1000 bytes; whole sends everything.
        const std::size_t first_write = c.sent == Case::in_halves          ? bytes.size() / 2
                                  : c.sent == Case::header_then_rest ? bytes.size() - big.size() + 7
                                  : c.sent == Case::in_pieces        ? 1000
                                                                     : bytes.size();
        ASSERT_TRUE(conn.send({bytes.begin(), bytes.begin() + first_write}));
        // The pause makes the remainder more likely to reach the server in separate reads.
        if (first_write < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Without pieces, `piece` covers the whole buffer, so the loop sends the rest in one call.
        const std::size_t piece = c.sent == Case::in_pieces ? 1000 : bytes.size();
        for (std::size_t at = first_write; at < bytes.size(); at += piece)
            ASSERT_TRUE(conn.send({bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece)}));
        if (c.after_short) {
            auto first = conn.recv_frame();
            ASSERT_TRUE(first);
            EXPECT_EQ(to_hex(*first), to_hex(hex("00FF 0000 0006 01 06 0010 0042")));
        }
        auto reply = conn.recv_frame();
        ASSERT_TRUE(reply) << "no answer to a request of " << c.length + 6 << " bytes";
        char want[64];
        // A write-multiple reply echoes the address and the quantity 007B.
        std::snprintf(want, sizeof want, "%04X 0000 0006 01 10 %04X 007B", tid, address);
        EXPECT_EQ(to_hex(*reply), to_hex(hex(want)));
        // the registers were written from the request's own bytes
        char read[64];
        // tid + 0x1000 keeps this read's id apart from the write's. Addresses address+121 and
        // address+122 hold registers 121 (0x79) and 122 (0x7A).
        std::snprintf(read, sizeof read, "%04X 0000 0006 01 03 %04X 0002", tid + 0x1000, address + 121);
        // For tid 0x101 this expects 0179 017A, the request's own payload bytes.
        std::snprintf(want, sizeof want, "%04X 0000 0007 01 03 04 %02X79 %02X7A", tid + 0x1000, tid & 0xFF, tid & 0xFF);
        EXPECT_EQ(ask(conn, read), to_hex(hex(want)));
    }
}

TEST_F(SimSocket, RepliesToRequestsBeforeABadHeaderAreWrittenBeforeTheClose) {
    for (const char* bad : {"0009 0000 0001 01 03", "0009 0000 0000 01"}) {
        SCOPED_TRACE(bad);
        Conn c(port);
        // The second request reads register 0x20, which the first writes, so its 1234 also shows
        // the order held.
        ASSERT_TRUE(c.send(hex(std::string("0001 0000 0006 01 06 0020 1234 "
                                           "0002 0000 0006 01 03 0020 0001 ") + bad)));
        auto first = c.recv_frame(), second = c.recv_frame();
        ASSERT_TRUE(first) << "the reply to the first request was dropped";
        EXPECT_EQ(to_hex(*first), to_hex(hex("0001 0000 0006 01 06 0020 1234")));
        ASSERT_TRUE(second) << "the reply to the second request was dropped";
        EXPECT_EQ(to_hex(*second), to_hex(hex("0002 0000 0005 01 03 02 1234")));
        EXPECT_TRUE(c.closed_by_peer());
    }
}

TEST_F(SimSocket, MasterClosingMidHeaderLeavesOthersServed) {
    Conn other(port);
    EXPECT_EQ(ask(other, "0001 0000 0006 01 03 0000 0001"), to_hex(hex("0001 0000 0005 01 03 02 0000")));
    {
        Conn half(port);
        // Only four header bytes are sent before the destructor closes this connection.
        ASSERT_TRUE(half.send(hex("0001 0000")));
    }
    {
        Conn half_pdu(port);
        // Three of the six bytes the length promises are sent before the close.
        ASSERT_TRUE(half_pdu.send(hex("0001 0000 0006 01 03 00")));
    }
    EXPECT_EQ(ask(other, "0002 0000 0006 01 03 0000 0001"), to_hex(hex("0002 0000 0005 01 03 02 0000")));
    Conn fresh(port);
    // Coil 0 is read with function 01; the reply has byte count 1 and value 00.
    EXPECT_EQ(ask(fresh, "0003 0000 0006 01 01 0000 0001"), to_hex(hex("0003 0000 0004 01 01 01 00")));
}

TEST_F(SimSocket, StopClosesOpenConnectionsAndTheListener) {
    Conn a(port), b(port);
    EXPECT_EQ(ask(a, "0001 0000 0006 01 03 0000 0001"), to_hex(hex("0001 0000 0005 01 03 02 0000")));
    // `b` is left mid-header, so the stop must close a connection that is waiting inside a frame.
    ASSERT_TRUE(b.send(hex("0001 0000")));  // one inside a header
    ASSERT_TRUE(h.call("stop_modbus_server").ok);
    EXPECT_TRUE(a.closed_by_peer());
    EXPECT_TRUE(b.closed_by_peer());
    // The result is ignored because the send may fail on a closed socket.
    a.send(hex("0002 0000 0006 01 03 0000 0001"));
    EXPECT_FALSE(a.recv_frame()) << "the next request must fail";
    // The listener closes as the accept loop ends, just after the answer;
    // a connection that still gets in is closed, and soon none gets in.
    bool refused = false;
    // Up to 100 tries about 20 ms apart. A connection that is still accepted must be closed within
    // 1000 ms.
    for (int i = 0; i < 100 && !refused; ++i) {
        Conn late(port);
        refused = !late.connected();
        if (!refused) {
            EXPECT_TRUE(late.closed_by_peer(1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(refused) << "nothing listens after stop";
}

// The listener takes every IPv4 interface: a master at any loopback address
// reaches it, as one on the network would reach the machine's own address.
TEST_F(SimSocket, ServesMastersAtEveryLoopbackAddress) {
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
        Conn c(port, 3000, host);
        ASSERT_TRUE(c.connected()) << host;
        EXPECT_EQ(ask(c, "0001 0000 0006 01 03 0000 0001"), to_hex(hex("0001 0000 0005 01 03 02 0000"))) << host;
    }
}

// A master that keeps its connection through a Stop leaves the port with
// sockets of the old server on it; a Start on the same port right after must
// still listen there and serve.
TEST_F(SimSocket, StopThenStartAtOnceOnTheSamePortWhileAMasterStaysConnected) {
    // Ten rounds repeat the stop–start race, since a single round could pass by timing alone.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Conn kept(port);
        ASSERT_EQ(ask(kept, "0001 0000 0006 01 03 0000 0001"), to_hex(hex("0001 0000 0005 01 03 02 0000")));
        ASSERT_TRUE(h.call("stop_modbus_server").ok);
        auto started = h.call("start_modbus_server", "{\"port\":" + std::to_string(port) + "}");
        ASSERT_TRUE(started.ok) << started.text;
        Conn fresh(port);
        ASSERT_TRUE(fresh.connected());
        EXPECT_EQ(ask(fresh, "0002 0000 0006 01 03 0000 0001"), to_hex(hex("0002 0000 0005 01 03 02 0000")));
        // Checked after `fresh` is served, so the restart succeeds while the old connection is
        // still open.
        EXPECT_TRUE(kept.closed_by_peer()) << "the stop closes the old connection";
    }
}

TEST_F(SimSocket, StopClosesAConnectionInTheMiddleOfAReply) {
    Conn c(port);
    // Large replies that the master does not read: the server is left
    // waiting to write when the stop comes.
    std::vector<std::uint8_t> many;
    for (int i = 0; i < 40; ++i) {
        // FFFF registers give 65535 × 2 + 9 = 131079 reply bytes each, about 5.2 MB for all 40
        // left unread.
        auto one = hex("0001 0000 0006 01 03 0000 FFFF");
        many.insert(many.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.send(many));
    // The pause gives the server time to begin writing before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(h.call("stop_modbus_server").ok);
    // The wait consumes incoming bytes while watching for end of stream, so a pending reply cannot
    // hide the close.
    EXPECT_TRUE(c.drained_until_closed()) << "the connection must close although a reply was unfinished";
}

// Out of descriptors, the server cannot accept for a while; it must go on
// listening and serve the waiting masters once descriptors are free again.
TEST_F(SimSocket, AcceptFailingForLackOfDescriptorsIsRetried) {
    constexpr int kMasters = 6;
    std::vector<int> fds;
    // The six sockets are made before the limit drops, so only descriptors created afterwards,
    // such as an accept's, are refused.
    for (int i = 0; i < kMasters; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor number is the count in use, near enough.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    // With the soft limit equal to that number, no new descriptor can be opened in this process.
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes these connects into the listen backlog without an accept.
    for (int fd : fds) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepts fail meanwhile
    // The limit is restored before any request, so the server can accept the waiting masters.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    auto request = hex("0001 0000 0006 01 03 0000 0001");
    for (int fd : fds) {
        // A three-second receive limit makes a master that is never served fail instead of
        // hanging.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // 11 bytes are the 7-byte header plus function, byte count and one register.
        unsigned char reply[11];
        std::size_t got = 0;
        while (got < sizeof reply) {
            auto n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, sizeof reply) << "a master waiting during the shortage got no answer";
        ::close(fd);
    }
    Conn after(port);
    EXPECT_EQ(ask(after, "0002 0000 0006 01 03 0000 0001"), to_hex(hex("0002 0000 0005 01 03 02 0000")));
}

TEST_F(SimSocket, ResetWhileConnectedAnswersZeros) {
    Conn c(port);
    // 0064 is address 100.
    EXPECT_EQ(ask(c, "0001 0000 0006 01 06 0064 1234"), to_hex(hex("0001 0000 0006 01 06 0064 1234")));
    EXPECT_EQ(ask(c, "0002 0000 0006 01 03 0064 0001"), to_hex(hex("0002 0000 0005 01 03 02 1234")));
    ASSERT_TRUE(h.call("reset_server_registers").ok);
    // The reset's zeros are visible on a connection opened before it.
    EXPECT_EQ(ask(c, "0003 0000 0006 01 03 0064 0001"), to_hex(hex("0003 0000 0005 01 03 02 0000")));
}

TEST_F(SimSocket, StopThenStartOnAnotherPortKeepsTheValues) {
    {
        Conn c(port);
        // Function 0F writes three coils from 0x10 with the bit byte 05 (bits 1, 0, 1), so coils
        // 16 and 18 are set.
        EXPECT_EQ(ask(c, "0001 0000 0008 01 0F 0010 0003 01 05"), to_hex(hex("0001 0000 0006 01 0F 0010 0003")));
        // FFFF is the highest register address.
        EXPECT_EQ(ask(c, "0002 0000 0006 01 06 FFFF 4321"), to_hex(hex("0002 0000 0006 01 06 FFFF 4321")));
    }
    ASSERT_TRUE(h.call("stop_modbus_server").ok);
    auto second = start_server(h);
    ASSERT_NE(second, 0);
    // start_server takes a fresh free port, and this asserts it really differs.
    ASSERT_NE(second, port);
    Conn c(second);
    // The three coils read back as 05, so the values survived the stop and start.
    EXPECT_EQ(ask(c, "0003 0000 0006 01 01 0010 0003"), to_hex(hex("0003 0000 0004 01 01 01 05")));
    EXPECT_EQ(ask(c, "0004 0000 0006 01 03 FFFF 0001"), to_hex(hex("0004 0000 0005 01 03 02 4321")));
}

TEST_F(SimSocket, WriteOnOneConnectionIsSeenOnAnother) {
    Conn writer(port), reader(port);
    for (int i = 0; i < 50; ++i) {
        char req[64], want[64];
        // Each round writes i × 7, for example 49 × 7 = 343 = 0x0157, to register 0x200.
        std::snprintf(req, sizeof req, "%04X 0000 0006 01 06 0200 %04X", i, i * 7);
        ASSERT_EQ(ask(writer, req), to_hex(hex(req)));
        // The reader uses unit 09, and its reply keeps 09 yet sees the writer's value through unit
        // 01.
        std::snprintf(req, sizeof req, "%04X 0000 0006 09 03 0200 0001", i);
        std::snprintf(want, sizeof want, "%04X 0000 0005 09 03 02 %04X", i, i * 7);
        ASSERT_EQ(ask(reader, req), to_hex(hex(want)));
    }
}

}  // namespace
