// A loopback listener whose accept queue is full: it never accepts, and one
// connection fills its queue (backlog 0), so the kernel drops every further
// attempt silently. A connect to it ends only at the caller's own limit,
// which makes it an unreachable host without leaving this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zelvorn::testing {

class FullListener {
public:
    // `address` may be 0.0.0.0: then every 127.0.0.N reaches the same queue.
    explicit FullListener(const char* address = "127.0.0.1") {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~FullListener() {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1, filler_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace zelvorn::testing
