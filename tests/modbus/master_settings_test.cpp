/*
 * Checks plain helpers of the master side. A connection's mode picks the key: a serial key built
 * from the port text, or a TCP key built from host and port. Lock entries are shared for equal
 * keys and stay in the state's map. Serial line settings are clamped to allowed values, and only
 * some socket address texts parse into an endpoint.
 */
#include "lib/master.hpp"

#include <gtest/gtest.h>

using namespace zelvorn;

namespace {

// Only the exact lower-case mode "rtu" gives a serial key, and then host and TCP port are ignored.
// "RTU" and the empty mode both fall to the TCP key. The port text goes into the key unchanged,
// case and blanks included, so "COM3", "com3" and " COM3 " give three different keys.
TEST(MasterSettings, ConnectionKeys) {
    struct Case {
        const char* mode;
        const char* port;
        const char* host;
        std::uint16_t tcp_port;
        const char* key;
    } cases[] = {
        {"rtu", "COM3", "10.0.0.1", 502, "serial:COM3"},
        {"rtu", "com3", "", 0, "serial:com3"},
        {"rtu", " COM3 ", "", 0, "serial: COM3 "},
        {"RTU", "COM3", "192.168.1.10", 502, "tcp:192.168.1.10:502"},
        {"tcp", "COM3", "[::1]", 65535, "tcp:[::1]:65535"},
        {"", "COM3", "localhost", 0, "tcp:localhost:0"},
    };
    for (const auto& c : cases) {
        // The serial fields are given in the order port, baud rate, data bits, stop bits, parity
        // and one more value, the same order the line-settings test below uses.
        Connection conn{c.mode, SerialConfig{c.port, 9600, 8, 1, "None", 1}, TcpConfig{c.host, c.tcp_port, 1}};
        EXPECT_EQ(connection_key(conn), c.key);
    }
}

// Asking twice for one key yields the same shared pointer, while a key differing only in case gets
// its own lock. The map keeps both entries after the test drops every handle it got, so the count
// is 2, not 0.
TEST(MasterSettings, LockEntriesAreKeptPerKey) {
    AppState state;
    auto a = connection_lock(state, "serial:COM3");
    auto b = connection_lock(state, "serial:COM3");
    auto c = connection_lock(state, "serial:com3");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    a.reset();
    b.reset();
    EXPECT_EQ(state.connection_locks.with([](auto& m) { return m.size(); }), 2u);
}

TEST(MasterSettings, SerialLineSettings) {
    using modbus::Parity;
    // Data bits 5 to 8 are kept and anything else (0, 4, 9, 255) becomes 8. Parity is matched only
    // on the exact texts "None", "Even" and "Odd", so "even", "ODD" and "Odd " all give none. Stop
    // bits of 2 are kept and every other value (0, 3, 255) becomes 1.
    struct Case {
        std::uint8_t data_bits;
        const char* parity;
        std::uint8_t stop_bits;
        std::uint8_t want_data;
        Parity want_parity;
        std::uint8_t want_stop;
    } cases[] = {
        {5, "Even", 2, 5, Parity::even, 2}, {6, "Odd", 1, 6, Parity::odd, 1}, {7, "None", 0, 7, Parity::none, 1},
        {8, "even", 3, 8, Parity::none, 1}, {0, "", 2, 8, Parity::none, 2},   {4, "ODD", 1, 8, Parity::none, 1},
        {9, "Odd ", 255, 8, Parity::none, 1}, {255, "None", 2, 8, Parity::none, 2},
    };
    for (const auto& c : cases) {
        auto line = serial_line_settings(SerialConfig{"COM7", 123456, c.data_bits, c.stop_bits, c.parity, 5});
        EXPECT_EQ(line.port, "COM7");
        EXPECT_EQ(line.baud_rate, 123456u);
        EXPECT_EQ(line.data_bits, c.want_data) << int(c.data_bits);
        EXPECT_EQ(line.parity, c.want_parity) << c.parity;
        EXPECT_EQ(line.stop_bits, c.want_stop) << int(c.stop_bits);
    }
}

// Accepted forms are a dotted IPv4 address of four decimal parts without leading zeros, or a
// bracketed IPv6 address without a zone. Either is followed by a colon and a decimal port from 0
// to 65535. Blanks, a sign, host names, a missing or extra part and a bracketed IPv4 address are
// all refused.
TEST(MasterSettings, SocketAddressSyntax) {
    struct Case {
        const char* text;
        const char* endpoint;  // nullptr: refused
    } cases[] = {
        {"127.0.0.1:502", "127.0.0.1:502"},
        {"192.168.1.10:0", "192.168.1.10:0"},
        {"[::1]:502", "[::1]:502"},
        {"[fe80::1]:65535", "[fe80::1]:65535"},
        {"localhost:502", nullptr},
        {"::1:502", nullptr},
        {" 127.0.0.1:502", nullptr},
        {"127.0.0.1:502 ", nullptr},
        {"127.0.0.1: 502", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:+502", nullptr},
        {"127.1:502", nullptr},
        {"256.0.0.1:502", nullptr},
        {"01.2.3.4:502", nullptr},
        {"[::1]502", nullptr},
        {"[::1%lo]:502", nullptr},
        {"[127.0.0.1]:502", nullptr},
        {"1.2.3.4:5:502", nullptr},
        {":502", nullptr},
    };
    for (const auto& c : cases) {
        auto ep = parse_socket_address(c.text);
        if (!c.endpoint) {
            EXPECT_FALSE(ep) << c.text;
            continue;
        }
        ASSERT_TRUE(ep) << c.text;
        std::ostringstream s;
        s << *ep;
        EXPECT_EQ(s.str(), c.endpoint);
    }
}

}  // namespace
