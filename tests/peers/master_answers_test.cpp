// Malformed and silent devices: every bad answer ends its own request with a
// clear text inside the result, and the next call opens a new connection.
#include "lib/master.hpp"
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"
#include "support/full_listener.hpp"

#include <gtest/gtest.h>

namespace zelvorn::peers {
namespace {

using zelvorn::testing::Harness;

// One scripted TCP answer. The callback writes whatever bytes it likes to the accepted socket for
// the received request. Its return value says whether the peer keeps the connection (true) or
// closes it after this answer (false).
struct TcpCase {
    const char* what;
    std::function<bool(int fd, const Frame& req)> answer;  // false: close after it
    const char* error_part;                                  // nullptr: success with [1, 2]
};

// Every case sends the same read and gets a fresh peer. A well-formed answer is the Modbus PDU {3,
// 4, 0, 1, 0, 2}: function 3, byte count 4, then registers 0x0001 and 0x0002, which come back as
// [1,2].
TEST(MasterTcpAnswers, EachMalformedAnswerIsAClearFailure) {
    // Requests are fc 3, address 0, quantity 2 of unit 1.
    const TcpCase cases[] = {
        {"well formed", [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {3, 4, 0, 1, 0, 2})); return true; },
         nullptr},
        {"answer in pieces",
         [](int fd, const Frame& r) {
             // This is the same good answer as the first case, but split after the third byte with
             // a 20 ms pause, so the master must gather one frame across several reads.
             auto a = mbap_answer(r, {3, 4, 0, 1, 0, 2});
             write_all(fd, Frame(a.begin(), a.begin() + 3));
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             write_all(fd, Frame(a.begin() + 3, a.end()));
             return true;
         },
         nullptr},
        {"short frame, then closed",
         [](int fd, const Frame& r) {
             auto a = mbap_answer(r, {3, 4, 0, 1, 0, 2});
             // Nine bytes keep the seven-byte MBAP header plus the function code and byte count,
             // and drop the register data. The close that follows leaves the master with a partial
             // frame.
             a.resize(9);
             write_all(fd, a);
             return false;
         },
         "Connection closed by the device"},
        {"wrong transaction id",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {3, 4, 0, 1, 0, 2}, 5)); return true; },
         "transaction id"},
        {"wrong unit", [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {3, 4, 0, 1, 0, 2}, 0, 9)); return true; },
         "unit id 9, expected 1"},
        {"wrong function code",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {4, 4, 0, 1, 0, 2})); return true; },
         "function code 0x04, expected 0x03"},
        {"byte count shorter than the data",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {3, 2, 0, 1, 0, 2})); return true; },
         "byte count 2 for quantity 2"},
        {"byte count disagrees with the quantity",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {3, 6, 0, 1, 0, 2, 0, 3})); return true; },
         "byte count 6 for quantity 2"},
        {"exception", [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {0x83, 2})); return true; },
         "Modbus exception: IllegalDataAddress"},
        {"exception code outside the table",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {0x83, 12})); return true; },
         "Modbus exception: Unknown(12)"},
        {"unknown function code",
         [](int fd, const Frame& r) { write_all(fd, mbap_answer(r, {0x41, 1, 2})); return true; },
         "function code 0x41"},
        {"garbage", [](int fd, const Frame&) { write_all(fd, Frame{'H', 'E', 'L', 'L', 'O', ' ', 'W', 'O', 'R', 'L', 'D', '!'}); return true; },
         "protocol id"},
        {"MBAP length 0",
         [](int fd, const Frame& r) { write_all(fd, Frame{r[0], r[1], 0, 0, 0, 0, 1}); return true; }, "MBAP length 0"},
        {"closed without answer", [](int, const Frame&) { return false; }, "Connection closed by the device"},
    };
    // One harness serves all cases, so any state a case leaves behind would disturb the next one.
    Harness h;
    for (const auto& c : cases) {
        // Each case builds its own peer on its own port. The third callback argument is ignored
        // here.
        RawTcpPeer peer([&](int fd, const Frame& r, int) { return c.answer(fd, r); });
        // The 2000 ms limit is far above what a prompt answer needs, so each failure must come
        // from the bytes themselves.
        auto out = h.call("read_modbus", read_call(tcp_conn("127.0.0.1", peer.port(), 2000), 3, 0, 2));
        // out.ok says whether the call itself returned. A device failure still gives ok, with
        // success false inside the JSON.
        ASSERT_TRUE(out.ok) << c.what << ": " << out.text;
        auto r = out.json();
        if (!c.error_part) {
            EXPECT_TRUE(r.at("success").as_bool()) << c.what << ": " << r;
            EXPECT_EQ(boost::json::serialize(r.at("data")), "[1,2]") << c.what;
        } else {
            EXPECT_FALSE(r.at("success").as_bool()) << c.what;
            EXPECT_TRUE(r.at("data").as_array().empty()) << c.what;
            // error_part is only a substring of the error, so the check uses find, not equality.
            EXPECT_NE(error_text(r).find(c.error_part), std::string::npos) << c.what << ": " << error_text(r);
            // Finding "Timeout" would mean the master waited out the 2000 ms limit instead of
            // rejecting the bad frame as it arrived.
            EXPECT_EQ(error_text(r).find("Timeout"), std::string::npos) << c.what << ": must not wait for the limit";
        }
    }
}

TEST(MasterTcpAnswers, SilentDeviceTimesOutAndTheNextCallOpensAnew) {
    Harness h;
    // The silent peer reads each request, waits 50 ms and keeps the connection, so only the
    // master's own limit ends a call.
    RawTcpPeer silent([](int, const Frame&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;  // never answers, keeps reading
    });
    // A limit of 0 is accepted and yields "Timeout after 0ms" rather than an error. Each call
    // reaches the same peer on a connection of its own.
    for (int limit : {300, 0, 120}) {
        auto out = h.call("read_modbus", read_call(tcp_conn("127.0.0.1", silent.port(), limit), 3, 0, 2));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(error_text(out.json()), "Timeout after " + std::to_string(limit) + "ms");
        EXPECT_FALSE(out.json().at("success").as_bool());
    }
    // A write (function 6, one value) times out in the same way as the reads.
    auto w = h.call("write_modbus", R"({"connection":)" + tcp_conn("127.0.0.1", silent.port(), 150) +
                                        R"(,"request":{"slave_id":1,"function_code":6,"address":0,"values":[1]}})");
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_EQ(error_text(w.json()), "Timeout after 150ms");
    // Every call had its own connection, and each was closed by us: the peer
    // saw "close" for all of them.
    ASSERT_TRUE(wait_until([&] {
        auto e = silent.events();
        // rfind with position 0 is a prefix test, so this counts the events that begin with
        // "close".
        return std::count_if(e.begin(), e.end(), [](auto& s) { return s.rfind("close", 0) == 0; }) >= 3;
    }));
    EXPECT_GE(silent.connections(), 3);  // the 0 ms call may end before its connection is made
}

TEST(MasterTcpAnswers, ConnectFailuresAndAddresses) {
    Harness h;
    // Nothing listens on a port that was just free.
    const auto port = free_port();
    auto out = h.call("read_modbus", read_call(tcp_conn("127.0.0.1", port, 2000), 3, 0, 1));
    ASSERT_TRUE(out.ok);
    // Only the prefix is fixed; the rest is the system's error text.
    EXPECT_EQ(error_text(out.json()).rfind("TCP connect error: ", 0), 0u) << out.text;

    struct Bad {
        const char* host;
        const char* address;
    } bad[] = {{"localhost", "localhost:502"}, {"::1", "::1:502"}, {" 127.0.0.1", " 127.0.0.1:502"},
               {"127.0.0.1 ", "127.0.0.1 :502"}, {"127.1", "127.1:502"}, {"", ":502"}, {"[::1", "[::1:502"}};
    for (const auto& b : bad) {
        out = h.call("read_modbus", read_call(tcp_conn(b.host, 502, 100), 3, 0, 1));
        // These failures end the call itself with ok false, not with a result whose success is
        // false.
        EXPECT_FALSE(out.ok) << b.host;
        EXPECT_EQ(out.text, std::string("Invalid address '") + b.address + "': invalid socket address syntax");
        // connect_tcp gives exactly the same text for the same host.
        out = h.call("connect_tcp", R"({"config":{"host":")" + std::string(b.host) + R"(","port":502,"timeout_ms":100}})");
        EXPECT_EQ(out.text, std::string("Invalid address '") + b.address + "': invalid socket address syntax");
    }
    // The key was entered although the address failed: the lock comes first.
    EXPECT_TRUE(h.state.connection_locks.with([](auto& m) { return m.contains("tcp:localhost:502"); }));
    // Upper-case RTU is TCP: its key and its settings.
    out = h.call("read_modbus", read_call(tcp_conn("localhost", 502, 100, "RTU"), 3, 0, 1));
    EXPECT_EQ(out.text, "Invalid address 'localhost:502': invalid socket address syntax");
}

// connect_tcp is only a reachability check: it opens a connection, closes it and returns null. The
// peer's request counter must therefore stay at 0.
TEST(MasterTcpAnswers, ConnectTcpSendsNothing) {
    Harness h;
    std::atomic<int> requests{0};
    RawTcpPeer peer([&](int, const Frame&, int) {
        ++requests;
        return false;
    });
    auto out = h.call("connect_tcp", R"({"config":{"host":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                                         R"(,"timeout_ms":1000}})");
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    // Events are numbered per connection, so "open 1" followed by "close 1" shows a single
    // connection opened and then closed.
    ASSERT_TRUE(wait_until([&] { return peer.events().size() == 2; }));
    EXPECT_EQ(peer.events(), (std::vector<std::string>{"open 1", "close 1"}));
    EXPECT_EQ(requests, 0);

    const auto port = free_port();
    out = h.call("connect_tcp", R"({"config":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                    R"(,"timeout_ms":1000}})");
    EXPECT_FALSE(out.ok);
    // Here connect_tcp fails the call itself, with the system's refusal text after the address.
    EXPECT_EQ(out.text, "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// A host that never completes the handshake: each call ends at its own
// limit, as a device that is switched off or unplugged would.
TEST(MasterTcpAnswers, AConnectThatNeverCompletesEndsAtTheLimit) {
    zelvorn::testing::FullListener full;
    ASSERT_TRUE(full.ok());
    const auto port = std::to_string(full.port());
    Harness h;
    // With a 300 ms limit, connect_tcp ends the call with the system's timed-out text.
    auto out = h.call("connect_tcp", R"({"config":{"host":"127.0.0.1","port":)" + port + R"(,"timeout_ms":300}})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Cannot connect to 127.0.0.1:" + port + ": Connection timed out");

    // Read and write against the same listener report the plain timeout text instead, and end at
    // the same 300 ms.
    out = h.call("read_modbus", read_call(tcp_conn("127.0.0.1", full.port(), 300), 3, 0, 1));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(out.json().at("success").as_bool());
    EXPECT_EQ(error_text(out.json()), "Timeout after 300ms");

    out = h.call("write_modbus", R"({"connection":)" + tcp_conn("127.0.0.1", full.port(), 300) +
                                     R"(,"request":{"slave_id":1,"function_code":6,"address":0,"values":[1]}})");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(out.json().at("success").as_bool());
    EXPECT_EQ(error_text(out.json()), "Timeout after 300ms");
}

TEST(MasterTcpAnswers, Ipv6InBrackets) {
    // A listener on ::1, when the machine has IPv6 loopback.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // sin6_port stays 0, so bind picks a free port, which getsockname reads back below.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // If the socket cannot be created or bound to ::1, the test is skipped instead of failing.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin6_port);
    Harness h;
    // Unlike the bare "::1" rejected in the address test, the bracketed form parses.
    auto out = h.call("connect_tcp", R"({"config":{"host":"[::1]","port":)" + std::to_string(port) + R"(,"timeout_ms":1000}})");
    EXPECT_TRUE(out.ok) << out.text;
    ::close(fd);
}

// ---- RTU ------------------------------------------------------------------

struct RtuCase {
    const char* what;
    Frame answer;  // sent after the request
    const char* error_part;
};

// The cases share one pty pair. Each gets a fresh RawLine on the device end and a thread that
// reads one request and sends the scripted answer.
TEST(MasterRtuAnswers, EachMalformedAnswerIsAClearFailure) {
    auto dir = temp_dir("rtu-answers");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    // Passing true as the third rtu_frame argument makes the bad-CRC case. Seven 0xFF bytes fail
    // the CRC before any field is checked, and three bytes are reported as an incomplete frame.
    const RtuCase cases[] = {
        {"well formed", rtu_frame(1, {3, 4, 0, 1, 0, 2}), nullptr},
        {"bad CRC", rtu_frame(1, {3, 4, 0, 1, 0, 2}, true), "CRC mismatch"},
        {"wrong byte count", rtu_frame(1, {3, 2, 0, 1}), "byte count 2 for quantity 2"},
        {"unknown function code", rtu_frame(1, {7, 0, 0}), "unknown function code 0x07"},
        {"wrong function code", rtu_frame(1, {4, 4, 0, 1, 0, 2}), "function code 0x04, expected 0x03"},
        {"wrong unit", rtu_frame(2, {3, 4, 0, 1, 0, 2}), "unit id 2, expected 1"},
        {"exception", rtu_frame(1, {0x83, 2}), "Modbus exception: IllegalDataAddress"},
        {"garbage", Frame{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "CRC mismatch"},
        {"short frame", Frame{1, 3, 4}, "incomplete frame of 3 bytes"},
    };
    Harness h;
    for (const auto& c : cases) {
        RawLine device(line.a);
        // The thread reads the request before answering, so the answer never reaches the line
        // before the master has written.
        std::jthread peer([&] {
            Frame req;
            if (device.read_request(req)) device.send(c.answer);
        });
        auto out = h.call("read_modbus", read_call(rtu_conn(line.b, 2000), 3, 0, 2));
        // The join comes before the checks, so no thread still uses the device end when the next
        // case opens a new RawLine.
        peer.join();
        ASSERT_TRUE(out.ok) << c.what << ": " << out.text;
        auto r = out.json();
        if (!c.error_part) {
            EXPECT_TRUE(r.at("success").as_bool()) << c.what << ": " << r;
            EXPECT_EQ(boost::json::serialize(r.at("data")), "[1,2]");
        } else {
            EXPECT_FALSE(r.at("success").as_bool()) << c.what;
            EXPECT_NE(error_text(r).find(c.error_part), std::string::npos) << c.what << ": " << error_text(r);
        }
    }
}

TEST(MasterRtuAnswers, SilentLineTimesOutAndTheNextReadOpensAnew) {
    auto dir = temp_dir("rtu-silent");
    PtyPair line(dir, "nobody", "master");
    ASSERT_TRUE(line.ready());
    Harness h;
    // Each read must have closed its port: a port left open would make the
    // next open fail as busy.
    for (int limit : {300, 0, 200}) {
        // Nobody answers on the device end, so each read ends at its limit, the 0 ms one included.
        auto out = h.call("read_modbus", read_call(rtu_conn(line.b, limit), 3, 0, 2));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(error_text(out.json()), "Timeout after " + std::to_string(limit) + "ms");
    }
    // Opening the port once more, with other settings, succeeds only if none of the reads left it
    // open.
    auto out = h.call("connect_serial", R"({"config":{"port":")" + line.b +
                                            R"(","baud_rate":9600,"data_bits":7,"stop_bits":2,"parity":"Even","timeout_ms":100}})");
    EXPECT_TRUE(out.ok) << out.text;
}

// A silent device answers "Timeout after 1000ms" about 1000 ms after the call
// began, not at some multiple of it: over TCP the connect and the request
// share the limit, over a serial line the request alone has it.
TEST(MasterTimeLimit, EachTimeOutEndsAtItsLimit) {
    // All cases share one limit, which fixes the expected error text.
    constexpr int kLimit = 1000;
    // This peer never answers and never closes.
    RawTcpPeer silent([](int, const Frame&, int) { return true; });
    zelvorn::testing::FullListener full;
    ASSERT_TRUE(full.ok());
    auto dir = temp_dir("time-limit");
    PtyPair line(dir, "nobody", "master");
    ASSERT_TRUE(line.ready());
    const std::string write_tail = R"(,"request":{"slave_id":1,"function_code":6,"address":0,"values":[1]}})";
    struct Case {
        const char* what;
        const char* command;
        std::string args;
    };
    const Case cases[] = {
        {"TCP read, device silent", "read_modbus", read_call(tcp_conn("127.0.0.1", silent.port(), kLimit), 3, 0, 2)},
        {"TCP write, device silent", "write_modbus",
         R"({"connection":)" + tcp_conn("127.0.0.1", silent.port(), kLimit) + write_tail},
        {"TCP read, connect never completes", "read_modbus", read_call(tcp_conn("127.0.0.1", full.port(), kLimit), 3, 0, 2)},
        {"RTU read, line silent", "read_modbus", read_call(rtu_conn(line.b, kLimit), 3, 0, 2)},
        {"RTU write, line silent", "write_modbus", R"({"connection":)" + rtu_conn(line.b, kLimit) + write_tail},
    };
    Harness h;
    // A serial line's lock is keyed "serial:" plus its path, the same key the calls take, so the
    // test can watch it.
    auto serial_line = connection_lock(h.state, "serial:" + line.b);
    for (const auto& c : cases) {
        // A failed serial call keeps its line a while to drain it; the next
        // call's limit starts only once it has the line.
        ASSERT_TRUE(wait_until([&] { return !serial_line->locked(); }, std::chrono::seconds(5)));
        // Timing starts only once the line is free.
        const auto began = std::chrono::steady_clock::now();
        auto out = h.call(c.command, c.args);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        ASSERT_TRUE(out.ok) << c.what << ": " << out.text;
        EXPECT_EQ(error_text(out.json()), "Timeout after 1000ms") << c.what;
        // A timeout reported before the full limit would fail here.
        EXPECT_GE(took.count(), kLimit) << c.what << ": ended before its limit";
        // A hang guard, not a timing target: a loaded machine may add a little.
        EXPECT_LT(took.count(), kLimit * 16 / 10) << c.what << ": ended long after its limit";
    }
}

// Opening failures end the call itself. The request commands and connect_serial word them
// differently.
TEST(MasterRtuAnswers, PortsThatCannotBeOpened) {
    Harness h;
    const std::string missing = "/nonexistent/COM9";
    auto out = h.call("read_modbus", read_call(rtu_conn(missing, 100), 3, 0, 1));
    EXPECT_FALSE(out.ok);
    // Read and write share the prefix "Serial open error:" before the system text.
    EXPECT_EQ(out.text, "Serial open error: No such file or directory");
    out = h.call("write_modbus", R"({"connection":)" + rtu_conn(missing, 100) +
                                     R"(,"request":{"slave_id":1,"function_code":6,"address":0,"values":[1]}})");
    EXPECT_EQ(out.text, "Serial open error: No such file or directory");
    out = h.call("connect_serial", R"({"config":{"port":")" + missing +
                                       R"(","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":100}})");
    // connect_serial names the path in its message instead.
    EXPECT_EQ(out.text, "Cannot open /nonexistent/COM9: No such file or directory");
    // A port held by another opener is busy rather than shared.
    auto dir = temp_dir("rtu-busy");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    int held = ::open(line.b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // LOCK_NB makes flock fail instead of blocking. Holding an exclusive lock on this descriptor
    // makes the master's open report the port as busy.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    out = h.call("read_modbus", read_call(rtu_conn(line.b, 100), 3, 0, 1));
    EXPECT_EQ(out.text, "Serial open error: Device or resource busy");
    ::close(held);
    // And an unsupported read still opens the port but sends nothing.
    RawLine device(line.a);
    // Function 5 is not accepted for a read. The call still returns a result, carrying the error
    // text, rather than failing itself.
    out = h.call("read_modbus", read_call(rtu_conn(line.b, 100), 5, 0, 1));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(error_text(out.json()), "Unsupported function code: 5");
    pollfd p{device.fd(), POLLIN, 0};
    // poll with a 50 ms timeout returns 0 only if no byte reached the device end in that time.
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "no byte on the line";
}

// A machine may have no serial ports, so only the shape is checked: an array whose entries are all
// strings.
TEST(MasterSerialPorts, ListIsAnArrayOfNames) {
    Harness h;
    auto out = h.call("list_serial_ports");
    ASSERT_TRUE(out.ok) << out.text;
    auto v = out.json();
    ASSERT_TRUE(v.is_array());
    for (const auto& name : v.as_array()) EXPECT_TRUE(name.is_string());
}

}  // namespace
}  // namespace zelvorn::peers

namespace zelvorn::peers {
namespace {

// In each case the device thread reads the request, opens got_request, then blocks on answer. The
// master therefore still holds the port open while the test reads its settings.
TEST(MasterRtuAnswers, LineSettingsAreAppliedToThePort) {
    // While a read holds the port, its terminal settings are read through a
    // second descriptor of the same line.
    auto dir = temp_dir("rtu-settings");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    // Out-of-range data bits (0, 255, 9), lower-case parity and stop bits of 0 or 3 must all still
    // open the port. Only stop bits 2 sets CSTOPB.
    struct Case {
        int data_bits;
        const char* parity;
        int stop_bits;
        int baud;
        bool cstopb;
        speed_t speed;
    } cases[] = {
        // Pseudo-terminals here refuse 5 to 7 data bits and do not keep the
        // parity flags, so those stay with the unit cases of
        // serial_line_settings; stop bits, speed and flow control show.
        {8, "Even", 2, 9600, true, B9600},
        {0, "even", 0, 19200, false, B19200},
        {255, "Odd", 1, 115200, false, B115200},
        {9, "None", 3, 4800, false, B4800},
    };
    zelvorn::testing::Harness h;
    for (const auto& c : cases) {
        RawLine device(line.a);
        Gate got_request, answer;
        std::jthread peer([&] {
            Frame req;
            if (!device.read_request(req)) return;
            got_request.open();
            answer.wait();
            device.send(rtu_frame(1, {3, 2, 0, 1}));
        });
        // The tcp section is filled in but unused in rtu mode. The 3000 ms limit leaves room to
        // read the settings before the read could time out.
        const std::string conn = R"({"mode":"rtu","serial":{"port":")" + line.b + R"(","baud_rate":)" +
                                 std::to_string(c.baud) + R"(,"data_bits":)" + std::to_string(c.data_bits) +
                                 R"(,"stop_bits":)" + std::to_string(c.stop_bits) + R"(,"parity":")" + c.parity +
                                 R"(","timeout_ms":3000},"tcp":{"host":"","port":0,"timeout_ms":1}})";
        // send starts the call without waiting for it and returns a handle to wait on later.
        auto call = h.send("read_modbus", read_call(conn, 3, 0, 1));
        // If no request arrived, the 10 ms wait shows the call's own answer, if it has already
        // ended.
        if (!got_request.wait()) {
            auto early = call->wait(std::chrono::milliseconds(10));
            FAIL() << "no request for " << c.data_bits << c.parity << c.stop_bits << ": "
                   << (early ? early->text : std::string("no answer either"));
        }
        // O_NONBLOCK keeps the open from waiting on the line. This second descriptor takes no
        // flock.
        int fd = ::open(line.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
        // answer is released only after tcgetattr, so the master is still inside its read while
        // the settings are taken.
        answer.open();
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb) << c.stop_bits;
        // No case turns on hardware flow control.
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, false);
        EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.baud;
        // The device then sends one register, so the read itself succeeds.
        auto out = call->wait();
        ASSERT_TRUE(out && out->ok);
        EXPECT_TRUE(out->json().at("success").as_bool()) << out->text;
    }
}

}  // namespace
}  // namespace zelvorn::peers
