/*
 * Tests reading of connection, Modbus and write records from JSON through read_value, which
 * returns an empty Reason on success and an error text otherwise. Each record is read in both
 * object form and positional array form, with unknown members, missing members, element counts and
 * integer ranges checked. The read and write results must be written compactly in member order,
 * and now_ms must be wall-clock milliseconds. A dispatcher harness shows that argument errors
 * reach the caller wrapped with the key and command name.
 */
#include "lib/records.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

using namespace zelvorn;

namespace {

// Default serial and TCP sections in object form, shared by connection() and the case tables.
const char* kSerial = R"({"port":"COM3","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":1000})";
const char* kTcp = R"({"host":"127.0.0.1","port":502,"timeout_ms":1000})";

// The serial and tcp parts are spliced in as raw text, so a case can put an array form or a bare
// null there; connection("rtu", kSerial, "null") gives {"mode":"rtu","serial":{...},"tcp":null}.
std::string connection(const std::string& mode, const std::string& serial = kSerial, const std::string& tcp = kTcp) {
    return R"({"mode":")" + mode + R"(","serial":)" + serial + R"(,"tcp":)" + tcp + "}";
}

template <class T>
Reason read_text(const std::string& json, T& out) {
    // boost::json::parse throws on malformed text instead of returning a reason, so every case's
    // JSON must be well formed; only shape and range errors come back as a Reason.
    return read_value(boost::json::parse(json), out);
}

struct Case {
    const char* what;
    std::string json;
    const char* reason_part;  // nullptr: accepted
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A fresh value-initialized target for each case keeps one case's read from affecting the
        // next.
        T out{};
        auto r = read_text(c.json, out);
        // A null reason_part means the read must succeed; otherwise the reason only has to contain
        // that fragment, so the rest of the message can change without breaking the test.
        if (!c.reason_part) {
            EXPECT_FALSE(r) << c.what << ": " << *r;
        } else if (!r) {
            // This branch reports an unexpected acceptance without dereferencing the empty reason.
            ADD_FAILURE() << c.what << ": accepted " << c.json;
        } else {
            EXPECT_NE(r->find(c.reason_part), std::string::npos) << c.what << ": " << *r;
        }
    }
}

TEST(Records, ConnectionForms) {
    // Unknown members are skipped even when they hold nested arrays or objects. tcp is required
    // even in rtu mode. Member names match case-sensitively, so "TCP" does not satisfy tcp. Nested
    // records report their own struct name and expected element count.
    run_cases<Connection>({
        {"extra member ignored", R"({"name":[1,{"x":null}],"mode":"tcp","serial":)" + std::string(kSerial) +
                                     R"(,"tcp":)" + kTcp + "}",
         nullptr},
        {"array with nested array and object",
         R"(["rtu",["COM3",9600,8,1,"None",1000],{"host":"h","port":1,"timeout_ms":2}])", nullptr},
        {"missing tcp even for rtu", R"({"mode":"rtu","serial":)" + std::string(kSerial) + "}", "missing field `tcp`"},
        {"two elements", R"(["rtu",["COM3",9600,8,1,"None",1000]])",
         "invalid length 2, expected struct Connection with 3 elements"},
        {"four elements", R"(["rtu",["COM3",9600,8,1,"None",1000],["h",1,2],1])", "invalid length 4"},
        {"a text", R"("rtu")", "expected struct Connection"},
        {"nested serial too short", connection("rtu", R"(["COM3",9600,8,1,"None"])"),
         "expected struct SerialConfig with 6 elements"},
        {"nested tcp null", connection("rtu", kSerial, "null"), "invalid type: null, expected struct TcpConfig"},
        {"mode must be a text", R"({"mode":1,"serial":)" + std::string(kSerial) + R"(,"tcp":)" + kTcp + "}",
         "expected a string"},
        {"member names are case-sensitive", R"({"Mode":"tcp","mode":"tcp","serial":)" + std::string(kSerial) +
                                                R"(,"TCP":)" + kTcp + "}",
         "missing field `tcp`"},
    });
    Connection c;
    // Positional elements fill the members in order: mode, then serial (port, baud, data bits,
    // stop bits, parity, timeout), then tcp. 65535 is the largest port that fits.
    ASSERT_FALSE(read_text(R"(["rtu",["COM3",9600,7,2,"Even",1000],{"host":"::1","port":65535,"timeout_ms":0}])", c));
    EXPECT_EQ(c.mode, "rtu");
    EXPECT_EQ(c.serial.port, "COM3");
    EXPECT_EQ(c.serial.data_bits, 7);
    EXPECT_EQ(c.serial.stop_bits, 2);
    EXPECT_EQ(c.serial.parity, "Even");
    EXPECT_EQ(c.tcp.host, "::1");
    EXPECT_EQ(c.tcp.port, 65535);
}

TEST(Records, IntegerRanges) {
    // Builds a ModbusConfig object from raw fragments, so any field can be given as a float, a
    // negative number or a quoted string.
    auto mc = [](const char* slave, const char* fc, const char* start, const char* qty, const char* poll) {
        return std::string(R"({"slave_id":)") + slave + R"(,"function_code":)" + fc + R"(,"start_address":)" +
               start + R"(,"quantity":)" + qty + R"(,"poll_interval_ms":)" + poll + "}";
    };
    // slave_id and function_code are u8, start_address and quantity are u16, and poll_interval_ms
    // is u64. Each largest value is accepted and one past it is rejected. 10.0 and 1e3 count as
    // floating point even though they are whole, and the array form needs exactly five elements.
    run_cases<ModbusConfig>({
        {"zeroes are read", mc("0", "3", "0", "0", "0"), nullptr},
        {"largest values", mc("255", "255", "65535", "65535", "18446744073709551615"), nullptr},
        {"quantity 65536", mc("1", "3", "0", "65536", "0"), "invalid value: integer `65536`, expected u16"},
        {"slave 256", mc("256", "3", "0", "1", "0"), "invalid value: integer `256`, expected u8"},
        {"poll -1", mc("1", "3", "0", "1", "-1"), "invalid value: integer `-1`, expected u64"},
        {"10.0 is a float", mc("1", "3", "10.0", "1", "0"), "invalid type: floating point"},
        {"1e3 is a float", mc("1", "3", "0", "1", "1e3"), "invalid type: floating point"},
        {"integer as text", mc("1", "\"3\"", "0", "1", "0"), "invalid type: string"},
        {"four elements", "[1,3,0,1]", "invalid length 4, expected struct ModbusConfig with 5 elements"},
        {"six elements", "[1,3,0,1,0,9]", "invalid length 6, expected struct ModbusConfig with 5 elements"},
        {"array elements checked", "[1,3,0,1.5,0]", "invalid type"},
    });
    // timeout_ms behaves as a u32: 4294967295 passes and 4294967296 fails.
    run_cases<TcpConfig>({
        {"timeout 2^32", R"({"host":"h","port":1,"timeout_ms":4294967296})", "invalid value"},
        {"timeout 2^32-1", R"({"host":"h","port":1,"timeout_ms":4294967295})", nullptr},
        {"port 65536", R"(["h",65536,1])", "expected u16"},
    });
    ModbusConfig m;
    // [17,4,100,3,250] maps by position to slave_id 17, function_code 4, start_address 100,
    // quantity 3, poll_interval_ms 250.
    ASSERT_FALSE(read_text("[17,4,100,3,250]", m));
    EXPECT_EQ(m.slave_id, 17);
    EXPECT_EQ(m.function_code, 4);
    EXPECT_EQ(m.start_address, 100);
    EXPECT_EQ(m.quantity, 3);
    EXPECT_EQ(m.poll_interval_ms, 250u);
}

TEST(Records, WriteRequestValues) {
    // values must be an array of u16 even for function code 6, so a bare 5 is rejected, while an
    // empty array is accepted.
    run_cases<WriteRequest>({
        {"empty values", R"({"slave_id":1,"function_code":16,"address":0,"values":[]})", nullptr},
        {"single number", R"({"slave_id":1,"function_code":6,"address":0,"values":5})", "invalid type: integer `5`"},
        {"element 65536", R"({"slave_id":1,"function_code":16,"address":0,"values":[1,65536]})", "invalid value"},
        {"element -1", R"({"slave_id":1,"function_code":16,"address":0,"values":[-1]})", "invalid value"},
        {"element float", R"([1,16,0,[1,2.0]])", "invalid type"},
        {"missing values", R"({"slave_id":1,"function_code":16,"address":0})", "missing field `values`"},
        {"three elements", R"([1,16,0])", "expected struct WriteRequest with 4 elements"},
    });
    WriteRequest w;
    // Prefilled values let the next, failing read show whether it touched the target.
    w.values = {9, 9};
    // The read fails on -1 after 1 was already read, yet values stays {9,9}, so no partial result
    // is stored.
    ASSERT_TRUE(read_text(R"([1,16,0,[1,-1]])", w));
    EXPECT_EQ(w.values, (std::vector<std::uint16_t>{9, 9})) << "a rejected read leaves the target untouched";
    // A successful read replaces values wholesale rather than appending to the earlier contents.
    ASSERT_FALSE(read_text(R"([1,16,7,[0,65535]])", w));
    EXPECT_EQ(w.values, (std::vector<std::uint16_t>{0, 65535}));
}

TEST(Records, ResultsWrittenCompactlyInMemberOrder) {
    struct Case {
        ReadResult result;
        const char* json;
    };
    // The expected texts have no whitespace, members appear in declaration order, an absent error
    // is written as null, and the timestamp is a plain integer.
    const Case reads[] = {
        {{true, {0, 1, 65535}, std::nullopt, 1700000000123},
         R"({"success":true,"data":[0,1,65535],"error":null,"timestamp":1700000000123})"},
        {{false, {}, "Timeout after 1000ms", 5}, R"({"success":false,"data":[],"error":"Timeout after 1000ms","timestamp":5})"},
        // A lower layer's text goes out escaped and otherwise as it is.
        {{false, {}, "Receive error: \"x\"\\ \x01 Gr\xc3\xbc\xc3\x9f" "e", 0},
         R"({"success":false,"data":[],"error":"Receive error: \"x\"\\ \u0001 Grüße","timestamp":0})"},
    };
    for (const auto& c : reads) {
        EXPECT_EQ(read_result_json(c.result), c.json);
        // Reparsing each output checks that the escaping yields valid JSON, not just the expected
        // bytes.
        EXPECT_NO_THROW(boost::json::parse(read_result_json(c.result)));
    }
    // The largest u64 timestamp must come out digit for digit, so it is not routed through a
    // double.
    EXPECT_EQ(write_result_json({true, std::nullopt, 18446744073709551615ull}),
              R"({"success":true,"error":null,"timestamp":18446744073709551615})");
    EXPECT_EQ(write_result_json({false, "Modbus exception: Illegal data address", 7}),
              R"({"success":false,"error":"Modbus exception: Illegal data address","timestamp":7})");
}

TEST(Records, NowIsMillisecondsSinceTheEpoch) {
    // before and after bracket the call on the same system clock, so now_ms must be milliseconds
    // since the epoch and not a steady-clock or seconds value.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto t = now_ms();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    EXPECT_GE(t, static_cast<std::uint64_t>(before));
    EXPECT_LE(t, static_cast<std::uint64_t>(after));
}

TEST(Records, ArgumentErrorsThroughTheDispatcher) {
    // The bridge wraps the reader's reason; the body never runs, so no lock entry appears.
    zelvorn::testing::Harness h;
    struct Call {
        const char* command;
        std::string args;
        const char* text_part;
    } calls[] = {
        {"connect_serial", R"({"config":null})", "invalid args `config` for command `connect_serial`: invalid type: null, expected struct SerialConfig"},
        {"read_modbus", R"({"connection":)" + connection("rtu") + "}", "missing required key config"},
        {"read_modbus", R"({"connection":)" + connection("rtu") + R"(,"config":[1,3,0,1]})",
         "invalid args `config` for command `read_modbus`: invalid length 4, expected struct ModbusConfig with 5 elements"},
        {"write_modbus", R"({"connection":)" + connection("rtu") + R"(,"request":{"slave_id":1,"function_code":6,"address":0,"values":[70000]}})",
         "invalid args `request` for command `write_modbus`: invalid value: integer `70000`"},
        {"connect_tcp", R"({"config":{"host":"127.0.0.1","port":502}})", "missing field `timeout_ms`"},
    };
    for (const auto& c : calls) {
        // Reasons from read_value come back prefixed with the argument key and command name. An
        // absent key gets the dispatcher's own "missing required key" text instead.
        auto out = h.call(c.command, c.args);
        EXPECT_FALSE(out.ok) << c.command;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.command << ": " << out.text;
    }
    // An empty lock map after every failed call confirms that no command body ran.
    EXPECT_TRUE(h.state.connection_locks.with([](auto& m) { return m.empty(); }));
}

}  // namespace
