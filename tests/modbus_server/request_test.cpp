/*
 * Checks process_request, which takes a function code and the bytes after it, changes a
 * RegisterTables in place and returns the reply PDU. It also checks pack_bits. Each table case
 * runs on a fresh fixture and compares both the reply and the whole tables with a second fixture
 * that has the expected change applied, so a stray write anywhere fails. Further tests cover reads
 * past the protocol's quantity limits, whole-table reads of random data and the largest writes.
 */
#include "hex.hpp"
#include "modbus_server/request.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

using namespace zelvorn;
using zelvorn::testing::hex;
using zelvorn::testing::to_hex;

namespace {

// Sets values at both ends of the tables so that reads at address 0 and 65535 return non-zero
// data.
std::unique_ptr<RegisterTables> fixture() {
    auto t = zeroed_register_tables();
    t->holding_registers[0] = 0x1234;
    t->holding_registers[1] = 0xABCD;
    t->coils[0] = 1;
    t->coils[9] = 1;
    t->discrete_inputs[65535] = 1;
    t->input_registers[65535] = 0x7777;
    return t;
}

// Compares the two table objects byte for byte over their full size.
bool same(const RegisterTables& a, const RegisterTables& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Uses the first byte as the function code and passes the rest as data, so the PDU must not be
// empty.
std::vector<std::uint8_t> run(RegisterTables& t, const std::vector<std::uint8_t>& pdu) {
    return process_request(pdu[0], std::span(pdu).subspan(1), t);
}

struct Case {
    const char* request;  // whole PDU: function code + data
    const char* reply;
    std::function<void(RegisterTables&)> change;  // what the request does to the fixture
};

TEST(ProcessRequest, RepliesAndTableChanges) {
    auto none = [](RegisterTables&) {};
    // A range past address 65535 or a zero quantity gets exception code 2. Too few bytes, or a
    // coil value other than FF00 or 0000, gets code 3. Unsupported function codes get code 1, with
    // 0x80 added to the code: 2B becomes AB, and 81 stays 81. For example, 04 FFFF 0002 would
    // reach address 65536, so it is refused with 84 02.
    const Case cases[] = {
        // reads
        {"03 0000 0002", "03 04 1234 ABCD", none},
        {"01 0000 000A", "01 02 01 02", none},
        {"01 0000 000A FFFF", "01 02 01 02", none},  // bytes after the fourth ignored
        {"02 FFFF 0001", "02 01 01", none},
        {"04 FFFF 0001", "04 02 7777", none},
        {"04 FFFF 0002", "84 02", none},
        {"02 FFFE 0003", "82 02", none},
        {"03 0000 0000", "83 02", none},
        {"01 0000 0000", "81 02", none},
        {"03 0000 00", "83 03", none},
        {"03", "83 03", none},
        {"04 00", "84 03", none},
        // single writes
        {"05 0003 FF00", "05 0003 FF00", [](RegisterTables& t) { t.coils[3] = 1; }},
        {"05 0000 0000", "05 0000 0000", [](RegisterTables& t) { t.coils[0] = 0; }},
        {"05 0003 0001", "85 03", none},
        {"05 0003 00FF", "85 03", none},
        {"05 0003 FF", "85 03", none},
        {"06 FFFF 1234", "06 FFFF 1234", [](RegisterTables& t) { t.holding_registers[65535] = 0x1234; }},
        {"06 0001 0000 99", "06 0001 0000", [](RegisterTables& t) { t.holding_registers[1] = 0; }},
        {"06 00", "86 03", none},
        // write multiple coils
        {"0F 0000 000A 02 FF 01", "0F 0000 000A",
         [](RegisterTables& t) {
             // FF sets coils 0 to 7, and bit 0 of the second byte (01) sets coil 8. Coil 9 takes
             // bit 1, which is 0, clearing the fixture's 1.
             for (int i = 0; i < 9; ++i) t.coils[i] = 1;
             t.coils[9] = 0;
         }},
        {"0F 0000 000A 03 FF 01 FF", "0F 0000 000A",  // value bytes beyond the quantity ignored
         [](RegisterTables& t) {
             for (int i = 0; i < 9; ++i) t.coils[i] = 1;
             t.coils[9] = 0;
         }},
        {"0F FFFF 0001 01 01", "0F FFFF 0001", [](RegisterTables& t) { t.coils[65535] = 1; }},
        {"0F 0000 000A 01 FF", "8F 03", none},
        {"0F 0000 000A 02 FF", "8F 02", none},  // fewer value bytes than the byte count announces
        {"0F 0000 0000 00", "8F 02", none},
        {"0F FFFF 0002 01 03", "8F 02", none},
        {"0F 0000 0001", "8F 03", none},
        {"0F", "8F 03", none},
        // write multiple registers
        {"10 0000 0002 04 0001 0002", "10 0000 0002",
         [](RegisterTables& t) {
             t.holding_registers[0] = 1;
             t.holding_registers[1] = 2;
         }},
        {"10 FFFF 0001 02 BEEF", "10 FFFF 0001", [](RegisterTables& t) { t.holding_registers[65535] = 0xBEEF; }},
        {"10 0000 0002 04 0001", "90 02", none},
        {"10 0000 0003 04 0001 0002 0003", "90 03", none},
        {"10 0000 0000 00", "90 02", none},
        {"10 FFFF 0002 04 0001 0002", "90 02", none},
        {"10 0000 0001", "90 03", none},
        // unsupported function codes, whatever the data
        {"07", "87 01", none},
        {"08 0000 1234", "88 01", none},
        {"11", "91 01", none},
        {"16 0000 FFFF 0000", "96 01", none},
        {"17 0000 0001 0000 0001 02 0000", "97 01", none},
        {"2B 0E 01 00", "AB 01", none},
        {"00", "80 01", none},
        {"81 0000 0001", "81 01", none},
    };
    for (const auto& c : cases) {
        auto tables = fixture();
        auto expected = fixture();
        c.change(*expected);
        EXPECT_EQ(to_hex(run(*tables, hex(c.request))), to_hex(hex(c.reply))) << c.request;
        EXPECT_TRUE(same(*tables, *expected)) << "tables after " << c.request;
    }
}

// Reads have no quantity cap, and the byte count is the data size cut to 8 bits. 200 registers
// make 400 bytes, and 400 - 256 = 144. 65535 registers make 131070 = 0x1FFFE bytes, giving FE. The
// reply still carries every value byte.
TEST(ProcessRequest, ReadsHaveNoProtocolLimitsAndAWrappedByteCount) {
    struct Big {
        const char* request;
        std::uint8_t byte_count;
        std::size_t value_bytes;
    };
    const Big cases[] = {
        {"03 0000 00C8", 144, 400},     // 200 registers
        {"04 0000 0080", 0, 256},       // 128 registers
        {"01 0000 07F9", 0, 256},       // 2,041 bits
        {"02 0001 FFFF", 0, 8192},      // 65,535 bits up to the last address
        {"03 0001 FFFF", 0xFE, 131070}, // 65,535 registers
    };
    for (const auto& c : cases) {
        auto tables = fixture();
        auto reply = run(*tables, hex(c.request));
        ASSERT_EQ(reply.size(), 2 + c.value_bytes) << c.request;
        EXPECT_EQ(reply[0], hex(c.request)[0]);
        EXPECT_EQ(reply[1], c.byte_count) << c.request;
    }
}

// 65533 coils from address 3 pack into 8192 bytes. The last byte holds 65533 - 8191 × 8 = 5 bits,
// so its top three bits must be zero.
TEST(ProcessRequest, WholeTableReadsMatchTheTables) {
    std::mt19937 rng(7);
    auto t = zeroed_register_tables();
    for (std::size_t i = 0; i < kTableSize; ++i) {
        t->coils[i] = rng() & 1;
        t->holding_registers[i] = static_cast<std::uint16_t>(rng());
    }
    auto bits = run(*t, hex("01 0003 FFFD"));  // 65,533 coils from address 3
    ASSERT_EQ(bits.size(), 2 + 8192u);
    for (std::size_t i = 0; i < 65533; ++i)
        ASSERT_EQ((bits[2 + i / 8] >> (i % 8)) & 1, t->coils[3 + i]) << "coil " << 3 + i;
    EXPECT_EQ(bits.back() >> 5, 0) << "unused high bits of the last byte";
    auto regs = run(*t, hex("03 0000 FFFF"));
    for (std::size_t i = 0; i < 65535; ++i)
        ASSERT_EQ((regs[2 + 2 * i] << 8) | regs[3 + 2 * i], t->holding_registers[i]) << "register " << i;
}

// 0x7B is 123 registers with byte count F6 = 246. Register i gets (i << 8) | 0x5A, and the
// register just past the range must stay 0. For 128 registers the byte count FF cannot say 256, so
// the request is refused with code 3 and nothing is written.
TEST(ProcessRequest, LargeWritesLandWhole) {
    auto t = zeroed_register_tables();
    // 123 registers: the most that a one-byte byte count can carry whole.
    std::string request = "10 0100 007B F6";
    for (int i = 0; i < 123; ++i) request += " " + to_hex({static_cast<std::uint8_t>(i), 0x5A});
    EXPECT_EQ(to_hex(run(*t, hex(request))), "100100007B");
    for (int i = 0; i < 123; ++i) EXPECT_EQ(t->holding_registers[0x100 + i], (i << 8) | 0x5A);
    EXPECT_EQ(t->holding_registers[0x100 + 123], 0);
    // 128 registers need 256 bytes, more than a byte count can say: refused whole.
    std::string too_many = "10 0000 0080 FF" + std::string(255 * 2, '1');
    EXPECT_EQ(to_hex(run(*t, hex(too_many))), "9003");
    EXPECT_EQ(t->holding_registers[0], 0);
}

// Bits are packed lowest first into as many bytes as are needed, with zero padding above.
// {7,0,255} sets bits 0 and 2, giving 05. The bytes are appended after the existing EE.
TEST(PackBits, LeastSignificantBitFirstAndZeroPadding) {
    struct Pack {
        std::vector<std::uint8_t> bits;
        const char* packed;
    };
    const Pack cases[] = {
        {{}, ""},
        {{1}, "01"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "80"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0102"},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, "FF01"},
        {{7, 0, 255}, "05"},  // any non-zero byte is a set bit
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out{0xEE};  // appends after what is there
        pack_bits(c.bits, out);
        EXPECT_EQ(to_hex(out), "EE" + std::string(c.packed));
    }
}

}  // namespace
