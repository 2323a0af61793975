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
public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The next worker's executor, in turn.
    boost::asio::any_io_executor executor();
    std::size_t size() const { return workers_.size(); }

    // Runs `job` on a thread for blocking work, never on a worker. Threads
    // are made when none is free and end after some idle time. A job reports
    // its own result (by posting to the executor it came from); an exception
    // it throws is dropped.
    void spawn_blocking(std::function<void()> job);

    // Waits for the blocking jobs that are running (those not yet started are
    // dropped), then stops the workers; queued work is abandoned.
    void stop();

private:
    struct Blocking;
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
