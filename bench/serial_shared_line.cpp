// Reads over one serial line (a socat pseudo-terminal pair, the scripted RTU
// slave of tests/peers on its far end), against libmodbus doing the same
// reads in the same run:
//   1. the time of a read right after a good read (median of 200), each read
//      opening and closing the port as read_modbus does;
//   2. the good reads a second of a healthy table (slave 1) sharing the line
//      with a table whose device is silent (slave 2), 200 ms limit each, both
//      read back to back for 6 s. libmodbus alternates the two reads on one
//      thread, which is that schedule with nothing between the reads.
// Usage: bench_serial_shared_line    (run from the source folder, or set ZELVORN_SOURCE_DIR)
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zelvorn::peers::Child;
using zelvorn::peers::read_file;

std::string read_args(const std::string& port, int slave, int limit_ms) {
    return R"({"connection":{"mode":"rtu","serial":{"port":")" + port +
           R"(","baud_rate":19200,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":)" + std::to_string(limit_ms) +
           R"(},"tcp":{"host":"","port":0,"timeout_ms":1}},"config":{"slave_id":)" + std::to_string(slave) +
           R"(,"function_code":3,"start_address":0,"quantity":2,"poll_interval_ms":100}})";
}

bool good(const zelvorn::testing::Outcome& o) { return o.ok && o.text.find("\"success\":true") != std::string::npos; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// libmodbus: one read with the port opened and closed around it.
bool peer_read(const std::string& port, int slave, int limit_ms) {
    modbus_t* ctx = modbus_new_rtu(port.c_str(), 19200, 'N', 8, 1);
    if (!ctx) return false;
    modbus_set_slave(ctx, slave);
    modbus_set_response_timeout(ctx, 0, static_cast<std::uint32_t>(limit_ms) * 1000);
    std::uint16_t regs[2];
    const bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 2, regs) == 2 && regs[0] == 11 &&
                    regs[1] == 22;
    modbus_close(ctx);
    modbus_free(ctx);
    return ok;
}

}  // namespace

int main() {
    const auto dir = zelvorn::peers::temp_dir("bench-serial");
    zelvorn::peers::PtyPair pty(dir, "device", "line");
    const std::string line = pty.b;
    Child slave({"/usr/bin/python3", zelvorn::peers::source_dir() + "/tests/peers/scan_rtu_slave.py", pty.a, pty.b, "0",
                 "1:0:11", "1:1:22"},
                (dir / "slave.log").string());
    if (!pty.ready() ||
        !zelvorn::peers::wait_until([&] { return read_file(dir / "slave.log").find("ready") != std::string::npos; })) {
        std::fprintf(stderr, "the line or the slave did not start (run from the source folder)\n");
        return 1;
    }

    zelvorn::testing::Harness h;
    // 1. A read right after a good read.
    std::vector<double> ours, theirs;
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
        bad += !good(h.call("read_modbus", read_args(line, 1, 1000)));
        auto t0 = Clock::now();
        bad += !good(h.call("read_modbus", read_args(line, 1, 1000)));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bad += !peer_read(line, 1, 1000);
        t0 = Clock::now();
        bad += !peer_read(line, 1, 1000);
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double m_ours = median(ours), m_theirs = median(theirs);
    std::printf("read right after a good read: read_modbus %.2f ms, libmodbus %.2f ms (median of 200), ratio %.2f; "
                "%d reads failed\n",
                m_ours, m_theirs, m_ours / m_theirs, bad);

    // 2. A healthy table beside a silent one on the same line.
    constexpr int kLimit = 200;
    constexpr auto kRun = std::chrono::seconds(6);
    std::atomic<bool> stop{false};
    std::atomic<int> healthy{0}, silent{0};
    const auto t0 = Clock::now();
    std::thread quiet([&] {
        while (!stop) silent += !good(h.call("read_modbus", read_args(line, 2, kLimit)));
    });
    std::thread busy([&] {
        while (!stop) healthy += good(h.call("read_modbus", read_args(line, 1, kLimit)));
    });
    std::this_thread::sleep_for(kRun);
    stop = true;
    quiet.join();
    busy.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Let a drain that outlives the last answer end before libmodbus opens the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLimit));
    int peer_healthy = 0;
    const auto p0 = Clock::now();
    while (Clock::now() - p0 < kRun) {
        peer_read(line, 2, kLimit);
        peer_healthy += peer_read(line, 1, kLimit);
    }
    const double peer_seconds = std::chrono::duration<double>(Clock::now() - p0).count();
    std::printf("healthy table beside a silent one, %d ms limit: read_modbus %.2f good reads/s (%d silent reads), "
                "libmodbus alternating %.2f good reads/s, ratio %.2f\n",
                kLimit, healthy / seconds, silent.load(), peer_healthy / peer_seconds,
                (healthy / seconds) / (peer_healthy / peer_seconds));
    slave.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
