#include "framework/call.hpp"

#include <gtest/gtest.h>

namespace zf = zelvorn::framework;

namespace {

// The same fixture as page/bridge.test.ts: both ends of the packed form.
// Bits across a character boundary, the six-bit digit edges, an empty
// column, a name that needs escaping and is not ASCII.
zf::Columns fixture() {
    return {
        {"b", true, {1, 0, 0, 0, 0, 0, 1, 7}},
        {"w", false, {0, 1, 63, 64, 4095, 4096, 65535}},
        {"e", false, {}},
        {"q\"\xc3\xa9", true, {1}},
    };
}

TEST(Columns, JsonTextIsTheCompactObject) {
    EXPECT_EQ(zf::columns_json(fixture()),
              "{\"b\":[true,false,false,false,false,false,true,true],\"w\":[0,1,63,64,4095,4096,65535],"
              "\"e\":[],\"q\\\"\xc3\xa9\":[true]}");
    EXPECT_EQ(zf::columns_json({}), "{}");
}

TEST(Columns, PackedTextIsItsHeaderThenSixBitDigits) {
    EXPECT_EQ(zf::columns_packed(fixture()),
              "~[[\"b\",1,8],[\"w\",0,7],[\"e\",0,0],[\"q\\\"\xc3\xa9\",1,1]]\n"
              "13"                                 // 1 then 1,1 in the second digit
              "000" "001" "00o" "010" "0oo" "100" "?oo"
              "1");
    EXPECT_EQ(zf::columns_packed({}), "~[]\n");
}

TEST(Columns, PackedTextOfASnapshotSizedColumnIsAscii) {
    zf::Column c{"holding_registers", false, std::vector<std::uint16_t>(65536)};
    for (std::size_t i = 0; i < c.values.size(); ++i) c.values[i] = static_cast<std::uint16_t>(i);
    auto text = zf::columns_packed({c});
    const std::string head = "~[[\"holding_registers\",0,65536]]\n";
    ASSERT_EQ(text.size(), head.size() + 3 * 65536);
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
    // Every value decodes back to itself.
    for (std::size_t i = 0; i < 65536; ++i) {
        const char* p = text.data() + head.size() + 3 * i;
        unsigned v = (unsigned(p[0] - '0') << 12) | (unsigned(p[1] - '0') << 6) | unsigned(p[2] - '0');
        ASSERT_EQ(v, i);
    }
}

}  // namespace
