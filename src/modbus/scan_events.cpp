/*
 * Turns each scan event into one JSON object tagged by `kind` and hands it to the caller's sink; a
 * refusal or an exception from the sink is swallowed, so the scan never sees it.
 */
#include "modbus/scan_events.hpp"

namespace zelvorn::scan {

namespace {

// Each 16-bit value becomes a JSON integer, and reserving first sizes the array once.
boost::json::array to_array(const std::vector<std::uint16_t>& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (auto x : v) a.emplace_back(x);
    return a;
}

}  // namespace

boost::json::value scan_event_to_json(const ScanEvent& event) {
    // boost::json::object keeps insertion order, so `kind` is written first.
    boost::json::object o;
    // The lambda is instantiated once per alternative, and if constexpr keeps only the branch of
    // the held type; the final else can only be Done.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Progress>) {
                o["kind"] = "progress";
                o["checked"] = e.checked;
                o["total"] = e.total;
            } else if constexpr (std::is_same_v<T, Hit>) {
                o["kind"] = "hit";
                o["id"] = e.id;
                o["address"] = e.address;
                o["data"] = to_array(e.data);
            } else if constexpr (std::is_same_v<T, LanHit>) {
                o["kind"] = "lan_hit";
                o["id"] = e.id;
                o["ports"] = to_array(e.ports);
            } else {
                // Done carries no fields, so its object is just {"kind":"done"}.
                o["kind"] = "done";
            }
        },
        event);
    return o;
}

void send_scan_event(const EventSink& sink, const ScanEvent& event) {
    try {
        (void)sink(scan_event_to_json(event));
    } catch (...) {
        // Delivery is best effort by design.
    }
}

}  // namespace zelvorn::scan
