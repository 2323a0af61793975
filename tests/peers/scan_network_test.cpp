// Subnet scans against real listeners on loopback addresses (127.0.0.N).
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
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
                while ((n = ::recv(c, b, sizeof b, MSG_DONTWAIT)) > 0) {
                }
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

}  // namespace
