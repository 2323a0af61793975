// Polling while file opens hang: reads per second of 4 polling tabs (each one
// read_modbus at a time, as the page polls) on a run time with as many
// workers as the program's, first with no open held, then while one
// load_project_file, then as many as there are workers, hang in their open
// (held by the preloaded call recorder). Each figure is printed beside the
// one without a held open, as a ratio; a tab whose read never answers is
// frozen and counts no more reads.
// The slave is our simulator on loopback on a run time of its own, or the
// peer at 127.0.0.1:PORT when given (bench/poll_slave.py PORT COUNT_FILE static).
// Run with the recorder preloaded:
//   LD_PRELOAD=build-test/libcall_recorder.so build-test/bench/bench_blocked_open_poll [PORT]
#include "../tests/support/fake_call.hpp"
#include "../tests/support/open_hold.hpp"
#include "../tests/support/polling_tab.hpp"
#include "../tests/support/ports.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace zelvorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kTabs = 4;
constexpr auto kSpan = 5s;

struct Phase {
    double reads_per_second = 0;
    int frozen = 0;
    int errors = 0;
};

Phase poll(Harness& h, std::uint16_t port) {
    std::vector<std::unique_ptr<PollingTab>> tabs;
    for (int i = 0; i < kTabs; ++i) tabs.push_back(std::make_unique<PollingTab>(h, port, 3s));
    std::this_thread::sleep_for(kSpan);
    Phase p;
    int reads = 0;
    for (auto& t : tabs) reads += t->rx() + t->errors();  // counted before the stop's last read
    for (auto& t : tabs) {
        t->stop();
        p.frozen += t->frozen();
        p.errors += t->errors();
    }
    p.reads_per_second = reads / std::chrono::duration<double>(kSpan).count();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Harness simulator;
    std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
    if (!port) {
        port = free_port();
        if (!simulator.call("start_modbus_server", R"({"port":)" + std::to_string(port) + "}").ok) return 1;
    }
    Harness h(0);
    OpenHold opens;  // after the harness: released before its run time stops
    if (!opens.loaded()) {
        std::fprintf(stderr, "preload the call recorder: LD_PRELOAD=build-test/libcall_recorder.so %s\n", argv[0]);
        return 2;
    }
    const auto dir = fs::temp_directory_path() / ("zelvorn-bench-blocked-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "p.json") << "{}";
    const std::string load = R"({"path":")" + (dir / "p.json").string() + R"("})";

    const Phase none = poll(h, port);
    std::printf("polling, %d tabs, %zu workers, %lld s a phase (slave: %s)\n", kTabs, h.runtime.size(),
                static_cast<long long>(kSpan.count()), argc > 1 ? "peer on the given port" : "our simulator");
    std::printf("  no open held            : %8.0f reads/s\n", none.reads_per_second);
    for (int held : {1, static_cast<int>(h.runtime.size())}) {
        opens.hold(dir.string() + "/");
        std::vector<std::shared_ptr<CapturingResponder>> loads;
        for (int i = 0; i < held; ++i) loads.push_back(h.send("load_project_file", load));
        if (!opens.wait_held(held)) std::printf("  (only %d of %d opens reached the hold)\n", opens.held(), held);
        const Phase during = poll(h, port);
        opens.release();
        for (auto& l : loads) l->wait(10s);
        std::printf("  %2d open%s held           : %8.0f reads/s  ratio %.3f  frozen tabs %d of %d  errors %d\n", held,
                    held == 1 ? " " : "s", during.reads_per_second,
                    none.reads_per_second > 0 ? during.reads_per_second / none.reads_per_second : 0.0, during.frozen,
                    kTabs, during.errors);
    }
    fs::remove_all(dir);
    if (argc == 1) simulator.call("stop_modbus_server");
    return 0;
}
