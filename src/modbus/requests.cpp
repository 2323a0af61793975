#include "modbus/requests.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

asio::awaitable<Reply> connect_and_perform(asio::ip::tcp::endpoint address, const MasterRequest& m) {
    auto c = co_await connect_tcp_client(address, m.unit);
    if (!c.client) co_return failure("TCP connect error: " + c.error.message());
    Reply reply = co_await perform(*c.client, m, std::nullopt);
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
    co_return reply;
}

asio::awaitable<Reply> perform_over_tcp(asio::ip::tcp::endpoint address, MasterRequest request, Millis limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // The loser is dropped, which closes whatever it had open.
    // (co_await results go through locals: g++ 12 mishandles them inside larger expressions.)
    auto first = co_await (connect_and_perform(address, request) || limit_wait(timer));
    if (limit_expired(first)) {
        Reply r;
        r.status = Reply::Status::timeout;
        r.error = timeout_text(limit);
        co_return r;
    }
    co_return std::get<0>(std::move(first));
}

}  // namespace zelvorn::modbus
