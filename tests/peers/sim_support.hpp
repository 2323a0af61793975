// Helpers for tests that talk to the simulator over loopback sockets.
#pragma once

#include "support/fake_call.hpp"
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::testing {

// A blocking loopback connection with a receive time limit; `host` may be
// any address of 127.0.0.0/8.
class Conn {
public:
    explicit Conn(std::uint16_t port, int timeout_ms = 3000, const char* host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or empty when the peer closed or the limit passed.
    std::optional<std::vector<std::uint8_t>> recv(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        std::size_t done = 0;
        while (done < n) {
            auto got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return out;
    }

    // One reply frame: header, then as many bytes as the length says (or
    // `pdu_bytes` when given, for replies longer than the length field).
    std::optional<std::vector<std::uint8_t>> recv_frame(std::optional<std::size_t> pdu_bytes = std::nullopt) {
        auto head = recv(7);
        if (!head) return std::nullopt;
        std::size_t rest = pdu_bytes ? *pdu_bytes : std::size_t((*head)[4] << 8 | (*head)[5]) - 1;
        auto body = recv(rest);
        if (!body) return std::nullopt;
        head->insert(head->end(), body->begin(), body->end());
        return head;
    }

    // True when the server has closed its side: end of stream (or a reset)
    // within the limit, with no byte in between.
    bool closed_by_peer(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        auto n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Reads and drops everything until the server closes; false when it has
    // not closed within the limit.
    bool drained_until_closed(int timeout_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Starts the simulator through the dispatcher on a free port.
inline std::uint16_t start_server(Harness& h) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = free_port();
        auto out = h.call("start_modbus_server", "{\"port\":" + std::to_string(port) + "}");
        if (out.ok) return port;
    }
    return 0;
}

}  // namespace zelvorn::testing
