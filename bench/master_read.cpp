// The libmodbus side of bench/master_read.mjs: `reads` times connect + read
// 125 holding registers + close, each reply's values checked, on one thread.
// Prints one JSON line: reads, good replies, wall and CPU seconds.
// Usage: bench_master_read <port> <reads>    (reads 0: loads the values only)
#include <modbus/modbus.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// What the server holds in holding registers 0..124 (written here first).
std::uint16_t loaded_value(int i) { return static_cast<std::uint16_t>(1000 + i); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <reads>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int reads = std::atoi(argv[2]);
    if (reads == 0) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        std::uint16_t values[125];
        for (int i = 0; i < 125; ++i) values[i] = loaded_value(i);
        bool ok = ctx && modbus_connect(ctx) == 0 && modbus_write_registers(ctx, 0, 100, values) == 100 &&
                  modbus_write_registers(ctx, 100, 25, values + 100) == 25;
        if (ctx) modbus_close(ctx), modbus_free(ctx);
        return ok ? 0 : 1;
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int good = 0;
    for (int n = 0; n < reads; ++n) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (!ctx) continue;
        modbus_set_slave(ctx, 1);
        std::uint16_t regs[125];
        bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 125, regs) == 125;
        for (int i = 0; ok && i < 125; ++i) ok = regs[i] == loaded_value(i);
        good += ok;
        modbus_close(ctx);
        modbus_free(ctx);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"reads\":%d,\"good\":%d,\"seconds\":%.6f,\"cpu\":%.6f}\n", reads, good, wall, cpu_seconds() - cpu0);
    return 0;
}
