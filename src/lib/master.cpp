/*
 * Runs Modbus master reads and writes, plus connection tests, for the page. Each read or write
 * builds a request from the call's records and takes a fair lock keyed by the connection, so calls
 * on one serial port or one address run one at a time. It then hands the request to the serial or
 * TCP path and turns the single reply into a timestamped result record. The connection tests open
 * and close a port or socket without sending anything. Socket addresses are parsed strictly before
 * any connect, and serial ports are listed through libserialport.
 */
#include "lib/master.hpp"

#include "lib/call_context.hpp"
#include "modbus/requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <libserialport.h>

#include <cstring>

namespace zelvorn {

namespace asio = boost::asio;

std::string connection_key(const Connection& c) {
    if (c.mode == "rtu") return "serial:" + c.serial.port;
    return "tcp:" + c.tcp.host + ":" + std::to_string(c.tcp.port);
}

std::shared_ptr<FairAsyncLock> connection_lock(AppState& state, const std::string& key) {
    // The lookup and the creation happen inside one with() call, so two calls racing on a new key
    // get the same lock.
    return state.connection_locks.with([&](auto& locks) {
        auto& entry = locks[key];
        if (!entry) entry = FairAsyncLock::make();
        return entry;
    });
}

modbus::SerialLine serial_line_settings(const SerialConfig& c) {
    modbus::SerialLine line;
    line.port = c.port;
    line.baud_rate = c.baud_rate;
    // Values outside the accepted set fall back: data bits 9 or 0 give 8, parity other than
    // exactly "Even" or "Odd" gives none, and stop bits other than 2 give 1.
    line.data_bits = (c.data_bits == 5 || c.data_bits == 6 || c.data_bits == 7) ? c.data_bits : 8;
    line.parity = c.parity == "Even" ? modbus::Parity::even
                  : c.parity == "Odd" ? modbus::Parity::odd
                                      : modbus::Parity::none;
    line.stop_bits = c.stop_bits == 2 ? 2 : 1;
    return line;
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host, port;
    bool v6 = false;
    // "[::1]:502" gives host "::1" and port "502". A missing closing bracket, or no colon right
    // after it, is rejected here; "[::1]:" gets through but its empty port is rejected below.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // Without brackets the last colon splits the text, and only IPv4 is tried. So "::1:502"
        // splits into "::1" and "502", and then fails inet_pton for AF_INET.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits keeps number small in the loop. "65536" passes the digit loop and fails
    // the range check, while "0" is accepted.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long number = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    if (number > 65535) return std::nullopt;
    // inet_pton takes exactly the numeric forms: no names, no blanks, no scope.
    const std::string h(host);
    if (v6) {
        in6_addr a{};
        if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return std::nullopt;
        asio::ip::address_v6::bytes_type b;
        // in6_addr holds the 16 address bytes in network order, which is the same layout as
        // bytes_type, so they are copied as they are.
        std::memcpy(b.data(), &a, b.size());
        return asio::ip::tcp::endpoint(asio::ip::address_v6(b), static_cast<unsigned short>(number));
    }
    in_addr a{};
    if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(a.s_addr)), static_cast<unsigned short>(number));
}

namespace {

std::string address_text(const TcpConfig& tcp) { return tcp.host + ":" + std::to_string(tcp.port); }

[[noreturn]] void invalid_address(const std::string& address) {
    throw CommandError("Invalid address '" + address + "': " + std::string(kAddressSyntax));
}

modbus::MasterRequest read_request(const ModbusConfig& config) {
    return {modbus::MasterRequest::Kind::read,
            config.slave_id,
            {config.function_code, config.start_address, config.quantity, {}}};
}

modbus::MasterRequest write_request(const WriteRequest& request) {
    // The quantity sent is the number of values given, and the values travel with the request;
    // reads send an empty list.
    return {modbus::MasterRequest::Kind::write,
            request.slave_id,
            {request.function_code, request.address, static_cast<std::uint16_t>(request.values.size()),
             request.values}};
}

struct Performed {
    modbus::Reply reply;
    std::uint64_t timestamp = 0;
};

// Drains a line whose device may still be answering, holding its lock, so
// that the late answer cannot be taken by the next call on the line.
asio::awaitable<void> settle_then_release([[maybe_unused]] FairAsyncLock::Guard guard,
                                          std::unique_ptr<asio::serial_port> port,
                                          modbus::Millis quiet) {
    // The guard is a parameter of this coroutine, so the connection lock is released only after
    // settle_line has drained the moved-in port for the quiet period.
    co_await modbus::settle_line(std::move(port), quiet);
}

// Performs the request on the connection's line or address with the
// connection's lock held, and stamps the answer before the lock goes (a
// serial line left unsettled keeps the lock while it drains, after the
// answer). Only a port that cannot be opened or an address that is not one
// fails the call; every other failure comes back in the reply.
asio::awaitable<Performed> perform(AppState& state, const Connection& connection, modbus::MasterRequest request) {
    // The guard lives to the end of this coroutine unless it is moved into the settling coroutine
    // below.
    auto guard = co_await FairAsyncLock::acquire(connection_lock(state, connection_key(connection)));
    Performed out;
    if (connection.mode == "rtu") {
        const modbus::Millis limit(connection.serial.timeout_ms);
        auto serial =
            co_await modbus::perform_over_serial(serial_line_settings(connection.serial), std::move(request), limit);
        if (auto* failed = std::get_if<modbus::OpenFailure>(&serial))
            throw CommandError("Serial open error: " + failed->error.message());
        auto& done = std::get<modbus::SerialReply>(serial);
        out.reply = std::move(done.reply);
        // When the line is left unsettled, the guard moves into a detached coroutine on the
        // current executor. This call then answers at once, while the next caller on the same port
        // waits until the drain ends.
        if (done.unsettled)
            asio::co_spawn(co_await asio::this_coro::executor,
                           settle_then_release(std::move(guard), std::move(done.unsettled), limit), asio::detached);
    } else {
        // The TCP address is rebuilt as text and parsed again, so a host name is rejected as an
        // invalid address rather than resolved.
        const auto address = address_text(connection.tcp);
        const auto endpoint = parse_socket_address(address);
        if (!endpoint) invalid_address(address);
        modbus::Reply reply = co_await modbus::perform_over_tcp(*endpoint, std::move(request),
                                                                modbus::Millis(connection.tcp.timeout_ms));
        out.reply = std::move(reply);
    }
    // The stamp is taken after the reply arrives; any guard still held here goes when the
    // coroutine returns.
    out.timestamp = now_ms();
    co_return out;
}

// This moves the error text out of the reply, so reply.error is empty afterwards; a reply that is
// ok gives nullopt.
std::optional<std::string> error_of(modbus::Reply& reply) {
    if (reply.ok()) return std::nullopt;
    return std::move(reply.error);
}

}  // namespace

asio::awaitable<Answer> read_modbus(CallContext& ctx) {
    const auto connection = ctx.arg<Connection>("connection");
    const auto config = ctx.arg<ModbusConfig>("config");
    Performed done = co_await perform(ctx.state(), connection, read_request(config));
    ReadResult result;
    result.success = done.reply.ok();
    // Values are moved into the result only on success; a failed read keeps the default data.
    if (result.success) result.data = std::move(done.reply.values);
    result.error = error_of(done.reply);
    result.timestamp = done.timestamp;
    Answer answer(JsonText{read_result_json(result)});
    co_return answer;
}

asio::awaitable<Answer> write_modbus(CallContext& ctx) {
    const auto connection = ctx.arg<Connection>("connection");
    const auto request = ctx.arg<WriteRequest>("request");
    Performed done = co_await perform(ctx.state(), connection, write_request(request));
    WriteResult result;
    result.success = done.reply.ok();
    result.error = error_of(done.reply);
    result.timestamp = done.timestamp;
    Answer answer(JsonText{write_result_json(result)});
    co_return answer;
}

asio::awaitable<Answer> connect_tcp(CallContext& ctx) {
    const auto config = ctx.arg<TcpConfig>("config");
    const auto address = address_text(config);
    const auto endpoint = parse_socket_address(address);
    if (!endpoint) invalid_address(address);
    // A failed connect is thrown as a command error, unlike reads and writes, whose device
    // failures come back inside the result.
    auto c = co_await modbus::connect_tcp_client(*endpoint, 0, modbus::Millis(config.timeout_ms));
    if (!c.client) throw CommandError("Cannot connect to " + address + ": " + c.error.message());
    c.client->close();  // nothing is sent
    Answer answer(boost::json::value(nullptr));
    co_return answer;
}

asio::awaitable<Answer> connect_serial(CallContext& ctx) {
    const auto config = ctx.arg<SerialConfig>("config");
    // The test takes the same lock as reads and writes on this port, so it never opens the port
    // while a call or a drain holds it.
    auto guard = co_await FairAsyncLock::acquire(connection_lock(ctx.state(), "serial:" + config.port));
    modbus::SerialLine line;  // the test opens at 8N1 whatever the record asks for
    line.port = config.port;
    line.baud_rate = config.baud_rate;
    boost::system::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    auto port = modbus::open_serial_port(ex, line, ec);
    if (!port) throw CommandError("Cannot open " + config.port + ": " + ec.message());
    // Any close error only overwrites ec; the answer is null either way.
    port->close(ec);
    Answer answer(boost::json::value(nullptr));
    co_return answer;
}

Answer list_serial_ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        // The library's message is copied before it is freed; when there is no message, the text
        // is "unknown error".
        char* message = sp_last_error_message();
        std::string text = message ? message : "unknown error";
        sp_free_error_message(message);
        throw CommandError("Failed to list ports: " + text);
    }
    boost::json::array names;
    // The list ends with a null entry, and each name is copied into the JSON array before the list
    // is freed.
    for (sp_port** p = ports; p && *p; ++p) names.emplace_back(sp_get_port_name(*p));
    sp_free_port_list(ports);
    return boost::json::value(std::move(names));
}

}  // namespace zelvorn
