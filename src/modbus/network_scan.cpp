#include "modbus/network_scan.hpp"

#include "modbus/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvorn::scan {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

std::uint32_t host_total(const Subnet& s) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s.end_host - s.start_host)) + 1;
}

namespace {

std::string host_text(const Subnet& s, std::uint8_t host) {
    return std::to_string(s.a) + "." + std::to_string(s.b) + "." + std::to_string(s.c) + "." + std::to_string(host);
}

tcp::endpoint endpoint_of(const Subnet& s, std::uint8_t host, std::uint16_t port) {
    return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{s.a, s.b, s.c, host}), port};
}

bool cancelled(const ScanContext& ctx) { return ctx.cancelled->load(std::memory_order_relaxed); }

// Probes share the counter; they all run on one strand, so the increment and
// its event leave together and `checked` runs 1, 2, 3 ... in the stream.
struct Tally {
    std::uint32_t checked = 0;
    std::uint32_t total = 0;
    void finish(ScanContext& ctx) { send_scan_event(ctx.events, Progress{++checked, total}); }
};

// Runs probe(host) for every host of the subnet, at most 32 unfinished at once.
template <class Probe>
awaitable<void> run_probes(const Subnet& subnet, Probe probe) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    std::size_t active = 0;
    auto wait_below = [&](std::size_t limit) -> awaitable<void> {
        while (active >= limit) {
            boost::system::error_code ec;
            co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    };
    for (unsigned h = subnet.start_host; h <= subnet.end_host; ++h) {
        co_await wait_below(kMaxConcurrentProbes);
        ++active;
        asio::co_spawn(ex, probe(static_cast<std::uint8_t>(h)), [&](std::exception_ptr) {
            --active;
            wake.cancel();
        });
    }
    co_await wait_below(1);
}

awaitable<bool> port_accepts(const tcp::endpoint& ep, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    auto result = co_await (socket.async_connect(ep, asio::as_tuple(use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(use_awaitable)));
    if (result.index() != 0) co_return false;
    auto [ec] = std::get<0>(result);
    co_return !ec;
}

bool is_read_code(std::uint8_t fc) { return fc >= 1 && fc <= 4; }

}  // namespace

awaitable<void> scan_tcp_hosts(ModbusHostScan scan, ScanContext ctx) {
    Tally tally{0, host_total(scan.subnet)};
    co_await run_probes(scan.subnet, [&](std::uint8_t host) -> awaitable<void> {
        if (!cancelled(ctx)) {
            const auto endpoint = endpoint_of(scan.subnet, host, scan.port);
            auto connected = co_await modbus::connect_tcp_client(endpoint, scan.slave_id, scan.timeout);
            if (connected.client) {
                // A code that reads nothing fails every address: no request is sent.
                for (std::uint32_t a = scan.start_address; is_read_code(scan.function_code) && a <= scan.end_address; ++a) {
                    if (cancelled(ctx)) break;
                    if (!connected.client->is_open()) {
                        // The last answer left the stream out of step: the next address gets a new connection.
                        connected = co_await modbus::connect_tcp_client(endpoint, scan.slave_id, scan.timeout);
                        if (!connected.client) break;
                    }
                    auto address = static_cast<std::uint16_t>(a);
                    auto reply = co_await connected.client->read(scan.function_code, address, 1, scan.timeout);
                    if (reply.ok()) {
                        send_scan_event(ctx.events, Hit{host_text(scan.subnet, host), address, reply.values});
                        break;
                    }
                }
                if (connected.client) connected.client->close();
            }
        }
        tally.finish(ctx);
    });
    send_scan_event(ctx.events, Done{});
}

awaitable<void> scan_lan_hosts(LanHostScan scan, ScanContext ctx) {
    Tally tally{0, host_total(scan.subnet)};
    co_await run_probes(scan.subnet, [&](std::uint8_t host) -> awaitable<void> {
        if (!cancelled(ctx)) {
            std::vector<std::uint16_t> open;
            for (auto port : scan.ports) {
                if (cancelled(ctx)) break;
                if (co_await port_accepts(endpoint_of(scan.subnet, host, port), scan.timeout)) open.push_back(port);
            }
            if (!open.empty()) send_scan_event(ctx.events, LanHit{host_text(scan.subnet, host), std::move(open)});
        }
        tally.finish(ctx);
    });
    send_scan_event(ctx.events, Done{});
}

}  // namespace zelvorn::scan
