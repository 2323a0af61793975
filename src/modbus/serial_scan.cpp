/*
 * Scans a serial line one request at a time. For each slave id, or for each baud rate, it reads
 * addresses one by one until one answers, reports that address as a hit, and then sends one
 * progress event for that id or rate; a done event closes the scan. A cancel flag, read before
 * each request, cuts the scan short, yet done is still sent.
 */
#include "modbus/serial_scan.hpp"

#include <boost/asio/this_coro.hpp>

namespace zelvorn::scan {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

bool cancelled(const ScanContext& ctx) { return ctx.cancelled->load(std::memory_order_relaxed); }

awaitable<void> walk_addresses(modbus::ModbusClient& client, const AddressWalk& walk, const std::string& id,
                               ScanContext& ctx) {
    // Only the read codes 1 to 4 are walked. Any other code returns at once, so the id gets no hit
    // but its progress is still sent.
    if (walk.function_code < 1 || walk.function_code > 4) co_return;  // nothing to read: every address fails
    // The counter is 32 bits, so an end address of 65535 ends the loop instead of wrapping back to
    // 0.
    for (std::uint32_t a = walk.start_address; a <= walk.end_address; ++a) {
        if (cancelled(ctx)) co_return;
        auto address = static_cast<std::uint16_t>(a);
        auto reply = co_await client.read(walk.function_code, address, 1, walk.timeout);
        if (reply.ok()) {
            send_scan_event(ctx.events, Hit{id, address, reply.values});
            co_return;
        }
    }
}

}  // namespace

awaitable<std::optional<std::string>> scan_serial_slaves(SlaveScan scan, ScanContext ctx) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto client = modbus::open_rtu_client(ex, scan.line, scan.start_slave, ec);
    if (!client) co_return ec.message();
    const std::uint32_t total = static_cast<std::uint32_t>(scan.end_slave - scan.start_slave) + 1;
    for (std::uint32_t id = scan.start_slave, i = 0; id <= scan.end_slave; ++id, ++i) {
        if (cancelled(ctx)) break;
        // One open port serves the whole scan; only the unit id changes between slaves.
        client->set_unit(static_cast<std::uint8_t>(id));
        co_await walk_addresses(*client, scan.walk, std::to_string(id), ctx);
        send_scan_event(ctx.events, Progress{i + 1, total});
    }
    send_scan_event(ctx.events, Done{});
    client->close();
    co_return std::nullopt;
}

awaitable<void> scan_baud_rates(BaudScan scan, ScanContext ctx) {
    auto ex = co_await asio::this_coro::executor;
    const auto total = static_cast<std::uint32_t>(scan.baud_rates.size());
    for (std::uint32_t i = 0; i < total; ++i) {
        if (cancelled(ctx)) break;
        auto line = scan.line;
        line.baud_rate = scan.baud_rates[i];
        boost::system::error_code ec;
        // A rate whose port cannot be opened gives no hit but still its progress.
        if (auto client = modbus::open_rtu_client(ex, line, scan.slave_id, ec)) {
            // Here the hit's id is the baud rate as text, not a slave id.
            co_await walk_addresses(*client, scan.walk, std::to_string(line.baud_rate), ctx);
            client->close();
        }
        send_scan_event(ctx.events, Progress{i + 1, total});
    }
    send_scan_event(ctx.events, Done{});
}

}  // namespace zelvorn::scan
