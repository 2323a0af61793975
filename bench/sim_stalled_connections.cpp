// Memory of the simulator's process before, during and after many masters
// that each announce a long request, send its header and stall, then close.
// The simulator runs in a child process started before any thread exists;
// this process only holds the sockets and reads the child's resident size.
//
// Usage: bench_sim_stalled_connections [connections, default 5000]
//                                      [announced length, default 65535]
//                                      [rounds, default 2]
//                                      [PDU bytes sent before the stall, default 1]
#include "../tests/support/ports.hpp"
#include "lib/dispatcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zelvorn;
using Clock = std::chrono::steady_clock;

namespace {

// Lets the caller block on a command's answer through the future: resolve yields true with the
// text, reject false with the text.
struct Waiting : Responder {
    std::promise<std::pair<bool, std::string>> answer;
    void resolve(std::string t) override { answer.set_value({true, std::move(t)}); }
    void reject(std::string t) override { answer.set_value({false, std::move(t)}); }
};

// Application handle that does nothing; emit reports success without sending anything.
struct NoApp : AppHandle {
    void exit(int) override {}
    bool emit(std::string_view, const boost::json::value&, std::function<void()> = {}) override { return true; }
    void close_without_page() override {}
};

// The simulator as the program runs it: the default run time, started
// through its command. Reports the port on `out`, then serves until `in`
// reaches its end.
[[noreturn]] void serve(int in, int out) {
    AppState state;
    Runtime runtime;
    NoApp app;
    Dispatcher d(state, app, runtime);
    register_all_commands(d);
    std::uint16_t port = 0;
    // Up to five free ports are tried, since a start that fails on one candidate leaves port 0 and
    // moves to the next.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        auto candidate = zelvorn::testing::free_port();
        auto r = std::make_shared<Waiting>();
        auto f = r->answer.get_future();
        d.invoke_handler(CommandCall{"start_modbus_server",
                                     boost::json::object{{"port", candidate}}, r, nullptr});
        if (f.get().first) port = candidate;
    }
    (void)!::write(out, &port, sizeof port);
    char c;
    // The read blocks until the parent closes its end of the pipe; end of input (0) or an error
    // ends the loop.
    while (::read(in, &c, 1) > 0) {
    }
    // _Exit ends the process at once, without running the destructors of d, runtime or state.
    std::_Exit(0);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The resident size once it has stopped moving (no change above 256 KiB
// over one second), or the last figure after 30 s.
long settled_rss(pid_t pid) {
    auto until = Clock::now() + std::chrono::seconds(30);
    std::vector<long> samples;
    for (;;) {
        samples.push_back(rss_kib(pid));
        // Six samples taken 200 ms apart span one second. For example, 5000, 5100, 5200, 5150,
        // 5100 and 5120 give hi − lo = 200 ≤ 256, so 5120 is returned.
        if (samples.size() >= 6) {
            long lo = samples.back(), hi = samples.back();
            for (auto it = samples.end() - 6; it != samples.end(); ++it) lo = std::min(lo, *it), hi = std::max(hi, *it);
            if (hi - lo <= 256) return samples.back();
        }
        if (Clock::now() > until) return samples.back();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect the socket is closed, so the caller only ever gets -1 or a connected
    // descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One small read on a fresh connection: whether the server still serves.
bool answers(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    // Modbus TCP read of one holding register: transaction 1, protocol 0, length 6, unit 1,
    // function 3, address 0, quantity 1. A normal reply is 11 bytes: the 7-byte header, the
    // function code, a byte count and two data bytes.
    const unsigned char req[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    unsigned char reply[11];
    std::size_t got = 0;
    if (::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req) {
        while (got < sizeof reply) {
            pollfd p{fd, POLLIN, 0};
            // Each wait is capped at 5 s; a timeout or a poll error stops reading with what has
            // arrived so far.
            if (::poll(&p, 1, 5000) <= 0) break;
            auto n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    // reply[7] is the echoed function code; an exception reply carries a different code there.
    return got == sizeof reply && reply[7] == 3;
}

}  // namespace

int main(int argc, char** argv) {
    int connections = argc > 1 ? std::atoi(argv[1]) : 5000;
    long announced = argc > 2 ? std::atol(argv[2]) : 65535;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    long sent = argc > 4 ? std::atol(argv[4]) : 1;
    // The announced length counts the unit byte plus the PDU, so the PDU can be at most announced
    // − 1 bytes. Keeping sent below that leaves every request incomplete; for example, 65535
    // allows up to 65533.
    if (connections < 1 || announced < 2 || announced > 65535 || rounds < 1 || sent < 0 || sent >= announced - 1) {
        std::fprintf(stderr, "usage: %s [connections] [announced length 2..65535] [rounds] [PDU bytes sent, below the announced length - 1]\n", argv[0]);
        return 2;
    }

    // Both processes hold one descriptor per connection.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit is raised to the hard limit before being checked, leaving 64 descriptors of
    // headroom above one per connection.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < connections + 64) {
        std::fprintf(stderr, "open-file limit %ld is too low for %d connections\n", static_cast<long>(lim.rlim_cur),
                     connections);
        return 1;
    }

    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        // serve never returns, so the child does not reach the parent's code below.
        serve(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has closed its copy of the write end, so if the child dies without writing, this
    // read sees end of input and reports failure.
    std::uint16_t port = 0;
    if (::read(from_child[0], &port, sizeof port) != sizeof port || port == 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }

    // MBAP header with transaction 1, protocol 0, the announced length big-endian (65535 gives
    // 0xFF 0xFF) and unit 1.
    std::vector<unsigned char> header{0, 1, 0, 0, static_cast<unsigned char>(announced >> 8),
                                      static_cast<unsigned char>(announced), 1};
    if (sent > 0) header.push_back(0x10);
    // With sent = 1 the request is 8 bytes ending in function code 16; larger values pad the PDU
    // with zeros, and sent = 0 sends the bare header.
    header.resize(7 + sent);
    std::printf("%d masters, each sends a header announcing %ld bytes and %ld bytes of the PDU, then stalls\n",
                connections, announced, sent);
    int status = 0;
    long idle = 0;
    for (int round = 1; round <= rounds; ++round) {
        if (!answers(port)) std::fprintf(stderr, "the simulator did not answer before round %d\n", round), status = 1;
        long before = settled_rss(child);
        // Round 1's starting figure is the baseline that every round's after-close figure is
        // compared with, showing growth across rounds.
        if (round == 1) idle = before;
        std::vector<int> fds;
        fds.reserve(connections);
        for (int i = 0; i < connections; ++i) {
            int fd = connect_loopback(port);
            // The first failed connect or send ends the round's opening phase, and a short count
            // marks the run as failed at the status check below.
            if (fd < 0) break;
            if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        long during = settled_rss(child);
        // Probes a fresh master while every stalled connection is still held open.
        bool served = answers(port);
        for (int fd : fds) ::close(fd);
        long after = settled_rss(child);
        // The per-connection figure is (during − before) / count in KiB; for example, 5000
        // connections adding 100000 KiB give 20 KiB each.
        std::printf("round %d: %zu connected; RSS before %ld KiB, during %ld KiB (+%.1f MB, %.1f KiB each), "
                    "after close %ld KiB (+%.1f MB over the idle figure); %s\n",
                    round, fds.size(), before, during, (during - before) / 1024.0,
                    fds.empty() ? 0.0 : double(during - before) / double(fds.size()), after,
                    (after - idle) / 1024.0, served ? "a fresh master was served meanwhile" : "a fresh master got NO answer");
        if (static_cast<int>(fds.size()) != connections || !served) status = 1;
    }
    ::close(to_child[1]);
    ::waitpid(child, nullptr, 0);
    return status;
}
