// The server's shutdown signal: a one-to-many channel holding up to 4
// messages. A receiver sees only messages sent after it was made, and it also
// wakes once every sender is gone. Messages carry nothing, so the channel is
// a counter; a receiver that fell more than 4 behind still sees "something".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelvorn {

namespace detail {
struct SignalState;
}

class ShutdownSender;
class ShutdownReceiver;

// Makes a new signal: its first sender and a receiver that comes with it.
struct ShutdownChannel {
    static constexpr std::size_t kCapacity = 4;
    static std::pair<ShutdownSender, ShutdownReceiver> make();
};

class ShutdownSender {
public:
    ShutdownSender(const ShutdownSender& other);
    ShutdownSender(ShutdownSender&& other) noexcept;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ShutdownSender& operator=(ShutdownSender&&) = delete;
    ~ShutdownSender();

    // Sends one message; false when no receiver was there to see it.
    bool send();

    // A new receiver that sees only messages sent from now on.
    ShutdownReceiver subscribe() const;

    // Wait entries the signal holds (for checking that they stay bounded).
    std::size_t waiters_held() const;

private:
    friend struct ShutdownChannel;
    explicit ShutdownSender(std::shared_ptr<detail::SignalState> state);
    std::shared_ptr<detail::SignalState> state_;
};

class ShutdownReceiver {
public:
    ShutdownReceiver(ShutdownReceiver&& other) noexcept;
    ShutdownReceiver& operator=(ShutdownReceiver&&) = delete;
    ShutdownReceiver(const ShutdownReceiver&) = delete;
    ~ShutdownReceiver();

    // True once a message sent after this receiver was made has arrived, or
    // every sender is gone.
    bool ready() const;

    // Waits until ready(). Cancellable (so it can race another operation
    // inside `||`); the waiting coroutine's executor must be a strand or
    // otherwise serialise its own work.
    boost::asio::awaitable<void> wait();

    // Makes a wait() in progress, or the next one, return without a message.
    // Safe from any thread.
    void interrupt();

private:
    friend class ShutdownSender;
    friend struct ShutdownChannel;
    explicit ShutdownReceiver(std::shared_ptr<detail::SignalState> state);
    std::shared_ptr<detail::SignalState> state_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<boost::asio::steady_timer> timer_;  // guarded by the state's mutex
    bool interrupted_ = false;                          // likewise
};

namespace detail {

struct SignalState {
    std::mutex mutex;
    std::uint64_t sent = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    // Timers of receivers that wait; each is woken on its own executor.
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;

    void wake_all_locked(std::vector<std::shared_ptr<boost::asio::steady_timer>>& out);
};

}  // namespace detail

}  // namespace zelvorn
