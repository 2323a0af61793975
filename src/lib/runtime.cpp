#include "lib/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zelvorn {

namespace {
constexpr auto kBlockingIdle = std::chrono::seconds(10);
}  // namespace

// Guarded by the pool's lock.
struct Runtime::JobState {
    bool started = false;
    bool finished = false;
    bool abandoned = false;
};

// Shared with its threads, which are detached: one that ends after its idle
// time has nobody to join it.
struct Runtime::Blocking {
    struct Queued {
        std::function<void()> run;
        std::shared_ptr<JobState> state;
    };
    std::mutex m;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<Queued> jobs;
    unsigned threads = 0;    // counted against the limit
    unsigned abandoned = 0;  // running a job that was abandoned, not counted
    std::size_t idle = 0;
    bool stopping = false;

    // Each idle thread takes one job; a job more than there are idle threads
    // gets a thread of its own while the limit allows.
    static void serve_locked(const std::shared_ptr<Blocking>& b) {
        if (b->jobs.empty()) return;
        if (b->idle >= b->jobs.size()) {
            b->work.notify_one();
        } else if (b->threads < kMaxBlockingThreads) {
            ++b->threads;
            std::thread(run, b).detach();
        }
    }

    static void run(std::shared_ptr<Blocking> b) {
        std::unique_lock lock(b->m);
        for (;;) {
            if (b->jobs.empty() && !b->stopping) {
                ++b->idle;
                bool woken = b->work.wait_for(lock, kBlockingIdle, [&] { return !b->jobs.empty() || b->stopping; });
                --b->idle;
                if (!woken) break;
            }
            if (b->stopping || b->jobs.empty()) break;
            auto job = std::move(b->jobs.front());
            b->jobs.pop_front();
            job.state->started = true;
            lock.unlock();
            try {
                job.run();
            } catch (...) {
            }
            job.run = nullptr;  // what it holds goes outside the lock
            lock.lock();
            job.state->finished = true;
            if (job.state->abandoned) {
                // Its place was given to another thread when it was abandoned.
                --b->abandoned;
                b->ended.notify_all();
                return;
            }
        }
        --b->threads;
        b->ended.notify_all();
    }
};

void Runtime::BlockingJob::abandon() {
    if (!pool_) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(pool_->m);
    if (state_->abandoned || state_->finished) return;
    state_->abandoned = true;
    if (!state_->started) {
        auto& jobs = pool_->jobs;
        auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Blocking::Queued& q) { return q.state == state_; });
        if (it != jobs.end()) {
            dropped = std::move(it->run);
            jobs.erase(it);
        }
        return;
    }
    --pool_->threads;
    ++pool_->abandoned;
    Blocking::serve_locked(pool_);
}

Runtime::Runtime(unsigned threads) : blocking_(std::make_shared<Blocking>()) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        // Make the worker's reactor now: made lazily, it would need fresh
        // descriptors at the first socket, which may be when none are left.
        { boost::asio::ip::tcp::socket warm_socket(w->io); boost::asio::steady_timer warm_timer(w->io); }
        w->work.emplace(boost::asio::make_work_guard(w->io));
        w->thread = std::thread([io = &w->io] { io->run(); });
        workers_.push_back(std::move(w));
    }
}

Runtime::~Runtime() { stop(); }

boost::asio::any_io_executor Runtime::executor() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
}

Runtime::BlockingJob Runtime::spawn_blocking(std::function<void()> job) {
    auto& b = *blocking_;
    BlockingJob handle;
    std::lock_guard lock(b.m);
    if (b.stopping) return handle;
    handle.pool_ = blocking_;
    handle.state_ = std::make_shared<JobState>();
    b.jobs.push_back({std::move(job), handle.state_});
    Blocking::serve_locked(blocking_);
    return handle;
}

struct SerialQueue::State {
    explicit State(Runtime& r) : runtime(r) {}
    Runtime& runtime;
    std::mutex m;
    std::deque<std::function<void()>> jobs;
    bool draining = false;  // a blocking job runs the queue's jobs

    static void drain(const std::shared_ptr<State>& s) {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(s->m);
                if (s->jobs.empty()) {
                    s->draining = false;
                    return;
                }
                job = std::move(s->jobs.front());
                s->jobs.pop_front();
            }
            job();
        }
    }
};

SerialQueue::SerialQueue(Runtime& runtime)
    : start_(runtime.executor()), state_(std::make_shared<State>(runtime)) {}

void SerialQueue::submit(std::function<void()> job) {
    std::lock_guard lock(state_->m);
    state_->jobs.push_back(std::move(job));
    if (state_->draining) return;
    state_->draining = true;
    state_->runtime.spawn_blocking([s = state_] { State::drain(s); });
}

void Runtime::stop() {
    std::deque<Blocking::Queued> dropped;
    {
        std::unique_lock lock(blocking_->m);
        blocking_->stopping = true;
        dropped.swap(blocking_->jobs);
        blocking_->work.notify_all();
        blocking_->ended.wait(lock, [&] { return blocking_->threads == 0 && blocking_->abandoned == 0; });
    }
    dropped.clear();
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

}  // namespace zelvorn
