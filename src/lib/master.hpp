// The master commands' shared pieces: connection keys and their locks, the
// serial line settings of a SerialConfig, and socket address parsing.
//
// A read or write runs one way: its command body builds a
// modbus::MasterRequest from the records, takes the connection's lock, hands
// the request to modbus/requests.hpp with the line settings or the address,
// and turns the one Reply into its result record. A scan (modbus/*_scan.hpp)
// takes the line settings and the page's channel as its event sink.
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
