#include "hex.hpp"
#include "modbus_server/framing.hpp"

#include <gtest/gtest.h>

using namespace zelvorn;
using zelvorn::testing::hex;
using zelvorn::testing::to_hex;

namespace {

// Runs the framing over a byte stream as a connection does: the reply frames
// written, whether the stream ended in a close, and the bytes still waiting.
struct Served {
    std::vector<std::string> replies;
    bool closed = false;
    std::size_t left = 0;
};

Served serve(const std::vector<std::uint8_t>& stream, RegisterTables& tables) {
    Served out;
    std::span<const std::uint8_t> rest(stream);
    for (;;) {
        auto step = next_frame(rest);
        if (step.kind == FrameStep::close) {
            out.closed = true;
            return out;
        }
        if (step.kind == FrameStep::need_more) {
            EXPECT_GT(step.size, rest.size());
            out.left = rest.size();
            return out;
        }
        std::vector<std::uint8_t> reply;
        answer_frame(step, tables, reply);
        out.replies.push_back(to_hex(reply));
        rest = rest.subspan(step.size);
    }
}

std::vector<std::string> frames(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (auto t : texts) out.push_back(to_hex(hex(t)));
    return out;
}

struct FrameCase {
    const char* stream;
    std::vector<std::string> replies;
    bool closed;
    std::size_t left;
};

TEST(Framing, HeaderRules) {
    const FrameCase cases[] = {
        // transaction id and unit id echoed, protocol id answered as 0
        {"ABCD 1234 0006 11 03 0000 0001", frames({"ABCD 0000 0005 11 03 02 0000"}), false, 0},
        // length 2: function code 3 and no data
        {"0001 0000 0002 01 03", frames({"0001 0000 0003 01 83 03"}), false, 0},
        // length 0 and 1 close without a reply, also with more bytes behind
        {"0001 0000 0001 01 03 0000", {}, true, 0},
        {"0001 0000 0000 01", {}, true, 0},
        // two requests back to back: two replies in order
        {"0001 0000 0006 01 06 0005 0007 0002 0000 0006 02 03 0005 0001",
         frames({"0001 0000 0006 01 06 0005 0007", "0002 0000 0005 02 03 02 0007"}), false, 0},
        // a request, then a bad header: one reply, then the close
        {"0009 0000 0006 01 03 0000 0001 000A 0000 0001 01", frames({"0009 0000 0005 01 03 02 0000"}), true, 0},
        // an incomplete header or PDU waits for more
        {"0001 0000 00", {}, false, 5},
        {"0001 0000 0006 01 03 00", {}, false, 9},
        // the unit id is not examined; an exception reply keeps the stream going
        {"0102 0000 0006 FF 04 0000 0001 0103 0000 0002 FF 07", frames({"0102 0000 0005 FF 04 02 0000",
                                                                        "0103 0000 0003 FF 87 01"}),
         false, 0},
    };
    for (const auto& c : cases) {
        auto tables = zeroed_register_tables();
        auto served = serve(hex(c.stream), *tables);
        EXPECT_EQ(served.replies, c.replies) << c.stream;
        EXPECT_EQ(served.closed, c.closed) << c.stream;
        EXPECT_EQ(served.left, c.left) << c.stream;
    }
}

TEST(Framing, ReplyLongerThanTheLengthFieldIsWrittenWhole) {
    auto tables = zeroed_register_tables();
    tables->holding_registers[39999] = 0xCAFE;
    auto served = serve(hex("0007 0000 0006 01 03 0000 9C40"), *tables);  // 40,000 registers
    ASSERT_EQ(served.replies.size(), 1u);
    auto reply = hex(served.replies[0]);
    ASSERT_EQ(reply.size(), 80009u);
    EXPECT_EQ((reply[4] << 8) | reply[5], 14467);  // low 16 bits of 80,003
    EXPECT_EQ(reply[8], 0x80);                      // low 8 bits of 80,000 (0x13880)
    EXPECT_EQ(reply[80007], 0xCA);
    EXPECT_EQ(reply[80008], 0xFE);
}

TEST(Framing, LongestRequestIsRead) {
    // length 65535: a PDU of 65,534 bytes (write of 1 register with padding)
    std::vector<std::uint8_t> stream = hex("0001 0000 FFFF 01 10 0000 0001 02 1234");
    stream.resize(7 + 65534, 0xEE);
    auto tables = zeroed_register_tables();
    auto served = serve(stream, *tables);
    EXPECT_EQ(served.replies, frames({"0001 0000 0006 01 10 0000 0001"}));
    EXPECT_EQ(tables->holding_registers[0], 0x1234);
    stream.pop_back();
    EXPECT_EQ(serve(stream, *tables).left, stream.size());
}

}  // namespace
