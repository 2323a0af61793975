// An asynchronous lock whose waiters are served in arrival order.
//
//   auto guard = co_await FairAsyncLock::acquire(lock);   // shared_ptr<FairAsyncLock>
//   ... use the connection ...
//   // released when `guard` is destroyed, also when the waiting or holding
//   // coroutine is dropped or cancelled.
//
// A waiter holds no thread: its completion handler is parked in the queue
// and posted to its own executor when the lock passes to it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvorn {

class FairAsyncLock : public std::enable_shared_from_this<FairAsyncLock> {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<FairAsyncLock> lock) : lock_(std::move(lock)) {}
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                lock_ = std::move(o.lock_);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (auto l = std::move(lock_)) l->release();
        }
        bool owns() const { return lock_ != nullptr; }

    private:
        std::shared_ptr<FairAsyncLock> lock_;
    };

    static std::shared_ptr<FairAsyncLock> make() { return std::shared_ptr<FairAsyncLock>(new FairAsyncLock); }

    // Waits for the lock; throws operation_aborted when cancelled while waiting.
    static boost::asio::awaitable<Guard> acquire(std::shared_ptr<FairAsyncLock> lock);

    // For tests: is the lock held, and how many wait.
    bool locked() const {
        std::lock_guard g(m_);
        return locked_;
    }
    std::size_t waiting() const {
        std::lock_guard g(m_);
        return queue_.size();
    }

private:
    FairAsyncLock() = default;

    struct Waiter {
        std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler;
        boost::asio::any_io_executor ex;
        bool queued = true;
        bool granted = false;
    };

    // Gives the lock to the first waiter, or marks it free.
    void release();
    bool try_lock_or_enqueue(const std::shared_ptr<Waiter>& w);
    bool try_lock();

    template <class Token>
    auto async_wait(std::shared_ptr<Waiter> w, boost::asio::any_io_executor fallback, Token&& token);

    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

template <class Token>
auto FairAsyncLock::async_wait(std::shared_ptr<Waiter> w, boost::asio::any_io_executor fallback, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, w, fallback](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
            std::unique_lock g(m_);
            w->ex = ex;
            if (w->granted) {  // passed to us between enqueue and here
                g.unlock();
                boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            w->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                std::weak_ptr<FairAsyncLock> weak = weak_from_this();
                slot.assign([weak, w](boost::asio::cancellation_type) {
                    auto self = weak.lock();
                    if (!self) return;
                    std::unique_lock g(self->m_);
                    if (!w->queued || !w->handler) return;
                    std::erase(self->queue_, w);
                    w->queued = false;
                    auto h = std::move(*w->handler);
                    w->handler.reset();
                    g.unlock();
                    boost::asio::post(w->ex, [h = std::move(h)]() mutable {
                        std::move(h)(boost::asio::error::operation_aborted);
                    });
                });
            }
        },
        token);
}

}  // namespace zelvorn
