// Independent masters (mbpoll, pymodbus's client) against the simulator.
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

using zelvorn::testing::Harness;
using zelvorn::testing::start_server;

namespace {

// A status of -1 means popen itself failed.
struct ProgramRun {
    int status = -1;
    std::string output;
};

ProgramRun run_program(const std::string& command) {
    ProgramRun r;
    // Appending 2>&1 makes the captured output include error text. The status from pclose is a
    // wait status, so 0 means the program exited 0.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

std::string source_dir() {
    const char* d = std::getenv("ZELVORN_SOURCE_DIR");
    // Falls back to the current directory when the environment variable is unset.
    return d ? d : ".";
}

// mbpoll prints one "[address]: value" line per value.
std::map<int, std::string> mbpoll_values(const std::string& output) {
    std::map<int, std::string> out;
    // Captures the address in brackets and the first value token after the colon.
    std::regex line(R"(\[(\d+)\]:\s+(\S+))");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        out[std::stoi((*it)[1])] = (*it)[2];
    return out;
}

// Each test gets its own server with fresh tables, and TearDown stops it.
class SimMasters : public ::testing::Test {
protected:
    void SetUp() override {
        port = start_server(h);
        ASSERT_NE(port, 0);
    }
    void TearDown() override { h.call("stop_modbus_server"); }

    // -0: addresses as on the wire; -1: one poll; -o: time limit in seconds.
    ProgramRun mbpoll(const std::string& args) {
        return run_program("timeout 20 mbpoll -m tcp -p " + std::to_string(port) + " -0 -1 -o 2 " + args + " 127.0.0.1");
    }
    ProgramRun mbpoll_write(const std::string& args, const std::string& values) {
        // The values follow the host, and mbpoll writes them starting at -r.
        return run_program("timeout 20 mbpoll -m tcp -p " + std::to_string(port) + " -0 -1 -o 2 " + args + " 127.0.0.1 " +
                   values);
    }
    boost::json::object snapshot() { return h.call("get_server_registers").json().as_object(); }
    // Sets one entry of a table through the set_server_register command. An ASSERT failure here
    // ends only this helper, not the calling test.
    void set(const char* table, int address, int value) {
        ASSERT_TRUE(h.call("set_server_register", "{\"regType\":\"" + std::string(table) +
                                                      "\",\"address\":" + std::to_string(address) +
                                                      ",\"value\":" + std::to_string(value) + "}")
                        .ok);
    }

    Harness h;
    std::uint16_t port = 0;
};

TEST_F(SimMasters, MbpollReadsAllFourTables) {
    set("coils", 10, 1);
    set("coils", 12, 1);
    set("discrete_inputs", 65535, 1);
    set("holding_registers", 100, 4660);
    set("holding_registers", 102, 65535);
    set("input_registers", 7, 321);
    struct ReadCase {
        const char* args;
        std::map<int, std::string> values;
    };
    // -t 0, 1, 4 and 3 read coils, discrete inputs, holding registers and input registers,
    // matching the tables set above. 4:hex prints the registers in hex.
    const ReadCase cases[] = {
        {"-t 0 -r 10 -c 4", {{10, "1"}, {11, "0"}, {12, "1"}, {13, "0"}}},
        {"-t 1 -r 65534 -c 2", {{65534, "0"}, {65535, "1"}}},
        {"-t 4:hex -r 100 -c 3", {{100, "0x1234"}, {101, "0x0000"}, {102, "0xFFFF"}}},
        {"-t 3 -r 6 -c 2", {{6, "0"}, {7, "321"}}},
    };
    for (const auto& c : cases) {
        auto r = mbpoll(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.output;
        EXPECT_EQ(mbpoll_values(r.output), c.values) << c.args << "\n" << r.output;
    }
}

TEST_F(SimMasters, MbpollWritesAreSeenInTheSnapshot) {
    // One value: write single coil / register (5, 6); several: 15, 16.
    EXPECT_EQ(mbpoll_write("-t 0 -r 20", "1").status, 0);
    EXPECT_EQ(mbpoll_write("-t 0 -r 30", "1 0 1 1").status, 0);
    EXPECT_EQ(mbpoll_write("-t 4 -r 40", "777").status, 0);
    // Three values from 65533 end exactly at 65535, the last address.
    auto multi = mbpoll_write("-t 4 -r 65533", "1 2 3");
    EXPECT_EQ(multi.status, 0) << multi.output;
    auto s = snapshot();
    EXPECT_EQ(s["coils"].as_array()[20], true);
    std::vector<bool> coils;
    for (int a = 30; a < 35; ++a) coils.push_back(s["coils"].as_array()[a].as_bool());
    // Coil 34 stays false, so only the four given coils were written.
    EXPECT_EQ(coils, (std::vector<bool>{true, false, true, true, false}));
    EXPECT_EQ(s["holding_registers"].as_array()[40], 777);
    EXPECT_EQ(s["holding_registers"].as_array()[65533], 1);
    EXPECT_EQ(s["holding_registers"].as_array()[65535], 3);
}

TEST_F(SimMasters, MbpollSeesExceptionAnswers) {
    // 65500 + 100 - 1 = 65599, which is past the last address, so the simulator answers with an
    // exception.
    auto r = mbpoll("-t 4 -r 65500 -c 100");  // passes address 65,535
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("Illegal data address"), std::string::npos) << r.output;
}

TEST_F(SimMasters, PymodbusClientReadsWritesAndExceptions) {
    set("discrete_inputs", 3, 1);
    set("input_registers", 65535, 9);
    set("holding_registers", 500, 42);
    auto r = run_program("timeout 60 /usr/bin/python3 " + source_dir() + "/tests/peers/sim_pymodbus_master.py " +
                 std::to_string(port));
    ASSERT_EQ(r.status, 0) << r.output;
    // Takes the output from the last '{' onward. This only works while the result object holds no
    // nested object.
    auto last = r.output.substr(r.output.rfind('{'));
    auto got = boost::json::parse(last).as_object();
    auto expected = boost::json::parse(R"({
        "coils": [true, false, true, false, false, false, false, false, false, true],
        "discrete": [false, false, false, true],
        "holding": [42, 0, 0],
        "input_last": [9],
        "after_fc5": true,
        "after_fc6": [4660],
        "other_connection": [11, 22, 33],
        "exception_range": 2,
        "exception_quantity": 2,
        "exception_coil_value": 3,
        "exception_fc7": 1,
        "exception_fc22": 1
    })");
    EXPECT_EQ(boost::json::value(got), expected) << r.output;
    auto s = snapshot();
    EXPECT_EQ(s["coils"].as_array()[200], true);
    EXPECT_EQ(s["coils"].as_array()[209], true);
    EXPECT_EQ(s["coils"].as_array()[201], false);
    EXPECT_EQ(s["coils"].as_array()[77], true);
    EXPECT_EQ(s["holding_registers"].as_array()[600], 11);
    EXPECT_EQ(s["holding_registers"].as_array()[602], 33);
    EXPECT_EQ(s["holding_registers"].as_array()[65535], 4660);
    // Coil 78 and holding register 5 are expected unchanged after the script's refused writes.
    EXPECT_EQ(s["coils"].as_array()[78], false) << "a refused write changes nothing";
    EXPECT_EQ(s["holding_registers"].as_array()[5], 0);
}

}  // namespace
