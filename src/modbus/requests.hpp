// One request record turned into one Modbus request on a client.
//
//   perform_read(client, config, limit)  -> values, or an error text
//   perform_write(client, request, limit) -> nullopt on success, or an error text
//   tcp_read / tcp_write                  -> connect (no lookup), then one request
//
// None of these opens a serial port, takes a lock or closes the client; a
// `limit` is the client's own request limit (the client stays open after
// it), and the callers that want one limit over connect + request wrap the
// whole call instead.
#pragma once

#include "lib/records.hpp"
#include "modbus/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelvorn::modbus {

using ReadOutcome = std::variant<std::vector<std::uint16_t>, std::string>;
using WriteOutcome = std::optional<std::string>;

boost::asio::awaitable<ReadOutcome> perform_read(ModbusClient& client, const ModbusConfig& config,
                                                 std::optional<Millis> limit = std::nullopt);
boost::asio::awaitable<WriteOutcome> perform_write(ModbusClient& client, const WriteRequest& request,
                                                   std::optional<Millis> limit = std::nullopt);

// "TCP connect error: {}" when the connection cannot be made.
boost::asio::awaitable<ReadOutcome> tcp_read(boost::asio::ip::tcp::endpoint address, const ModbusConfig& config);
boost::asio::awaitable<WriteOutcome> tcp_write(boost::asio::ip::tcp::endpoint address, const WriteRequest& request);

}  // namespace zelvorn::modbus
