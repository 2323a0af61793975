// Requests per second of the simulator for function code 3, quantity 125,
// with 1 and 8 connections, beside a libmodbus server, the pymodbus server
// and a fixed-reply echo server (the loopback limit), all driven by the same
// load client in this run. Also times the snapshot's JSON text.
//
// Usage: bench_sim_throughput [seconds per case, default 2] [simulator]
// ("simulator" measures the simulator alone, for profiling)
// Needs bench_sim_libmodbus_server and bench_sim_echo_server beside it and
// /usr/bin/python3 with pymodbus; a peer that cannot start is skipped.
#include "../tests/support/ports.hpp"
#include "lib/dispatcher.hpp"
#include "modbus_server/register_tables.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace zelvorn;
using Clock = std::chrono::steady_clock;

namespace {

using zelvorn::testing::free_port;

int connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One master: read 125 holding registers, wait for the 259-byte reply, again.
long one_client(std::uint16_t port, Clock::time_point until, std::atomic<bool>& failed) {
    int fd = connect_loopback(port);
    if (fd < 0) return failed = true, 0;
    unsigned char req[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 125};
    unsigned char reply[259];
    long done = 0;
    for (std::uint16_t tid = 1; Clock::now() < until; ++tid) {
        req[0] = static_cast<unsigned char>(tid >> 8);
        req[1] = static_cast<unsigned char>(tid);
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) break;
        std::size_t got = 0;
        while (got < sizeof reply) {
            auto n = recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != sizeof reply || reply[0] != req[0] || reply[1] != req[1] || reply[7] != 3) {
            failed = true;
            break;
        }
        ++done;
    }
    close(fd);
    return done;
}

std::optional<double> measure(std::uint16_t port, int connections, double seconds) {
    std::atomic<bool> failed{false};
    // a short warm-up on one connection
    one_client(port, Clock::now() + std::chrono::milliseconds(200), failed);
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    std::vector<std::future<long>> runs;
    for (int i = 0; i < connections; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return one_client(port, until, failed); }));
    long total = 0;
    for (auto& r : runs) total += r.get();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) return std::nullopt;
    return total / elapsed;
}

struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::unique_ptr<Child> spawn(std::vector<std::string> args, std::uint16_t port) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto child = std::make_unique<Child>();
    child->port = port;
    if (posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (child->pid <= 0 || !wait_listening(port)) return nullptr;
    return child;
}

// Calls one command and waits for its answer text.
struct Waiting : Responder {
    std::promise<std::pair<bool, std::string>> answer;
    void resolve(std::string t) override { answer.set_value({true, std::move(t)}); }
    void reject(std::string t) override { answer.set_value({false, std::move(t)}); }
};

struct NoApp : AppHandle {
    void exit(int) override {}
    bool emit(std::string_view, const boost::json::value&) override { return true; }
};

std::pair<bool, std::string> call(Dispatcher& d, const std::string& name, const std::string& args) {
    auto r = std::make_shared<Waiting>();
    auto f = r->answer.get_future();
    d.invoke_handler(CommandCall{name, boost::json::parse(args).as_object(), r, nullptr});
    return f.get();
}

std::string dir_of(const char* argv0) {
    std::string p = argv0;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void print_row(const char* name, const std::map<int, std::optional<double>>& r) {
    std::printf("  %-28s", name);
    for (auto& [n, v] : r) {
        if (v) std::printf(" %10.0f", *v);
        else std::printf(" %10s", "n/a");
    }
    std::printf("\n");
}

std::optional<double> ratio(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

void print_ratio(const char* what, std::optional<double> r, const char* goal = "") {
    if (r) std::printf("  %-44s %6.2fx %s\n", what, *r, goal);
    else std::printf("  %-44s    n/a\n", what);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    bool only_ours = argc > 2 && std::string(argv[2]) == "simulator";
    std::string here = dir_of(argv[0]), source = dir_of(__FILE__);

    AppState state;
    NoApp app;
    Runtime runtime;  // one worker per core, as the program runs it
    Dispatcher d(state, app, runtime);
    register_simulator_commands(d);
    auto ours_port = free_port();
    auto started = call(d, "start_modbus_server", "{\"port\":" + std::to_string(ours_port) + "}");
    if (!started.first) {
        std::fprintf(stderr, "simulator did not start: %s\n", started.second.c_str());
        return 1;
    }

    struct Server {
        const char* name;
        std::unique_ptr<Child> child;
        std::uint16_t port;
        std::map<int, std::optional<double>> rate;
    };
    std::vector<Server> servers;
    servers.push_back({"zelvorn simulator", nullptr, ours_port, {}});
    if (only_ours) {
        for (int connections : {1, 8}) {
            auto r = measure(ours_port, connections, seconds);
            std::printf("simulator, %d connection(s): %.0f requests/s\n", connections, r ? *r : 0.0);
        }
        return 0;
    }
    auto p = free_port();
    auto lm = spawn({here + "/bench_sim_libmodbus_server", std::to_string(p)}, p);
    servers.push_back({"libmodbus (1 thread)", std::move(lm), p, {}});
    p = free_port();
    auto py = spawn({"/usr/bin/python3", source + "/sim_pymodbus_server.py", std::to_string(p)}, p);
    servers.push_back({"pymodbus", std::move(py), p, {}});
    p = free_port();
    auto ee = spawn({here + "/bench_sim_echo_server", std::to_string(p), "epoll"}, p);
    servers.push_back({"echo (epoll, 1 thread)", std::move(ee), p, {}});
    p = free_port();
    auto et = spawn({here + "/bench_sim_echo_server", std::to_string(p), "threads"}, p);
    servers.push_back({"echo (thread per conn.)", std::move(et), p, {}});

    for (int connections : {1, 8})
        for (auto& s : servers) {
            bool up = s.child || s.port == ours_port;
            s.rate[connections] = up ? measure(s.port, connections, seconds) : std::nullopt;
        }

    std::printf("FC 3, quantity 125, %.1f s per case (requests per second)\n", seconds);
    std::printf("  %-28s %10s %10s\n", "server", "1 conn.", "8 conn.");
    for (auto& s : servers) print_row(s.name, s.rate);
    auto& ours = servers[0].rate;
    auto& libm = servers[1].rate;
    std::printf("ratios\n");
    print_ratio("simulator / libmodbus, 1 connection", ratio(ours[1], libm[1]), "(goal >= 1.1)");
    print_ratio("simulator / libmodbus, 8 connections", ratio(ours[8], libm[8]), "(goal >= 3)");
    print_ratio("simulator / echo epoll, 1 connection", ratio(ours[1], servers[3].rate[1]));
    print_ratio("simulator / echo threads, 8 connections", ratio(ours[8], servers[4].rate[8]));
    print_ratio("libmodbus / echo epoll, 1 connection", ratio(libm[1], servers[3].rate[1]));
    print_ratio("pymodbus / echo epoll, 1 connection", ratio(servers[2].rate[1], servers[3].rate[1]));

    // The snapshot: tables full of five-digit values and mixed bits.
    call(d, "randomize_server_registers",
         R"({"regTypes":["coils","discrete_inputs","holding_registers","input_registers"],"startAddr":0,"count":65536,"minVal":10000,"maxVal":65535})");
    std::vector<double> command_ms, text_ms, empty_ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
        auto t0 = Clock::now();
        auto out = call(d, "get_server_registers", "{}");
        command_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bytes = out.second.size();
        t0 = Clock::now();
        call(d, "is_server_running", "{}");
        empty_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        auto copy = std::make_unique<RegisterTables>();
        state.register_tables->with([&](const RegisterTables& t) { *copy = t; });
        t0 = Clock::now();
        auto text = snapshot_json(*copy);
        text_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(command_ms.begin(), command_ms.end());
    std::sort(text_ms.begin(), text_ms.end());
    std::sort(empty_ms.begin(), empty_ms.end());
    std::printf("get_server_registers: %.2f MB of JSON; text %.2f ms, whole command %.2f ms (medians of 30; goal < 5 ms)\n",
                bytes / 1e6, text_ms[15], command_ms[15]);
    std::printf("  for scale, a command that does nothing (is_server_running): %.2f ms\n", empty_ms[15]);
    call(d, "stop_modbus_server", "{}");
    return 0;
}
