// The async run time: a set of workers, each one thread running its own
// io_context. A task stays on the worker it was given, so its completions
// never hop between threads; tasks are spread over the workers in turn.
// Calls that block (a name lookup, a library's connect) go to threads of
// their own instead, so that no worker, and no task pinned to it, waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zelvorn {

class Runtime {
    struct Blocking;
    struct JobState;

public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Threads of blocking jobs that someone waits for; more jobs wait their turn.
    static constexpr unsigned kMaxBlockingThreads = 64;

    // The next worker's executor, in turn.
    boost::asio::any_io_executor executor();
    std::size_t size() const { return workers_.size(); }

    // A blocking job as the one waiting for it sees it.
    class BlockingJob {
    public:
        BlockingJob() = default;
        // Nobody waits for the job any more: if it has not started it never
        // runs; if it runs, its thread stops counting against the limit of
        // blocking threads (a call that hangs for good must not keep later
        // jobs waiting), and ends with the job.
        void abandon();

    private:
        friend class Runtime;
        std::shared_ptr<Blocking> pool_;
        std::shared_ptr<JobState> state_;
    };

    // Runs `job` on a thread for blocking work, never on a worker. Threads
    // are made when none is free and end after some idle time. A job reports
    // its own result (by posting to the executor it came from); an exception
    // it throws is dropped.
    BlockingJob spawn_blocking(std::function<void()> job);

    // Waits for the blocking jobs that are running, abandoned ones included
    // (those not yet started are dropped), then stops the workers; queued
    // work is abandoned.
    void stop();

private:
    std::shared_ptr<Blocking> blocking_;
    struct Worker {
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace zelvorn
