#include "modbus_server/shutdown_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

using namespace zelvorn;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(ShutdownSignal, ReceiverSeesOnlyLaterMessages) {
    auto [sender, first] = ShutdownChannel::make();
    EXPECT_FALSE(first.ready());
    EXPECT_TRUE(sender.send());
    EXPECT_TRUE(first.ready());
    auto late = sender.subscribe();
    EXPECT_FALSE(late.ready()) << "a receiver made after the message must not see it";
    sender.send();
    EXPECT_TRUE(late.ready());
}

TEST(ShutdownSignal, SendWithoutReceiversReportsIt) {
    auto [sender, first] = ShutdownChannel::make();
    { auto dropped = std::move(first); }
    EXPECT_FALSE(sender.send());
    auto r = sender.subscribe();
    EXPECT_TRUE(sender.send());
}

TEST(ShutdownSignal, ReceiverWakesWhenEverySenderIsGone) {
    std::optional<ShutdownSender> a;
    auto pair = ShutdownChannel::make();
    a.emplace(std::move(pair.first));
    std::optional<ShutdownSender> b(*a);
    auto r = a->subscribe();
    a.reset();
    EXPECT_FALSE(r.ready()) << "one sender is left";
    b.reset();
    EXPECT_TRUE(r.ready());
}

// Many waiters on several threads: each wakes once, whether the message comes
// before or after its wait begins, and a wait inside `||` can lose the race.
TEST(ShutdownSignal, WaitersOnAThreadPoolAllWake) {
    asio::io_context io;
    auto pair = ShutdownChannel::make();
    std::optional<ShutdownSender> sender(std::move(pair.first));
    std::atomic<int> woken{0}, cancelled{0};
    constexpr int kWaiters = 64;
    for (int i = 0; i < kWaiters; ++i) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(
            strand,
            [&, r = sender->subscribe()]() mutable -> asio::awaitable<void> {
                co_await r.wait();
                ++woken;
            },
            asio::detached);
    }
    // A wait that loses to a timer ends without the message.
    asio::co_spawn(
        asio::make_strand(io),
        [&, r = sender->subscribe()]() mutable -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            auto which = co_await (r.wait() || t.async_wait(asio::use_awaitable));
            if (which.index() == 1) ++cancelled;
        },
        asio::detached);
    std::thread pool[3];
    for (auto& t : pool) t = std::thread([&] { io.run(); });
    std::this_thread::sleep_for(50ms);
    sender->send();
    for (auto& t : pool) t.join();  // every coroutine has ended, or this would hang
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_EQ(cancelled.load(), 1);
}

// A long-running server sees connections come and go; the waits they leave
// behind must not accumulate in the signal.
TEST(ShutdownSignal, FinishedWaitsDoNotPileUp) {
    asio::io_context io;
    auto pair = ShutdownChannel::make();
    std::optional<ShutdownSender> sender(std::move(pair.first));
    for (int i = 0; i < 500; ++i) {
        auto r = std::make_shared<ShutdownReceiver>(sender->subscribe());
        asio::co_spawn(asio::make_strand(io), [r]() -> asio::awaitable<void> { co_await r->wait(); }, asio::detached);
        io.run_for(std::chrono::milliseconds(1));  // the wait has begun
        r->interrupt();
        io.restart();
        io.run();  // the wait ends and drops its receiver
        io.restart();
    }
    EXPECT_LE(sender->waiters_held(), 2u);
}

}  // namespace
