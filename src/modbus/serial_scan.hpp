// Serial line scans: strictly one request at a time.
#pragma once

#include "modbus/client.hpp"
#include "modbus/network_scan.hpp"

#include <optional>
#include <string>

namespace zelvorn::scan {

struct AddressWalk {
    std::uint8_t function_code = 3;
    std::uint16_t start_address = 0, end_address = 0;  // inclusive
    std::chrono::milliseconds timeout{200};
};

struct SlaveScan {
    modbus::SerialLine line;
    AddressWalk walk;
    std::uint8_t start_slave = 1, end_slave = 1;  // inclusive
};

struct BaudScan {
    modbus::SerialLine line;  // its baud rate is replaced by each rate in turn
    AddressWalk walk;
    std::uint8_t slave_id = 1;
    std::vector<std::uint32_t> baud_rates;
};

// Answers the open failure's reason when the port cannot be opened (then no
// event at all is sent); otherwise runs the scan to its "done".
boost::asio::awaitable<std::optional<std::string>> scan_serial_slaves(SlaveScan scan, ScanContext ctx);
boost::asio::awaitable<void> scan_baud_rates(BaudScan scan, ScanContext ctx);

}  // namespace zelvorn::scan
