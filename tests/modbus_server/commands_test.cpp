/*
 * Drives the server simulator through a test harness that calls a command by name with JSON
 * argument text and gets back an ok flag and the answer text. The commands start, stop and query
 * the server; set, snapshot, randomize and reset the four register tables; and report a local IPv4
 * address. Some tests open real loopback sockets to see whether a listener is present or gone
 * after a command.
 */
#include "modbus_server/register_tables.hpp"
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using zelvorn::testing::Conn;
using zelvorn::testing::free_port;
using zelvorn::testing::Harness;
using zelvorn::testing::start_server;

namespace {

// Builds the {"port":N} argument object that the start command parses.
std::string port_args(std::uint16_t port) { return "{\"port\":" + std::to_string(port) + "}"; }

// Fetches all four tables as one JSON object. A failed call is reported as a test failure, and the
// parse still runs on its text.
boost::json::object snapshot(Harness& h) {
    auto out = h.call("get_server_registers");
    EXPECT_TRUE(out.ok) << out.text;
    return out.json().as_object();
}

// Stopping a stopped server succeeds with null. A second start is refused while the first server
// keeps its open connection, and stopping then closes that connection from the server side.
TEST(SimulatorCommands, StartStopAndRunningState) {
    Harness h;
    EXPECT_EQ(h.call("is_server_running").text, "false");
    auto stop = h.call("stop_modbus_server");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.text, "null");

    auto port = start_server(h);
    ASSERT_NE(port, 0);
    EXPECT_EQ(h.call("is_server_running").text, "true");
    auto again = h.call("start_modbus_server", port_args(free_port()));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Server is already running");
    Conn still(port);
    EXPECT_TRUE(still.connected()) << "the first server must go on serving";

    EXPECT_TRUE(h.call("stop_modbus_server").ok);
    EXPECT_EQ(h.call("is_server_running").text, "false");
    EXPECT_TRUE(still.closed_by_peer());
}

// The test listener binds to a zeroed address, so the system chooses the port, and getsockname
// reads the chosen port back. Starting on that port must fail with the port and the system's
// message, and the state must stay stopped. After the test's socket closes, the same port starts
// normally.
TEST(SimulatorCommands, BindFailureLeavesTheServerStopped) {
    Harness h;
    // Another program's listener on the port (loopback only).
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto port = ntohs(a.sin_port);

    auto out = h.call("start_modbus_server", port_args(port));
    EXPECT_FALSE(out.ok);
    std::string prefix = "Cannot bind to port " + std::to_string(port) + ": ";
    EXPECT_EQ(out.text.rfind(prefix, 0), 0u) << out.text;
    EXPECT_GT(out.text.size(), prefix.size()) << "the system's text follows";
    EXPECT_EQ(h.call("is_server_running").text, "false");
    ::close(fd);
    // A later start may try again.
    EXPECT_TRUE(h.call("start_modbus_server", port_args(port)).ok);
    EXPECT_TRUE(h.call("stop_modbus_server").ok);
}

// Six starts are sent before any answer is awaited. Without a stop, exactly one may win and the
// rest report "already running". A racing stop can land between starts, so more than one may
// succeed and only at least one is required. After the final stop, no port may still accept and
// keep a connection, which is how a listener without a stored handle would show.
TEST(SimulatorCommands, OverlappingStartsLeaveOneServerWithAStoredHandle) {
    for (int round = 0; round < 10; ++round) {
        Harness h;
        std::vector<std::uint16_t> ports;
        std::vector<std::shared_ptr<zelvorn::testing::CapturingResponder>> pending;
        for (int i = 0; i < 6; ++i) {
            ports.push_back(free_port());
            pending.push_back(h.send("start_modbus_server", port_args(ports.back())));
        }
        // A stop racing the starts, in half of the rounds.
        if (round % 2) pending.push_back(h.send("stop_modbus_server"));
        int started = 0;
        for (std::size_t i = 0; i < 6; ++i) {
            auto out = pending[i]->wait();
            ASSERT_TRUE(out);
            if (out->ok) ++started;
            else EXPECT_EQ(out->text, "Server is already running");
        }
        if (round % 2) ASSERT_TRUE(pending.back()->wait());
        EXPECT_GE(started, 1);
        if (round % 2 == 0) EXPECT_EQ(started, 1);
        h.call("stop_modbus_server");
        EXPECT_EQ(h.call("is_server_running").text, "false");
        // Nothing may listen without a stored handle: every port is free again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto p : ports) {
            Conn c(p);
            if (c.connected()) EXPECT_TRUE(c.closed_by_peer(1000)) << "a listener was left on " << p;
        }
    }
}

TEST(SimulatorCommands, SetServerRegister) {
    Harness h;
    struct SetCase {
        const char* args;
        const char* table;
        std::size_t address;
        boost::json::value shown;
    };
    // Coils and discrete inputs show as JSON booleans, so the value 2 reads back as true.
    // Registers show as numbers. Address 65535 is the last index of each table.
    const SetCase cases[] = {
        {R"({"regType":"coils","address":7,"value":2})", "coils", 7, true},
        {R"({"regType":"discrete_inputs","address":65535,"value":1})", "discrete_inputs", 65535, true},
        {R"({"regType":"holding_registers","address":300,"value":4660})", "holding_registers", 300, 4660},
        {R"({"regType":"input_registers","address":65535,"value":65535})", "input_registers", 65535, 65535},
    };
    for (const auto& c : cases) {
        auto out = h.call("set_server_register", c.args);
        ASSERT_TRUE(out.ok) << c.args << " " << out.text;
        EXPECT_EQ(out.text, "null");
        EXPECT_EQ(snapshot(h)[c.table].as_array()[c.address], c.shown) << c.args;
    }
    ASSERT_TRUE(h.call("set_server_register", R"({"regType":"coils","address":7,"value":0})").ok);
    EXPECT_EQ(snapshot(h)["coils"].as_array()[7], false);

    // Register type names must match exactly, so a change of case or a trailing blank makes the
    // type unknown. The error quotes the name as it was given.
    auto unknown = h.call("set_server_register", R"({"regType":"Coils","address":1,"value":1})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "Unknown register type: Coils");
    EXPECT_EQ(h.call("set_server_register", R"({"regType":"holding registers ","address":1,"value":1})").text,
              "Unknown register type: holding registers ");

    // A value or address over 65535, a missing value, a non-string type and a negative address all
    // fail argument parsing with the "invalid args `" prefix. The check that follows shows the
    // table was left unchanged.
    for (const char* bad : {R"({"regType":"coils","address":1,"value":65536})",
                            R"({"regType":"coils","address":65536,"value":1})",
                            R"({"regType":"coils","address":1})", R"({"regType":1,"address":1,"value":1})",
                            R"({"regType":"coils","address":-1,"value":1})"}) {
        auto out = h.call("set_server_register", bad);
        EXPECT_FALSE(out.ok) << bad;
        EXPECT_EQ(out.text.rfind("invalid args `", 0), 0u) << bad << " -> " << out.text;
    }
    EXPECT_EQ(snapshot(h)["coils"].as_array()[1], false) << "refused calls change nothing";
}

// The snapshot's keys come in a fixed order, and each table holds 65536 entries, all false or 0 at
// first. Filling the full range over 0 to 65535 must leave more than 20000 non-zero entries per
// table, and a reset must give back the first snapshot exactly.
TEST(SimulatorCommands, SnapshotShapeAndReset) {
    Harness h;
    auto first = snapshot(h);
    std::vector<std::string> keys;
    for (auto& kv : first) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"coils", "discrete_inputs", "holding_registers", "input_registers"}));
    for (auto& kv : first) {
        ASSERT_EQ(kv.value().as_array().size(), 65536u) << kv.key();
        bool bits = kv.key() == "coils" || kv.key() == "discrete_inputs";
        for (auto& v : kv.value().as_array()) ASSERT_TRUE(bits ? v == false : v == 0) << kv.key();
    }
    ASSERT_TRUE(h.call("randomize_server_registers",
                       R"({"regTypes":["coils","discrete_inputs","holding_registers","input_registers"],
                           "startAddr":0,"count":65536,"minVal":0,"maxVal":65535})")
                    .ok);
    auto filled = snapshot(h);
    for (auto& kv : filled) {
        ASSERT_EQ(kv.value().as_array().size(), 65536u);
        std::size_t nonzero = 0;
        for (auto& v : kv.value().as_array()) nonzero += (v != false && v != 0);
        EXPECT_GT(nonzero, 20000u) << kv.key();
    }
    ASSERT_TRUE(h.call("reset_server_registers").ok);
    EXPECT_EQ(snapshot(h), first);
}

TEST(SimulatorCommands, SnapshotTextIsTheTablesJson) {
    // The answer is built as columns; its text must be the snapshot's JSON,
    // byte for byte, with the edges of every table set.
    Harness h;
    ASSERT_TRUE(h.call("randomize_server_registers",
                       R"({"regTypes":["coils","discrete_inputs","holding_registers","input_registers"],
                           "startAddr":1,"count":65534,"minVal":0,"maxVal":65535})")
                    .ok);
    for (const char* table : {"coils", "discrete_inputs", "holding_registers", "input_registers"}) {
        ASSERT_TRUE(h.call("set_server_register", std::string(R"({"regType":")") + table +
                                                      R"(","address":65535,"value":65535})").ok);
    }
    auto out = h.call("get_server_registers");
    ASSERT_TRUE(out.ok) << out.text;
    // The expected text is snapshot_json of the same tables, read through the state's accessor, so
    // the command's answer must equal it byte for byte.
    std::string expected = h.state.register_tables->with([](const zelvorn::RegisterTables& t) { return zelvorn::snapshot_json(t); });
    EXPECT_EQ(out.text, expected);
}

// Two fills 2 ms apart must differ, because the seed follows the clock. The fill touches only
// addresses 10 to 109 (start 10, count 100), with values from 1000 to 1009, and every other
// register stays 0.
TEST(SimulatorCommands, RandomizeArgumentsAndClockSeed) {
    Harness h;
    const char* fill = R"({"regTypes":["holding_registers"],"startAddr":10,"count":100,"minVal":1000,"maxVal":1009})";
    ASSERT_TRUE(h.call("randomize_server_registers", fill).ok);
    auto a = snapshot(h)["holding_registers"].as_array();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(h.call("randomize_server_registers", fill).ok);
    auto b = snapshot(h)["holding_registers"].as_array();
    EXPECT_NE(a, b) << "the seed moves with the clock";
    for (std::size_t i = 0; i < 65536; ++i) {
        bool in = i >= 10 && i < 110;
        if (in) {
            EXPECT_GE(b[i].as_int64(), 1000);
            EXPECT_LE(b[i].as_int64(), 1009);
        } else {
            ASSERT_EQ(b[i], 0) << i;
        }
    }
    // Refused: regTypes that is not an array, a count of 2^32, a missing maxVal and a non-string
    // type name. A count of 4294967295, the largest 32-bit value, is accepted and answers null.
    for (const char* bad : {R"({"regTypes":"coils","startAddr":0,"count":1,"minVal":0,"maxVal":1})",
                            R"({"regTypes":["coils"],"startAddr":0,"count":4294967296,"minVal":0,"maxVal":1})",
                            R"({"regTypes":["coils"],"startAddr":0,"count":1,"minVal":0})",
                            R"({"regTypes":[1],"startAddr":0,"count":1,"minVal":0,"maxVal":1})"}) {
        auto out = h.call("randomize_server_registers", bad);
        EXPECT_FALSE(out.ok) << bad;
        EXPECT_EQ(out.text.rfind("invalid args `", 0), 0u) << out.text;
    }
    EXPECT_EQ(h.call("randomize_server_registers",
                     R"({"regTypes":["coils"],"startAddr":0,"count":4294967295,"minVal":0,"maxVal":1})")
                  .text,
              "null");
}

// The test is skipped when only the loopback interface exists. Otherwise the answer must be a JSON
// string that parses as dotted IPv4 and does not start with "127.".
TEST(SimulatorCommands, LocalIpIsDottedIpv4) {
    Harness h;
    auto out = h.call("get_local_ip");
    if (!out.ok) GTEST_SKIP() << "no interface besides the loopback: " << out.text;
    auto text = out.json().as_string();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &parsed), 1) << text;
    EXPECT_NE(std::string(text.c_str()).rfind("127.", 0), 0u) << text;
}

}  // namespace
