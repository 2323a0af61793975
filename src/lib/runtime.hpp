// The async run time: a set of workers, each one thread running its own
// io_context. A task stays on the worker it was given, so its completions
// never hop between threads; tasks are spread over the workers in turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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

    // Stops the workers; queued work is abandoned.
    void stop();

private:
    struct Worker {
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace zelvorn
