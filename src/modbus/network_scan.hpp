// Subnet scans: up to 32 host probes at a time, all interleaved on one strand
// of the command's task (no thread per host).
#pragma once

#include "modbus/scan_events.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelvorn::scan {

inline constexpr std::size_t kMaxConcurrentProbes = 32;

struct Subnet {
    std::uint8_t a = 0, b = 0, c = 0;
    std::uint8_t start_host = 0, end_host = 0;  // inclusive
};

struct ModbusHostScan {
    Subnet subnet;
    std::uint16_t port = 502;
    std::uint8_t slave_id = 1;
    std::uint8_t function_code = 3;
    std::uint16_t start_address = 0, end_address = 0;  // inclusive
    std::chrono::milliseconds timeout{1000};
};

struct LanHostScan {
    Subnet subnet;
    std::vector<std::uint16_t> ports;
    std::chrono::milliseconds timeout{1000};
};

struct ScanContext {
    EventSink events;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

// Both run every probe, then send "done" as the last event.
boost::asio::awaitable<void> scan_tcp_hosts(ModbusHostScan scan, ScanContext ctx);
boost::asio::awaitable<void> scan_lan_hosts(LanHostScan scan, ScanContext ctx);

// `total` of a subnet: the difference taken in 8 bits, then widened (1 to 256).
std::uint32_t host_total(const Subnet& s);

}  // namespace zelvorn::scan
