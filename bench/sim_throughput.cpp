// Requests per second and the longest wait of the simulator for function
// code 3, quantity 125, with 1, 8 and 500 connections, beside a libmodbus
// server, the pymodbus server and a fixed-reply echo server (the loopback
// limit). Every server runs in a process of its own (the simulator as the
// program runs it, bench_sim_server); one load client in this process drives
// them in alternating rounds and checks every byte of every reply. Prints
// the median of the rounds with their spread and the ratio to libmodbus.
// Besides the wait the load client sees, it prints the wait until the reply
// reached the client's socket (the kernel's receive time stamp), which leaves
// out the client's own delay in reading it, and the longest wait of a
// connection's first request apart from the rest.
// Also times the snapshot's JSON text.
//
// Usage: bench_sim_throughput [seconds per case, default 2] [rounds, default 3] [all|simulator]
//        [connection counts, default 1,8,500]
// ("simulator" measures the simulator alone, for profiling)
// Needs bench_sim_server, bench_sim_libmodbus_server and bench_sim_echo_server
// beside it and /usr/bin/python3 with pymodbus; a peer that cannot start is skipped.
#include "../tests/support/ports.hpp"
#include "lib/dispatcher.hpp"
#include "modbus_server/register_tables.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

constexpr int kQuantity = 125;
constexpr std::size_t kReply = 9 + 2 * kQuantity;

// What every server holds in holding registers 0..124 once loaded (the echo
// server's fixed reply carries the same values).
std::uint16_t loaded_value(int i) { return static_cast<std::uint16_t>(1000 + i); }

std::array<unsigned char, kReply> expected_reply() {
    std::array<unsigned char, kReply> r{};
    r[5] = static_cast<unsigned char>(kReply - 6);
    r[6] = 1;
    r[7] = 3;
    r[8] = 2 * kQuantity;
    for (int i = 0; i < kQuantity; ++i) {
        r[9 + 2 * i] = static_cast<unsigned char>(loaded_value(i) >> 8);
        r[10 + 2 * i] = static_cast<unsigned char>(loaded_value(i));
    }
    return r;
}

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
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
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

bool recv_exact(int fd, unsigned char* p, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        auto k = recv(fd, p + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// Writes the registers every read then expects (function code 16, in two
// writes: one may carry at most 123 registers).
bool load_registers(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    bool ok = true;
    for (int first = 0; ok && first < kQuantity; first += 100) {
        const int count = std::min(100, kQuantity - first);
        std::vector<unsigned char> req{0, 1, 0, 0, 0, 0, 1, 16, 0, static_cast<unsigned char>(first), 0,
                                       static_cast<unsigned char>(count), static_cast<unsigned char>(2 * count)};
        for (int i = first; i < first + count; ++i) {
            req.push_back(static_cast<unsigned char>(loaded_value(i) >> 8));
            req.push_back(static_cast<unsigned char>(loaded_value(i)));
        }
        req[5] = static_cast<unsigned char>(req.size() - 6);
        unsigned char reply[12];
        ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
             recv_exact(fd, reply, sizeof reply) && reply[7] == 16;
    }
    close(fd);
    return ok;
}

struct Figures {
    double rate = 0;         // replies per second
    double longest_ms = 0;   // the longest single wait for a reply
    double p99_ms = 0;
    double at_socket_ms = 0;  // the longest until the reply reached the client's socket
    double first_ms = 0;      // the longest wait of a connection's first request
    std::string fault;       // the first wrong or missing reply
};

// One master connection of the load client: one request in flight at a time.
struct Master {
    int fd = -1;
    std::uint16_t tid = 0;
    long requests = 0;
    std::size_t got = 0;
    Clock::time_point sent;
    timespec sent_wall{};  // the same moment on the clock of the kernel's time stamps
    timespec arrived{};    // when the reply's last bytes reached the socket
    std::array<unsigned char, kReply> in{};
};

bool send_request(Master& m) {
    ++m.tid;
    ++m.requests;
    m.arrived = {};
    unsigned char req[12] = {static_cast<unsigned char>(m.tid >> 8), static_cast<unsigned char>(m.tid), 0, 0, 0, 6, 1, 3, 0, 0, 0,
                             kQuantity};
    m.got = 0;
    m.sent = Clock::now();
    clock_gettime(CLOCK_REALTIME, &m.sent_wall);
    return send(m.fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req;
}

double ms_between(const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

// Reads what has come, keeping the kernel's receive time of the last bytes.
ssize_t recv_stamped(Master& m) {
    iovec part{m.in.data() + m.got, kReply - m.got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr h{};
    h.msg_iov = &part;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    auto k = recvmsg(m.fd, &h, MSG_DONTWAIT);
    for (auto* c = CMSG_FIRSTHDR(&h); k > 0 && c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&m.arrived, CMSG_DATA(c), sizeof m.arrived);
    return k;
}

struct Waits {
    std::vector<double> seen, at_socket;
    double first = 0;
};

// Drives `masters` from one epoll loop until `until`; every reply is compared
// byte for byte with the expected one.

void drive(std::vector<Master*> masters, Clock::time_point until, long& done, Waits& waits, std::string& fault) {
    const auto expected = expected_reply();
    int ep = epoll_create1(0);
    for (auto* m : masters) {
        epoll_event ev{EPOLLIN, {.ptr = m}};
        epoll_ctl(ep, EPOLL_CTL_ADD, m->fd, &ev);
        if (!send_request(*m)) fault = "send failed";
    }
    std::array<epoll_event, 256> events;
    while (fault.empty()) {
        const auto now = Clock::now();
        if (now >= until) break;
        const int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n && fault.empty(); ++i) {
            auto& m = *static_cast<Master*>(events[i].data.ptr);
            auto k = recv_stamped(m);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                fault = "connection ended";
                break;
            }
            if (k < 0) continue;
            m.got += static_cast<std::size_t>(k);
            if (m.got < kReply) continue;
            const auto at = Clock::now();
            auto want = expected;
            want[0] = static_cast<unsigned char>(m.tid >> 8);
            want[1] = static_cast<unsigned char>(m.tid);
            if (m.in != want) {
                fault = "wrong reply to transaction " + std::to_string(m.tid);
                break;
            }
            const double wait = std::chrono::duration<double, std::milli>(at - m.sent).count();
            waits.seen.push_back(wait);
            waits.at_socket.push_back(m.arrived.tv_sec ? ms_between(m.sent_wall, m.arrived) : wait);
            if (m.requests == 1) waits.first = std::max(waits.first, wait);
            ++done;
            if (at < until && !send_request(m)) fault = "send failed";
        }
    }
    // An unanswered request that has waited past the end counts too.
    const auto end = Clock::now();
    for (auto* m : masters)
        if (m->got < kReply) {
            const double wait = std::chrono::duration<double, std::milli>(end - m->sent).count();
            waits.seen.push_back(wait);
            waits.at_socket.push_back(wait);
            if (m->requests == 1) waits.first = std::max(waits.first, wait);
        }
    close(ep);
}

Figures measure(std::uint16_t port, int connections, double seconds) {
    Figures f;
    std::vector<Master> masters(static_cast<std::size_t>(connections));
    for (auto& m : masters)
        if ((m.fd = connect_loopback(port)) < 0) {
            f.fault = "cannot connect";
            break;
        }
    if (f.fault.empty()) {
        // A few client threads, each with its share of the connections.
        const int threads = std::min(connections, 4);
        std::vector<std::vector<Master*>> shares(static_cast<std::size_t>(threads));
        for (std::size_t i = 0; i < masters.size(); ++i) shares[i % shares.size()].push_back(&masters[i]);
        std::vector<long> done(shares.size(), 0);
        std::vector<Waits> waits(shares.size());
        std::vector<std::string> faults(shares.size());
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> running;
        for (std::size_t t = 0; t < shares.size(); ++t)
            running.emplace_back([&, t] { drive(shares[t], until, done[t], waits[t], faults[t]); });
        for (auto& t : running) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        long total = 0;
        std::vector<double> all;
        for (std::size_t t = 0; t < shares.size(); ++t) {
            total += done[t];
            all.insert(all.end(), waits[t].seen.begin(), waits[t].seen.end());
            for (double w : waits[t].at_socket) f.at_socket_ms = std::max(f.at_socket_ms, w);
            f.first_ms = std::max(f.first_ms, waits[t].first);
            if (f.fault.empty()) f.fault = faults[t];
        }
        f.rate = total / elapsed;
        std::sort(all.begin(), all.end());
        if (!all.empty()) {
            f.longest_ms = all.back();
            f.p99_ms = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
        }
    }
    for (auto& m : masters)
        if (m.fd >= 0) close(m.fd);
    return f;
}

struct Child {
    pid_t pid = -1;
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
    bool emit(std::string_view, const boost::json::value&, std::function<void()> = {}) override { return true; }
    void close_without_page() override {}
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Server {
    const char* name;
    std::unique_ptr<Child> child;
    std::uint16_t port;
    bool loads;  // takes the registers' values by a write
    std::map<int, std::vector<Figures>> rounds;
    std::string fault;
};

void print_case(const Server& s, int connections) {
    auto it = s.rounds.find(connections);
    if (!s.fault.empty() || it == s.rounds.end() || it->second.empty()) {
        std::printf("  %-26s %s\n", s.name, s.fault.empty() ? "n/a" : s.fault.c_str());
        return;
    }
    std::vector<double> rate, longest, p99, at_socket, first;
    for (auto& f : it->second) {
        rate.push_back(f.rate), longest.push_back(f.longest_ms), p99.push_back(f.p99_ms);
        at_socket.push_back(f.at_socket_ms), first.push_back(f.first_ms);
    }
    auto spread = [](const std::vector<double>& v) {
        char text[64];
        std::snprintf(text, sizeof text, "(%7.2f..%7.2f)", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    std::printf("  %-26s %9.0f (%7.0f..%7.0f) req/s   longest wait %8.2f ms %s   p99 %7.2f ms\n", s.name,
                median(rate), *std::min_element(rate.begin(), rate.end()), *std::max_element(rate.begin(), rate.end()),
                median(longest), spread(longest).c_str(), median(p99));
    std::printf("  %-26s %30s at the client's socket %8.2f ms %s   first request %7.2f ms\n", "", "", median(at_socket),
                spread(at_socket).c_str(), median(first));
}

std::optional<std::pair<double, double>> medians(const Server& s, int connections) {
    auto it = s.rounds.find(connections);
    if (!s.fault.empty() || it == s.rounds.end() || it->second.empty()) return std::nullopt;
    std::vector<double> rate, longest;
    for (auto& f : it->second) rate.push_back(f.rate), longest.push_back(f.longest_ms);
    return std::pair{median(rate), median(longest)};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    bool only_ours = argc > 3 && std::string(argv[3]) == "simulator";
    std::string here = dir_of(argv[0]), source = dir_of(__FILE__);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);

    std::vector<Server> servers;
    auto add = [&](const char* name, std::vector<std::string> args, bool loads) {
        auto port = free_port();
        for (auto& a : args)
            if (a == "PORT") a = std::to_string(port);
        auto child = spawn(args, port);
        Server s{name, std::move(child), port, loads, {}, {}};
        if (!s.child) s.fault = "did not start";
        else if (loads && !load_registers(port)) s.fault = "did not take the registers' values";
        servers.push_back(std::move(s));
    };
    add("zelvorn simulator", {here + "/bench_sim_server", "PORT"}, true);
    if (!servers[0].fault.empty()) {
        std::fprintf(stderr, "simulator: %s\n", servers[0].fault.c_str());
        return 1;
    }
    if (!only_ours) {
        add("libmodbus (1 thread)", {here + "/bench_sim_libmodbus_server", "PORT"}, true);
        add("pymodbus", {"/usr/bin/python3", source + "/sim_pymodbus_server.py", "PORT"}, true);
        add("echo (epoll, 1 thread)", {here + "/bench_sim_echo_server", "PORT", "epoll"}, false);
        add("echo (thread per conn.)", {here + "/bench_sim_echo_server", "PORT", "threads"}, false);
    }

    std::vector<int> cases;
    for (const char* p = argc > 4 ? argv[4] : "1,8,500"; *p;) {
        char* next = nullptr;
        if (auto n = std::strtol(p, &next, 10); n > 0) cases.push_back(static_cast<int>(n));
        p = *next == ',' ? next + 1 : next;
        if (next == p && *p) ++p;
    }
    if (cases.empty()) cases = {1, 8, 500};
    for (auto& s : servers)
        if (s.fault.empty()) measure(s.port, 1, 0.2);  // warm-up
    // Alternating rounds: each round starts with the next server in turn.
    for (int round = 0; round < rounds; ++round)
        for (int connections : cases)
            for (std::size_t k = 0; k < servers.size(); ++k) {
                auto& s = servers[(k + static_cast<std::size_t>(round)) % servers.size()];
                if (!s.fault.empty()) continue;
                auto f = measure(s.port, connections, seconds);
                if (!f.fault.empty()) s.fault = f.fault + " (" + std::to_string(connections) + " connections)";
                else s.rounds[connections].push_back(f);
            }

    std::printf("FC 3, quantity 125, every reply checked byte for byte; %.1f s per case, %d alternating rounds\n", seconds,
                rounds);
    std::printf("medians of the rounds (min..max)\n");
    for (int connections : cases) {
        std::printf("%d connection(s)\n", connections);
        for (auto& s : servers) print_case(s, connections);
    }
    std::printf("ratios of the medians\n");
    auto ours = [&](int c) { return medians(servers[0], c); };
    for (std::size_t k = 1; k < servers.size(); ++k)
        for (int c : cases) {
            auto a = ours(c), b = medians(servers[k], c);
            if (!a || !b) continue;
            std::printf("  simulator / %-24s %3d conn.: rate %5.2fx, longest wait %6.2fx\n", servers[k].name, c,
                        a->first / b->first, a->second / b->second);
        }
    if (only_ours) return 0;
    servers.clear();

    // The snapshot: tables full of five-digit values and mixed bits.
    AppState state;
    NoApp app;
    Runtime runtime;
    Dispatcher d(state, app, runtime);
    register_simulator_commands(d);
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
    std::printf("get_server_registers: %.2f MB of JSON; text %.2f ms, whole command %.2f ms (medians of 30; goal < 5 ms)\n",
                bytes / 1e6, median(text_ms), median(command_ms));
    std::printf("  for scale, a command that does nothing (is_server_running): %.2f ms\n", median(empty_ms));
    return 0;
}
