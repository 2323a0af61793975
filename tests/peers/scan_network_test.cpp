// Subnet scans against real listeners on loopback addresses (127.0.0.N).
#include "modbus/network_scan.hpp"
#include "peers/sim_support.hpp"
#include "peers/master_support.hpp"
#include "support/full_listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <thread>

using zelvorn::testing::Harness;

namespace {

// A listener on one loopback address that accepts and, optionally, counts how
// many of its connections are open at the same moment without answering.
class Listener {
public:
    Listener(const char* host, std::uint16_t port, bool hold = false) : hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 256) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : clients_) ::close(c);
    }
    bool ok() const { return ok_; }
    int peak() const { return peak_; }
    int accepted() const { return accepted_; }
    long received() const { return received_; }  // bytes from held connections

private:
    void run() {
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.assign(1, pollfd{fd_, POLLIN, 0});
            for (int c : clients_) fds.push_back(pollfd{c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c;
                while ((c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    ++accepted_;
                    if (hold_) clients_.push_back(c);
                    else ::close(c);
                }
            }
            // Closed clients are looked for after accepting: a master closes
            // one connection before it opens the next, so every close that
            // precedes an accepted connection has arrived by now.
            std::vector<int> still;
            for (int c : clients_) {
                char b[256];
                ssize_t n;
                while ((n = ::recv(c, b, sizeof b, MSG_DONTWAIT)) > 0) received_ += n;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ::close(c);
                else still.push_back(c);
            }
            clients_ = still;
            peak_ = std::max<int>(peak_, static_cast<int>(clients_.size()));
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    bool hold_;
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::atomic<int> accepted_{0};
    std::atomic<long> received_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

struct Events {
    std::vector<boost::json::object> all;
    std::vector<boost::json::object> of(const char* kind) const {
        std::vector<boost::json::object> out;
        for (const auto& e : all)
            if (e.at("kind").as_string() == kind) out.push_back(e);
        return out;
    }
};

Events events_of(Harness& h) {
    Events e;
    for (const auto& text : h.channel->messages()) e.all.push_back(boost::json::parse(text).as_object());
    return e;
}

// Progress runs 1..total in order, each host's find comes before its progress, done is last.
void expect_well_formed(const Events& e, std::uint32_t total) {
    ASSERT_FALSE(e.all.empty());
    EXPECT_EQ(boost::json::serialize(e.all.back()), R"({"kind":"done"})");
    std::uint32_t expected = 1;
    for (const auto& ev : e.all)
        if (ev.at("kind").as_string() == "progress") {
            EXPECT_EQ(ev.at("checked").as_int64(), expected++);
            EXPECT_EQ(ev.at("total").as_int64(), total);
        }
    EXPECT_EQ(expected - 1, total);
}

std::string lan_args(int start, int end, const std::string& ports, int timeout = 300) {
    return R"({"baseA":127,"baseB":0,"baseC":0,"startHost":)" + std::to_string(start) + R"(,"endHost":)" +
           std::to_string(end) + R"(,"ports":)" + ports + R"(,"timeoutMs":)" + std::to_string(timeout) +
           R"(,"onEvent":{"__channel__":1}})";
}

std::string modbus_args(int start, int end, std::uint16_t port, int fc, int a0, int a1, int timeout = 300) {
    return R"({"baseA":127,"baseB":0,"baseC":0,"startHost":)" + std::to_string(start) + R"(,"endHost":)" +
           std::to_string(end) + R"(,"port":)" + std::to_string(port) + R"(,"slaveId":1,"functionCode":)" +
           std::to_string(fc) + R"(,"startAddress":)" + std::to_string(a0) + R"(,"endAddress":)" +
           std::to_string(a1) + R"(,"timeoutMs":)" + std::to_string(timeout) + R"(,"onEvent":{"__channel__":1}})";
}

TEST(ScanValidation, RefusedScansSendNothingAndKeepAPendingCancel) {
    struct Case {
        const char* command;
        std::string args;
        const char* error;
    };
    const Case cases[] = {
        {"scan_tcp_hosts", modbus_args(10, 9, 502, 3, 0, 0), "Invalid host range"},
        {"scan_tcp_hosts", modbus_args(10, 9, 502, 3, 5, 4), "Invalid host range"},
        {"scan_tcp_hosts", modbus_args(1, 1, 502, 3, 5, 4), "Invalid address range"},
        {"scan_lan_hosts", lan_args(3, 2, "[80]"), "Invalid host range"},
        {"scan_lan_hosts", lan_args(2, 3, "[]"), "No ports to scan"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.state.scan_cancelled->store(true);
        auto out = h.call(c.command, c.args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, c.error) << c.args;
        EXPECT_TRUE(h.channel->messages().empty());
        EXPECT_TRUE(h.state.scan_cancelled->load()) << "a refused scan must not clear a pending cancel";
    }
}

TEST(ScanValidation, NumbersOutOfRangeAreRefusedByTheBridge) {
    Harness h;
    auto out = h.call("scan_lan_hosts", lan_args(1, 256, "[80]"));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.text.find("endHost"), std::string::npos) << out.text;
    out = h.call("scan_lan_hosts", lan_args(1, 2, "[80, 65536]"));
    EXPECT_NE(out.text.find("ports"), std::string::npos) << out.text;
}

TEST(LanScan, ReportsOpenPortsInListOrderAndCountsEveryHost) {
    auto p1 = zelvorn::testing::free_port(), p2 = zelvorn::testing::free_port();
    Listener a("127.0.0.3", p1), b("127.0.0.3", p2), c("127.0.0.5", p2);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    Harness h;
    h.state.scan_cancelled->store(true);  // a stale cancel: the scan clears it first
    auto ports = "[" + std::to_string(p2) + "," + std::to_string(p1) + "," + std::to_string(p2) + "]";
    auto out = h.call("scan_lan_hosts", lan_args(2, 6, ports));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    auto e = events_of(h);
    expect_well_formed(e, 5);
    auto hits = e.of("lan_hit");
    ASSERT_EQ(hits.size(), 2u);
    std::map<std::string, std::string> by_host;
    for (auto& hit : hits) by_host[std::string(hit.at("id").as_string())] = boost::json::serialize(hit.at("ports"));
    EXPECT_EQ(by_host["127.0.0.3"], ports) << "all open, in list order, the doubled port twice";
    EXPECT_EQ(by_host["127.0.0.5"], "[" + std::to_string(p2) + "," + std::to_string(p2) + "]");
}

TEST(LanScan, AFindComesJustBeforeItsHostsProgress) {
    auto port = zelvorn::testing::free_port();
    Listener open("127.0.0.3", port);
    ASSERT_TRUE(open.ok());
    Harness h;
    auto out = h.call("scan_lan_hosts", lan_args(3, 3, "[" + std::to_string(port) + "]"));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(h.channel->messages(),
              (std::vector<std::string>{R"({"kind":"lan_hit","id":"127.0.0.3","ports":[)" + std::to_string(port) + "]}",
                                        R"({"kind":"progress","checked":1,"total":1})", R"({"kind":"done"})"}));
}

// A cancel ends every host at its next port: ports that accept at once
// follow one whose connect waits for its limit, so a host that went on
// after the cancel would show at once as more accepted connections.
TEST(LanScan, CancelStartsNoFurtherPortProbe) {
    constexpr int kHosts = 8;
    auto fast_port = zelvorn::testing::free_port();
    Listener fast("0.0.0.0", fast_port);
    zelvorn::testing::FullListener slow("0.0.0.0");
    ASSERT_TRUE(fast.ok() && slow.ok());
    const auto f = std::to_string(fast_port), s = std::to_string(slow.port());
    Harness h;
    auto pending = h.send("scan_lan_hosts", lan_args(1, kHosts, "[" + f + "," + s + "," + f + "," + f + "," + f + "," + f + "]", 400));
    // Every host has had its first port and now waits on the second.
    ASSERT_TRUE(zelvorn::peers::wait_until([&] { return fast.accepted() >= kHosts; }));
    ASSERT_TRUE(h.call("cancel_scan").ok);
    const int at_cancel = fast.accepted();
    auto out = pending->wait(std::chrono::seconds(20));
    ASSERT_TRUE(out && out->ok);
    auto e = events_of(h);
    expect_well_formed(e, kHosts);
    // A host may have passed its test just before the cancel, and the
    // listener may not yet have counted a connection made just before it.
    EXPECT_LE(fast.accepted(), at_cancel + 2 * kHosts) << "ports after the cancel were probed";
    for (const auto& hit : e.of("lan_hit")) EXPECT_EQ(boost::json::serialize(hit.at("ports")), "[" + f + "]");
}

TEST(ModbusScan, NeverHasMoreThan32ProbesOpenAtOnce) {
    auto port = zelvorn::testing::free_port();
    Listener silent("0.0.0.0", port, /*hold=*/true);  // every 127.0.0.N reaches it
    ASSERT_TRUE(silent.ok());
    Harness h;
    auto out = h.call("scan_tcp_hosts", modbus_args(1, 100, port, 3, 0, 0, 300), std::chrono::seconds(30));
    ASSERT_TRUE(out.ok) << out.text;
    auto e = events_of(h);
    expect_well_formed(e, 100);
    EXPECT_TRUE(e.of("hit").empty());
    EXPECT_EQ(silent.accepted(), 100);
    EXPECT_EQ(silent.peak(), 32);
}

TEST(ModbusScan, CancelSkipsTheRemainingHostsButStillCountsThem) {
    auto port = zelvorn::testing::free_port();
    Listener silent("0.0.0.0", port, true);
    Harness h;
    auto pending = h.send("scan_tcp_hosts", modbus_args(1, 200, port, 3, 0, 3, 400));
    // Let the first wave connect, then cancel while it waits on its reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(h.call("cancel_scan").ok);
    auto out = pending->wait(std::chrono::seconds(20));
    ASSERT_TRUE(out && out->ok);
    auto e = events_of(h);
    expect_well_formed(e, 200);
    EXPECT_LE(silent.accepted(), 64) << "hosts after the cancel must not be probed";
}

TEST(ModbusScan, CancelStartsNoFurtherAddressRead) {
    constexpr int kHosts = 32, kRequestBytes = 12;
    auto port = zelvorn::testing::free_port();
    Listener silent("0.0.0.0", port, true);
    ASSERT_TRUE(silent.ok());
    Harness h;
    auto pending = h.send("scan_tcp_hosts", modbus_args(1, kHosts, port, 3, 0, 9, 400));
    // Every host is connected and waits on its first read.
    ASSERT_TRUE(zelvorn::peers::wait_until([&] { return silent.received() >= kHosts * kRequestBytes; }));
    ASSERT_TRUE(h.call("cancel_scan").ok);
    const long at_cancel = silent.received() / kRequestBytes;
    auto out = pending->wait(std::chrono::seconds(20));
    ASSERT_TRUE(out && out->ok);
    expect_well_formed(events_of(h), kHosts);
    // Each host may send one read that passed its test just before the
    // cancel, and one sent before it may not yet have been counted.
    EXPECT_LE(silent.received() / kRequestBytes, at_cancel + 2 * kHosts) << "addresses after the cancel were read";
}

// The page side of the channel is gone: every event is dropped, and the scan
// still probes every host and answers.
TEST(NetworkScans, AChannelThatRefusesEveryEventStillLetsTheScanFinish) {
    auto open_port = zelvorn::testing::free_port(), silent_port = zelvorn::testing::free_port();
    Listener open("127.0.0.3", open_port), silent("0.0.0.0", silent_port, true);
    ASSERT_TRUE(open.ok() && silent.ok());
    {
        Harness h;
        h.channel->refuse = true;
        auto out = h.call("scan_lan_hosts", lan_args(2, 6, "[" + std::to_string(open_port) + "]"));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
        expect_well_formed(events_of(h), 5);
        // (the listener's thread may accept a moment after the scan's connect)
        EXPECT_TRUE(zelvorn::peers::wait_until([&] { return open.accepted() == 1; })) << open.accepted();
    }
    {
        Harness h;
        h.channel->refuse = true;
        auto out = h.call("scan_tcp_hosts", modbus_args(1, 4, silent_port, 3, 0, 1, 200));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
        expect_well_formed(events_of(h), 4);
        EXPECT_TRUE(zelvorn::peers::wait_until([&] { return silent.accepted() == 4; })) << silent.accepted();
        EXPECT_TRUE(zelvorn::peers::wait_until([&] { return silent.received() == 4 * 2 * 12; }))
            << "every address of every host is read: " << silent.received();
    }
}

class PymodbusServers : public ::testing::Test {
protected:
    void start(const std::string& host, std::uint16_t port, int first, std::vector<int> values) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> args = {"/usr/bin/python3", source() + "/tests/peers/scan_pymodbus_server.py", host,
                                             std::to_string(port), std::to_string(first)};
            for (int v : values) args.push_back(std::to_string(v));
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        wait_listening(host, port);
    }
    void TearDown() override {
        for (pid_t p : pids) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
    static std::string source() {
        const char* s = std::getenv("ZELVORN_SOURCE_DIR");
        return s ? s : ".";
    }
    static void wait_listening(const std::string& host, std::uint16_t port) {
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "pymodbus did not start on " << host << ":" << port;
    }
    std::vector<pid_t> pids;
};

TEST_F(PymodbusServers, FindsTheFirstAnsweringAddressOfEachServer) {
    auto port = zelvorn::testing::free_port();
    start("127.0.0.4", port, 1, {1234});   // address 0: exception, address 1: a value
    start("127.0.0.7", port, 500, {9});    // every scanned address: exception
    start("127.0.0.9", port, 0, {65535, 2});
    Harness h;
    auto out = h.call("scan_tcp_hosts", modbus_args(1, 12, port, 3, 0, 3, 500));
    ASSERT_TRUE(out.ok) << out.text;
    auto e = events_of(h);
    expect_well_formed(e, 12);
    std::map<std::string, std::string> hits;
    for (auto& hit : e.of("hit")) hits[std::string(hit.at("id").as_string())] = boost::json::serialize(hit);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits["127.0.0.4"], R"({"kind":"hit","id":"127.0.0.4","address":1,"data":[1234]})");
    EXPECT_EQ(hits["127.0.0.9"], R"({"kind":"hit","id":"127.0.0.9","address":0,"data":[65535]})");
    // A host's find comes before its own progress.
    std::size_t hit_at = 0, progress_after = 0;
    for (std::size_t i = 0; i < e.all.size(); ++i)
        if (e.all[i].at("kind").as_string() == "hit") hit_at = i, progress_after = 0;
        else if (e.all[i].at("kind").as_string() == "progress" && !progress_after) progress_after = i;
    EXPECT_GT(progress_after, hit_at);
}

// Every send fails from the first event on, as when the page has stopped
// listening. The servers sit beyond the first wave of probes, which has
// started before the first send fails: they are found only if the scan goes on.
TEST_F(PymodbusServers, ScansOfMoreThanOneWaveReachTheFarHostsWhenEverySendFails) {
    constexpr int kHosts = 100;
    const std::set<std::string> far = {"127.0.0.40", "127.0.0.77", "127.0.0.100"};
    static_assert(40 > zelvorn::scan::kMaxConcurrentProbes);
    auto port = zelvorn::testing::free_port();
    int value = 11;
    for (const auto& host : far) start(host, port, 0, {value++});
    struct Case {
        const char* command;
        std::string args;
        const char* find;  // the kind of event a server's host gives
    };
    const Case cases[] = {
        {"scan_tcp_hosts", modbus_args(1, kHosts, port, 3, 0, 0, 500), "hit"},
        {"scan_lan_hosts", lan_args(1, kHosts, "[" + std::to_string(port) + "]", 500), "lan_hit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Harness h;
        h.channel->refuse = true;
        auto out = h.call(c.command, c.args, std::chrono::seconds(60));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
        auto e = events_of(h);
        expect_well_formed(e, kHosts);
        std::set<std::string> found;
        for (const auto& hit : e.of(c.find)) found.insert(std::string(hit.at("id").as_string()));
        EXPECT_EQ(found, far);
    }
}

TEST_F(PymodbusServers, AWriteFunctionCodeFindsNothingButStillEnds) {
    auto port = zelvorn::testing::free_port();
    start("127.0.0.4", port, 0, {1, 2, 3});
    Harness h;
    auto out = h.call("scan_tcp_hosts", modbus_args(4, 4, port, 5, 0, 2, 500));
    ASSERT_TRUE(out.ok) << out.text;
    auto e = events_of(h);
    expect_well_formed(e, 1);
    EXPECT_TRUE(e.of("hit").empty());
}

// The device answers its first request badly, once over all connections
// (a reconnect does not meet the bad answer again), and every later one
// with the register's true value: the walk goes on to address 1 and finds
// it, on the same connection when the bad frame still says where it ends,
// else on a new one.
TEST(ModbusScan, ABadFirstAnswerDoesNotHideTheDevice) {
    using zelvorn::peers::Frame;
    using zelvorn::peers::mbap_answer;
    using zelvorn::peers::write_all;
    struct Case {
        const char* what;
        std::function<bool(int fd, const Frame& request)> first;  // false: close the connection
        int connections;
    };
    const Case cases[] = {
        {"protocol id 1",
         [](int fd, const Frame& r) {
             auto a = mbap_answer(r, {3, 2, 0x0B, 0xAD});
             a[3] = 1;
             write_all(fd, a);
             return true;
         },
         1},
        {"MBAP length 0",
         [](int fd, const Frame& r) {
             write_all(fd, Frame{r[0], r[1], 0, 0, 0, 0, r[6]});
             return true;
         },
         2},
        {"MBAP length 300",
         [](int fd, const Frame& r) {
             Frame a{r[0], r[1], 0, 0, 300 >> 8, 300 & 0xFF, r[6], 3};
             a.resize(6 + 300, 0);
             write_all(fd, a);
             return true;
         },
         2},
        {"closed after the first request", [](int, const Frame&) { return false; }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> answered{0};
        zelvorn::peers::RawTcpPeer peer([&](int fd, const Frame& r, int) {
            if (answered++ == 0) return c.first(fd, r);
            const int address = (r[8] << 8) | r[9];
            write_all(fd, mbap_answer(r, {3, 2, static_cast<std::uint8_t>((1000 + address) >> 8),
                                          static_cast<std::uint8_t>((1000 + address) & 0xFF)}));
            return true;
        });
        Harness h;
        auto out = h.call("scan_tcp_hosts", modbus_args(1, 1, peer.port(), 3, 0, 3, 1000));
        ASSERT_TRUE(out.ok) << out.text;
        // Else the first answer never went out, and nothing was shown.
        ASSERT_GE(answered.load(), 1);
        auto e = events_of(h);
        expect_well_formed(e, 1);
        const auto hits = e.of("hit");
        EXPECT_EQ(hits.size(), 1u);
        if (hits.size() == 1)
            EXPECT_EQ(boost::json::serialize(hits[0]), R"({"kind":"hit","id":"127.0.0.1","address":1,"data":[1001]})");
        EXPECT_EQ(answered.load(), 2) << "address 0 once, then address 1";
        EXPECT_EQ(peer.connections(), c.connections);
    }
}

// The device spoils the stream on its first connection and then stops
// listening: the reconnect for the next address fails, and the host's probe
// must end there (no find) while the scan goes on to its end.
TEST(ModbusScan, AReconnectThatFailsEndsTheHostsProbe) {
    using zelvorn::peers::Frame;
    using zelvorn::peers::read_exact;
    using zelvorn::peers::write_all;
    struct Case {
        const char* what;
        std::function<void(int fd, const Frame& request)> answer;
    };
    const Case cases[] = {
        {"closed after the first request", [](int, const Frame&) {}},
        {"MBAP length 0", [](int fd, const Frame& r) { write_all(fd, Frame{r[0], r[1], 0, 0, 0, 0, r[6]}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const auto port = ntohs(a.sin_port);
        std::atomic<int> requests{0};
        std::thread peer([&] {
            pollfd p{listener, POLLIN, 0};
            int fd = ::poll(&p, 1, 10000) > 0 ? ::accept(listener, nullptr, nullptr) : -1;
            ::close(listener);  // no second connection
            if (fd < 0) return;
            Frame r(12);
            if (read_exact(fd, r.data(), r.size(), 10000)) {
                ++requests;
                c.answer(fd, r);
            }
            ::close(fd);
        });
        Harness h;
        auto out = h.call("scan_tcp_hosts", modbus_args(1, 1, port, 3, 0, 3, 1000));
        peer.join();
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(requests.load(), 1);
        auto e = events_of(h);
        expect_well_formed(e, 1);
        EXPECT_TRUE(e.of("hit").empty());
    }
}

}  // namespace
