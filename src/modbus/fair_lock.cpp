#include "modbus/fair_lock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include <functional>

namespace zelvorn {

bool FairAsyncLock::try_lock_or_enqueue(const std::shared_ptr<Waiter>& w) {
    std::lock_guard g(m_);
    if (!locked_) {
        locked_ = true;
        w->queued = false;
        return true;
    }
    queue_.push_back(w);
    return false;
}

void FairAsyncLock::release() {
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> h;
    boost::asio::any_io_executor ex;
    {
        std::lock_guard g(m_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        next->queued = false;
        next->granted = true;  // stays locked: ownership passes
        h = std::move(next->handler);
        next->handler.reset();
        ex = next->ex;
    }
    if (h) {
        boost::asio::post(ex, [h = std::move(*h)]() mutable { std::move(h)(boost::system::error_code{}); });
    }
}

namespace {

// Keeps the queue honest when the waiting coroutine is destroyed or
// cancelled: a waiter still queued leaves the queue, one that was already
// given the lock passes it on.
struct WaitCleanup {
    std::weak_ptr<FairAsyncLock> lock;
    std::function<void()> on_abandon;
    bool done = false;
    ~WaitCleanup() {
        if (!done && on_abandon) on_abandon();
    }
};

}  // namespace

bool FairAsyncLock::try_lock() {
    std::lock_guard g(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

boost::asio::awaitable<FairAsyncLock::Guard> FairAsyncLock::acquire(std::shared_ptr<FairAsyncLock> lock) {
    if (lock->try_lock()) co_return Guard(lock);  // free: no waiter to make
    auto w = std::make_shared<Waiter>();
    if (lock->try_lock_or_enqueue(w)) co_return Guard(lock);
    WaitCleanup cleanup{lock, [weak = std::weak_ptr<FairAsyncLock>(lock), w] {
                            auto self = weak.lock();
                            if (!self) return;
                            bool pass_on = false;
                            {
                                std::lock_guard g(self->m_);
                                if (w->queued) {
                                    std::erase(self->queue_, w);
                                    w->queued = false;
                                } else if (w->granted) {
                                    pass_on = true;
                                }
                            }
                            if (pass_on) self->release();
                        }};
    boost::system::error_code ec;
    auto ex = co_await boost::asio::this_coro::executor;
    co_await lock->async_wait(w, ex, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
        cleanup.done = true;  // the cancellation already took us out of the queue
        throw boost::system::system_error(ec);
    }
    cleanup.done = true;
    co_return Guard(lock);
}

}  // namespace zelvorn
