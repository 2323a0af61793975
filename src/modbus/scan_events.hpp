// What a scan reports on its event channel, and the rule that a failed send
// never fails the scan.
#pragma once

#include "lib/command.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zelvorn::scan {

struct Progress {
    std::uint32_t checked;
    std::uint32_t total;
};
struct Hit {
    std::string id;
    std::uint16_t address;
    std::vector<std::uint16_t> data;
};
struct LanHit {
    std::string id;
    std::vector<std::uint16_t> ports;
};
struct Done {};

using ScanEvent = std::variant<Progress, Hit, LanHit, Done>;

// Compact JSON with `kind` first: {"kind":"progress","checked":3,"total":254}.
boost::json::value scan_event_to_json(const ScanEvent& event);

// Drops a failed send: the page may have gone, the scan goes on.
void send_scan_event(ChannelSender& channel, const ScanEvent& event);

}  // namespace zelvorn::scan
