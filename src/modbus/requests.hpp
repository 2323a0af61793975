// One master request, performed once. The caller builds it (whom to ask and
// what, on which line or address, under which limit); this performs it and
// answers once with the client's Reply.
//
//   MasterRequest r{MasterRequest::Kind::read, unit, {fc, address, quantity, {}}};
//   auto out = co_await perform_over_serial(line, r, limit);  // OpenFailure: nothing sent
//   auto& done = std::get<SerialReply>(out);
//   if (done.unsettled) co_await settle_line(std::move(done.unsettled), limit);  // still holding the line
//   Reply reply = co_await perform_over_tcp(endpoint, r, limit);
//
// Over a serial line the port is opened for the request and closed after
// it, and `limit` is the client's own request limit. An RTU answer carries
// no transaction id: a request that went out and ended without a whole
// answer (time limit, a bad frame, another unit's answer) hands its port
// back unsettled, since the device may still be answering it; whoever holds
// the line drains it with `settle_line` before anyone sends on it again.
//
// Over TCP one limit covers connect and request ("Timeout after {limit}ms"),
// no name is looked up, and a connection that cannot be made answers "TCP
// connect error: ...".
// A function code outside the request's kind sends nothing: "Unsupported
// function code: 7" for a read, "Unsupported write function code: 3" for a
// write, once the port or connection is open. No lock is taken here.
#pragma once

#include "modbus/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <variant>

namespace zelvorn::modbus {

struct MasterRequest {
    enum class Kind { read, write };
    Kind kind = Kind::read;
    std::uint8_t unit = 0;
    Request request;  // reads: quantity; writes: values (quantity their count)
};

// The serial port could not be opened.
struct OpenFailure {
    boost::system::error_code error;
};
struct SerialReply {
    Reply reply;
    std::unique_ptr<boost::asio::serial_port> unsettled;  // open when the line must be drained
};
using SerialOutcome = std::variant<SerialReply, OpenFailure>;

boost::asio::awaitable<SerialOutcome> perform_over_serial(SerialLine line, MasterRequest request, Millis limit);
// Reads and drops what arrives until the line has been silent for `quiet`
// (each byte starts the wait anew), at most 2 x `quiet` in all; then closes
// the port.
boost::asio::awaitable<void> settle_line(std::unique_ptr<boost::asio::serial_port> port, Millis quiet);
boost::asio::awaitable<Reply> perform_over_tcp(boost::asio::ip::tcp::endpoint address, MasterRequest request,
                                               Millis limit);

}  // namespace zelvorn::modbus
