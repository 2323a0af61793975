// The master commands' shared pieces: connection keys and their locks, the
// serial line settings of a SerialConfig, and socket address parsing.
//
// For a scan that keeps one port or connection open (see modbus/client.hpp):
//
//   boost::system::error_code ec;
//   auto rtu = modbus::open_rtu_client(ex, serial_line_settings(cfg), 1, ec);
//   for (id ...) { rtu->set_unit(id); auto out = co_await modbus::perform_read(*rtu, config, limit); }
//
//   auto ep = parse_socket_address(host + ":" + std::to_string(port));   // nullopt: kAddressSyntax
//   auto c = co_await modbus::connect_tcp_client(*ep, unit, limit);
#pragma once

#include "lib/app_state.hpp"
#include "lib/records.hpp"
#include "modbus/client.hpp"
#include "modbus/fair_lock.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvorn {

// "serial:COM3" for mode "rtu" exactly, else "tcp:192.168.1.10:502".
std::string connection_key(const Connection& c);

// Gets or makes the key's lock; entries are never removed.
std::shared_ptr<FairAsyncLock> connection_lock(AppState& state, const std::string& key);

// The settings a serial port is opened with for reads, writes and scans.
modbus::SerialLine serial_line_settings(const SerialConfig& c);

// Dotted IPv4 or bracketed IPv6, a colon and a decimal port; nothing else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
inline constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

}  // namespace zelvorn
