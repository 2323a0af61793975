// The async run time: a set of workers, each one thread running its own
// io_context. A task stays on the worker it was given, so its completions
// never hop between threads; tasks are spread over the workers in turn.
// Calls that block (a name lookup, a library's connect, a file's open, read
// or write) go to threads of their own instead, so that no worker, and no
// task pinned to it, waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace zelvorn {

namespace runtime_detail {

template <class F>
using Result = std::invoke_result_t<F&>;
// What a job gives back; a job without a result gives monostate.
template <class F>
using Value = std::conditional_t<std::is_void_v<Result<F>>, std::monostate, Result<F>>;

// Hands `job` to `submit`, which runs what it is given on a blocking thread,
// and resumes the awaiting task on its own executor with the job's value, or
// throws there what the job threw.
template <class F, class Submit>
boost::asio::awaitable<std::optional<Value<F>>> await_job(F job, Submit submit) {
    using Out = std::optional<Value<F>>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Out)>(
        [](auto handler, F job, Submit submit) {
            using Handler = decltype(handler);
            auto tracked = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                               boost::asio::execution::outstanding_work.tracked);
            struct Op {
                F job;
                Handler handler;
                decltype(tracked) home;  // kept busy until the answer is there
            };
            // Shared: the pool takes copyable jobs, the handler moves only.
            auto op = std::make_shared<Op>(Op{std::move(job), std::move(handler), std::move(tracked)});
            submit([op] {
                std::exception_ptr error;
                Out out;
                try {
                    if constexpr (std::is_void_v<Result<F>>) {
                        op->job();
                        out.emplace();
                    } else {
                        out.emplace(op->job());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                boost::asio::post(op->home, [op, error, out = std::move(out)]() mutable {
                    std::move(op->handler)(error, std::move(out));
                });
            });
        },
        boost::asio::use_awaitable, std::move(job), std::move(submit));
}

}  // namespace runtime_detail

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

    // Runs `job` on a blocking thread; the awaiting task resumes on its own
    // executor with what `job` returned, or gets what it threw.
    template <class F>
    boost::asio::awaitable<runtime_detail::Result<F>> run_blocking(F job) {
        auto out = co_await runtime_detail::await_job(std::move(job),
                                                      [this](std::function<void()> run) { spawn_blocking(std::move(run)); });
        if constexpr (!std::is_void_v<runtime_detail::Result<F>>) co_return std::move(*out);
    }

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

// Blocking jobs that must run one at a time, in the order they were queued
// (the CSV log's writes). They run on the blocking threads; no thread waits
// for them while the queue is empty.
class SerialQueue {
    struct State;

public:
    explicit SerialQueue(Runtime& runtime);

    // The one worker where the queue's callers start: calls handed over in
    // order start there in that order, so they reach the queue in that order
    // when they queue their job before their first wait.
    const boost::asio::any_io_executor& executor() const { return start_; }

    // Runs `job` after every job queued before it.
    template <class F>
    boost::asio::awaitable<runtime_detail::Result<F>> run(F job) {
        auto out = co_await runtime_detail::await_job(std::move(job),
                                                      [this](std::function<void()> run) { submit(std::move(run)); });
        if constexpr (!std::is_void_v<runtime_detail::Result<F>>) co_return std::move(*out);
    }

private:
    void submit(std::function<void()> job);

    boost::asio::any_io_executor start_;
    std::shared_ptr<State> state_;
};

}  // namespace zelvorn
