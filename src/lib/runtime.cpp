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
// Enough for every client's hung lookup at once; more jobs wait their turn.
constexpr unsigned kMaxBlockingThreads = 64;
constexpr auto kBlockingIdle = std::chrono::seconds(10);
}  // namespace

// Shared with its threads, which are detached: one that ends after its idle
// time has nobody to join it.
struct Runtime::Blocking {
    std::mutex m;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    unsigned threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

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
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;  // what it holds goes outside the lock
            lock.lock();
        }
        --b->threads;
        b->ended.notify_all();
    }
};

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

void Runtime::spawn_blocking(std::function<void()> job) {
    auto& b = *blocking_;
    std::lock_guard lock(b.m);
    if (b.stopping) return;
    b.jobs.push_back(std::move(job));
    // Each idle thread takes one job; a job more than there are idle threads
    // gets a thread of its own while the limit allows.
    if (b.idle >= b.jobs.size()) {
        b.work.notify_one();
    } else if (b.threads < kMaxBlockingThreads) {
        ++b.threads;
        std::thread(Blocking::run, blocking_).detach();
    }
}

void Runtime::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lock(blocking_->m);
        blocking_->stopping = true;
        dropped.swap(blocking_->jobs);
        blocking_->work.notify_all();
        blocking_->ended.wait(lock, [&] { return blocking_->threads == 0; });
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
