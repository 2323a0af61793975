/*
 * Tests drive the MQTT commands connect_mqtt, publish_mqtt, disconnect_mqtt and is_mqtt_connected
 * through a Harness, then check the results in three places: a real mosquitto broker watched by a
 * Subscriber, a bare socket (RawListener or SilentListener), and the "mqtt-status" events the app
 * emits. Each test gets a fresh folder and harness. TearDown disconnects and waits until
 * zelvorn::mqtt_live_event_loops() reaches zero, so no client task outlives its test. h.call
 * returns an Outcome. h.send returns a responder whose answers can be counted later, which lets a
 * test issue many calls without waiting. A rise in zelvorn::mqtt_pauses_begun() is how tests see
 * that a connection attempt failed and a retry pause began.
 */
#include "lib/mqtt.hpp"
#include "mqtt_broker.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace zelvorn::testing;
using namespace std::chrono_literals;

namespace {

std::string connect_args(std::uint16_t port, const std::string& extra = "", bool tls = false) {
    return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"clientId":"zelvorn-test","useTls":)" +
           (tls ? "true" : "false") + extra + "}";
}

// Built with boost::json, so quotes, line feeds and NUL bytes in the payload are escaped and qos
// goes out as a JSON integer.
std::string publish_args(const std::string& topic, const std::string& payload, int qos, bool retain = false) {
    boost::json::object o{{"topic", topic}, {"payload", payload}, {"qos", qos}, {"retain", retain}};
    return boost::json::serialize(o);
}

// A call counts once it has at least one answer. Calls still waiting count zero.
std::size_t answered(const std::vector<std::shared_ptr<CapturingResponder>>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c->answers() > 0; });
}

class MqttTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every client's task must be gone before the run time is.
        h.call("disconnect_mqtt");
        // disconnect_mqtt is called even in tests that never connected. The task count must then
        // reach zero within 5 s.
        EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s))
            << "an event loop task outlived its client";
    }
    Outcome connect(const std::string& args) { return h.call("connect_mqtt", args); }
    Outcome publish(const std::string& topic, const std::string& payload, int qos, bool retain = false) {
        return h.call("publish_mqtt", publish_args(topic, payload, qos, retain));
    }

    // Declared before h, so the harness is destroyed before the folder.
    TempDir dir;
    Harness h;
};

// With no client at all, publishing fails with a fixed message, while disconnecting still succeeds
// and answers null.
TEST_F(MqttTest, WithoutClientNothingIsConnected) {
    EXPECT_EQ(h.call("is_mqtt_connected").text, "false");
    auto out = publish("a/b", "x", 0);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Not connected to MQTT broker");
    out = h.call("disconnect_mqtt");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "null");
}

TEST_F(MqttTest, PublishesBytesWithMappedQos) {
    // The subscriber waits for its SUBACK before the client connects, so no publish below can be
    // missed.
    Broker broker(dir);
    Subscriber sub(broker.plain_port, "t/#");
    ASSERT_EQ(connect(connect_args(broker.plain_port)).text, "null");
    EXPECT_EQ(h.call("is_mqtt_connected").text, "true");

    struct Case {
        int qos_arg;
        int delivered_qos;
        std::string payload;
    };
    // Expected mapping: qos 3 and 255 are delivered at QoS 0. The payloads cover JSON text,
    // non-ASCII bytes with quotes and a line feed, an embedded NUL kept by the explicit length 10
    // (without it the string would end at "nul"), and an empty payload.
    const Case cases[] = {
        {0, 0, R"({"tab":"A","values":[1,2,3]})"},
        {1, 1, "\xC3\xBC\xE2\x82\xAC text with \"quotes\", commas\nand a line feed"},
        {2, 2, std::string("nul\0inside", 10)},
        {3, 0, "three is at most once"},
        {255, 0, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case gets its own topic t/i, so the checks below do not depend on delivery order
        // across QoS levels.
        auto out = publish("t/" + std::to_string(i), cases[i].payload, cases[i].qos_arg);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
    }
    ASSERT_TRUE(sub.wait_for(std::size(cases)));
    auto got = sub.messages();
    // An exact count after the wait: a duplicate delivery, such as a QoS 1 resend, would fail
    // here.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto it = std::find_if(got.begin(), got.end(), [&](auto& m) { return m.topic == "t/" + std::to_string(i); });
        ASSERT_NE(it, got.end()) << i;
        EXPECT_EQ(it->payload, cases[i].payload) << i;
        EXPECT_EQ(it->qos, cases[i].delivered_qos) << "qos argument " << cases[i].qos_arg;
        EXPECT_FALSE(it->retain);
    }
}

TEST_F(MqttTest, RefusedTopicsAndArgumentsLeaveTheClientUsable) {
    Broker broker(dir);
    Subscriber sub(broker.plain_port, "ok/#");
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    struct Case {
        std::string args;
        std::string text_part;
    };
    // Refused: wildcard topics, an empty topic, qos outside 0 to 255 (256 and -1), a non-integer
    // qos written as 1.0, a retain that is not a boolean, and a missing payload. Each failure text
    // must contain the expected part.
    const Case cases[] = {
        {publish_args("ok/#", "x", 0), "Topic must not contain the wildcards '+' or '#'"},
        {publish_args("a/+/b", "x", 1), "Topic must not contain the wildcards '+' or '#'"},
        {publish_args("", "x", 0), "Invalid topic"},
        {R"({"topic":"ok/a","payload":"x","qos":256,"retain":false})", "invalid args `qos`"},
        {R"({"topic":"ok/a","payload":"x","qos":-1,"retain":false})", "invalid args `qos`"},
        {R"({"topic":"ok/a","payload":"x","qos":1.0,"retain":false})", "invalid args `qos`"},
        {R"({"topic":"ok/a","payload":"x","qos":0,"retain":"yes"})", "invalid args `retain`"},
        {R"({"topic":"ok/a","qos":0,"retain":false})", "missing required key payload"},
    };
    for (const auto& c : cases) {
        auto out = h.call("publish_mqtt", c.args);
        EXPECT_FALSE(out.ok) << c.args;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.args << " -> " << out.text;
    }
    // The one valid publish must arrive and be the only delivery, which shows that no refused call
    // reached the broker and the client still works.
    ASSERT_TRUE(publish("ok/after", "still works", 1).ok);
    ASSERT_TRUE(sub.wait_for(1));
    auto got = sub.messages();
    ASSERT_EQ(got.size(), 1u) << "a refused publish reached the broker";
    EXPECT_EQ(got[0].topic, "ok/after");
}

TEST_F(MqttTest, ConnectArgumentsFollowTheBridgeRules) {
    struct Case {
        std::string args;
        bool accepted;
        std::string text_part;
    };
    // A connect is accepted on its arguments alone, even to port 1. Null username and password
    // count as absent. 65536 lies outside the port range.
    const Case cases[] = {
        {R"({"host":"127.0.0.1","port":1,"clientId":"c","useTls":false})", true, "null"},
        {R"({"host":"127.0.0.1","port":1,"clientId":"c","username":null,"password":null,"useTls":false})", true,
         "null"},
        {R"({"host":"127.0.0.1","port":65536,"clientId":"c","useTls":false})", false, "invalid args `port`"},
        {R"({"host":"127.0.0.1","port":1,"useTls":false})", false, "missing required key clientId"},
        {R"({"host":"127.0.0.1","port":1,"clientId":"c","username":5,"useTls":false})", false,
         "invalid args `username`"},
        {R"({"host":"127.0.0.1","port":1,"clientId":"c","useTls":1})", false, "invalid args `useTls`"},
    };
    for (const auto& c : cases) {
        // Each case starts with no client, so a refused connect must leave is_mqtt_connected
        // false.
        h.call("disconnect_mqtt");
        auto out = connect(c.args);
        EXPECT_EQ(out.ok, c.accepted) << c.args << " -> " << out.text;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.args << " -> " << out.text;
        EXPECT_EQ(h.call("is_mqtt_connected").text, c.accepted ? "true" : "false") << c.args;
    }
}

TEST_F(MqttTest, RetainFlagReachesTheBroker) {
    Broker broker(dir);
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    {
        // The live subscriber is scoped so it disconnects before the late one subscribes. kept0
        // shows the retain flag also works at QoS 0.
        Subscriber live(broker.plain_port, "r/#");
        ASSERT_TRUE(publish("r/kept", "kept value", 1, true).ok);
        ASSERT_TRUE(publish("r/not", "not kept", 1, false).ok);
        ASSERT_TRUE(publish("r/kept0", "kept at qos 0", 0, true).ok);
        ASSERT_TRUE(live.wait_for(3));
    }
    // Only retained messages are handed to a subscriber that comes later.
    Subscriber late(broker.plain_port, "r/#");
    // The marker is published after the late subscription. Retained messages come with the
    // subscription itself, so once the marker is seen they are already there.
    ASSERT_TRUE(publish("r/marker", "after", 1).ok);
    ASSERT_TRUE(eventually([&] { return late.has("r/marker", "after"); }));
    std::map<std::string, Received> by_topic;
    // Keyed by topic, so a later message on the same topic replaces an earlier one.
    for (const auto& m : late.messages()) by_topic[m.topic] = m;
    ASSERT_TRUE(by_topic.count("r/kept"));
    EXPECT_TRUE(by_topic["r/kept"].retain);
    EXPECT_EQ(by_topic["r/kept"].payload, "kept value");
    ASSERT_TRUE(by_topic.count("r/kept0"));
    EXPECT_TRUE(by_topic["r/kept0"].retain);
    EXPECT_FALSE(by_topic.count("r/not")) << "a message without retain was kept";
}

TEST_F(MqttTest, TheBrokerAcceptsOrRefusesTheCredentials) {
    // Creates a password file with one user. chmod lets the broker, under its own user, read it.
    run_ok("mosquitto_passwd -c -b " + (dir.path / "passwd").string() + " alice secret");
    ::chmod((dir.path / "passwd").c_str(), 0644);
    // Anonymous clients are allowed, so any credentials sent must be right.
    Broker broker(dir, "password_file " + (dir.path / "passwd").string());
    Subscriber sub(broker.plain_port, "cred/#");

    struct Case {
        const char* name;
        std::string extra;
        bool accepted;
    };
    // The empty and the null user cases are expected to pass despite the wrong password, because
    // no user name or password goes into CONNECT (see the next test) and anonymous clients are
    // allowed. A user with no password sends a zero-length password, which the broker refuses.
    const Case cases[] = {
        {"right-password", R"(,"username":"alice","password":"secret")", true},
        {"wrong-password", R"(,"username":"alice","password":"wrong")", false},
        {"missing-password", R"(,"username":"alice")", false},
        {"empty-user-any-password", R"(,"username":"","password":"wrong")", true},
        {"null-user", R"(,"username":null,"password":"wrong")", true},
    };
    for (const auto& c : cases) {
        // Read before connect, so a pause begun by this case's own failed attempt is counted.
        auto pauses_before = zelvorn::mqtt_pauses_begun();
        // connect_mqtt succeeds whatever the credentials, and so does publish. A refusal shows
        // only later, as a pause.
        ASSERT_TRUE(connect(connect_args(broker.plain_port, c.extra)).ok) << c.name;
        ASSERT_TRUE(publish(std::string("cred/") + c.name, "x", 1).ok) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(eventually([&] { return sub.has(std::string("cred/") + c.name, "x"); })) << c.name;
        } else {
            // A refused connection is retried after a pause; the message never gets out.
            EXPECT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() > pauses_before; }, 10s)) << c.name;
            EXPECT_FALSE(sub.has(std::string("cred/") + c.name, "x")) << c.name;
        }
        h.call("disconnect_mqtt");
        // The old task must be gone before the next case, so the pause counter moves only for the
        // next client.
        ASSERT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 5s));
    }
}

// The broker reads a zero-length password as none, so what the client puts
// into its CONNECT packet is read from the wire by a bare listener.
TEST_F(MqttTest, ConnectPacketCarriesTheOptions) {
    struct Case {
        std::string extra;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    // With a user name, a null or absent password still produces a password field of length zero.
    // An empty or null user name drops both the user name and the password, even when a password
    // is given.
    const Case cases[] = {
        {R"(,"username":"alice","password":"secret")", "alice", "secret"},
        {R"(,"username":"bob","password":null)", "bob", ""},
        {R"(,"username":"bob")", "bob", ""},
        {R"(,"username":"","password":"secret")", std::nullopt, std::nullopt},
        {R"(,"username":null,"password":"secret")", std::nullopt, std::nullopt},
        {R"(,"password":"secret")", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new listener on a new port for each case. connect_mqtt returns before anything is
        // read, so connect_packet then accepts the client's pending connection.
        RawListener listener;
        ASSERT_TRUE(connect(connect_args(listener.port, c.extra)).ok) << c.extra;
        auto packet = listener.connect_packet();
        // Disconnecting right after the read stops the client, which never gets a CONNACK, before
        // the next case.
        h.call("disconnect_mqtt");
        ASSERT_TRUE(packet) << c.extra;
        EXPECT_EQ(packet->client_id, "zelvorn-test");
        EXPECT_EQ(packet->keep_alive, 30);
        EXPECT_EQ(packet->user, c.user) << c.extra;
        EXPECT_EQ(packet->password, c.password) << c.extra;
    }
    // An empty client id goes to the broker as it is.
    RawListener listener;
    // The client id "" must reach the wire unchanged.
    ASSERT_TRUE(connect(R"({"host":"127.0.0.1","port":)" + std::to_string(listener.port) +
                        R"(,"clientId":"","useTls":false})")
                    .ok);
    auto packet = listener.connect_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->client_id, "");
}

TEST_F(MqttTest, TlsTrustsTheSystemRootsAndChecksTheHostName) {
    // Both brokers share one folder. Each names its configuration and log by its plain port, and
    // each holds its own TLS listener.
    TestCertificates certs(dir);
    Broker good(dir, "", "server");
    Broker other(dir, "", "othername");
    Subscriber good_sub(good.plain_port, "tls/#");
    Subscriber other_sub(other.plain_port, "tls/#");

    {
        // Not trusted: the test CA is not among the system's roots.
        auto pauses_before = zelvorn::mqtt_pauses_begun();
        ASSERT_TRUE(connect(connect_args(good.tls_port, "", true)).ok);
        ASSERT_TRUE(publish("tls/untrusted", "x", 1).ok);
        // At least two more pauses means at least two attempts failed after this connect, giving
        // the publish time to go out if the handshake had passed.
        EXPECT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() >= pauses_before + 2; }, 10s));
        EXPECT_TRUE(good_sub.messages().empty()) << "a certificate from an untrusted CA was accepted";
    }

    // For the rest of the test SSL_CERT_FILE names the test CA, which the client is expected to
    // trust from here on. ScopedEnv restores the variable when the test ends.
    ScopedEnv trust("SSL_CERT_FILE", certs.ca.string());
    {
        // Trusted CA, certificate for another host name.
        auto pauses_before = zelvorn::mqtt_pauses_begun();
        ASSERT_TRUE(connect(connect_args(other.tls_port, "", true)).ok);
        ASSERT_TRUE(publish("tls/wrong-name", "x", 1).ok);
        EXPECT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() >= pauses_before + 2; }, 10s));
        EXPECT_TRUE(other_sub.messages().empty()) << "a certificate for another host name was accepted";
    }

    // This connect replaces the previous client. Now the CA and the name both match.
    ASSERT_TRUE(connect(connect_args(good.tls_port, "", true)).ok);
    ASSERT_TRUE(publish("tls/first", "over tls", 2).ok);
    ASSERT_TRUE(eventually([&] { return good_sub.has("tls/first", "over tls"); }));

    // A TLS connection that breaks must come back: the context is reused.
    good.stop();
    // The broker returns on the same ports. A new subscriber waits for its SUBACK, so the next
    // publish cannot be missed. 20 s leaves room for the client's retry pause.
    good.start();
    Subscriber again(good.plain_port, "tls/#");
    ASSERT_TRUE(publish("tls/again", "after restart", 1).ok);
    EXPECT_TRUE(eventually([&] { return again.has("tls/again", "after restart"); }, 20s));

    // The plain port speaks no TLS: nothing goes through it.
    ASSERT_TRUE(connect(connect_args(good.plain_port, "", true)).ok);
    // TLS toward a listener that speaks plain MQTT fails the handshake, so a pause must begin and
    // nothing is delivered.
    auto pauses_before = zelvorn::mqtt_pauses_begun();
    ASSERT_TRUE(publish("tls/plain-port", "x", 1).ok);
    EXPECT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() >= pauses_before + 1; }, 10s));
    EXPECT_FALSE(again.has("tls/plain-port", "x"));
}

TEST_F(MqttTest, MessagesQueuedWhileNoBrokerRunsArriveWhenItStarts) {
    TempDir broker_dir;
    std::uint16_t port = free_loopback_port();
    // Nothing listens on port yet, but connect still answers null. The pause seen next shows the
    // first attempt failed.
    ASSERT_EQ(connect(connect_args(port)).text, "null");
    EXPECT_EQ(h.call("is_mqtt_connected").text, "true");
    ASSERT_TRUE(eventually([] { return zelvorn::mqtt_pauses_begun() > 0; }, 5s));

    // Retained, so that they can be checked however soon the client gets in.
    std::vector<std::shared_ptr<CapturingResponder>> calls;
    // Eleven publishes are sent without waiting for answers, with qos cycling 0, 1, 2 through i %
    // 3. All are retained, so a subscriber that joins late still receives them.
    for (int i = 0; i < 11; ++i)
        calls.push_back(h.send("publish_mqtt", publish_args("q/" + std::to_string(i), "m" + std::to_string(i),
                                                            i % 3, true)));
    // The queue holds 10; the 11th (whichever comes last) waits for room.
    ASSERT_TRUE(eventually([&] { return answered(calls) == 10; }, 5s)) << answered(calls);
    // The extra 300 ms shows the eleventh call stays unanswered, rather than merely being slow.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered(calls), 10u) << "the 11th publish did not wait";

    // A broker appears on that port.
    std::string conf = "persistence false\nallow_anonymous true\nlistener " + std::to_string(port) + " 127.0.0.1\n";
    // The broker is started by hand on the port the client already targets, because Broker always
    // picks a new port. Its output is discarded.
    broker_dir.write("b.conf", conf);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execlp("mosquitto", "mosquitto", "-c", (broker_dir.path / "b.conf").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto stop = [&] {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    };
    // Once the broker is up, the queue drains and the waiting eleventh call is answered too.
    EXPECT_TRUE(eventually([&] { return answered(calls) == 11; }, 20s));
    // wait(0ms) only reads an answer that has already arrived. Every call, including the one that
    // waited, must report success.
    for (auto& c : calls) EXPECT_TRUE(c->wait(0ms) && c->wait(0ms)->ok);
    // Waits for the port before creating the Subscriber, because the Subscriber's connect is a
    // checked expectation.
    bool all = eventually([&] { return port_accepts(port); }, 10s);
    EXPECT_TRUE(all);
    if (all) {
        Subscriber late(port, "q/#");
        // All eleven retained messages are delivered when the late subscriber subscribes.
        EXPECT_TRUE(late.wait_for(11, 20s));
        for (int i = 0; i < 11; ++i)
            EXPECT_TRUE(late.has("q/" + std::to_string(i), "m" + std::to_string(i))) << i;
    }
    stop();
}

TEST_F(MqttTest, PublishingResumesAfterTheBrokerRestarts) {
    Broker broker(dir);
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    {
        Subscriber sub(broker.plain_port, "live/#");
        ASSERT_TRUE(publish("live/before", "1", 1).ok);
        ASSERT_TRUE(eventually([&] { return sub.has("live/before", "1"); }));
    }
    // Read before the stop, so the pause begun by the lost connection is what is counted.
    auto pauses_before = zelvorn::mqtt_pauses_begun();
    broker.stop();
    ASSERT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() > pauses_before; }, 10s))
        << "the loop did not notice the lost connection";
    // Sent while the broker is away: held until the client is back.
    ASSERT_TRUE(publish("live/while-down", "2", 1, true).ok);
    // Both are retained because the new subscriber appears only after the restart. QoS 1 and QoS 0
    // messages are both expected to be held and delivered.
    ASSERT_TRUE(publish("live/while-down0", "3", 0, true).ok);
    broker.start();
    Subscriber sub(broker.plain_port, "live/#");
    // live/after is published last. Waiting for it gives the held messages time to arrive, and the
    // two checks that follow expect them.
    ASSERT_TRUE(publish("live/after", "4", 2).ok);
    EXPECT_TRUE(eventually([&] { return sub.has("live/after", "4"); }, 20s));
    EXPECT_TRUE(sub.has("live/while-down", "2"));
    EXPECT_TRUE(sub.has("live/while-down0", "3"));
}

// Publishes sent one after another without waiting for their answers, many
// more than the queue holds: the broker gets them in the order sent, before
// and after a restart of the broker.
TEST_F(MqttTest, PublishesSentAheadArriveInTheOrderSent) {
    Broker broker(dir);
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    // 400 calls per round, far more than the queue's 10 slots, so many calls wait for room while
    // others go out.
    constexpr int kRound = 400;
    auto send_round = [&](int from) {
        std::vector<std::shared_ptr<CapturingResponder>> calls;
        for (int i = from; i < from + kRound; ++i)
            calls.push_back(h.send("publish_mqtt", publish_args("order/n", std::to_string(i), 1)));
        return calls;
    };
    // Turns payloads back into numbers in delivery order. The marker "-1" parses as well.
    auto order = [](Subscriber& sub) {
        std::vector<int> got;
        for (const auto& m : sub.messages()) got.push_back(std::stoi(m.payload));
        return got;
    };
    std::vector<int> expected(kRound);
    std::iota(expected.begin(), expected.end(), 0);
    {
        Subscriber sub(broker.plain_port, "order/#");
        auto calls = send_round(0);
        // The first round must arrive complete and exactly in the order 0 to 399.
        ASSERT_TRUE(sub.wait_for(kRound, 30s)) << sub.messages().size();
        EXPECT_EQ(order(sub), expected);
        EXPECT_TRUE(eventually([&] { return answered(calls) == static_cast<std::size_t>(kRound); }, 10s));
    }
    // While the broker is away the calls wait; the retained last one shows
    // the later subscriber that everything came in order.
    broker.stop();
    // The last status must report accepted false, so the client has seen the broker go before the
    // second round is sent.
    ASSERT_TRUE(eventually([&] {
        auto all = h.app.payloads_of("mqtt-status");
        return !all.empty() && all.back().find("\"accepted\":false") != std::string::npos;
    }, 10s));
    auto calls = send_round(kRound);
    broker.start();
    // This round's numbers run 400 to 799. Messages delivered before this subscriber joined are
    // not seen by it.
    Subscriber sub(broker.plain_port, "order/#");
    ASSERT_TRUE(eventually([&] { return answered(calls) == static_cast<std::size_t>(kRound); }, 30s))
        << answered(calls);
    // The marker goes out after all 400 calls are answered, so its arrival bounds what the
    // subscriber can still get.
    ASSERT_TRUE(publish("order/n", "-1", 1).ok);
    ASSERT_TRUE(eventually([&] { return sub.has("order/n", "-1"); }, 20s));
    auto got = order(sub);
    // What reached the broker before the subscriber did is gone for it; the rest in order.
    ASSERT_FALSE(got.empty());
    // The marker is removed. is_sorted and adjacent_find together require strictly rising numbers:
    // no reordering and no duplicates.
    got.pop_back();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "out of order";
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a message twice";
}

TEST_F(MqttTest, DisconnectDuringThePauseEndsTheTaskAndWaitingPublishes) {
    // Nothing listens on this port, so the client stays in its retry pauses.
    std::uint16_t port = free_loopback_port();  // nothing listens there
    auto pauses_before = zelvorn::mqtt_pauses_begun();
    ASSERT_TRUE(connect(connect_args(port)).ok);
    ASSERT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() > pauses_before; }, 5s));
    EXPECT_EQ(zelvorn::mqtt_live_event_loops(), 1);
    std::vector<std::shared_ptr<CapturingResponder>> calls;
    // Ten of the eleven calls are answered and one waits for room. Which one waits depends on the
    // order the calls are handled.
    for (int i = 0; i < 11; ++i) calls.push_back(h.send("publish_mqtt", publish_args("p", "x", 1)));
    ASSERT_TRUE(eventually([&] { return answered(calls) == 10; }, 5s)) << answered(calls);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(answered(calls), 10u);
    // Picks out the call that is still unanswered, whichever it is.
    auto waiting_call = *std::find_if(calls.begin(), calls.end(), [](auto& c) { return c->answers() == 0; });

    ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
    EXPECT_EQ(h.call("is_mqtt_connected").text, "false");
    // Within the 2 s pause, not after another attempt.
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 0; }, 2s));
    // The waiting call must get a failure that mentions "closed", not a success.
    auto waiting = waiting_call->wait(2s);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->ok) << "a publish into a stopped client was reported as queued";
    EXPECT_NE(waiting->text.find("closed"), std::string::npos) << waiting->text;
}

TEST_F(MqttTest, AConnectReplacesTheClientAndLeavesOneTask) {
    Broker broker(dir);
    Subscriber sub(broker.plain_port, "two/#");
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    // A second connect with another client id. The publish reaching the subscriber shows the new
    // client works, and the single loop shows the first client's task ended.
    ASSERT_TRUE(connect(R"({"host":"127.0.0.1","port":)" + std::to_string(broker.plain_port) +
                        R"(,"clientId":"second","useTls":false})")
                    .ok);
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 1; }, 5s))
        << zelvorn::mqtt_live_event_loops();
    ASSERT_TRUE(publish("two/x", "via the second", 1).ok);
    EXPECT_TRUE(eventually([&] { return sub.has("two/x", "via the second"); }));
    EXPECT_EQ(zelvorn::mqtt_live_event_loops(), 1);

    // Overlapping connects: whichever stores last stays, the rest stop.
    std::vector<std::shared_ptr<CapturingResponder>> calls;
    // Six connects are sent at once. Each must be answered within 5 s, and afterwards only one
    // task may remain.
    for (int i = 0; i < 6; ++i) calls.push_back(h.send("connect_mqtt", connect_args(broker.plain_port)));
    for (auto& c : calls) ASSERT_TRUE(c->wait(5s));
    EXPECT_TRUE(eventually([] { return zelvorn::mqtt_live_event_loops() == 1; }, 5s))
        << zelvorn::mqtt_live_event_loops();
}

}  // namespace

namespace {

// Large messages pile up unsent behind a broker that stops reading; when
// that broker dies they are gone, and the client must not go on waiting for
// their acknowledgement: the queue moves again once a broker is back.
TEST_F(MqttTest, MessagesLostWithADeadBrokerDoNotBlockTheQueue) {
    Broker broker(dir);
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    {
        Subscriber sub(broker.plain_port, "big/#");
        // A delivered first message shows the client is connected before the broker is frozen.
        ASSERT_TRUE(publish("big/first", "x", 1).ok);
        ASSERT_TRUE(eventually([&] { return sub.has("big/first", "x"); }));
    }
    broker.freeze();
    // Forty QoS 0 messages of 1 MiB each, 40 MiB in all, sent to a broker that no longer reads.
    const std::string big(1 << 20, 'b');
    constexpr int kCalls = 40;
    std::vector<std::shared_ptr<CapturingResponder>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(h.send("publish_mqtt", publish_args("big/n", big, 0)));
    // Some stay waiting: the socket is full and the queue behind it too.
    std::this_thread::sleep_for(1s);
    auto before = answered(calls);
    EXPECT_LT(before, static_cast<std::size_t>(kCalls)) << "nothing piled up; the check below proves nothing";
    // SIGKILL also ends the stopped process. The restart reuses the same port.
    broker.kill_now();
    broker.start();
    Subscriber sub(broker.plain_port, "big/#");
    // Every call must be answered once a broker is back, including those queued behind the lost
    // messages.
    EXPECT_TRUE(eventually([&] { return answered(calls) == kCalls; }, 30s)) << answered(calls) << " answered";
    ASSERT_TRUE(publish("big/last", "y", 1).ok);
    EXPECT_TRUE(eventually([&] { return sub.has("big/last", "y"); }, 30s)) << "the queue did not move again";
}

}  // namespace

namespace {

// Takes TCP connections into its queue and never accepts them: the client's
// CONNECT is never answered.
class SilentListener {
public:
    // The backlog of 8 lets the kernel finish the TCP handshake for queued connections without any
    // accept, so the client's connect succeeds while its CONNECT goes unanswered.
    SilentListener() {
        fd_ = zelvorn::testing::listen_on_loopback(port, 8);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

class MqttStatusTest : public MqttTest {
protected:
    // Payloads of every "mqtt-status" event so far, oldest first.
    std::vector<std::string> statuses() { return h.app.payloads_of("mqtt-status"); }
    std::string last() {
        auto all = statuses();
        return all.empty() ? "<none>" : all.back();
    }
    // Compares the exact text, so it must match the status format that kAccepted also spells out.
    bool ever_accepted() {
        for (const auto& s : statuses())
            if (s == R"({"accepted":true,"error":null})") return true;
        return false;
    }
};

// The expected first status after a connect, before any attempt has succeeded or failed.
constexpr const char* kNotYet = R"({"accepted":false,"error":null})";
constexpr const char* kAccepted = R"({"accepted":true,"error":null})";

std::string failed(const std::string& text) {
    // boost::json::object keeps insertion order, so failed("x") serializes as
    // {"accepted":false,"error":"x"}, in the same layout as the constants above.
    return boost::json::serialize(boost::json::object{{"accepted", false}, {"error", text}});
}

TEST_F(MqttStatusTest, EachFailureIsToldOnceWithItsReason) {
    run_ok("mosquitto_passwd -c -b " + (dir.path / "passwd").string() + " alice secret");
    ::chmod((dir.path / "passwd").c_str(), 0644);
    TestCertificates certs(dir);
    // One broker provides both a plain listener checked against the password file and a TLS
    // listener with the "server" certificate. SSL_CERT_FILE is not set here, so its CA is
    // untrusted.
    Broker broker(dir, "password_file " + (dir.path / "passwd").string(), "server");
    SilentListener silent;
    const std::uint16_t nobody = free_loopback_port();
    const std::string p = std::to_string(broker.plain_port);

    struct Case {
        const char* name;
        std::string args;
        std::string reason;
        std::chrono::seconds limit;
    };
    // The last case gets 30 s because each attempt waits 10 s for an answer to CONNECT, as the
    // expected reason states.
    const Case cases[] = {
        {"nothing listens", connect_args(nobody),
         "Cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused", 10s},
        {"wrong password", connect_args(broker.plain_port, R"(,"username":"alice","password":"wrong")"),
         "Connection Refused: not authorised.", 10s},
        {"untrusted certificate", connect_args(broker.tls_port, "", true),
         "TLS failure: OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed", 10s},
        {"no answer to CONNECT", connect_args(silent.port),
         "No answer from the broker 127.0.0.1:" + std::to_string(silent.port) + " within 10 s", 30s},
    };
    for (const auto& c : cases) {
        auto before = statuses().size();
        ASSERT_TRUE(connect(c.args).ok) << c.name;
        // Two new statuses are expected: the not-yet status from connect, then the failure.
        EXPECT_TRUE(eventually([&] { return statuses().size() >= before + 2; }, c.limit)) << c.name;
        // Told once: the retries that fail alike say nothing more.
        auto pauses = zelvorn::mqtt_pauses_begun();
        // Two more pauses mean two more failed attempts. The exact slice below must still hold
        // only those two statuses.
        ASSERT_TRUE(eventually([&] { return zelvorn::mqtt_pauses_begun() >= pauses + 2; }, c.limit)) << c.name;
        auto all = statuses();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  (std::vector<std::string>{kNotYet, failed(c.reason)}))
            << c.name;
        EXPECT_FALSE(ever_accepted()) << c.name;
        // Disconnecting ends this client before the next case counts statuses again.
        ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
    }
}

TEST_F(MqttStatusTest, AcceptanceLossAndReturnOfTheBroker) {
    Broker broker(dir);
    ASSERT_TRUE(connect(connect_args(broker.plain_port)).ok);
    // Expects kAccepted once the broker has answered the client's CONNECT.
    ASSERT_TRUE(eventually([&] { return last() == kAccepted; })) << last();
    broker.stop();
    ASSERT_TRUE(eventually([&] { return last() != kAccepted; })) << last();
    // The first failure after a working session reports the lost connection.
    EXPECT_EQ(last(), failed("Connection lost: The connection was lost."));
    // Away: every retry is refused, and that is told once.
    ASSERT_TRUE(eventually([&] {
        // The retries against the stopped broker are refused, and this is reported as a new
        // reason.
        return last() == failed("Cannot connect to 127.0.0.1:" + std::to_string(broker.plain_port) +
                                ": Connection refused");
    }, 10s)) << last();
    broker.start();
    ASSERT_TRUE(eventually([&] { return last() == kAccepted; }, 20s)) << last();
    // The full history: not yet, accepted, lost, refused, accepted again. Each change is reported
    // once, with no repeats from the refused retries.
    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              kNotYet, kAccepted, failed("Connection lost: The connection was lost."),
                              failed("Cannot connect to 127.0.0.1:" + std::to_string(broker.plain_port) +
                                     ": Connection refused"),
                              kAccepted}));

    // Once the disconnect has answered, the old session says nothing more.
    broker.stop();
    // The broker is already stopped, so the old client would otherwise go on failing and retrying.
    ASSERT_EQ(h.call("disconnect_mqtt").text, "null");
    auto told = statuses();
    // 2.5 s is longer than the 2 s retry pause, so a retry by the old session would have added a
    // status by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(statuses(), told);
}

}  // namespace
