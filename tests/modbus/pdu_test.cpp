/*
 * Checks the Modbus PDU codec, with requests written as {function, address, quantity, values}.
 * encode_request turns each supported function code into bytes or returns an error text.
 * decode_answer checks an answer against the request it answers and sorts it into ok, exception or
 * failure. The file also checks exception names and the framing helpers: CRC-16, the MBAP header,
 * the expected answer length and bit packing.
 */
#include "modbus/pdu.hpp"

#include <gtest/gtest.h>

using namespace zelvorn::modbus;

namespace {

// Unwraps encode_request's variant. An error text marks the test failed and returns an empty
// vector, so the comparison that follows fails too instead of throwing on the wrong alternative.
Bytes encoded(const Request& r) {
    auto out = encode_request(r);
    if (auto* err = std::get_if<std::string>(&out)) {
        ADD_FAILURE() << *err;
        return {};
    }
    return std::get<Bytes>(out);
}

TEST(Pdu, RequestsByFunctionCode) {
    // Reads send address and quantity as given. For a single coil (5), a non-zero first value
    // sends FF00, and a zero or missing value sends 0000. For a single register (6), the first
    // value or 0 is sent (300 gives 012C). Multiple coils (15) take the value count as quantity
    // and pack the bits lowest first: {0,2,1} gives 0b110 = 06. Multiple registers (16) get a byte
    // count of twice the value count.
    struct Case {
        Request req;
        Bytes pdu;
    } cases[] = {
        {{1, 0x0013, 10, {}}, {0x01, 0x00, 0x13, 0x00, 0x0A}},
        {{4, 0xFFFF, 0, {}}, {0x04, 0xFF, 0xFF, 0x00, 0x00}},  // sent unchanged, the device decides
        {{5, 7, 0, {7}}, {0x05, 0x00, 0x07, 0xFF, 0x00}},
        {{5, 7, 0, {0, 1}}, {0x05, 0x00, 0x07, 0x00, 0x00}},
        {{5, 7, 0, {}}, {0x05, 0x00, 0x07, 0x00, 0x00}},
        {{6, 1, 0, {}}, {0x06, 0x00, 0x01, 0x00, 0x00}},
        {{6, 1, 0, {300, 5}}, {0x06, 0x00, 0x01, 0x01, 0x2C}},
        {{15, 0, 0, {0, 2, 1}}, {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x06}},
        {{15, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}, {0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x01}},
        {{16, 2, 0, {0x1234, 0xFFFF}}, {0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x12, 0x34, 0xFF, 0xFF}},
        {{16, 2, 0, {}}, {0x10, 0x00, 0x02, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.req), c.pdu) << "fc " << int(c.req.function);
}

// The limits follow the one-byte byte count. 123 registers need 246 bytes and are encoded, 124 are
// refused. 1976 coils pack into 247 bytes and are encoded, while 1977 would need 248 and are
// refused.
TEST(Pdu, RequestsThatCannotBeEncoded) {
    EXPECT_EQ(std::get<std::string>(encode_request({7, 0, 1, {}})), "Unsupported function code: 7");
    EXPECT_TRUE(std::holds_alternative<Bytes>(encode_request({16, 0, 0, std::vector<std::uint16_t>(123)})));
    EXPECT_NE(std::get<std::string>(encode_request({16, 0, 0, std::vector<std::uint16_t>(124)})).find("at most 123"),
              std::string::npos);
    EXPECT_TRUE(std::holds_alternative<Bytes>(encode_request({15, 0, 0, std::vector<std::uint16_t>(1976)})));
    EXPECT_TRUE(std::holds_alternative<std::string>(encode_request({15, 0, 0, std::vector<std::uint16_t>(1977)})));
}

// An exception answer must be exactly the request's function code with 0x80 added, plus one code
// byte. A read answer's byte count must match the quantity (two bytes per register, one byte per
// started group of eight bits) and the data that follows. A write answer is compared field by
// field with the echoed address, value or quantity. In the first case, bytes 01 02 set bit 0 of
// the first byte and bit 1 of the second, so coils 0 and 9 read 1.
TEST(Pdu, AnswersChecked) {
    using K = Outcome::Kind;
    struct Case {
        const char* what;
        Request req;
        Bytes pdu;
        K kind;
        std::vector<std::uint16_t> values;
        const char* error_part;
    } cases[] = {
        {"10 coils from two bytes", {1, 0, 10, {}}, {0x01, 0x02, 0x01, 0x02}, K::ok, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
        {"registers in order", {3, 100, 3, {}}, {0x03, 0x06, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34}, K::ok,
         {1, 65535, 0x1234}, ""},
        {"exception", {3, 0, 1, {}}, {0x83, 0x02}, K::exception, {}, ""},
        {"exception too long", {3, 0, 1, {}}, {0x83, 0x02, 0x00}, K::failure, {}, "exception answer"},
        {"other function's exception", {3, 0, 1, {}}, {0x84, 0x02}, K::failure, {}, "function code 0x84"},
        {"wrong function code", {3, 0, 1, {}}, {0x04, 0x02, 0, 0}, K::failure, {}, "function code 0x04, expected 0x03"},
        {"byte count vs quantity", {3, 0, 2, {}}, {0x03, 0x02, 0, 1}, K::failure, {}, "byte count 2 for quantity 2"},
        {"data shorter than byte count", {3, 0, 2, {}}, {0x03, 0x04, 0, 1}, K::failure, {}, "2 data bytes"},
        {"data longer than byte count", {4, 0, 1, {}}, {0x04, 0x02, 0, 1, 9}, K::failure, {}, "3 data bytes"},
        {"coil byte count", {2, 0, 9, {}}, {0x02, 0x01, 0xFF}, K::failure, {}, "expected 2"},
        {"no byte count", {1, 0, 1, {}}, {0x01}, K::failure, {}, "no byte count"},
        {"empty", {1, 0, 1, {}}, {}, K::failure, {}, "empty"},
        {"write coil echo", {5, 7, 0, {1}}, {0x05, 0x00, 0x07, 0xFF, 0x00}, K::ok, {}, ""},
        {"write coil wrong value", {5, 7, 0, {1}}, {0x05, 0x00, 0x07, 0x00, 0x00}, K::failure, {}, "echoed value 0"},
        {"write register wrong address", {6, 7, 0, {1}}, {0x06, 0x00, 0x08, 0x00, 0x01}, K::failure, {},
         "echoed address 8, expected 7"},
        {"write multiple quantity", {16, 0, 0, {1, 2}}, {0x10, 0x00, 0x00, 0x00, 0x03}, K::failure, {},
         "echoed quantity 3, expected 2"},
        {"write answer short", {15, 0, 0, {1}}, {0x0F, 0x00, 0x00, 0x00}, K::failure, {}, "4 bytes"},
    };
    for (const auto& c : cases) {
        auto out = decode_answer(c.req, c.pdu);
        EXPECT_EQ(out.kind, c.kind) << c.what << ": " << out.error;
        EXPECT_EQ(out.values, c.values) << c.what;
        if (c.kind == K::exception) {
            EXPECT_EQ(exception_text(out.exception), "Modbus exception: IllegalDataAddress");
        }
        if (c.kind == K::failure) {
            EXPECT_NE(out.error.find(c.error_part), std::string::npos) << c.what << ": " << out.error;
        }
    }
}

TEST(Pdu, ExceptionNames) {
    const std::pair<int, const char*> names[] = {
        {1, "IllegalFunction"},    {2, "IllegalDataAddress"},     {3, "IllegalDataValue"},
        {4, "ServerDeviceFailure"}, {5, "Acknowledge"},           {6, "ServerDeviceBusy"},
        {8, "MemoryParityError"},  {10, "GatewayPathUnavailable"}, {11, "GatewayTargetDevice"},
        {7, "Unknown(7)"},         {12, "Unknown(12)"},
    };
    // Codes 7 and 12 have no name and print as Unknown(n).
    for (auto [code, name] : names) EXPECT_EQ(exception_name(static_cast<std::uint8_t>(code)), name);
}

// The CRC is compared in wire order, low byte first: C5, then CD. encode_mbap writes the
// transaction, protocol 0 and a length of the PDU size plus one for the unit byte (2 + 1 = 3),
// then the unit and the PDU.
TEST(Pdu, CrcAndFramingHelpers) {
    // A well-known frame: read 10 holding registers of unit 1, CRC C5 CD on the wire.
    Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    auto crc = crc16(frame);
    EXPECT_EQ(crc & 0xFF, 0xC5);
    EXPECT_EQ(crc >> 8, 0xCD);
    EXPECT_EQ(encode_mbap(0x0102, 9, Bytes{0x03, 0x00}), (Bytes{0x01, 0x02, 0, 0, 0, 3, 9, 0x03, 0x00}));
    auto h = decode_mbap(Bytes{0xAB, 0xCD, 0, 1, 0, 6, 0x11});
    EXPECT_EQ(h.transaction, 0xABCD);
    EXPECT_EQ(h.protocol, 1);
    EXPECT_EQ(h.length, 6);
    EXPECT_EQ(h.unit, 0x11);

    // The answer length stays unknown until the bytes that decide it have arrived. A read needs
    // its byte count: 03 06 gives 2 + 6 = 8. An exception is always 2 bytes and a
    // multiple-register write echo is 5. An unsupported code gives 0.
    EXPECT_EQ(answer_pdu_length(Bytes{}), std::nullopt);
    EXPECT_EQ(answer_pdu_length(Bytes{0x03}), std::nullopt);
    EXPECT_EQ(answer_pdu_length(Bytes{0x03, 0x06}), 8u);
    EXPECT_EQ(answer_pdu_length(Bytes{0x83}), 2u);
    EXPECT_EQ(answer_pdu_length(Bytes{0x10}), 5u);
    EXPECT_EQ(answer_pdu_length(Bytes{0x07}), 0u);
    // Packing then unpacking 9 values turns the non-zero 5 into 1, since any non-zero value is
    // packed as a set bit.
    EXPECT_EQ(unpack_bits(pack_bits(std::vector<std::uint16_t>{1, 0, 5, 0, 0, 0, 0, 0, 1}), 9),
              (std::vector<std::uint16_t>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
