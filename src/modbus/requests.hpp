// One master request, performed once. The caller builds it (whom to ask and
// what, on which line or address, under which limit); this performs it and
// answers once with the client's Reply.
//
//   MasterRequest r{MasterRequest::Kind::read, unit, {fc, address, quantity, {}}};
//   auto out = co_await perform_over_serial(line, r, limit);  // OpenFailure: nothing sent
//   Reply reply = co_await perform_over_tcp(endpoint, r, limit);
//
// Over a serial line the port is opened for the request and closed after
// it, and `limit` is the client's own request limit. Over TCP one limit
// covers connect and request ("Timeout after {limit}ms"), no name is looked
// up, and a connection that cannot be made answers "TCP connect error: ...".
// A function code outside the request's kind sends nothing: "Unsupported
// function code: 7" for a read, "Unsupported write function code: 3" for a
// write, once the port or connection is open. No lock is taken here.
#pragma once

#include "modbus/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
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
using SerialOutcome = std::variant<Reply, OpenFailure>;

boost::asio::awaitable<SerialOutcome> perform_over_serial(SerialLine line, MasterRequest request, Millis limit);
boost::asio::awaitable<Reply> perform_over_tcp(boost::asio::ip::tcp::endpoint address, MasterRequest request,
                                               Millis limit);

}  // namespace zelvorn::modbus
