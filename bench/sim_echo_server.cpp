// The loopback limit for the simulator's bench: answers every 12-byte request
// with a fixed 259-byte reply (the size of a 125-register read), copying only
// the transaction id. Usage: <port> epoll|threads
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// A Modbus TCP read request is 12 bytes: a 7-byte header, then function, address and quantity. The
// 259-byte reply is that header, function, byte count and 250 data bytes (125 registers).
constexpr std::size_t kRequest = 12, kReply = 259;

// Bytes 0–1 (transaction id) are filled per request and bytes 2–3 stay zero. Bytes 4–5 give length
// 253, the 259 bytes less the 6 before the unit byte. Then come unit 1, function 3 and byte count
// 250 = 125 × 2.
std::vector<unsigned char> reply_template() {
    std::vector<unsigned char> r(kReply, 0);
    r[4] = 0;
    r[5] = 253;
    r[6] = 1;
    r[7] = 3;
    r[8] = 250;
    // the values the load client writes to the other servers first
    for (int i = 0; i < 125; ++i) {
        // Each register is stored big-endian; for example i = 0 gives 1000, which is bytes 3 and
        // 232.
        r[9 + 2 * i] = static_cast<unsigned char>((1000 + i) >> 8);
        r[10 + 2 * i] = static_cast<unsigned char>(1000 + i);
    }
    return r;
}

// Turns off Nagle's algorithm so each reply is sent at once instead of waiting to be merged with
// later data.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One connection per thread: it reads exactly 12 bytes, answers, and repeats. It closes the socket
// on end of stream, a receive error or a short send.
void serve_blocking(int fd) {
    auto reply = reply_template();
    unsigned char req[kRequest];
    no_delay(fd);
    for (;;) {
        std::size_t got = 0;
        while (got < kRequest) {
            auto n = recv(fd, req + got, kRequest - got, 0);
            if (n <= 0) return (void)close(fd);
            got += static_cast<std::size_t>(n);
        }
        reply[0] = req[0];
        reply[1] = req[1];
        if (send(fd, reply.data(), kReply, MSG_NOSIGNAL) != static_cast<ssize_t>(kReply)) return (void)close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> epoll|threads\n", argv[0]);
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener, 64)) return 1;
    // Threads mode never returns; each accepted connection gets a detached thread running
    // serve_blocking.
    if (std::string(argv[2]) == "threads") {
        for (;;) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) std::thread(serve_blocking, c).detach();
        }
    }
    // Epoll mode serves all connections on one thread, with level-triggered read events.
    int ep = epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = listener}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    auto reply = reply_template();
    // Bytes left over from a read are keyed by descriptor; the entry is erased on close so a
    // reused descriptor starts empty.
    std::map<int, std::string> pending;  // bytes of an incomplete request
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0) continue;
                no_delay(c);
                epoll_event cev{EPOLLIN, {.fd = c}};
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            char buf[4096];
            auto got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                pending.erase(fd);
                continue;
            }
            auto& p = pending[fd];
            p.append(buf, static_cast<std::size_t>(got));
            // One recv may carry several requests; each complete 12-byte request is answered in
            // order and removed from the buffer.
            while (p.size() >= kRequest) {
                reply[0] = static_cast<unsigned char>(p[0]);
                reply[1] = static_cast<unsigned char>(p[1]);
                send(fd, reply.data(), kReply, MSG_NOSIGNAL);
                p.erase(0, kRequest);
            }
        }
    }
}
