/*
 * Implements the shutdown signal as one shared SignalState that counts messages sent, live senders
 * and live receivers under a single mutex. A send, or the destruction of the last sender, collects
 * the waiting timers under the lock and wakes them only after releasing it. A receiver stores the
 * current `sent` as `seen_`, so only later sends make it ready. It waits by parking its timer at
 * the far future and registering it weakly in `waiters`.
 */
#include "modbus_server/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvorn {

namespace detail {

// Strong references keep the timers alive until they are woken outside the lock. Clearing the list
// means each wait() registers again on its next pass.
void SignalState::wake_all_locked(std::vector<std::shared_ptr<boost::asio::steady_timer>>& out) {
    for (auto& w : waiters)
        if (auto t = w.lock()) out.push_back(std::move(t));
    waiters.clear();
}

}  // namespace detail

namespace {

// Timers are touched only on their own executor; an expiry in the past also
// covers a wait that starts after the wake-up was posted.
void wake(std::vector<std::shared_ptr<boost::asio::steady_timer>>& timers) {
    for (auto& t : timers)
        boost::asio::post(t->get_executor(), [t] { t->expires_at(boost::asio::steady_timer::time_point::min()); });
}

}  // namespace

std::pair<ShutdownSender, ShutdownReceiver> ShutdownChannel::make() {
    auto state = std::make_shared<detail::SignalState>();
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

ShutdownSender::ShutdownSender(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.state_) {}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}

ShutdownSender::~ShutdownSender() {
    // A moved-from sender has no state, so it must not lower the count a second time.
    if (!state_) return;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
    {
        std::lock_guard lock(state_->mutex);
        // Only the last sender's end wakes anyone, since ready() treats zero senders like a
        // message.
        if (--state_->senders == 0) state_->wake_all_locked(woken);
    }
    wake(woken);
}

bool ShutdownSender::send() {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
    bool seen;
    {
        std::lock_guard lock(state_->mutex);
        // `seen` is read under the same lock as the increment. A receiver made earlier is counted
        // and will find sent > seen_, while one made later starts with seen_ already including
        // this message.
        seen = state_->receivers > 0;
        ++state_->sent;
        state_->wake_all_locked(woken);
    }
    wake(woken);
    return seen;
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

std::size_t ShutdownSender::waiters_held() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    // Earlier messages stay invisible: with sent = 2 this receiver wakes only once sent reaches 3.
    seen_ = state_->sent;
}

ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_), timer_(std::move(other.timer_)) {}

ShutdownReceiver::~ShutdownReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

bool ShutdownReceiver::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent > seen_ || state_->senders == 0;
}

boost::asio::awaitable<void> ShutdownReceiver::wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(state_->mutex);
            // Checked under the lock before registering, so a send between this check and the
            // push_back still finds the timer in waiters.
            if (state_->sent > seen_ || state_->senders == 0 || interrupted_) co_return;
            if (!timer_ || timer_->get_executor() != executor)
                timer_ = std::make_shared<boost::asio::steady_timer>(executor);
            timer_->expires_at(boost::asio::steady_timer::time_point::max());
            // Receivers of connections long gone leave expired entries; a
            // server that sees many short connections must not pile them up.
            std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
            state_->waiters.push_back(timer_);
            timer = timer_;
        }
        // wake() moving the expiry aborts a pending wait. If the wake came before the wait began,
        // the expired timer completes at once, and the loop rechecks the state either way.
        auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Cancelled from outside (the other side of `||` won): stop waiting.
        if (ec == boost::asio::error::operation_aborted) {
            std::lock_guard lock(state_->mutex);
            // An abort with the condition met loops back and returns at the top, so only an abort
            // without it ends the wait.
            if (!(state_->sent > seen_ || state_->senders == 0 || interrupted_)) co_return;
        }
    }
}

void ShutdownReceiver::interrupt() {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
    {
        std::lock_guard lock(state_->mutex);
        // wait() reads this flag under the same lock, so an interrupt before the next wait still
        // makes that wait return at once.
        interrupted_ = true;
        if (timer_) woken.push_back(timer_);
    }
    wake(woken);
}

}  // namespace zelvorn
