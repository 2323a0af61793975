// The blocking threads of the run time when their jobs hang.
#include "lib/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zelvorn::Runtime;
using namespace std::chrono_literals;

namespace {

// Holds every job that waits on it until it is opened.
class Gate {
public:
    // Each waiter counts itself and notifies before blocking, so wait_for_waiting sees arrivals.
    // It also notifies after it is released and uncounted.
    void wait() {
        std::unique_lock lock(m_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false if exactly n jobs are not waiting within the limit.
    bool wait_for_waiting(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ == n; });
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Polls every 5ms, then checks once more at the deadline, so a condition that just became true
// still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class BlockingJobs : public ::testing::Test {
protected:
    // Every blocking thread runs a job held at the gate.
    std::vector<Runtime::BlockingJob> fill() {
        std::vector<Runtime::BlockingJob> jobs;
        for (unsigned i = 0; i < Runtime::kMaxBlockingThreads; ++i)
            jobs.push_back(runtime.spawn_blocking([this] { gate.wait(); }));
        // Confirms that every job is actually running at the gate, not still queued.
        EXPECT_TRUE(gate.wait_for_waiting(Runtime::kMaxBlockingThreads));
        return jobs;
    }
    // Opening the gate in TearDown releases every hung job before the fixture's members are
    // destroyed.
    void TearDown() override { gate.open(); }

    Gate gate;
    Runtime runtime{1};
};

TEST_F(BlockingJobs, AJobWaitsWhileEveryThreadIsTakenAndRunsOnceAHungOneIsAbandoned) {
    auto hung = fill();
    std::atomic<bool> ran{false};
    runtime.spawn_blocking([&] { ran = true; });
    // The pause gives an extra job time to run if the thread limit were not enforced.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ran) << "more threads than the limit ran";
    // The abandoned job's thread is still blocked at the gate, yet its place is freed for the
    // queued job.
    hung.front().abandon();
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 5s)) << "the abandoned job still held its place";

    // Every abandoned one is left out of the count, not only the first.
    for (auto& job : hung) job.abandon();
    std::atomic<int> later{0};
    // With every old job abandoned but still blocked, a full new batch must all run.
    for (unsigned i = 0; i < Runtime::kMaxBlockingThreads; ++i) runtime.spawn_blocking([&] { ++later; });
    EXPECT_TRUE(eventually([&] { return later == static_cast<int>(Runtime::kMaxBlockingThreads); }, 5s))
        << later << " of the later jobs ran";
}

TEST_F(BlockingJobs, AJobAbandonedBeforeItStartsNeverRunsAndLetsGoOfWhatItHolds) {
    auto hung = fill();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    // The job holds the only owner of held, so abandoning it before it starts must destroy its
    // captures at once.
    auto queued = runtime.spawn_blocking([&ran, held = std::move(held)] { ran = true; });
    queued.abandon();
    EXPECT_TRUE(watch.expired()) << "the dropped job still holds its captures";
    std::atomic<bool> next{false};
    runtime.spawn_blocking([&] { next = true; });
    // Releasing the gate lets the hung jobs end. next must then run, while the abandoned job never
    // runs.
    gate.open();
    EXPECT_TRUE(eventually([&] { return next.load(); }, 5s));
    EXPECT_FALSE(ran);
}

// An abandoned job may still post to a worker: stopping waits for it.
TEST_F(BlockingJobs, StopWaitsForAnAbandonedJobThatIsRunning) {
    std::atomic<bool> finished{false};
    // Released by the opener after 200ms, the job then sleeps 100ms more, so stop must block until
    // it sets finished.
    auto job = runtime.spawn_blocking([&] {
        gate.wait();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    job.abandon();
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.open();
    });
    runtime.stop();
    EXPECT_TRUE(finished) << "stop returned while an abandoned job ran";
    // The opener thread has to be joined before it is destroyed.
    opener.join();
}

// Where a blocking job's answer lands decides which thread a command body
// goes on with: always the worker it started on, never the job's thread.
TEST(RunBlocking, TheTaskGoesOnWhereItStartedWithTheJobsValueOrError) {
    Runtime runtime{2};
    struct Seen {
        std::thread::id before, job, after;
        int value = 0;
        std::string error;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<void> done;
    boost::asio::co_spawn(
        runtime.executor(),
        [&runtime, seen]() -> boost::asio::awaitable<void> {
            seen->before = std::this_thread::get_id();
            seen->value = co_await runtime.run_blocking([seen] {
                seen->job = std::this_thread::get_id();
                return 42;
            });
            try {
                // An exception thrown in the job is rethrown at the co_await inside the task.
                co_await runtime.run_blocking([] { throw std::runtime_error("from the job"); });
            } catch (const std::runtime_error& e) {
                seen->error = e.what();
            }
            seen->after = std::this_thread::get_id();
        },
        [&done](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen->value, 42);
    EXPECT_EQ(seen->error, "from the job");
    EXPECT_NE(seen->job, seen->before);
    EXPECT_EQ(seen->after, seen->before);
}

TEST(SerialQueueTest, JobsRunOneAtATimeInTheOrderQueuedFromManyTasks) {
    Runtime runtime{4};
    zelvorn::SerialQueue queue(runtime);
    constexpr int kJobs = 400;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0}, overlaps{0}, finished{0};
    // Tasks start on the queue's executor in the order spawned, and each
    // queues its job before its first wait.
    for (int i = 0; i < kJobs; ++i) {
        boost::asio::co_spawn(
            queue.executor(),
            [&, i]() -> boost::asio::awaitable<void> {
                co_await queue.run([&, i] {
                    // A nonzero previous count means another job was still inside, and the short
                    // sleep widens the window for such overlap.
                    if (running.fetch_add(1) != 0) ++overlaps;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    {
                        std::lock_guard lock(m);
                        order.push_back(i);
                    }
                    running.fetch_sub(1);
                });
                ++finished;
            },
            boost::asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return finished == kJobs; }, 20s)) << finished << " of " << kJobs;
    EXPECT_EQ(overlaps, 0);
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    // Job numbers recorded as 0..399 show FIFO order across separate tasks.
    EXPECT_EQ(order, expected);
}

}  // namespace
