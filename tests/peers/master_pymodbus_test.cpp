// read_modbus and write_modbus against pymodbus as a Modbus TCP server and as
// an RTU slave behind a socat pseudo-terminal pair.
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zelvorn::peers {
namespace {

using zelvorn::testing::Harness;

// The slave's tables (master_pymodbus_slave.py).
std::uint16_t coil(int i) { return i % 3 == 0; }
// Discrete inputs are 1 at odd addresses and 0 at even ones, so input(3) is 1 and input(4) is 0;
// this mirrors the slave script's table.
std::uint16_t input(int i) { return i % 2 == 1; }
// Addresses 100 to 102 hold fixed values that cover 1, the all-ones word and a mixed pattern.
// Every other address holds i*257 cut to 16 bits, so holding(3) is 0x0303, or 771, and
// holding(256) wraps to 256.
std::uint16_t holding(int i) {
    if (i == 100) return 1;
    if (i == 101) return 0xFFFF;
    if (i == 102) return 0x1234;
    return static_cast<std::uint16_t>((i * 257) & 0xFFFF);
}
// Input registers count down from 0xFFFF, so address 150 holds 65385.
std::uint16_t input_register(int i) { return static_cast<std::uint16_t>(0xFFFF - i); }

// Chooses the table by function code; any code other than 1, 2 or 3 falls through to the input
// registers. For example, expected(1, 5, 3) is {0, 1, 0}, because only address 6 is divisible by
// 3.
std::vector<std::uint16_t> expected(int fc, int start, int qty) {
    std::vector<std::uint16_t> v;
    for (int i = start; i < start + qty; ++i)
        v.push_back(fc == 1 ? coil(i) : fc == 2 ? input(i) : fc == 3 ? holding(i) : input_register(i));
    return v;
}

// Unit 17's tables, which differ from unit 1's at every address read here.
std::vector<std::uint16_t> expected_of_17(int fc, int start, int qty) {
    // Unit 17's registers start at 0x1700 plus the address for holding and 0x1100 plus the address
    // for input. So holding address 0 reads 5888, the value the host scan below expects.
    std::vector<std::uint16_t> v;
    for (int i = start; i < start + qty; ++i)
        v.push_back(fc == 1   ? i % 3 == 1
                    : fc == 2 ? i % 2 == 0
                    : fc == 3 ? 0x1700 + i
                              : 0x1100 + i);
    return v;
}

// Each element of "data" is narrowed to 16 bits. A result without "data" throws from at() instead
// of giving an empty vector.
std::vector<std::uint16_t> data_of(const boost::json::value& result) {
    std::vector<std::uint16_t> v;
    for (const auto& x : result.at("data").as_array()) v.push_back(static_cast<std::uint16_t>(x.to_number<int>()));
    return v;
}

// A string error is returned as its text. Any other JSON kind, such as null, is serialised inside
// angle brackets, so a failed comparison shows "<null>" and not an empty string.
std::string error_of(const boost::json::value& result) {
    const auto& e = result.at("error");
    return e.is_string() ? std::string(e.get_string()) : "<" + boost::json::serialize(e) + ">";
}

// Both the serial and the tcp blocks are always written. Only the tcp block carries the port and
// timeout given, and the timeout defaults to 2000 ms.
std::string tcp_connection(std::uint16_t port, int timeout_ms = 2000) {
    return R"({"mode":"tcp","serial":{"port":"none","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":1},)"
           R"("tcp":{"host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"timeout_ms":)" + std::to_string(timeout_ms) + "}}";
}

// The RTU counterpart: the device path and timeout go into the serial block at 19200 baud, 8N1,
// and the tcp block holds fixed values.
std::string rtu_connection(const std::string& device, int timeout_ms = 2000) {
    return R"({"mode":"rtu","serial":{"port":")" + device +
           R"(","baud_rate":19200,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":)" +
           std::to_string(timeout_ms) + R"(},"tcp":{"host":"","port":0,"timeout_ms":1}})";
}

// The poll interval is always 1000 ms; the slave id comes before the function code, as the tests
// pass it.
std::string read_args(const std::string& conn, int slave, int fc, int start, int qty) {
    return R"({"connection":)" + conn + R"(,"config":{"slave_id":)" + std::to_string(slave) +
           R"(,"function_code":)" + std::to_string(fc) + R"(,"start_address":)" + std::to_string(start) +
           R"(,"quantity":)" + std::to_string(qty) + R"(,"poll_interval_ms":1000}})";
}

// values is raw JSON text pasted in as is, so cases such as "[]" or "[300,5]" reach write_modbus
// without change; the unit defaults to 1.
std::string write_args(const std::string& conn, int fc, int address, const std::string& values, int slave = 1) {
    return R"({"connection":)" + conn + R"(,"request":{"slave_id":)" + std::to_string(slave) +
           R"(,"function_code":)" + std::to_string(fc) +
           R"(,"address":)" + std::to_string(address) + R"(,"values":)" + values + "}}";
}

// One slave per fixture: the transport is the parameter.
class PymodbusSlave : public ::testing::TestWithParam<std::string> {
protected:
    // Each parameter gets a fresh directory, slave process and write log. Both branches attach the
    // slave's own log to the failure message if it never becomes reachable.
    void SetUp() override {
        dir_ = temp_dir("pymodbus-" + GetParam());
        write_log_ = dir_ / "writes.log";
        const auto script = source_dir() + "/tests/peers/master_pymodbus_slave.py";
        if (GetParam() == "tcp") {
            // The TCP slave is started on a free port and counts as ready once that port accepts
            // connections.
            const auto port = free_port();
            slave_ = Child({"/usr/bin/python3", script, "tcp", std::to_string(port), write_log_.string()},
                           (dir_ / "pymodbus.log").string());
            ASSERT_TRUE(wait_until([&] { return can_connect(port); })) << read_file(dir_ / "pymodbus.log");
            connection_ = tcp_connection(port);
            // The 300 ms variant lets requests that no unit answers fail quickly, instead of each
            // waiting the full 2000 ms.
            quick_connection_ = tcp_connection(port, 300);
            port_ = port;
        } else {
            // The slave opens end a of the pair and the master under test uses end b. No port can
            // be probed here, so readiness is shown by a real read that succeeds.
            pty_ = std::make_unique<PtyPair>(dir_, "slave", "master");
            ASSERT_TRUE(pty_->ready());
            slave_ = Child({"/usr/bin/python3", script, "rtu", pty_->a, "19200", write_log_.string()},
                           (dir_ / "pymodbus.log").string());
            connection_ = rtu_connection(pty_->b);
            quick_connection_ = rtu_connection(pty_->b, 300);
            // The slave answers once it has opened its end.
            ASSERT_TRUE(wait_until([&] {
                auto out = h_.call("read_modbus", read_args(connection_, 1, 3, 0, 1));
                return out.ok && out.json().at("success").as_bool();
            })) << read_file(dir_ / "pymodbus.log");
        }
    }
    // The slave is stopped first. Resetting the pair then ends its socat process through Child's
    // destructor.
    void TearDown() override {
        slave_.stop();
        pty_.reset();
    }
    // Returns a null value when the call itself failed, so the callers' is_object() assertion
    // stops the case.
    boost::json::value read(int fc, int start, int qty, int slave = 1) {
        auto out = h_.call("read_modbus", read_args(connection_, slave, fc, start, qty));
        EXPECT_TRUE(out.ok) << out.text;
        return out.ok ? out.json() : boost::json::value();
    }
    // The whole log is read each time, so the result lists every write the slave has logged since
    // SetUp, one line per write.
    std::vector<std::string> writes() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(write_log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    Harness h_;
    std::filesystem::path dir_, write_log_;
    std::unique_ptr<PtyPair> pty_;
    Child slave_;
    std::string connection_, quick_connection_;  // the latter for requests nobody answers
    std::uint16_t port_ = 0;                      // TCP only
};

// Together with the exception cases below, these cases put the last readable address of each table
// at 199. For example, {1, 190, 10} ends there, and {3, 0, 125} reads 125 registers in one
// request.
TEST_P(PymodbusSlave, ReadsOfEachFunctionCode) {
    struct Case {
        int fc, start, qty;
    } cases[] = {
        {1, 0, 10}, {1, 5, 17}, {1, 0, 1}, {1, 190, 10}, {2, 3, 9}, {2, 0, 16}, {2, 100, 33},
        {3, 100, 3}, {3, 0, 125}, {3, 199, 1}, {4, 10, 5}, {4, 0, 1}, {4, 150, 50},
    };
    for (const auto& c : cases) {
        auto r = read(c.fc, c.start, c.qty);
        ASSERT_TRUE(r.is_object());
        EXPECT_TRUE(r.at("success").as_bool()) << c.fc << "/" << c.start << ": " << r;
        EXPECT_TRUE(r.at("error").is_null());
        EXPECT_EQ(data_of(r), expected(c.fc, c.start, c.qty)) << "fc " << c.fc << " at " << c.start << " x" << c.qty;
        // The bound only holds for a count in milliseconds since the epoch; a count in seconds
        // would fail it.
        EXPECT_GT(r.at("timestamp").to_number<std::uint64_t>(), 1600000000000u);
    }
}

TEST_P(PymodbusSlave, ExceptionAnswersAreNamed) {
    struct Case {
        int fc, start, qty;
    } cases[] = {{3, 199, 2}, {1, 200, 1}, {4, 500, 3}};
    for (const auto& c : cases) {
        auto r = read(c.fc, c.start, c.qty);
        ASSERT_TRUE(r.is_object());
        EXPECT_FALSE(r.at("success").as_bool());
        EXPECT_TRUE(r.at("data").as_array().empty());
        EXPECT_EQ(error_of(r), "Modbus exception: IllegalDataAddress") << r;
    }
    // The request is not held back by the exception: the next read works.
    EXPECT_EQ(data_of(read(3, 100, 3)), (std::vector<std::uint16_t>{1, 65535, 0x1234}));
}

// The cases show the value rules. Function codes 5 and 6 send only the first value, and an empty
// list sends 0. Coil writes turn any nonzero value into 1, so [7] logs 1 and [0,2,1] logs 0,1,1.
// Holding writes pass values unchanged.
TEST_P(PymodbusSlave, WritesReachTheSlaveWithTheValueRules) {
    struct Case {
        int fc, address;
        const char* values;
        const char* slave_sees;  // the line the slave logs
    } cases[] = {
        {5, 1, "[7]", "coils 1 1"},
        {5, 3, "[0]", "coils 3 0"},
        {5, 4, "[]", "coils 4 0"},
        {5, 5, "[1,0]", "coils 5 1"},
        {6, 10, "[]", "holding 10 0"},
        {6, 11, "[300,5]", "holding 11 300"},
        {15, 20, "[0,2,1]", "coils 20 0,1,1"},
        {15, 30, "[1,1,1,1,1,1,1,1,1,0]", "coils 30 1,1,1,1,1,1,1,1,1,0"},
        {16, 40, "[1,2,65535]", "holding 40 1,2,65535"},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        auto out = h_.call("write_modbus", write_args(connection_, c.fc, c.address, c.values));
        ASSERT_TRUE(out.ok) << out.text;
        auto r = out.json().as_object();
        EXPECT_TRUE(r.at("success").as_bool()) << c.fc << " " << c.values << ": " << out.text;
        EXPECT_TRUE(r.at("error").is_null());
        EXPECT_FALSE(r.contains("data"));
        EXPECT_TRUE(r.contains("timestamp"));
        want.push_back(c.slave_sees);
    }
    // The log must match the cases in order, so each write reached the slave exactly once.
    EXPECT_EQ(writes(), want);
    // Read back through the slave's tables.
    EXPECT_EQ(data_of(read(1, 20, 3)), (std::vector<std::uint16_t>{0, 1, 1}));
    EXPECT_EQ(data_of(read(3, 40, 3)), (std::vector<std::uint16_t>{1, 2, 65535}));
    // Address 10 got 0 from the empty list and address 11 got 300, the first of [300,5].
    EXPECT_EQ(data_of(read(3, 10, 2)), (std::vector<std::uint16_t>{0, 300}));

    // A write out of range is the slave's exception.
    auto out = h_.call("write_modbus", write_args(connection_, 16, 199, "[1,2]"));
    // Two registers at 199 cross the end of the table, so the slave refuses the write.
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(error_of(out.json()), "Modbus exception: IllegalDataAddress");
}

// Codes 5 and 16 are write codes given to read_modbus, and 3 is a read code given to write_modbus.
// The empty write log shows that no write reached the slave.
TEST_P(PymodbusSlave, UnsupportedFunctionCodesAnswerWithoutTraffic) {
    for (int fc : {0, 5, 16}) {
        auto r = read(fc, 0, 1);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(error_of(r), "Unsupported function code: " + std::to_string(fc));
        EXPECT_FALSE(r.at("success").as_bool());
    }
    for (int fc : {3, 7}) {
        auto out = h_.call("write_modbus", write_args(connection_, fc, 0, "[1]"));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(error_of(out.json()), "Unsupported write function code: " + std::to_string(fc));
    }
    EXPECT_TRUE(writes().empty());
}

// Several devices behind one address or line: each request must carry the
// unit id it was given, and a unit nobody holds gets no answer.
TEST_P(PymodbusSlave, EachUnitIdReachesItsOwnTables) {
    struct Case {
        int unit, fc, start, qty;
    } cases[] = {
        {17, 1, 0, 10}, {1, 1, 0, 10}, {17, 2, 3, 9},  {1, 2, 3, 9},
        {17, 3, 0, 5},  {1, 3, 0, 5},  {17, 4, 150, 3}, {1, 4, 150, 3},
    };
    // Each unit is read right after the other at the same addresses, and their tables differ
    // there, so a dropped or swapped unit id shows as a data mismatch.
    for (const auto& c : cases) {
        auto r = read(c.fc, c.start, c.qty, c.unit);
        ASSERT_TRUE(r.is_object());
        EXPECT_TRUE(r.at("success").as_bool()) << r;
        EXPECT_EQ(data_of(r), c.unit == 17 ? expected_of_17(c.fc, c.start, c.qty) : expected(c.fc, c.start, c.qty))
            << "unit " << c.unit << " fc " << c.fc << " at " << c.start;
    }

    struct Write {
        int unit, fc, address;
        const char* values;
        const char* slave_sees;
    } writes_made[] = {
        {17, 6, 50, "[777]", "17:holding 50 777"},
        {17, 16, 60, "[1,2]", "17:holding 60 1,2"},
        {17, 5, 7, "[1]", "17:coils 7 1"},
        {17, 15, 9, "[1,1]", "17:coils 9 1,1"},
        {1, 6, 51, "[888]", "holding 51 888"},
    };
    std::vector<std::string> want;
    for (const auto& w : writes_made) {
        auto out = h_.call("write_modbus", write_args(connection_, w.fc, w.address, w.values, w.unit));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_TRUE(out.json().at("success").as_bool()) << out.text;
        want.push_back(w.slave_sees);
    }
    EXPECT_EQ(writes(), want);
    // Unit 17's address 51 keeps its table value, 0x1700 + 51. Unit 1's address 50 keeps
    // holding(50), 12850, while its address 51 now holds 888.
    EXPECT_EQ(data_of(read(3, 50, 2, 17)), (std::vector<std::uint16_t>{777, 0x1700 + 51}));
    EXPECT_EQ(data_of(read(3, 50, 2, 1)), (std::vector<std::uint16_t>{holding(50), 888}));
    // Unit 17 wrote coils 7, 9 and 10, so unit 1's coils 7 to 10 must still match its original
    // table.
    EXPECT_EQ(data_of(read(1, 7, 4, 1)), expected(1, 7, 4)) << "unit 1's coils must be untouched";

    // Units 5 and 2 are not held by the slave. Each request uses the 300 ms connection and must
    // come back as a failed result, not as a failed call.
    for (int nobody : {5, 2}) {
        auto out = h_.call("read_modbus", read_args(quick_connection_, nobody, 3, 0, 1));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_FALSE(out.json().at("success").as_bool()) << "unit " << nobody << " answered: " << out.text;
        out = h_.call("write_modbus", write_args(quick_connection_, 6, 70, "[5]", nobody));
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_FALSE(out.json().at("success").as_bool()) << "unit " << nobody << " answered: " << out.text;
    }
    EXPECT_EQ(writes(), want) << "a write for a unit nobody holds reached a table";
    // The line still serves after the requests that nobody answered.
    EXPECT_EQ(data_of(read(3, 0, 1, 17)), (std::vector<std::uint16_t>{0x1700}));

    // The host scan below exists only over TCP.
    if (GetParam() != "tcp") return;
    // A host scan asks with its own slave id.
    struct Scan {
        int unit;
        const char* events;
    } scans[] = {
        {17, R"([{"kind":"hit","id":"127.0.0.1","address":0,"data":[5888]},{"kind":"progress","checked":1,"total":1},{"kind":"done"}])"},
        {1, R"([{"kind":"hit","id":"127.0.0.1","address":0,"data":[0]},{"kind":"progress","checked":1,"total":1},{"kind":"done"}])"},
        {5, R"([{"kind":"progress","checked":1,"total":1},{"kind":"done"}])"},
    };
    // A fresh Harness for each scan keeps its channel messages apart from those of the other
    // scans.
    for (const auto& sc : scans) {
        zelvorn::testing::Harness h;
        auto out = h.call("scan_tcp_hosts", R"({"baseA":127,"baseB":0,"baseC":0,"startHost":1,"endHost":1,"port":)" +
                                                std::to_string(port_) + R"(,"slaveId":)" + std::to_string(sc.unit) +
                                                R"(,"functionCode":3,"startAddress":0,"endAddress":0,"timeoutMs":300,)"
                                                R"("onEvent":{"__channel__":1}})");
        ASSERT_TRUE(out.ok) << out.text;
        // The messages are joined into JSON array text. The comma is added only once the string
        // holds more than the opening bracket.
        std::string events = "[";
        for (const auto& m : h.channel->messages()) events += (events.size() > 1 ? "," : "") + m;
        EXPECT_EQ(events + "]", sc.events) << "scan with slave id " << sc.unit;
    }
}

// Every TEST_P above runs twice, once as "tcp" and once as "rtu".
INSTANTIATE_TEST_SUITE_P(Transports, PymodbusSlave, ::testing::Values("tcp", "rtu"));

}  // namespace
}  // namespace zelvorn::peers
