// What a scan reports on its event channel, and the rule that a failed send
// never fails the scan.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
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

// Where a scan's events go, one JSON message each: the caller's channel to
// the page. False (or a throw) means the message was not delivered.
using EventSink = std::function<bool(const boost::json::value&)>;

// Drops a failed send: the page may have gone, the scan goes on.
void send_scan_event(const EventSink& sink, const ScanEvent& event);

}  // namespace zelvorn::scan
