#include "lib/dispatcher.hpp"
#include "lib/master.hpp"
#include "lib/records.hpp"
#include "modbus/network_scan.hpp"
#include "modbus/serial_scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

scan::Subnet read_subnet(CallContext& ctx) {
    scan::Subnet s;
    s.a = ctx.arg<std::uint8_t>("baseA");
    s.b = ctx.arg<std::uint8_t>("baseB");
    s.c = ctx.arg<std::uint8_t>("baseC");
    s.start_host = ctx.arg<std::uint8_t>("startHost");
    s.end_host = ctx.arg<std::uint8_t>("endHost");
    return s;
}

// Past validation: clear a pending cancel and hand the scan its shared flag
// and the page's channel as its event sink.
scan::ScanContext begin_scan(CallContext& ctx, std::shared_ptr<ChannelSender> channel) {
    auto flag = ctx.state().scan_cancelled;
    flag->store(false, std::memory_order_relaxed);
    auto events = [channel = std::move(channel)](const boost::json::value& message) { return channel->send(message); };
    return {std::move(events), std::move(flag)};
}

// Every probe of one scan runs on one strand: interleaved, never in parallel.
template <class Scan>
awaitable<void> on_strand(Scan scan_task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, std::move(scan_task), asio::use_awaitable);
}

scan::AddressWalk read_walk(CallContext& ctx) {
    scan::AddressWalk w;
    w.function_code = ctx.arg<std::uint8_t>("functionCode");
    w.start_address = ctx.arg<std::uint16_t>("startAddress");
    w.end_address = ctx.arg<std::uint16_t>("endAddress");
    return w;
}

}  // namespace

void register_scan_commands(Dispatcher& d) {
    d.add_task("cancel_scan", [](CallContext& ctx) -> awaitable<Answer> {
        ctx.state().scan_cancelled->store(true, std::memory_order_relaxed);
        co_return nullptr;
    });

    d.add_task("scan_tcp_hosts", [](CallContext& ctx) -> awaitable<Answer> {
        scan::ModbusHostScan s;
        s.subnet = read_subnet(ctx);
        s.port = ctx.arg<std::uint16_t>("port");
        s.slave_id = ctx.arg<std::uint8_t>("slaveId");
        s.function_code = ctx.arg<std::uint8_t>("functionCode");
        s.start_address = ctx.arg<std::uint16_t>("startAddress");
        s.end_address = ctx.arg<std::uint16_t>("endAddress");
        s.timeout = std::chrono::milliseconds(ctx.arg<std::uint32_t>("timeoutMs"));
        auto channel = ctx.channel("onEvent");
        if (s.subnet.start_host > s.subnet.end_host) throw CommandError("Invalid host range");
        if (s.start_address > s.end_address) throw CommandError("Invalid address range");
        co_await on_strand(scan::scan_tcp_hosts(s, begin_scan(ctx, std::move(channel))));
        co_return nullptr;
    });

    d.add_task("scan_lan_hosts", [](CallContext& ctx) -> awaitable<Answer> {
        scan::LanHostScan s;
        s.subnet = read_subnet(ctx);
        s.ports = ctx.arg<std::vector<std::uint16_t>>("ports");
        s.timeout = std::chrono::milliseconds(ctx.arg<std::uint32_t>("timeoutMs"));
        auto channel = ctx.channel("onEvent");
        if (s.subnet.start_host > s.subnet.end_host) throw CommandError("Invalid host range");
        if (s.ports.empty()) throw CommandError("No ports to scan");
        co_await on_strand(scan::scan_lan_hosts(std::move(s), begin_scan(ctx, std::move(channel))));
        co_return nullptr;
    });

    // The scan's own timeoutMs is the time limit of every read; the record's is unused.
    d.add_task("scan_serial_slaves", [](CallContext& ctx) -> awaitable<Answer> {
        scan::SlaveScan s;
        s.line = serial_line_settings(ctx.arg<SerialConfig>("serial"));
        s.walk = read_walk(ctx);
        s.start_slave = ctx.arg<std::uint8_t>("startSlave");
        s.end_slave = ctx.arg<std::uint8_t>("endSlave");
        s.walk.timeout = std::chrono::milliseconds(ctx.arg<std::uint32_t>("timeoutMs"));
        auto channel = ctx.channel("onEvent");
        if (s.start_slave == 0 || s.start_slave > s.end_slave) throw CommandError("Invalid slave ID range");
        if (s.walk.start_address > s.walk.end_address) throw CommandError("Invalid address range");
        auto failure = co_await scan::scan_serial_slaves(std::move(s), begin_scan(ctx, std::move(channel)));
        if (failure) throw CommandError("Serial open error: " + *failure);
        co_return nullptr;
    });

    d.add_task("scan_baud_rates", [](CallContext& ctx) -> awaitable<Answer> {
        scan::BaudScan s;
        s.line = serial_line_settings(ctx.arg<SerialConfig>("serial"));
        s.walk = read_walk(ctx);
        s.slave_id = ctx.arg<std::uint8_t>("slaveId");
        s.walk.timeout = std::chrono::milliseconds(ctx.arg<std::uint32_t>("timeoutMs"));
        s.baud_rates = ctx.arg<std::vector<std::uint32_t>>("baudRates");
        auto channel = ctx.channel("onEvent");
        if (s.walk.start_address > s.walk.end_address) throw CommandError("Invalid address range");
        if (s.baud_rates.empty()) throw CommandError("No baud rates to scan");
        co_await scan::scan_baud_rates(std::move(s), begin_scan(ctx, std::move(channel)));
        co_return nullptr;
    });
}

}  // namespace zelvorn
