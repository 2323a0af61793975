// The client kept open across a timed-out request (as the scans use it): the
// next request never takes the late answer of the abandoned one.
#include "modbus/client.hpp"
#include "lib/master.hpp"
#include "peers/master_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace zelvorn::peers {
namespace {

namespace asio = boost::asio;
using modbus::Millis;
using modbus::Reply;

// Runs one coroutine to its end on a fresh io_context.
template <class F>
auto run(asio::io_context& io, F f) {
    // co_spawn with use_future gives a future that carries the coroutine's result or its
    // exception.
    auto fut = asio::co_spawn(io, f(), asio::use_future);
    // restart is needed because io stops whenever a previous run runs out of work; without it,
    // run_for would return at once.
    io.restart();
    // The 20 s bound keeps a stuck coroutine from hanging the test. fut.get then returns the
    // result or rethrows the coroutine's exception.
    io.run_for(std::chrono::seconds(20));
    return fut.get();
}

TEST(MasterClient, TcpLateAnswerIsSkippedByTransactionId) {
    // The device answers the first request only after the second has come,
    // then answers both in order.
    Frame first;
    // The first request is only stored. When the second arrives, the peer answers the first
    // (register 0x0111) and then the second (0x0222) on the same socket.
    RawTcpPeer peer([&](int fd, const Frame& r, int) {
        if (first.empty()) {
            first = r;
            return true;
        }
        write_all(fd, mbap_answer(first, {3, 2, 0x01, 0x11}));  // late: 0x0111
        write_all(fd, mbap_answer(r, {3, 2, 0x02, 0x22}));
        return true;
    });
    asio::io_context io;
    auto results = run(io, [&]() -> asio::awaitable<std::vector<Reply>> {
        auto c = co_await modbus::connect_tcp_client(*parse_socket_address("127.0.0.1:" + std::to_string(peer.port())), 1,
                                                     Millis(2000));
        std::vector<Reply> out;
        if (!c.client) co_return out;
        // No answer comes until a second request is sent, so this 100 ms read times out.
        Reply a = co_await c.client->read(3, 10, 1, Millis(100));
        out.push_back(a);
        // This read must skip the stale answer by its transaction id and take 0x0222.
        Reply b = co_await c.client->read(3, 20, 1, Millis(2000));
        out.push_back(b);
        // is_open is folded into a third Reply, ok or failure, so it can be checked outside the
        // coroutine.
        out.push_back(Reply{c.client->is_open() ? Reply::Status::ok : Reply::Status::failure, {}, 0, {}});
        co_return out;
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, Reply::Status::timeout);
    EXPECT_EQ(results[0].error, "Timeout after 100ms");
    EXPECT_TRUE(results[1].ok()) << results[1].error;
    EXPECT_EQ(results[1].values, std::vector<std::uint16_t>{0x0222});
    EXPECT_TRUE(results[2].ok()) << "the connection stays open";
    EXPECT_EQ(peer.connections(), 1);
}

TEST(MasterClient, TcpUnitCanChangeBetweenRequestsOnOneConnection) {
    RawTcpPeer peer([&](int fd, const Frame& r, int) {
        // Byte 6 of the MBAP header is the unit id. Unit 2 gets exception 0x0B; the others get one
        // register holding their own unit number.
        if (r[6] == 2) write_all(fd, mbap_answer(r, {0x83, 0x0B}));
        else write_all(fd, mbap_answer(r, {3, 2, 0, r[6]}));
        return true;
    });
    asio::io_context io;
    auto results = run(io, [&]() -> asio::awaitable<std::vector<Reply>> {
        auto c = co_await modbus::connect_tcp_client(*parse_socket_address("127.0.0.1:" + std::to_string(peer.port())), 1);
        std::vector<Reply> out;
        for (int unit : {1, 2, 3}) {
            // set_unit changes the unit on the open client without reconnecting.
            c.client->set_unit(static_cast<std::uint8_t>(unit));
            Reply r = co_await c.client->read(3, 0, 1, Millis(2000));
            out.push_back(r);
        }
        co_return out;
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].values, std::vector<std::uint16_t>{1});
    EXPECT_EQ(results[1].status, Reply::Status::exception);
    EXPECT_EQ(results[1].exception, 11);
    EXPECT_EQ(results[1].error, "Modbus exception: GatewayTargetDevice");
    EXPECT_EQ(results[2].values, std::vector<std::uint16_t>{3});
    EXPECT_EQ(peer.connections(), 1);
}

TEST(MasterClient, RtuLateAnswerIsDiscardedBeforeTheNextRequest) {
    auto dir = temp_dir("client-rtu");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    RawLine device(line.a);
    Gate late_sent;
    std::atomic<int> requests{0};
    // The device answers the first request 250 ms after it came, well past the 100 ms limit. It
    // then answers a second request with 0x0222.
    std::jthread peer([&] {
        Frame req;
        if (!device.read_request(req)) return;
        ++requests;
        // Answer only after the master has given up on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        device.send(rtu_frame(1, {3, 2, 0x01, 0x11}));
        late_sent.open();
        if (!device.read_request(req)) return;
        ++requests;
        device.send(rtu_frame(1, {3, 2, 0x02, 0x22}));
    });
    asio::io_context io;
    SerialConfig cfg{line.b, 19200, 8, 1, "None", 1000};
    boost::system::error_code ec;
    // The client is opened once and reused for both reads.
    auto client = modbus::open_rtu_client(io.get_executor(), serial_line_settings(cfg), 1, ec);
    ASSERT_TRUE(client) << ec.message();
    auto a = run(io, [&]() -> asio::awaitable<Reply> {
        Reply r = co_await client->read(3, 0, 1, Millis(100));
        co_return r;
    });
    EXPECT_EQ(a.error, "Timeout after 100ms");
    ASSERT_TRUE(late_sent.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the late bytes land in the input queue
    // The late bytes are already waiting in the input queue. The second read must discard them
    // before sending, so it gets 0x0222.
    auto b = run(io, [&]() -> asio::awaitable<Reply> {
        Reply r = co_await client->read(3, 0, 1, Millis(2000));
        co_return r;
    });
    peer.join();
    EXPECT_TRUE(b.ok()) << b.error;
    EXPECT_EQ(b.values, std::vector<std::uint16_t>{0x0222});
    // Two requests show that the late answer did not stand in for the second one.
    EXPECT_EQ(requests, 2);
}

TEST(MasterClient, RtuSilenceBeforeEachRequest) {
    asio::io_context io;
    auto dir = temp_dir("client-silence");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    // 3.5 characters of 11 bits up to 19200 bit/s, the fixed 1.75 ms above.
    struct Case {
        std::uint32_t baud;
        double micros;
    };
    // 1200 bit/s gives 3.5*11*1e6/1200 ≈ 32083 µs, 9600 gives ≈ 4010 µs and 19200 gives ≈ 2005 µs.
    // At 38400 and 115200 the fixed 1750 µs applies.
    const Case cases[] = {
        {1200, 3.5 * 11 * 1e6 / 1200},
        {9600, 3.5 * 11 * 1e6 / 9600},
        {19200, 3.5 * 11 * 1e6 / 19200},  // 2.0 ms, still above the fixed floor
        {38400, 1750},
        {115200, 1750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " bit/s");
        // The timeout of 0 plays no part, since no request is sent.
        SerialConfig config{line.b, c.baud, 8, 1, "None", 0};
        boost::system::error_code ec;
        auto client = modbus::open_rtu_client(io.get_executor(), serial_line_settings(config), 1, ec);
        ASSERT_TRUE(client) << ec.message();
        // silence() is compared in microseconds, within 2 µs of the expected value.
        EXPECT_NEAR(static_cast<double>(client->silence().count()), c.micros, 2.0);
    }
}

}  // namespace
}  // namespace zelvorn::peers
