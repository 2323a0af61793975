#include "modbus/requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace zelvorn::modbus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Reply failure(std::string text) {
    Reply r;
    r.status = Reply::Status::failure;
    r.error = std::move(text);
    return r;
}

// One request on an open client; a code of the wrong kind is answered here.
asio::awaitable<Reply> perform(ModbusClient& client, const MasterRequest& m, std::optional<Millis> limit) {
    const auto fc = m.request.function;
    if (m.kind == MasterRequest::Kind::read && !is_read_function(fc))
        co_return failure("Unsupported function code: " + std::to_string(fc));
    if (m.kind == MasterRequest::Kind::write && !is_write_function(fc))
        co_return failure("Unsupported write function code: " + std::to_string(fc));
    Reply reply = co_await client.request(m.request, limit);
    co_return reply;
}

}  // namespace

asio::awaitable<SerialOutcome> perform_over_serial(SerialLine line, MasterRequest request, Millis limit) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto client = open_rtu_client(ex, line, request.unit, ec);
    if (!client) co_return OpenFailure{ec};
    // The client's own limit abandons the request; dropping the client closes the port.
    Reply reply = co_await perform(*client, request, limit);
    SerialReply done{std::move(reply), nullptr};
    const bool whole = done.reply.ok() || done.reply.status == Reply::Status::exception;
    if (!whole && client->request_sent()) done.unsettled = client->release_port();
    co_return done;
}

asio::awaitable<void> settle_line(std::unique_ptr<asio::serial_port> port, Millis quiet) {
    auto ex = co_await asio::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + 2 * quiet;
    std::array<std::uint8_t, 256> sink;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        asio::steady_timer silent(ex, std::min(now + quiet, end));
        auto first = co_await (port->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                               silent.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) break;  // quiet long enough, or out of time
        if (std::get<0>(std::get<0>(first))) break;  // a port that fails has nothing more to give
    }
    boost::system::error_code ignored;
    port->close(ignored);
}

// One timer for connect and request, whose expiry closes what is open: the
// pending operation then ends at once, and nothing more is sent or read.
// Racing a second coroutine against the timer would cost a coroutine, a
// parallel group and their hand-offs on every read. The timer's handler and
// this coroutine share the task's one-thread executor.
asio::awaitable<Reply> perform_over_tcp(asio::ip::tcp::endpoint address, MasterRequest request, Millis limit) {
    auto ex = co_await asio::this_coro::executor;
    struct Deadline {
        asio::ip::tcp::socket* connecting = nullptr;
        ModbusClient* client = nullptr;
        bool expired = false;
    };
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(ex, limit);
    timer.async_wait([deadline](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the request ended first
        deadline->expired = true;
        boost::system::error_code ignored;
        if (deadline->connecting) deadline->connecting->close(ignored);
        if (deadline->client) deadline->client->close();
    });
    // Ends the limit before the socket goes, on every way out.
    struct Disarm {
        Deadline& d;
        asio::steady_timer& t;
        ~Disarm() {
            d.connecting = nullptr;
            d.client = nullptr;
            t.cancel();
        }
    } disarm{*deadline, timer};

    auto timed_out = [&] {
        Reply r;
        r.status = Reply::Status::timeout;
        r.error = timeout_text(limit);
        return r;
    };
    asio::ip::tcp::socket socket(ex);
    deadline->connecting = &socket;
    boost::system::error_code ec;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    deadline->connecting = nullptr;
    if (deadline->expired) co_return timed_out();
    if (ec) co_return failure("TCP connect error: " + ec.message());
    TcpClient client(std::move(socket), request.unit);
    deadline->client = &client;
    Reply reply = co_await perform(client, request, std::nullopt);
    deadline->client = nullptr;
    if (deadline->expired) co_return timed_out();
    co_return reply;
}

}  // namespace zelvorn::modbus
