// Subnet scan cost against a plain C loop doing the same connects, 32 at a
// time: 254 loopback hosts that refuse at once, and 254 that never answer.
#include "../tests/support/fake_call.hpp"
#include "../tests/support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

using Clock = std::chrono::steady_clock;

using zelvorn::testing::free_port;

// 254 connects to 127.0.0.1..254, at most 32 pending, each given `limit_ms`.
static double plain_loop_ms(std::uint16_t port, int limit_ms) {
    // Timing covers opening the sockets, connecting and waiting, up to the last close.
    auto t0 = Clock::now();
    int next = 1;
    struct Pending {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<Pending> pending;
    // Keeps at most 32 connects pending, adding hosts as others finish, until all 254 are started
    // and closed.
    while (next <= 254 || !pending.empty()) {
        while (next <= 254 && pending.size() < 32) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            // Builds 127.0.0.next in host order; for example next = 5 gives 127.0.0.5.
            a.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(next++));
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pending.push_back({fd, Clock::now() + std::chrono::milliseconds(limit_ms)});
        }
        std::vector<pollfd> fds;
        for (auto& p : pending) fds.push_back({p.fd, POLLOUT, 0});
        ::poll(fds.data(), fds.size(), 5);
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            // Any revents, whether connected, refused or errored, ends the connect, as does a
            // passed deadline; the rest stay pending.
            if (fds[i].revents || Clock::now() >= pending[i].deadline) ::close(pending[i].fd);
            else still.push_back(pending[i]);
        }
        pending.swap(still);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

static double scan_ms(std::uint16_t port, int limit_ms) {
    // Static, so the harness is built once, before the first t0, and is not timed on later calls.
    static zelvorn::testing::Harness h;
    std::string args = R"({"baseA":127,"baseB":0,"baseC":0,"startHost":1,"endHost":254,"port":)" +
                       std::to_string(port) + R"(,"slaveId":1,"functionCode":3,"startAddress":0,"endAddress":0,"timeoutMs":)" +
                       std::to_string(limit_ms) + R"(,"onEvent":{"__channel__":1}})";
    auto t0 = Clock::now();
    auto out = h.call("scan_tcp_hosts", args, std::chrono::seconds(60));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!out.ok) std::fprintf(stderr, "scan failed: %s\n", out.text.c_str());
    return ms;
}

int main() {
    // Nothing listens: every connect is refused at once.
    auto refused = free_port();
    // For refused ports each side keeps the best of five runs, since other load on the machine can
    // only slow a run.
    double base = 1e9, ours = 1e9;
    for (int i = 0; i < 5; ++i) {
        base = std::min(base, plain_loop_ms(refused, 200));
        ours = std::min(ours, scan_ms(refused, 200));
    }
    std::printf("refused, 254 hosts: plain loop %.1f ms, scan %.1f ms, ratio %.2f (goal <= 1.25)\n", base, ours, ours / base);

    // A full accept queue that is never served: further connects hang until the limit.
    auto port = free_port();
    // Bound to port on all addresses, with a backlog of 0; the filler connection below fills the
    // accept queue, and accept is never called.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    base = plain_loop_ms(port, 200);
    ours = scan_ms(port, 200);
    std::printf("unreachable, 254 hosts, 200 ms: plain loop %.0f ms, scan %.0f ms, ratio %.2f (goal <= 1.25)\n", base, ours,
                ours / base);
    ::close(filler);
    ::close(lfd);
}
