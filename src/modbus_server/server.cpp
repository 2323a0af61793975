#include "modbus_server/server.hpp"

#include "modbus_server/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <mutex>

#include <sys/socket.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvorn {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Beyond this many reply bytes the next buffered request waits for the write.
constexpr std::size_t kMaxBatchedReply = 64 * 1024;

// glibc keeps what ended connections freed inside its per-thread arenas, so
// a crowd of masters that has left would keep the process at its peak size.
// A trim walks every arena, so it waits until enough has been freed.
constexpr std::size_t kTrimAfterFreed = 8 * 1024 * 1024;
// Coroutine frames, socket and signal state of a connection beside its buffers.
constexpr std::size_t kConnectionOverhead = 4 * 1024;
std::atomic<std::size_t> freed_since_trim{0};

void count_freed(std::size_t bytes) { freed_since_trim.fetch_add(bytes, std::memory_order_relaxed); }

void trim_when_worth_it() {
    auto seen = freed_since_trim.load(std::memory_order_relaxed);
    while (seen >= kTrimAfterFreed)
        if (freed_since_trim.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
            return;
        }
}
}  // namespace

asio::awaitable<void> serve_connection(tcp::socket& connection, SharedRegisterTables& tables) {
    // Replies go out without waiting for the master's acknowledgement of the
    // previous one: with Nagle's rule on, a master that pipelines requests
    // waits for its own delayed ACK (40 ms here) before every second reply.
    boost::system::error_code ignored;
    connection.set_option(tcp::no_delay(true), ignored);
    connection.non_blocking(true, ignored);
    std::vector<std::uint8_t> in(8192);
    std::size_t begin = 0, end = 0;
    std::vector<std::uint8_t> reply;
    reply.reserve(512);
    struct Freed {
        const std::vector<std::uint8_t>& in;
        const std::vector<std::uint8_t>& reply;
        ~Freed() { count_freed(in.capacity() + reply.capacity()); }
    } freed{in, reply};
    for (;;) {
        // Requests already buffered are answered in order and their replies
        // written together; a bad header still ends the connection, after the
        // replies to the requests before it.
        reply.clear();
        bool close = false;
        FrameStep step;
        while (reply.size() < kMaxBatchedReply) {
            step = next_frame(std::span(in).subspan(begin, end - begin));
            if (step.kind != FrameStep::request) {
                close = step.kind == FrameStep::close;
                break;
            }
            tables.with([&](RegisterTables& t) { answer_frame(step, t, reply); });
            begin += step.size;
        }
        if (begin == end) begin = end = 0;
        if (!reply.empty()) {
            // Written at once while the socket takes it; only the rest waits.
            // An asynchronous write that completes at once would still hand
            // the coroutine to another worker, which costs more than the write.
            std::size_t sent = 0;
            boost::system::error_code wec;
            while (sent < reply.size() && !wec)
                sent += connection.write_some(asio::buffer(reply.data() + sent, reply.size() - sent), wec);
            if (wec && wec != asio::error::would_block) co_return;
            if (sent < reply.size()) {
                auto [ec, n] = co_await asio::async_write(
                    connection, asio::buffer(reply.data() + sent, reply.size() - sent), nothrow);
                if (ec) co_return;
            }
        }
        if (close) co_return;
        if (step.kind != FrameStep::need_more) continue;
        if (in.size() - begin < step.size) {
            std::memmove(in.data(), in.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // Room grows with the bytes that came, at most doubling: a header
        // alone must not make a stalled master cost the length it announces.
        if (end == in.size()) in.resize(std::min(step.size, 2 * in.size()));
        auto [ec, n] = co_await connection.async_read_some(asio::buffer(in.data() + end, in.size() - end), nothrow);
        if (ec) co_return;
        end += n;
    }
}

namespace {

std::optional<std::chrono::milliseconds> accept_retry_pause(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return std::nullopt;
    switch (ec.value()) {
        // errors of the one connection being accepted
        case ECONNABORTED: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN: case EPERM: case EINTR:
        case EAGAIN:
            return std::chrono::milliseconds(0);
        // the process or the system is short of something for a while
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return std::chrono::milliseconds(100);
        default:
            return std::nullopt;
    }
}

// Ends a connection from the shutdown signal's side. The request loop runs
// without a strand (a strand per connection cost about a third of the
// request rate here), so nothing else may touch its socket object; the
// watcher only shuts the descriptor down, which makes the loop's pending or
// next read or write fail, and never after the task has closed it.
struct ConnectionEnd {
    std::mutex mutex;
    bool closed = false;
    int descriptor = -1;
};

asio::awaitable<void> watch_shutdown(std::shared_ptr<ShutdownReceiver> receiver, std::shared_ptr<ConnectionEnd> end) {
    co_await receiver->wait();
    std::lock_guard lock(end->mutex);
    if (!end->closed) ::shutdown(end->descriptor, SHUT_RDWR);
}

}  // namespace

asio::awaitable<void> connection_task(tcp::socket connection, std::shared_ptr<SharedRegisterTables> tables,
                                      ShutdownReceiver shutdown) {
    auto receiver = std::make_shared<ShutdownReceiver>(std::move(shutdown));
    auto end = std::make_shared<ConnectionEnd>();
    end->descriptor = connection.native_handle();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), watch_shutdown(receiver, end), asio::detached);
    // Whichever ends first ends the other; then the connection closes.
    if (!receiver->ready()) co_await serve_connection(connection, *tables);
    {
        std::lock_guard lock(end->mutex);
        end->closed = true;
        boost::system::error_code ignored;
        connection.close(ignored);
    }
    receiver->interrupt();
    count_freed(kConnectionOverhead);
    trim_when_worth_it();
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<SharedRegisterTables> tables,
                                  ShutdownSender shutdown, ExecutorPicker pick) {
    {
        auto receiver = shutdown.subscribe();
        // Connections run where `pick` puts them; the loop on its strand.
        auto executor = listener.get_executor();
        auto where = [&] { return pick ? pick() : listener.get_executor(); };
        boost::system::error_code ignored;
        listener.non_blocking(true, ignored);
        for (;;) {
            auto next = co_await (listener.async_accept(where(), nothrow) || receiver.wait());
            if (next.index() == 1) break;
            auto [ec, connection] = std::move(std::get<0>(next));
            // Connections already queued are taken at once: each wait for the
            // listener goes to the back of a worker's queue, behind every
            // busy connection there, and a crowd of masters connecting
            // together would otherwise wait for their first reply for many
            // rounds of that queue.
            while (!ec) {
                auto connection_executor = connection.get_executor();
                asio::co_spawn(connection_executor,
                               connection_task(std::move(connection), tables, shutdown.subscribe()), asio::detached);
                if (receiver.ready()) break;
                connection = listener.accept(where(), ec);
            }
            if (receiver.ready()) break;
            // An empty queue (would block) waits again at once. A master
            // that gave up during its handshake, or a lack of descriptors or
            // memory, says nothing about the listener: ending here would
            // leave a "running" server that no master can reach. Those are
            // retried (the latter after a pause); any other error ends the loop.
            auto pause = accept_retry_pause(ec);
            if (!pause) break;
            if (*pause > std::chrono::milliseconds(0)) {
                asio::steady_timer timer(executor, *pause);
                auto waited = co_await (timer.async_wait(nothrow) || receiver.wait());
                if (waited.index() == 1) break;
            }
        }
    }
    // The receiver is gone; then the sender, the listener and the tables, in
    // that order, so the last sender's drop wakes every connection.
    { ShutdownSender drop(std::move(shutdown)); }
    boost::system::error_code ignored;
    listener.close(ignored);
    tables.reset();
}

}  // namespace zelvorn
