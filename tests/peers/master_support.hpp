// Processes and helpers for the master tests against real peers: a pymodbus
// slave (TCP or RTU), socat pseudo-terminal pairs, free loopback ports.
#pragma once

#include <boost/json.hpp>
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so children inherit the test's environment.
extern char** environ;

namespace zelvorn::peers {

// Falls back to the current directory when ZELVORN_SOURCE_DIR is unset.
inline std::string source_dir() {
    const char* s = std::getenv("ZELVORN_SOURCE_DIR");
    return s ? s : ".";
}

// A child process, ended (SIGTERM, then SIGKILL) when this goes.
class Child {
public:
    Child() = default;
    // The child's stdout is opened on the log file and stderr is duplicated onto it, so both
    // streams land in one file. argv is owned by this call, so the data() pointers stay valid
    // while the child is spawned. A failed spawn leaves pid_ at -1, which makes stop() do nothing.
    Child(std::vector<std::string> argv, const std::string& log_path) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    // The current child is stopped before it is replaced, so assigning over a running Child does
    // not leave its process behind.
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Sends SIGTERM and polls every 20 ms for up to 100 tries, about 2 s. It then sends SIGKILL
    // and waits without a bound, so the process is always reaped before pid_ is cleared.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until `ready` holds.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

using zelvorn::testing::free_port;
inline bool can_connect(std::uint16_t port) { return zelvorn::testing::port_accepts(port); }

// The process id in the name keeps test processes that run at once apart. remove_all clears
// whatever an earlier run left under the same name.
inline std::filesystem::path temp_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvorn-master-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Two linked pseudo-terminals: `a` and `b` are the paths of their ends.
struct PtyPair {
    std::string a, b;
    Child socat;
    PtyPair(const std::filesystem::path& dir, const std::string& a_name, const std::string& b_name)
        : a((dir / a_name).string()), b((dir / b_name).string()) {
        // socat creates two linked pseudo-terminals in raw mode with echo off and places links to
        // them at a and b. The two -d flags send its diagnostics into the per-pair log.
        socat = Child({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
                      (dir / (a_name + "-socat.log")).string());
        // Waits up to 10 s for both links but never fails itself; callers check ready().
        wait_until([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); });
    }
    bool ready() const { return std::filesystem::exists(a) && std::filesystem::exists(b); }
};

// A missing file gives an empty string.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zelvorn::peers

#include <arpa/inet.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zelvorn::peers {

using Frame = std::vector<std::uint8_t>;

// Reads exactly n bytes within the limit; false on close, error or time-out.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n, int limit_ms = 5000) {
    // One deadline covers all n bytes, not each read, so a peer that trickles bytes still fails
    // after limit_ms in total. A poll timeout, a poll error or end of stream returns false with a
    // partial count.
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const auto r = ::read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Stops quietly on an error or a zero-byte write; callers cannot tell whether the frame was cut
// short.
inline void write_all(int fd, const Frame& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r <= 0) return;
        done += static_cast<std::size_t>(r);
    }
}

// A hand-made Modbus TCP peer on 127.0.0.1 (or another loopback address):
// for each request frame it calls `answer`, which writes whatever bytes the
// test wants. It records what it saw for the test to check.
class RawTcpPeer {
public:
    // answer(fd, request frame, connection number); return false to close.
    using Answer = std::function<bool(int fd, const Frame& request, int connection)>;

    // Port 0 lets the kernel choose a port, and getsockname reads back the port actually bound. A
    // bind failure is reported as a test failure, but construction goes on.
    explicit RawTcpPeer(Answer answer, const char* address = "127.0.0.1", std::uint16_t port = 0)
        : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << address;
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The accept thread starts last, after port_ and the listener are set.
        thread_ = std::thread([this] { run(); });
    }
    // run() and serve() poll in 20 ms steps, so they see stop_ soon after it is set and the join
    // returns.
    ~RawTcpPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

    std::vector<std::string> events() {
        std::lock_guard l(m_);
        return events_;
    }
    int connections() {
        std::lock_guard l(m_);
        return connections_;
    }
    void note(std::string e) {
        std::lock_guard l(m_);
        events_.push_back(std::move(e));
    }

private:
    void run() {
        // One connection at a time is enough for these tests, but a second
        // one arriving while the first is open is served in turn and shows
        // up in the events as an overlap.
        std::vector<std::thread> served;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            // Connections are numbered from 1 in accept order, and "open n" is recorded before the
            // connection is served, so it always comes before that connection's requests in the
            // events.
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            int n;
            {
                std::lock_guard l(m_);
                n = ++connections_;
                events_.push_back("open " + std::to_string(n));
            }
            served.emplace_back([this, fd, n] { serve(fd, n); });
        }
        for (auto& t : served) t.join();
    }
    // Serves at most 100 requests on one connection. The inner loop polls in 20 ms steps so that
    // stop_ ends a connection that has gone idle.
    void serve(int fd, int n) {
        for (int i = 0; i < 100 && !stop_; ++i) {
            Frame head(7);
            pollfd p{fd, POLLIN, 0};
            int ready = 0;
            while (!stop_ && (ready = ::poll(&p, 1, 20)) == 0) {
            }
            if (ready <= 0 || !read_exact(fd, head.data(), 7)) break;
            // The MBAP length counts the unit byte and the PDU. The unit byte is already in head,
            // so len - 1 bytes remain. For a read with len 6, the frame is 12 bytes.
            const std::size_t len = (head[4] << 8) | head[5];
            Frame frame = head;
            frame.resize(6 + len);
            if (len < 1 || !read_exact(fd, frame.data() + 7, len - 1)) break;
            // Bytes 8 and 9 follow the function code at byte 7, which gives the start address of a
            // read or single write.
            note("request " + std::to_string(n) + " at " + std::to_string((frame[8] << 8) | frame[9]));
            if (!answer_(fd, frame, n)) break;
        }
        note("close " + std::to_string(n));
        ::close(fd);
    }

    Answer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> events_;
    int connections_ = 0;
};

// An MBAP answer to `request` with the given PDU (transaction id and unit echoed).
inline Frame mbap_answer(const Frame& request, const Frame& pdu, int tid_delta = 0, int unit = -1) {
    // tid_delta lets a test answer with a wrong transaction id. The length is the PDU size plus
    // the unit byte, so PDU {3, 2, 0, 7} gives 5. A negative unit echoes the request's unit.
    const unsigned tid = ((request[0] << 8) | request[1]) + tid_delta;
    Frame out{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0,
              static_cast<std::uint8_t>((pdu.size() + 1) >> 8), static_cast<std::uint8_t>(pdu.size() + 1),
              static_cast<std::uint8_t>(unit < 0 ? request[6] : unit)};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

// The far end of a pseudo-terminal pair, opened raw, as a hand-made RTU slave.
class RawLine {
public:
    // cfmakeraw turns off line editing and character translation, so frame bytes pass unchanged.
    // If open fails, fd_ stays -1 and later reads fail.
    explicit RawLine(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot open " << path;
            return;
        }
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~RawLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // One RTU request of a read or single write (8 bytes).
    bool read_request(Frame& out, int limit_ms = 5000) {
        // Any bytes left over from an earlier call are overwritten, so a failed read leaves no
        // stale data in out.
        out.assign(8, 0);
        return read_exact(fd_, out.data(), 8, limit_ms);
    }
    void send(const Frame& bytes) { write_all(fd_, bytes); }

private:
    int fd_ = -1;
};

// An RTU frame: unit, PDU, CRC (low byte first).
inline Frame rtu_frame(std::uint8_t unit, const Frame& pdu, bool break_crc = false) {
    Frame out{unit};
    out.insert(out.end(), pdu.begin(), pdu.end());
    std::uint16_t crc = 0xFFFF;
    for (auto b : out) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    if (break_crc) crc ^= 0x0101;
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

// A one-shot gate a peer thread waits on, bounded.
class Gate {
public:
    // Notifies while holding the lock. open_ never goes back to false, so later waits return at
    // once.
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if the gate is still shut after the limit; the waiter then goes on anyway.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard l(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// mode defaults to "tcp" but can be given another value; the serial block is written with fixed
// values either way.
inline std::string tcp_conn(const std::string& host, std::uint16_t port, int timeout_ms, const std::string& mode = "tcp") {
    return R"({"mode":")" + mode +
           R"(","serial":{"port":"none","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":1},)"
           R"("tcp":{"host":")" +
           host + R"(","port":)" + std::to_string(port) + R"(,"timeout_ms":)" + std::to_string(timeout_ms) + "}}";
}

// The same JSON shape as rtu_connection in the pymodbus test, with the baud rate as a parameter.
inline std::string rtu_conn(const std::string& device, int timeout_ms, int baud = 19200) {
    return R"({"mode":"rtu","serial":{"port":")" + device + R"(","baud_rate":)" + std::to_string(baud) +
           R"(,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":)" + std::to_string(timeout_ms) +
           R"(},"tcp":{"host":"","port":0,"timeout_ms":1}})";
}

// The slave id defaults to 1 and the poll interval is always 1000 ms.
inline std::string read_call(const std::string& conn, int fc, int start, int qty, int slave = 1) {
    return R"({"connection":)" + conn + R"(,"config":{"slave_id":)" + std::to_string(slave) + R"(,"function_code":)" +
           std::to_string(fc) + R"(,"start_address":)" + std::to_string(start) + R"(,"quantity":)" +
           std::to_string(qty) + R"(,"poll_interval_ms":1000}})";
}

// A non-string error, such as null, is shown serialised in angle brackets so it stands out in
// failure messages.
inline std::string error_text(const boost::json::value& result) {
    const auto& e = result.at("error");
    return e.is_string() ? std::string(e.get_string()) : "<" + boost::json::serialize(e) + ">";
}

}  // namespace zelvorn::peers
