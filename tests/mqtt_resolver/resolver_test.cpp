// The MQTT client while the broker's name lookup hangs. A preloaded resolver
// (resolver_shim.c) holds the made-up broker name until the test lets go;
// meanwhile every worker of the run time must go on serving commands.
#include "lib/mqtt.hpp"
#include "peers/master_support.hpp"
#include "peers/mqtt_broker.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <iostream>

using namespace zelvorn::testing;
using namespace std::chrono_literals;
using zelvorn::peers::Child;
using zelvorn::peers::free_port;
using zelvorn::peers::read_file;
using zelvorn::peers::source_dir;
using zelvorn::peers::temp_dir;

namespace {

constexpr const char* kBrokerName = "broker.zelvorn.test";

// Control functions of the preloaded resolver shim, found by symbol name at run time; each pointer
// stays null when the shim is not loaded.
struct Shim {
    void (*hold)(const char*) = nullptr;
    void (*release)() = nullptr;
    int (*waiting)() = nullptr;
    unsigned long (*lookups)() = nullptr;

    static Shim find() {
        Shim s;
        s.hold = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "resolver_shim_hold"));
        s.release = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "resolver_shim_release"));
        s.waiting = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "resolver_shim_waiting"));
        s.lookups = reinterpret_cast<unsigned long (*)()>(::dlsym(RTLD_DEFAULT, "resolver_shim_lookups"));
        return s;
    }
    // Any missing symbol means the shim is absent, and the fixture stops the test in SetUp.
    bool loaded() const { return hold && release && waiting && lookups; }
};

// The host goes through boost::json serialisation, so blanks, tabs and quotes in it reach the
// command as valid JSON.
std::string connect_args(const std::string& host, std::uint16_t port, bool tls = false) {
    return R"({"host":)" + boost::json::serialize(boost::json::value(host)) + R"(,"port":)" + std::to_string(port) +
           R"(,"clientId":"zelvorn-resolver","useTls":)" + (tls ? "true" : "false") + "}";
}

std::string read_args(std::uint16_t port) {
    return R"({"connection":{"mode":"tcp","serial":{"port":"none","baud_rate":9600,"data_bits":8,"stop_bits":1,)"
           R"("parity":"None","timeout_ms":1},"tcp":{"host":"127.0.0.1","port":)" +
           std::to_string(port) +
           R"(,"timeout_ms":3000}},"config":{"slave_id":1,"function_code":3,"start_address":0,"quantity":4,)"
           R"("poll_interval_ms":1000}})";
}

// Each test gets the shim's controls, a scratch directory and a harness that sends commands and
// records emitted events.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        shim = Shim::find();
        ASSERT_TRUE(shim.loaded()) << "run with LD_PRELOAD of the resolver shim (CTest does)";
    }
    void TearDown() override {
        // A held lookup would keep the run time from stopping.
        if (shim.loaded()) shim.release();
        // Disconnecting and waiting until no MQTT event loop is live keeps one test's client from
        // leaking into the next.
        h.call("disconnect_mqtt");
        EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s));
    }
    // Every mqtt-status payload emitted since the harness started, oldest first.
    std::vector<std::string> statuses() { return h.app.payloads_of("mqtt-status"); }
    bool said(const std::string& payload) {
        auto all = statuses();
        return std::find(all.begin(), all.end(), payload) != all.end();
    }

    Shim shim;
    TempDir dir;
    Harness h;
};

// While the only lookup sits parked in the shim, reads on every worker must still complete, and
// disconnect must end the client without waiting for that lookup.
TEST_F(ResolverTest, AHeldLookupHoldsUpNoWorkerAndDisconnectEndsTheTask) {
    auto work = temp_dir("resolver");
    const auto slave_port = free_port();
    Child slave({"/usr/bin/python3", source_dir() + "/tests/peers/master_pymodbus_slave.py", "tcp",
                 std::to_string(slave_port), (work / "writes.log").string()},
                (work / "pymodbus.log").string());
    ASSERT_TRUE(eventually([&] { return port_accepts(slave_port); }, 20s)) << read_file(work / "pymodbus.log");

    // Hold before connecting, so the client's first lookup parks instead of answering.
    shim.hold(kBrokerName);
    auto connect = h.send("connect_mqtt", connect_args(kBrokerName, free_port()));
    // The shim counts one caller inside its wait: the client's lookup has begun and is blocked.
    ASSERT_TRUE(eventually([&] { return shim.waiting() == 1; }, 10s)) << "the client never looked the name up";

    // Three rounds over the workers: the one the client started from included.
    const std::size_t reads = 3 * h.runtime.size();
    std::vector<std::shared_ptr<CapturingResponder>> calls;
    for (std::size_t i = 0; i < reads; ++i) calls.push_back(h.send("read_modbus", read_args(slave_port)));
    for (std::size_t i = 0; i < reads; ++i) {
        auto out = calls[i]->wait(30s);
        ASSERT_TRUE(out) << "read " << i << " did not finish while the lookup was held";
        ASSERT_TRUE(out->ok) << out->text;
        EXPECT_EQ(out->json().at("success"), true) << out->text;
        EXPECT_EQ(out->json().at("data"), boost::json::parse("[0,257,514,771]")) << out->text;
    }
    // connect_mqtt answers at once with null; connecting happens later in the client's own task.
    auto connected = connect->wait(5s);
    ASSERT_TRUE(connected && connected->ok);
    EXPECT_EQ(connected->text, "null");
    EXPECT_EQ(h.call("is_mqtt_connected").text, "true");
    // Had the held lookup returned early, the reads could have run on freed workers, so this check
    // is what makes them count.
    ASSERT_EQ(shim.waiting(), 1) << "the lookup ended before the reads did: they proved nothing";

    // Disconnect must return within 5 s while its lookup is still blocked inside getaddrinfo.
    ASSERT_EQ(h.call("disconnect_mqtt", "{}", 5s).text, "null");
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 2s))
        << "the task did not end while its lookup hung";
    // The abandoned call is still parked: the task ended without it.
    EXPECT_EQ(shim.waiting(), 1);

    // Let go: the abandoned call returns, nothing tries again.
    shim.release();
    // release clears the held name and broadcasts, so the parked caller wakes and returns.
    ASSERT_TRUE(eventually([&] { return shim.waiting() == 0; }, 5s));
    auto lookups = shim.lookups();
    // A client that had kept running would have time here to look the name up again; the counter
    // must not move.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(shim.lookups(), lookups) << "a stopped client looked the name up again";
    EXPECT_EQ(zelvorn::mqtt_live_event_loops(), 0);
}

// A second connect to an unheld made-up name must reach the broker while the first client's lookup
// stays parked.
TEST_F(ResolverTest, ANewConnectIsNotHeldUpByTheLookupOfTheOldOne) {
    Broker broker(dir);
    Subscriber sub(broker.plain_port, "resolver/#");
    shim.hold("held.zelvorn.test");
    ASSERT_TRUE(h.call("connect_mqtt", connect_args("held.zelvorn.test", broker.plain_port)).ok);
    ASSERT_TRUE(eventually([&] { return shim.waiting() == 1; }, 10s));
    // The broker by its own made-up name, which is not held.
    ASSERT_TRUE(h.call("connect_mqtt", connect_args(kBrokerName, broker.plain_port)).ok);
    // The publish arriving at the subscriber proves the new client connected through the broker's
    // made-up name.
    ASSERT_TRUE(h.call("publish_mqtt", R"({"topic":"resolver/a","payload":"through","qos":1,"retain":false})").ok);
    EXPECT_TRUE(eventually([&] { return sub.has("resolver/a", "through"); }));
    EXPECT_EQ(shim.waiting(), 1);
    // Only the newer client's loop runs; the replaced one ended despite its blocked lookup.
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 1; }, 2s));
}

// The time limit counts from the connect, so a lookup that never answers is
// told as one; the call keeps the client until it returns, and the client
// goes on from there.
TEST_F(ResolverTest, AHungLookupEndsInTheTimeLimitAndHoldsTheClientUntilItReturns) {
    Broker broker(dir);
    const std::string name = "hung.zelvorn.test";
    // The exact status told when the 10 s limit passes, naming host and port as given.
    const std::string limit_text = R"({"accepted":false,"error":"No answer from the broker )" + name + ":" +
                                   std::to_string(broker.plain_port) + R"( within 10 s"})";
    // The shim counts each lookup of a made-up name, so before + 1 later means exactly one call.
    const auto before = shim.lookups();
    shim.hold(name.c_str());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.call("connect_mqtt", connect_args(name, broker.plain_port)).ok);
    ASSERT_TRUE(eventually([&] { return shim.waiting() == 1; }, 5s)) << "the client never looked the name up";
    // The time left until 11 s after the connect: the limit counts from the connect, so its status
    // must come by then.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + 11s - std::chrono::steady_clock::now());
    ASSERT_TRUE(eventually([&] { return said(limit_text); }, left))
        << (statuses().empty() ? "no status" : statuses().back());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s) << "the limit was told early";

    // Past the pause after a failure: still the one call, nothing else on the client.
    std::this_thread::sleep_for(3s);
    // The client must not start a second lookup while its first is still blocked in the shim.
    EXPECT_EQ(shim.lookups(), before + 1) << "the client was called again while its call hung";
    EXPECT_EQ(shim.waiting(), 1);
    EXPECT_EQ(statuses().back(), limit_text);

    shim.release();
    EXPECT_TRUE(eventually([&] { return said(R"({"accepted":true,"error":null})"); }))
        << (statuses().empty() ? "no status" : statuses().back());
}

// Each connect replaces the one before while its lookup hangs; the
// abandoned lookups must not keep the blocking threads from the current one.
TEST_F(ResolverTest, ConnectsReplacedDuringHungLookupsDoNotHoldUpTheNext) {
    // Seventy abandoned lookups stay parked at once.
    constexpr unsigned kHung = 70;
    Broker broker(dir);
    const auto before = shim.lookups();
    shim.hold("held.zelvorn.test");
    for (unsigned i = 1; i <= kHung; ++i) {
        ASSERT_TRUE(h.call("connect_mqtt", connect_args("held.zelvorn.test", broker.plain_port)).ok);
        // Each connect must have begun its lookup before the next replaces it, or fewer than kHung
        // would park.
        ASSERT_TRUE(eventually([&] { return shim.lookups() == before + i; }, 5s))
            << "connect " << i << " never looked its name up; lookups: " << shim.lookups() - before;
    }
    // All of them are blocked together inside the shim.
    ASSERT_TRUE(eventually([&] { return shim.waiting() == static_cast<int>(kHung); }, 5s)) << shim.waiting();

    // A numeric address skips the shim's hold, so this connect depends only on getting a thread
    // for its connection.
    ASSERT_TRUE(h.call("connect_mqtt", connect_args("127.0.0.1", broker.plain_port)).ok);
    EXPECT_TRUE(eventually([&] { return said(R"({"accepted":true,"error":null})"); }, 2s))
        << (statuses().empty() ? "no status" : statuses().back());
    // None of the abandoned lookups returned, so acceptance came while all seventy were still
    // blocked.
    EXPECT_EQ(shim.waiting(), static_cast<int>(kHung));
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 1; }, 2s))
        << "replaced clients still run: " << zelvorn::mqtt_live_event_loops();
}

constexpr const char* kAccepted = R"({"accepted":true,"error":null})";
// The first status after a connect, before any broker has accepted the session.
constexpr const char* kNotYet = R"({"accepted":false,"error":null})";

// Built through boost::json so quotes in the text are escaped exactly as the client's status will
// be.
std::string failed(const std::string& text) {
    return boost::json::serialize(boost::json::object{{"accepted", false}, {"error", text}});
}

std::string publish_args(const std::string& topic, const std::string& payload) {
    return boost::json::serialize(
        boost::json::object{{"topic", topic}, {"payload", payload}, {"qos", 1}, {"retain", false}});
}

// A name with an IPv6 and an IPv4 address and a broker on only one of them:
// the other is tried too, and the session is told accepted only once the
// broker has taken it, with nothing told of the address that failed.
TEST_F(ResolverTest, ANameWithTwoAddressesReachesTheBrokerOnEither) {
    // needs_ipv6_listener marks the case that binds the broker on ::1, skipped where the host
    // lacks IPv6 loopback.
    struct Case {
        const char* name;
        const char* broker_at;
        bool needs_ipv6_listener;
    };
    const Case cases[] = {
        {"six-four.zelvorn.test", "127.0.0.1", false},
        {"four-six.zelvorn.test", "::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_ipv6_listener) {
            if (auto why = zelvorn::testing::no_ipv6_loopback()) {
                std::cout << "[  SKIPPED ] " << c.name << " with the broker on ::1: " << *why << "\n";
                continue;
            }
        }
        // The broker listens only on broker_at, so the first address the shim gives is refused.
        Broker broker(dir, "", "", c.broker_at);
        Subscriber sub(broker.plain_port, "two/#", c.broker_at);
        // Only statuses after this point belong to this case's connect.
        const auto told = statuses().size();
        ASSERT_TRUE(h.call("connect_mqtt", connect_args(c.name, broker.plain_port)).ok);
        // Published before acceptance, it must wait in the client and arrive once the session is
        // up.
        ASSERT_TRUE(h.call("publish_mqtt", publish_args("two/early", "before the broker took it")).ok);
        ASSERT_TRUE(eventually([&] { return statuses().size() >= told + 2; }, 12s))
            << (statuses().empty() ? "no status" : statuses().back());
        auto all = statuses();
        // Exactly not-yet then accepted: the refused first address produced no status of its own.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(told), all.end()),
                  (std::vector<std::string>{kNotYet, kAccepted}));
        // Accepted means the messages go through, at once.
        ASSERT_TRUE(h.call("publish_mqtt", publish_args("two/late", "after")).ok);
        EXPECT_TRUE(eventually([&] { return sub.has("two/late", "after"); }, 5s));
        EXPECT_TRUE(sub.has("two/early", "before the broker took it"));
        ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
        ASSERT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s));
    }
}

// Neither address takes the connection: the last one's failure is told, and
// both were tried within the attempt's one limit.
TEST_F(ResolverTest, WhenNoAddressConnectsTheLastOnesFailureIsTold) {
    // A free port with nothing listening, so both loopback addresses refuse.
    const auto port = free_port();
    const std::string p = std::to_string(port);
    struct Case {
        const char* name;
        std::string reason;
    };
    const Case cases[] = {
        {"six-four.zelvorn.test", "Cannot connect to six-four.zelvorn.test:" + p + " (127.0.0.1): Connection refused"},
        {"four-six.zelvorn.test", "Cannot connect to four-six.zelvorn.test:" + p + " (::1): Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto told = statuses().size();
        ASSERT_TRUE(h.call("connect_mqtt", connect_args(c.name, port)).ok);
        // 12 s leaves room for both attempts within the one 10 s limit.
        ASSERT_TRUE(eventually([&] { return statuses().size() >= told + 2; }, 12s));
        auto all = statuses();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(told), all.end()),
                  (std::vector<std::string>{kNotYet, failed(c.reason)}));
        ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
        ASSERT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s));
    }
}

// A blank pasted with the broker's address: no connection, never accepted,
// and the status says why. The running broker sees nothing.
TEST_F(ResolverTest, AHostWithABlankIsNeverAccepted) {
    Broker broker(dir);
    Subscriber sub(broker.plain_port, "blank/#");
    // Leading, trailing and tab blanks around a numeric address, and a trailing blank after a
    // made-up name.
    for (const std::string host : {" 127.0.0.1", "127.0.0.1 ", "\t127.0.0.1", "broker.zelvorn.test "}) {
        SCOPED_TRACE("[" + host + "]");
        const auto told = statuses().size();
        const auto lookups = shim.lookups();
        ASSERT_TRUE(h.call("connect_mqtt", connect_args(host, broker.plain_port)).ok);
        ASSERT_TRUE(h.call("publish_mqtt", publish_args("blank/x", host)).ok);
        ASSERT_TRUE(eventually([&] { return statuses().size() >= told + 2; }, 12s));
        // Past the pause: the retry says nothing new.
        auto pauses = zelvorn::mqtt_pauses_begun();
        ASSERT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() >= pauses + 1; }, 10s));
        auto all = statuses();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(told), all.end()),
                  (std::vector<std::string>{kNotYet, failed("Cannot resolve \"" + host + "\": a host name holds no blanks")}));
        // The host is refused before any lookup, so the shim's counter stays put.
        EXPECT_EQ(shim.lookups(), lookups) << "the name with its blank was looked up";
        ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
        ASSERT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s));
    }
    // None of the publishes, queued while the host was refused, ever reached the broker.
    EXPECT_TRUE(sub.messages().empty());
}

TEST_F(ResolverTest, TheStatusNamesAnUnknownHost) {
    // The shim makes the system resolver accept only numeric hosts, so this name fails with
    // EAI_NONAME, whose glibc text is "Name or service not known".
    ASSERT_TRUE(h.call("connect_mqtt", connect_args("no-such-broker.example", 1883)).ok);
    EXPECT_TRUE(eventually([&] {
        return said(R"({"accepted":false,"error":"Cannot resolve no-such-broker.example: Name or service not known"})");
    })) << (statuses().empty() ? "no status" : statuses().back());
}

// The library is given the name, not the address the shim found for it: the
// broker's certificate is checked against that name.
TEST_F(ResolverTest, TlsChecksTheCertificateAgainstTheBrokerName) {
    TestCertificates certs(dir);
    // A certificate issued for the made-up broker name only, signed by the test CA.
    TestCertificates::sign(dir, "named", std::string("subjectAltName=DNS:") + kBrokerName);
    // Makes the new certificate and key readable by any user.
    for (const auto* f : {"named.crt", "named.key"}) ::chmod((dir.path / f).c_str(), 0644);
    Broker named(dir, "", "named");
    Broker other(dir, "", "server");  // a certificate for 127.0.0.1 and localhost only
    Subscriber named_sub(named.plain_port, "tls/#");
    Subscriber other_sub(other.plain_port, "tls/#");
    // The client trusts the test CA through SSL_CERT_FILE for the rest of this test.
    ScopedEnv trust("SSL_CERT_FILE", certs.ca.string());

    ASSERT_TRUE(h.call("connect_mqtt", connect_args(kBrokerName, other.tls_port, true)).ok);
    ASSERT_TRUE(h.call("publish_mqtt", R"({"topic":"tls/wrong","payload":"x","qos":1,"retain":false})").ok);
    ASSERT_TRUE(eventually([&] {
        auto all = statuses();
        return !all.empty() && all.back().find("TLS failure") != std::string::npos;
    })) << (statuses().empty() ? "no status" : statuses().back());
    EXPECT_FALSE(said(R"({"accepted":true,"error":null})"));
    EXPECT_TRUE(other_sub.messages().empty()) << "a certificate for other names was accepted";

    // Same name, a certificate that lists it: this handshake must pass and messages must flow.
    ASSERT_TRUE(h.call("connect_mqtt", connect_args(kBrokerName, named.tls_port, true)).ok);
    ASSERT_TRUE(h.call("publish_mqtt", R"({"topic":"tls/named","payload":"by name","qos":1,"retain":false})").ok);
    EXPECT_TRUE(eventually([&] { return named_sub.has("tls/named", "by name"); }));
    EXPECT_TRUE(said(R"({"accepted":true,"error":null})"));
}

// What a TLS client asks for by name: one handshake on a loopback port,
// with the server's certificate, the client's server name noted.
class NameTakingTlsListener {
public:
    // One thread serves a single handshake and records the server name the client sent.
    NameTakingTlsListener(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
        fd_ = zelvorn::testing::listen_on_loopback(port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            // With no client within 15 s the thread ends and name_ stays empty, which the test
            // reports as no handshake.
            if (::poll(&p, 1, 15000) != 1) return;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // A 5 s receive timeout keeps SSL_accept from blocking forever on a client that stops
            // talking.
            timeval t{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // The result is ignored: the server name can be read once the client hello has
            // arrived, even if the handshake then fails.
            SSL_accept(ssl);
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(m_);
                // An empty string records a handshake that carried no server name, unlike nullopt,
                // which means none came.
                name_ = name ? name : "";
            }
            SSL_free(ssl);
            ::close(c);
        });
    }
    ~NameTakingTlsListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    // A copy taken under the lock, since the handshake thread writes name_.
    std::optional<std::string> name() {
        std::lock_guard lock(m_);
        return name_;
    }
    std::uint16_t port = 0;

private:
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::optional<std::string> name_;
};

// The library is given an address; the handshake must still ask for the
// name, or a broker that serves several names cannot pick its certificate.
TEST_F(ResolverTest, TheTlsHandshakeAsksForTheBrokerName) {
    TestCertificates certs(dir);
    TestCertificates::sign(dir, "named", std::string("subjectAltName=DNS:") + kBrokerName);
    NameTakingTlsListener listener((dir.path / "named.crt").string(), (dir.path / "named.key").string());
    ScopedEnv trust("SSL_CERT_FILE", certs.ca.string());
    ASSERT_TRUE(h.call("connect_mqtt", connect_args(kBrokerName, listener.port, true)).ok);
    ASSERT_TRUE(eventually([&] { return listener.name().has_value(); }, 12s)) << "no handshake";
    // The client must send the broker name as SNI even though it connects to the resolved address.
    EXPECT_EQ(*listener.name(), kBrokerName);
}

}  // namespace
