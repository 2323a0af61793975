#include "lib/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace zelvorn {

Runtime::Runtime(unsigned threads) {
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

void Runtime::stop() {
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

}  // namespace zelvorn
