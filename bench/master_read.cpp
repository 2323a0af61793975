// Reads per second of read_modbus (125 holding registers over TCP, a new
// connection per read, driven through the real dispatcher) against a libmodbus
// loop doing connect + read + close, both against the same fast local server,
// with 1 and with 8 concurrent callers (8 callers use 127.0.0.1 .. 127.0.0.8,
// so 8 different connection keys).
#include "lib/dispatcher.hpp"
#include "modbus/pdu.hpp"
#include "modbus/requests.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio.hpp>

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace zelvorn;
using Clock = std::chrono::steady_clock;

namespace {

// The server: one acceptor per loopback address, 2 threads, answers every
// read of holding registers with register i = i.
asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::array<std::uint8_t, 260> in;
    modbus::Bytes out;
    boost::system::error_code ec;
    for (;;) {
        co_await asio::async_read(s, asio::buffer(in.data(), 7), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const auto h = modbus::decode_mbap(modbus::ByteView(in.data(), 7));
        if (h.length < 2 || h.length > 254) co_return;
        co_await asio::async_read(s, asio::buffer(in.data() + 7, h.length - 1),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const std::uint16_t start = modbus::get_u16(modbus::ByteView(in.data(), 12), 8);
        const std::uint16_t qty = modbus::get_u16(modbus::ByteView(in.data(), 12), 10);
        modbus::Bytes pdu{3, static_cast<std::uint8_t>(2 * qty)};
        for (unsigned i = 0; i < qty; ++i) modbus::put_u16(pdu, static_cast<std::uint16_t>(start + i));
        out = modbus::encode_mbap(h.transaction, h.unit, pdu);
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& a) {
    for (;;) {
        boost::system::error_code ec;
        auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        s.set_option(asio::ip::tcp::no_delay(true), ec);
        asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
    }
}

struct Waiter : Responder {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string text;
    void resolve(std::string t) override { finish(true, std::move(t)); }
    void reject(std::string t) override { finish(false, std::move(t)); }
    void finish(bool good, std::string t) {
        std::lock_guard l(m);
        ok = good;
        text = std::move(t);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return done; });
    }
};

struct NoApp : AppHandle {
    void exit(int) override {}
    bool emit(std::string_view, const boost::json::value&) override { return true; }
};

std::string host(int i) { return "127.0.0." + std::to_string(i + 1); }

template <class F>
double rate(int callers, int per_caller, F one_read) {
    std::atomic<int> failures{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < per_caller; ++i)
                if (!one_read(c)) ++failures;
        });
    for (auto& t : threads) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures) std::printf("  (%d failed reads)\n", failures.load());
    return callers * per_caller / s;
}

}  // namespace

int main() {
    asio::io_context server_io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    unsigned short port = 0;
    for (int i = 0; i < 8; ++i) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(server_io);
        asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(host(i)), port);
        a->open(ep.protocol());
        a->set_option(asio::socket_base::reuse_address(true));
        a->bind(ep);
        a->listen(1024);
        if (port == 0) port = a->local_endpoint().port();
        asio::co_spawn(server_io, accept_loop(*a), asio::detached);
        acceptors.push_back(std::move(a));
    }
    std::vector<std::thread> server_threads;
    for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_io.run(); });

    AppState state;
    NoApp app;
    Runtime runtime;
    Dispatcher dispatcher(state, app, runtime);
    register_all_commands(dispatcher);

    auto ours = [&](int c) {
        auto args = boost::json::parse(
                        R"({"connection":{"mode":"tcp","serial":["x",9600,8,1,"None",1],"tcp":{"host":")" + host(c) +
                        R"(","port":)" + std::to_string(port) +
                        R"(,"timeout_ms":2000}},"config":{"slave_id":1,"function_code":3,"start_address":0,"quantity":125,"poll_interval_ms":0}})")
                        .as_object();
        auto w = std::make_shared<Waiter>();
        dispatcher.invoke_handler(CommandCall{"read_modbus", std::move(args), w, {}});
        w->wait();
        return w->ok && w->text.find(R"("success":true)") != std::string::npos;
    };
    auto theirs = [&](int c) {
        modbus_t* ctx = modbus_new_tcp(host(c).c_str(), port);
        if (!ctx) return false;
        modbus_set_slave(ctx, 1);
        std::uint16_t regs[125];
        bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 125, regs) == 125 && regs[124] == 124;
        modbus_close(ctx);
        modbus_free(ctx);
        return ok;
    };

    // The client alone: connect + read + close under a time limit, each caller
    // on its own single-threaded io_context (no dispatcher, no worker pool).
    auto client_only = [&](int c) {
        using namespace asio::experimental::awaitable_operators;
        asio::io_context io;
        bool ok = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer limit(io, std::chrono::milliseconds(2000));
            ModbusConfig cfg{1, 3, 0, 125, 0};
            asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(host(c)), port);
            auto r = co_await (modbus::tcp_read(ep, cfg) || limit.async_wait(asio::use_awaitable));
            ok = r.index() == 0;
        }, asio::detached);
        io.run();
        return ok;
    };

    std::printf("read_modbus, 125 holding registers over TCP, new connection per read\n");
    for (int callers : {1, 8}) {
        const int per = callers == 1 ? 2000 : 500;
        rate(callers, 50, ours);  // warm-up
        rate(callers, 50, theirs);
        const double a = rate(callers, per, ours);
        const double b = rate(callers, per, theirs);
        const double c = rate(callers, per, client_only);
        std::printf("%d caller(s): read_modbus %.0f reads/s, libmodbus %.0f reads/s, ratio %.2f"
                    " | client alone %.0f reads/s, ratio %.2f\n",
                    callers, a, b, a / b, c, c / b);
    }
    runtime.stop();
    server_io.stop();
    for (auto& t : server_threads) t.join();
}
