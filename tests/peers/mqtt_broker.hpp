// A real mosquitto broker on a free loopback port, and a subscriber that
// records what the broker delivers. Each test starts and stops its own.
#pragma once

#include "support/ports.hpp"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvorn::testing {

namespace fs = std::filesystem;

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Polls every 10 ms, so the default 15 s limit allows about 1500 checks. After the deadline,
    // done is checked once more, so a condition that turned true during the last sleep still
    // counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::uint16_t free_loopback_port() { return zelvorn::testing::free_port(); }
using zelvorn::testing::port_accepts;

// Whether something accepts connections at the numeric address `host`.
inline bool accepts_at(const std::string& host, std::uint16_t port) {
    // The IPv4 loopback goes through port_accepts. Any other host is parsed only as an IPv6
    // literal, so a host name or another IPv4 address gives false without any lookup.
    if (host == "127.0.0.1") return port_accepts(port);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return false;
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // A single blocking connect attempt. The socket is closed whatever the result, so the probe
    // leaves no connection open to the broker.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Whether this machine lets a server listen on ::1; the reason when not.
inline std::optional<std::string> no_ipv6_loopback() {
    // The port stays zero (a{} zeroes it), so bind asks for any free port and the check does not
    // depend on one port being unused.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return std::string("no IPv6 sockets: ") + std::strerror(errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // errno is saved before close, so the message reports the bind failure and not anything close
    // may set.
    int error = errno;
    ::close(fd);
    if (rc != 0) return std::string("cannot bind [::1]: ") + std::strerror(error);
    return std::nullopt;
}

// A folder that the broker, dropping to its own user, can read.
class TempDir {
public:
    // mkdtemp fills in the XXXXXX with a unique suffix and creates the folder with mode 0700. The
    // chmod to 0755 lets a broker running as another user enter it.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zelvorn-mqtt-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        ::chmod(path.c_str(), 0755);
    }
    // remove_all deletes the folder and everything written into it, including broker
    // configurations, logs, keys and password files.
    ~TempDir() { fs::remove_all(path); }
    // Overwrites any file of the same name. Mode 0644 lets a broker that runs as another user read
    // configurations, keys and password files.
    fs::path write(const std::string& name, const std::string& text) const {
        auto p = path / name;
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), 0644);
        return p;
    }
    fs::path path;
};

inline void run_ok(const std::string& command) {
    // std::system returns the shell's status, and only 0 passes. Output is discarded, so a failure
    // shows only the command. A fatal ASSERT here returns from run_ok only, not from the calling
    // test.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A test CA and server certificates signed by it, made with openssl.
struct TestCertificates {
    explicit TestCertificates(const TempDir& dir) {
        auto d = dir.path.string();
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run_ok("cd " + d + " && openssl req -x509 " + key +
               " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Zelvorn Test CA'");
        sign(dir, "server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        sign(dir, "othername", "subjectAltName=DNS:elsewhere.invalid");
        // Every file, private keys included, becomes 0644 so the broker can read its key after
        // dropping to its own user.
        for (auto& e : fs::directory_iterator(dir.path)) ::chmod(e.path().c_str(), 0644);
        ca = dir.path / "ca.crt";
    }
    // The subjectAltName text reaches the certificate through the -extfile extension file.
    // -CAcreateserial creates the CA serial file on the first signing, and later signings reuse
    // it.
    static void sign(const TempDir& dir, const std::string& name, const std::string& san) {
        auto d = dir.path.string();
        dir.write(name + ".ext", san + "\n");
        run_ok("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
               ".key -out " + name + ".csr -subj '/CN=" + name + "'");
        run_ok("cd " + d + " && openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
               name + ".crt -days 2 -extfile " + name + ".ext");
    }
    fs::path ca;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Only the pointer to name is kept, so name must outlive the object, as a string literal does.
    // The old value is copied at once because setenv may invalidate getenv's pointer.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // Puts back the value from before, or removes the variable if it had none, so later tests
        // see the environment unchanged.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs mosquitto as a child process. The constructor writes a configuration and calls start. start
// forks, execs and waits until the listeners accept. stop and kill_now reap the child. pid_ of -1
// means no broker runs: start asserts this, and stop and kill_now then do nothing. The ports are
// chosen once, so start after stop brings the broker back on the same addresses.
class Broker {
public:
    // `extra` goes into the configuration after the plain listener; a TLS
    // listener is added when `tls_cert` names a certificate of the folder.
    // The plain listener is on `bind` (numeric), the TLS one on 127.0.0.1.
    Broker(const TempDir& dir, std::string extra = "", std::string tls_cert = "", std::string bind = "127.0.0.1")
        : dir_(dir), bind_(std::move(bind)), plain_port(free_loopback_port()) {
        // per_listener_settings false makes global options such as allow_anonymous, and a
        // password_file given in extra, apply to every listener. For example, plain_port 40001
        // with bind "::1" adds the line "listener 40001 ::1".
        std::string conf = "per_listener_settings false\npersistence false\nallow_anonymous true\n" + extra +
                           "\nlistener " + std::to_string(plain_port) + " " + bind_ + "\n";
        if (!tls_cert.empty()) {
            tls_port = free_loopback_port();
            auto d = dir.path.string();
            conf += "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + d + "/ca.crt\ncertfile " + d +
                    "/" + tls_cert + ".crt\nkeyfile " + d + "/" + tls_cert + ".key\n";
        }
        // The file name carries the plain port, so two brokers sharing one folder, as in the TLS
        // test, keep separate configurations.
        conf_ = dir.write("broker-" + std::to_string(plain_port) + ".conf", conf);
        start();
    }
    ~Broker() { stop(); }

    void start() {
        // Being fatal, this returns from start only, so a second start while running does nothing
        // more.
        ASSERT_LT(pid_, 0);
        // The log is named by port and opened with O_APPEND in the child, so output from every
        // restart collects in one file.
        auto log = (dir_.path / ("broker-" + std::to_string(plain_port) + ".log")).string();
        pid_ = ::fork();
        // In the child, stdout and stderr go to the log before exec. _exit(127) runs if mosquitto
        // cannot be executed, and it skips the parent's atexit handlers and test framework
        // cleanup.
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execlp("mosquitto", "mosquitto", "-c", conf_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 10 s for the plain listener, and for the TLS listener only when tls_port is
        // nonzero.
        bool up = eventually([&] { return accepts_at(bind_, plain_port) && (!tls_port || port_accepts(tls_port)); },
                             std::chrono::seconds(10));
        ASSERT_TRUE(up) << "mosquitto did not start; log: " << log;
    }
    // Stops the broker reading, so that what clients send piles up.
    void freeze() { ::kill(pid_, SIGSTOP); }
    // SIGKILL ends even a broker stopped by freeze, and gives it no chance to close connections
    // cleanly. waitpid reaps it before pid_ is cleared.
    void kill_now() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // SIGTERM lets mosquitto shut down on its own. waitpid blocks until it has exited.
    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // A reference, so the TempDir must outlive the Broker.
    const TempDir& dir_;
    std::string bind_;
    fs::path conf_;
    pid_t pid_ = -1;

public:
    std::uint16_t plain_port;
    // 0 means there is no TLS listener, which start's wait then skips.
    std::uint16_t tls_port = 0;
};

// One message as delivered to a Subscriber. qos is the delivered level, and since the subscription
// asks for QoS 2, it equals the published level.
struct Received {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
};

// A separate client on the broker's plain listener, with its own thread.
class Subscriber {
public:
    // `this` is the callback userdata, so the object must stay at one address while the client
    // runs. The constructor blocks until a SUBACK arrives, so anything published after it returns
    // is delivered.
    Subscriber(std::uint16_t port, const std::string& pattern, const std::string& host = "127.0.0.1")
        : pattern_(pattern) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            // Subscribes from the connect callback, and only on a successful connection (rc 0).
            // Any later connect callback subscribes again.
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->pattern_.c_str(), 2);
        });
        // Runs on the client's loop thread, so the flag is set under the mutex that the
        // constructor's wait also takes.
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->mutex_);
            s->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->mutex_);
            // The payload is copied with its explicit length, so empty payloads and embedded NUL
            // bytes arrive intact.
            s->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                            static_cast<std::size_t>(msg->payloadlen)),
                                    msg->qos, msg->retain});
        });
        // 30 is the keepalive in seconds. mosquitto_loop_start then runs the network loop, and the
        // callbacks, on a thread of its own.
        EXPECT_EQ(mosquitto_connect(m_, host.c_str(), port, 30), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(m_);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex_);
            return subscribed_;
        })) << "the subscriber was not subscribed";
    }
    // The loop thread is joined before mosquitto_destroy, so no callback can run on a freed client
    // or a destroyed Subscriber.
    ~Subscriber() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    // Returns a copy taken under the lock, so callers can scan it while more messages keep
    // arriving.
    std::vector<Received> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Waits until `count` messages have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        // Counts with >=, so extra messages do not make the wait fail.
        return eventually([&] { return messages().size() >= count; }, limit);
    }
    bool has(const std::string& topic, const std::string& payload) {
        for (const auto& m : messages())
            if (m.topic == topic && m.payload == payload) return true;
        return false;
    }

private:
    std::string pattern_;
    mosquitto* m_ = nullptr;
    std::mutex mutex_;
    bool subscribed_ = false;
    std::vector<Received> messages_;
};

// keep_alive stays -1 and user and password stay empty unless the packet carries them. A flag that
// is set with a zero-length field gives an empty string, not nullopt.
struct ConnectPacket {
    std::string client_id;
    int keep_alive = -1;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// Accepts one connection on a free loopback port and reads the client's
// MQTT 3.1.1 CONNECT packet from it, answering nothing.
class RawListener {
public:
    RawListener() {
        fd_ = zelvorn::testing::listen_on_loopback(port);
    }
    ~RawListener() { ::close(fd_); }

    // Waits up to 10 s for a connection and up to 5 s for each read. Reads only the first packet,
    // which must start with 0x10. Returns nullopt on a timeout, end of stream, another packet type
    // or a protocol name other than "MQTT". Closes the connection without sending CONNACK.
    std::optional<ConnectPacket> connect_packet() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return std::nullopt;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return std::nullopt;
        std::string bytes;
        // Reads until at least n bytes are buffered. Returns false after 5 s of silence, at end of
        // stream or on a read error. It may read past n.
        auto need = [&](std::size_t n) {
            while (bytes.size() < n) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1) return false;
                char buf[512];
                ssize_t got = ::read(c, buf, sizeof buf);
                if (got <= 0) return false;
                bytes.append(buf, static_cast<std::size_t>(got));
            }
            return true;
        };
        std::optional<ConnectPacket> out;
        // at starts at 1 because byte 0 is the fixed header. The remaining-length bytes follow it.
        std::size_t remaining = 0, shift = 0, at = 1;
        bool ok = need(2) && static_cast<unsigned char>(bytes[0]) == 0x10;
        // For example, the bytes 0xC1 0x02 give 0x41 (65) plus 2<<7 (256), so 321 remaining bytes,
        // and at ends at 3.
        while (ok) {  // the remaining length, 7 bits a byte
            ok = need(at + 1);
            if (!ok) break;
            auto b = static_cast<unsigned char>(bytes[at++]);
            remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
        }
        // Parsing starts only once the whole packet, fixed header plus remaining bytes, has been
        // buffered.
        if (ok && need(at + remaining)) {
            std::size_t pos = at;
            auto u16 = [&] {
                // Big-endian: the bytes 0x00 0x1E read as 30.
                int v = (static_cast<unsigned char>(bytes[pos]) << 8) | static_cast<unsigned char>(bytes[pos + 1]);
                pos += 2;
                return v;
            };
            // Reads a string with a two-byte length prefix. substr stops at the buffer's end if
            // the length runs past it.
            auto text = [&] {
                int n = u16();
                std::string s = bytes.substr(pos, static_cast<std::size_t>(n));
                pos += static_cast<std::size_t>(n);
                return s;
            };
            ConnectPacket packet;
            // The protocol name "MQTT" belongs to MQTT 3.1.1. Any other name leaves out empty.
            if (text() == "MQTT") {
                pos += 1;  // protocol level
                // Of the flags, only the will (0x04), user name (0x80) and password (0x40) bits
                // are read. The fields follow in protocol order: will topic and message, then
                // user, then password.
                auto flags = static_cast<unsigned char>(bytes[pos++]);
                packet.keep_alive = u16();
                packet.client_id = text();
                if (flags & 0x04) {  // a will: topic and message
                    text();
                    text();
                }
                if (flags & 0x80) packet.user = text();
                if (flags & 0x40) packet.password = text();
                out = packet;
            }
        }
        ::close(c);
        return out;
    }

    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

}  // namespace zelvorn::testing
