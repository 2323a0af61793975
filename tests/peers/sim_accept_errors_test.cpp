// The simulator's accept loop when accepting fails. The errors are made by
// an `accept` of this program, which stands in for the C library's (the
// server's own code calls it) and fails on the listener it is aimed at only.
#include "modbus_server/hex.hpp"
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> faulty_port{0};  // the listener whose accepts fail; 0: none
std::atomic<int> faults_left{0};
std::atomic<int> fault_errno{0};
std::atomic<bool> fault_takes_connection{false};

std::uint16_t local_port(int fd) {
    sockaddr_storage self{};
    socklen_t n = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return 0;
    if (self.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port);
    if (self.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
    return 0;
}

bool take_fault() {
    int left = faults_left.load();
    while (left > 0 && !faults_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    const int port = faulty_port.load();
    if (port == 0 || local_port(fd) != port) return real(fd, addr, len);
    if (fault_takes_connection) {
        // An error of the one connection: it is gone, the next one waits.
        const int c = real(fd, addr, len);
        if (c < 0 || !take_fault()) return c;
        ::close(c);
    } else if (!take_fault()) {
        return real(fd, addr, len);
    }
    errno = fault_errno.load();
    return -1;
}

namespace {

using zelvorn::testing::Conn;
using zelvorn::testing::Harness;
using zelvorn::testing::hex;
using zelvorn::testing::start_server;
using zelvorn::testing::to_hex;

std::string ask(Conn& c, const char* request) {
    if (!c.send(hex(request))) return "<not sent>";
    auto reply = c.recv_frame();
    return reply ? to_hex(*reply) : "<none>";
}

// An accept that fails for the connection being accepted, or for a shortage
// of the process or the system, is tried again and the masters after it are
// served; any other error ends the loop, and nothing listens there any more.
TEST(SimAcceptErrors, ErrorsOfOneConnectionOrOfAShortageAreRetriedOthersEndTheLoop) {
    struct Case {
        int error;
        bool takes_connection;  // the failed accept loses the connection it was taking
        bool retried;
    };
    const Case cases[] = {
        {ENETDOWN, true, true}, {EHOSTUNREACH, true, true}, {EPERM, true, true},  {ENOPROTOOPT, true, true},
        {EMFILE, false, true},  {ENFILE, false, true},      {ENOBUFS, false, true}, {ENOMEM, false, true},
        {EINVAL, false, false},
    };
    const char* request = "0001 0000 0006 01 03 0000 0001";
    const std::string answer = to_hex(hex("0001 0000 0005 01 03 02 0000"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        Harness h;
        const auto port = start_server(h);
        ASSERT_NE(port, 0);
        fault_errno = c.error;
        fault_takes_connection = c.takes_connection;
        faults_left = 3;  // three failures in a row
        faulty_port = port;
        std::vector<std::unique_ptr<Conn>> masters;
        // One master per failure that loses its connection, then one that
        // must be served; a shortage keeps the connection waiting instead.
        const int lost = c.takes_connection ? 3 : 0;
        for (int i = 0; i < lost; ++i) {
            masters.push_back(std::make_unique<Conn>(port));
            EXPECT_TRUE(masters.back()->connected()) << "master " << i;
            EXPECT_TRUE(masters.back()->closed_by_peer()) << "master " << i << " should have lost its connection";
        }
        Conn master(port);
        if (c.retried) {
            EXPECT_TRUE(master.connected());
            EXPECT_EQ(ask(master, request), answer);
            EXPECT_EQ(faults_left.load(), 0) << "every failure was met";
            Conn after(port);
            EXPECT_EQ(ask(after, request), answer);
        } else {
            // The first failure ended the loop, which closed the listener.
            EXPECT_TRUE(!master.connected() || master.closed_by_peer()) << "the loop went on after the error";
            EXPECT_EQ(faults_left.load(), 2) << "one failure only";
        }
        faulty_port = 0;
        h.call("stop_modbus_server");
    }
}

}  // namespace
