// src/modbus: the Modbus master. The PDU codec, this client, one request by
// its record (requests.hpp), the scans and the fair lock. It includes nothing
// of src/lib or src/framework: what it needs of a caller it defines itself
// (MasterRequest, SerialLine, a scan's EventSink) or takes as plain values.
//
// Our asynchronous Modbus master over TCP (MBAP) and RTU (serial line).
//
// Every wait is an asynchronous Asio operation, so a caller can abandon a
// request at any moment, either by dropping the coroutine (for instance with
// `co_await (client->read(...) || timer.async_wait(use_awaitable))`) or by
// giving the request its own time limit:
//
//   auto c = co_await connect_tcp_client(endpoint, unit, 1000ms);
//   if (!c.client) { ... c.error.message() ... }
//   Reply r = co_await c.client->read(3, 100, 10, 500ms);
//   if (r.ok()) use(r.values); else show(r.error);   // "Timeout after 500ms",
//                                                    // "Modbus exception: ...", ...
//   r = co_await c.client->read(3, 200, 10, 500ms);  // same connection
//
// With a time limit the client stays open after a timed-out request and the
// next request never takes the late answer of the abandoned one: over TCP
// late answers are recognised by their transaction id and skipped, over RTU
// pending input is discarded and the line must be silent for 3.5 character
// times before the next request is sent. A malformed answer ends its request
// with a failure text. A TCP frame whose length field is sound stays in step
// even with a wrong protocol id (it fails its request, the connection stays);
// a stream that cannot be re-synchronised (MBAP length outside 2-254,
// partial request sent, closed by the device) is closed, and later requests
// fail with "Connection is closed" (check `is_open()`).
//
//   std::error_code ec;
//   auto rtu = open_rtu_client(executor, settings, unit, ec);  // plain open
//
// One request at a time per client. Destroying the client closes its socket
// or port.
#pragma once

#include "modbus/pdu.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::modbus {

using Millis = std::chrono::milliseconds;

struct Reply {
    enum class Status { ok, exception, failure, timeout };
    Status status = Status::failure;
    std::vector<std::uint16_t> values;  // reads: registers, or one 0/1 per bit
    std::uint8_t exception = 0;         // Status::exception: the device's code
    std::string error;                  // every status but ok: the text to show
    bool ok() const { return status == Status::ok; }
};

// "Timeout after 1000ms"
std::string timeout_text(Millis limit);

// A time limit raced against work with `||`: `limit_wait(timer)` on the
// right, then `limit_expired(first)`. The wait does not throw: when the work
// wins, the cancelled wait would otherwise raise an exception, a stack unwind
// per finished request. A wait cancelled from outside still throws, here.
inline auto limit_wait(boost::asio::steady_timer& timer) {
    return timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
template <class Raced>
bool limit_expired(const Raced& first) {
    if (first.index() != 1) return false;
    if (const auto ec = std::get<0>(std::get<1>(first))) throw boost::system::system_error(ec);
    return true;
}

class ModbusClient {
public:
    virtual ~ModbusClient() = default;

    // One request. With a limit, the request is abandoned when it passes and
    // the reply says "Timeout after {limit}ms".
    boost::asio::awaitable<Reply> request(Request req, std::optional<Millis> limit = std::nullopt);
    boost::asio::awaitable<Reply> read(std::uint8_t fc, std::uint16_t address, std::uint16_t quantity,
                                       std::optional<Millis> limit = std::nullopt);
    boost::asio::awaitable<Reply> write(std::uint8_t fc, std::uint16_t address, std::vector<std::uint16_t> values,
                                        std::optional<Millis> limit = std::nullopt);

    std::uint8_t unit() const { return unit_; }
    void set_unit(std::uint8_t unit) { unit_ = unit; }
    virtual bool is_open() const = 0;
    virtual void close() = 0;

protected:
    explicit ModbusClient(std::uint8_t unit) : unit_(unit) {}
    // Sends the PDU and waits for its answer. Never throws except when the
    // coroutine is cancelled.
    virtual boost::asio::awaitable<Outcome> transact(const Request& req, const Bytes& pdu) = 0;
    // The request in flight ended without its answer being taken (time limit
    // or failure): make sure its answer cannot be taken by the next one.
    virtual void forget_pending() = 0;

    std::uint8_t unit_;

private:
    boost::asio::awaitable<Outcome> guarded_transact(const Request& req, const Bytes& pdu);
};

class TcpClient final : public ModbusClient {
public:
    TcpClient(boost::asio::ip::tcp::socket socket, std::uint8_t unit);
    bool is_open() const override { return socket_.is_open(); }
    void close() override;

protected:
    boost::asio::awaitable<Outcome> transact(const Request& req, const Bytes& pdu) override;
    void forget_pending() override;

private:
    boost::asio::ip::tcp::socket socket_;
    Bytes rx_;
    std::uint16_t next_transaction_ = 1;
    std::uint16_t current_ = 0;
    bool in_flight_ = false;
    bool writing_ = false;
    std::deque<std::uint16_t> forgotten_;  // transaction ids whose answers are skipped
};

struct TcpConnect {
    std::unique_ptr<TcpClient> client;
    boost::system::error_code error;  // when there is no client; timed_out at the limit
};

// Connects without a name lookup; with a limit, a connect that takes longer
// gives error::timed_out.
boost::asio::awaitable<TcpConnect> connect_tcp_client(boost::asio::ip::tcp::endpoint endpoint, std::uint8_t unit,
                                                      std::optional<Millis> limit = std::nullopt);

enum class Parity { none, odd, even };

// How a serial port is opened.
struct SerialLine {
    std::string port;
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;  // 5 to 8
    Parity parity = Parity::none;
    std::uint8_t stop_bits = 1;  // 1 or 2
};

// Opens and sets up a serial port (a plain, blocking call), exclusively: a
// port that another opener holds is busy. No flow control.
std::unique_ptr<boost::asio::serial_port> open_serial_port(const boost::asio::any_io_executor& ex,
                                                           const SerialLine& line, boost::system::error_code& ec);

class RtuClient final : public ModbusClient {
public:
    RtuClient(std::unique_ptr<boost::asio::serial_port> port, std::uint32_t baud_rate, std::uint8_t unit);
    bool is_open() const override { return port_ && port_->is_open(); }
    void close() override;

    // The line silence required before a request (3.5 characters, at least 1.75 ms).
    std::chrono::microseconds silence() const { return silence_; }
    // Whether the last request went out on the line: one refused before it
    // was sent, or abandoned while waiting for silence, did not.
    bool request_sent() const { return sent_; }
    // Hands the open port to the caller; the client is closed afterwards.
    std::unique_ptr<boost::asio::serial_port> release_port() {
        rx_.clear();
        return std::move(port_);
    }

protected:
    boost::asio::awaitable<Outcome> transact(const Request& req, const Bytes& pdu) override;
    void forget_pending() override { dirty_ = true; }

private:
    boost::asio::awaitable<void> wait_for_silence();

    std::unique_ptr<boost::asio::serial_port> port_;
    std::chrono::microseconds silence_;
    std::chrono::microseconds gap_;  // a started answer that pauses this long is incomplete
    Bytes rx_;
    bool dirty_ = false;  // input of an earlier request may still arrive
    bool sent_ = false;
};

std::unique_ptr<RtuClient> open_rtu_client(const boost::asio::any_io_executor& ex, const SerialLine& line,
                                           std::uint8_t unit, boost::system::error_code& ec);

}  // namespace zelvorn::modbus
