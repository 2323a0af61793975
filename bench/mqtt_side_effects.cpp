// What an MQTT client costs the rest of the program, in two figures:
//  1. read_modbus latency (back to back, our simulator on loopback) while the
//     client's broker name takes RESOLVER_SHIM_SLOW_MS to fail, then after
//     disconnect_mqtt. Run with the resolver shim preloaded:
//       LD_PRELOAD=build-test/libresolver_shim.so RESOLVER_SHIM_SLOW_MS=3000 build-test/bench/bench_mqtt_side_effects
//  2. back-end heap held by publish_mqtt calls that a silent broker leaves
//     waiting: 300 calls (all a page would send in 30 s at 10 readings a
//     second) against 100 (the page's bound).
#include "../tests/support/fake_call.hpp"
#include "../tests/support/polling_tab.hpp"
#include "../tests/support/ports.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace zelvorn;
using namespace zelvorn::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Reads {
    double max_ms = 0;
    double median_ms = 0;
    int count = 0;
    int failed = 0;
};

void lookup_stall() {
    if (!std::getenv("RESOLVER_SHIM_SLOW_MS")) {
        std::printf("lookup stall: skipped (preload the resolver shim and set RESOLVER_SHIM_SLOW_MS)\n");
        return;
    }
    AppState state;
    FakeApp app;
    Runtime runtime;  // as many workers as the program has
    Dispatcher d(state, app, runtime);
    register_all_commands(d);
    auto call = [&](const std::string& name, const std::string& args, std::chrono::milliseconds limit = 30s) {
        auto responder = std::make_shared<CapturingResponder>();
        d.invoke_handler(CommandCall{name, boost::json::parse(args).as_object(), responder, {}});
        auto out = responder->wait(limit);
        return out ? *out : Outcome{false, "<no answer>"};
    };
    const auto port = free_port();
    call("start_modbus_server", R"({"port":)" + std::to_string(port) + "}");
    auto reads = [&](std::chrono::seconds span) {
        Reads r;
        std::vector<double> ms;
        auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            auto out = call("read_modbus", tcp_read_args(port));
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!out.ok || !out.json().at("success").as_bool()) ++r.failed;
        }
        r.count = static_cast<int>(ms.size());
        std::sort(ms.begin(), ms.end());
        r.max_ms = ms.empty() ? 0 : ms.back();
        r.median_ms = ms.empty() ? 0 : ms[ms.size() / 2];
        return r;
    };
    call("connect_mqtt", R"({"host":"slow.zelvorn.test","port":1883,"clientId":"bench","useTls":false})");
    auto during = reads(12s);
    call("disconnect_mqtt", "{}");
    std::this_thread::sleep_for(4s);  // an abandoned lookup, if any, ends meanwhile
    auto after = reads(4s);
    std::printf("lookup stall (%s ms a lookup, %zu workers):\n", std::getenv("RESOLVER_SHIM_SLOW_MS"), runtime.size());
    std::printf("  client looking up: %d reads, median %.1f ms, max %.1f ms, %d failed\n", during.count,
                during.median_ms, during.max_ms, during.failed);
    std::printf("  after disconnect : %d reads, median %.1f ms, max %.1f ms, %d failed\n", after.count,
                after.median_ms, after.max_ms, after.failed);
    call("stop_modbus_server", "{}");
}

std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void waiting_publishes() {
    // Takes connections into its queue and never answers.
    std::uint16_t port = 0;
    int fd = zelvorn::testing::listen_on_loopback(port, 8);
    // A message of two tables of 20 registers each, as the page builds it.
    std::string payload = R"({"client_id":"zelvorn-0a1b2c3d","timestamp":"2024-05-01T10:20:30.123Z","registers":{)";
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 20; ++i)
            payload += std::string(t + i ? "," : "") + "\"Table " + std::to_string(t + 1) + " Addr " +
                       std::to_string(i) + "\":" + std::to_string(1000 + i);
    payload += "}}";
    boost::json::object args{{"topic", "zelvorn/data"}, {"payload", payload}, {"qos", 0}, {"retain", false}};
    const std::string text = boost::json::serialize(args);

    std::printf("waiting publishes (payload %zu bytes, silent listener):\n", payload.size());
    for (int n : {300, 100}) {
        Harness h;
        h.call("connect_mqtt", R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                                   R"(,"clientId":"bench","useTls":false})");
        std::this_thread::sleep_for(300ms);
        auto base = heap_in_use();
        std::vector<std::shared_ptr<CapturingResponder>> calls;
        for (int i = 0; i < n; ++i) calls.push_back(h.send("publish_mqtt", text));
        std::this_thread::sleep_for(500ms);
        auto held = heap_in_use() - base;
        std::size_t answered = 0;
        for (auto& c : calls) answered += c->answers() > 0;
        std::printf("  %3d publishes: %zu queued, %zu waiting, %zu KiB held (%.2f KiB a call)\n", n, answered,
                    calls.size() - answered, held / 1024, held / 1024.0 / n);
        h.call("disconnect_mqtt");
        for (auto& c : calls) c->wait(5s);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "lookup") lookup_stall();
    if (only.empty() || only == "publishes") waiting_publishes();
}
