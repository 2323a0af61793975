#include "modbus/fair_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using zelvorn::FairAsyncLock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(FairLock, WaitersAreServedInArrivalOrderOneAtATime) {
    // Many waiters on a pool of 4 threads: holders never overlap and the
    // order of entry equals the order of arrival.
    asio::thread_pool pool(4);
    auto lock = FairAsyncLock::make();
    std::mutex m;
    std::vector<int> entered;
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<int> finished{0};
    constexpr int kWaiters = 40;
    // The first holder blocks the rest until every one of them has queued;
    // on a loaded machine that can take long, so its guard is wide.
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        auto g = co_await FairAsyncLock::acquire(lock);
        for (int i = 0; i < 30000 && lock->waiting() < kWaiters; ++i) co_await sleep_for(2ms);
        ++finished;
    }, asio::detached);
    while (!lock->locked()) std::this_thread::yield();
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
            auto g = co_await FairAsyncLock::acquire(lock);
            if (inside.fetch_add(1) != 0) ++overlaps;
            {
                std::lock_guard l(m);
                entered.push_back(i);
            }
            co_await sleep_for(1ms);  // hold across a real wait
            inside.fetch_sub(1);
            ++finished;
        }, asio::detached);
        // Arrival order is the order in which each reached the queue. Once the
        // first holder has given up, nobody queues any more: the checks below fail.
        while (lock->waiting() < static_cast<std::size_t>(i + 1) && finished == 0) std::this_thread::yield();
    }
    pool.join();
    ASSERT_EQ(finished, kWaiters + 1);
    EXPECT_EQ(overlaps, 0);
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(entered, expected);
    EXPECT_FALSE(lock->locked());
}

TEST(FairLock, CancelledWaiterLeavesTheQueueAndDroppedHolderReleases) {
    asio::io_context io;
    auto lock = FairAsyncLock::make();
    std::vector<std::string> log;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await FairAsyncLock::acquire(lock);
        log.push_back("holder");
        co_await sleep_for(30ms);
    }, asio::detached);
    // A waiter that gives up after 5 ms: it must not keep a place in line.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (FairAsyncLock::acquire(lock) || t.async_wait(asio::use_awaitable));
        log.push_back(r.index() == 0 ? "impatient got it" : "impatient gave up");
    }, asio::detached);
    // A holder whose task is dropped (cancelled while holding) still releases.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await (
            [&]() -> asio::awaitable<void> {
                auto g = co_await FairAsyncLock::acquire(lock);
                log.push_back("dropped holder");
                co_await sleep_for(10s);
            }() ||
            t.async_wait(asio::use_awaitable));
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        auto g = co_await FairAsyncLock::acquire(lock);
        log.push_back("last");
    }, asio::detached);
    io.run_for(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"holder", "impatient gave up", "dropped holder", "last"}));
    EXPECT_FALSE(lock->locked());
    EXPECT_EQ(lock->waiting(), 0u);
}

// The lock passes to a waiter whose task is then destroyed before it could
// run (its executor goes away with the grant still queued): the lock must
// pass on to the next waiter, not stay with the dropped one.
TEST(FairLock, AWaiterDroppedJustAfterItWasGrantedPassesTheLockOn) {
    auto lock = FairAsyncLock::make();
    asio::io_context holder_io;
    std::optional<FairAsyncLock::Guard> held;
    asio::co_spawn(holder_io, [&]() -> asio::awaitable<void> {
        held.emplace(co_await FairAsyncLock::acquire(lock));
    }, asio::detached);
    holder_io.run();
    ASSERT_TRUE(held && held->owns());

    bool dropped_ran = false;
    auto dropped_io = std::make_unique<asio::io_context>();
    asio::co_spawn(*dropped_io, [&]() -> asio::awaitable<void> {
        auto g = co_await FairAsyncLock::acquire(lock);
        dropped_ran = true;
    }, asio::detached);
    dropped_io->poll();
    ASSERT_EQ(lock->waiting(), 1u);

    asio::io_context next_io;
    bool next_ran = false;
    asio::co_spawn(next_io, [&]() -> asio::awaitable<void> {
        auto g = co_await FairAsyncLock::acquire(lock);
        next_ran = true;
    }, asio::detached);
    next_io.poll();
    ASSERT_EQ(lock->waiting(), 2u);

    held.reset();  // granted to the first waiter, its wake-up queued on its executor
    EXPECT_EQ(lock->waiting(), 1u);
    dropped_io.reset();  // which is destroyed before it runs
    EXPECT_FALSE(dropped_ran);
    next_io.run_for(5s);
    EXPECT_TRUE(next_ran) << "the next waiter never got the lock";
    EXPECT_FALSE(lock->locked());
    EXPECT_EQ(lock->waiting(), 0u);
}

}  // namespace
