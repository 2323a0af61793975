/*
 * Checks how fill_tables writes pseudo-random values into the named tables of a zeroed register
 * set. As the tests compute it, each value comes from fmix64 of the seed, the table's position in
 * the request and the address. Coils and discrete inputs get 1 when that hash is even. Registers
 * get min_val plus the hash's low 32 bits modulo the span min_val..max_val. The cases pin
 * seed-zero values, compare against that formula, and cover clipping at the table's end, empty
 * requests, unknown names and a table named twice.
 */
#include "modbus_server/value_generator.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelvorn;

namespace {

TEST(ValueGenerator, SeedZeroValues) {
    auto t = zeroed_register_tables();
    fill_tables(*t, {{"holding_registers", "input_registers"}, 0, 2, 0, 65535}, 0);
    EXPECT_EQ(t->holding_registers[0], 0);  // position 0, address 0: x stays 0
    EXPECT_EQ(t->holding_registers[1], 12010);
    EXPECT_EQ(t->input_registers[0], 52465);  // position 1, address 0
    EXPECT_EQ(t->holding_registers[2], 0) << "outside the range";

    auto bits = zeroed_register_tables();
    fill_tables(*bits, {{"coils", "discrete_inputs"}, 0, 2, 0, 0}, 0);
    EXPECT_EQ(bits->coils[0], 1);
    EXPECT_EQ(bits->coils[1], 1);
    EXPECT_EQ(bits->discrete_inputs[0], 0);

    auto with_min = zeroed_register_tables();
    // At seed 0, position 0 and address 0 the hash is 0, so the register is min_val plus nothing:
    // 700.
    fill_tables(*with_min, {{"holding_registers"}, 0, 1, 700, 800}, 0);
    EXPECT_EQ(with_min->holding_registers[0], 700);
}

TEST(ValueGenerator, MatchesTheMixingForAnySeed) {
    const std::uint64_t seed = 0x0123456789abcdefULL;
    auto t = zeroed_register_tables();
    fill_tables(*t, {{"coils", "input_registers"}, 1000, 50, 10, 19}, seed);
    for (std::uint64_t a = 1000; a < 1050; ++a) {
        auto x0 = fmix64(seed ^ (a * kAddressStep));
        auto x1 = fmix64(kTableStep ^ seed ^ (a * kAddressStep));
        // Position 1 mixes in kTableStep once; position 0 uses the seed and address alone.
        EXPECT_EQ(t->coils[a], x0 % 2 == 0 ? 1 : 0) << a;
        // The span counts both ends: 10..19 is taken modulo 10, so 19 is reachable and 20 is not.
        EXPECT_EQ(t->input_registers[a], 10 + (x1 & 0xFFFFFFFF) % 10) << a;
        EXPECT_GE(t->input_registers[a], 10);
        EXPECT_LE(t->input_registers[a], 19);
    }
}

struct RangeCase {
    FillRequest request;
    std::size_t first, end;  // addresses expected to be filled
};

TEST(ValueGenerator, RangesNamesAndSpans) {
    const std::uint64_t seed = 99;
    // minVal >= maxVal: every register becomes minVal; far from 0 so a fill shows
    const RangeCase cases[] = {
        {{{"holding_registers"}, 65530, 100, 100, 100}, 65530, 65536},  // cut at the end, never wrapped
        {{{"holding_registers"}, 5, 3, 500, 100}, 5, 8},
        {{{"holding_registers"}, 5, 0, 500, 100}, 0, 0},  // count 0
        {{{}, 5, 3, 500, 100}, 0, 0},                      // no tables named
        {{{"Holding_Registers", "inputs"}, 0, 9, 500, 100}, 0, 0},
    };
    // Each case starts from fresh zeroed tables, so any nonzero holding register can only come
    // from this fill.
    for (const auto& c : cases) {
        auto t = zeroed_register_tables();
        fill_tables(*t, c.request, seed);
        for (std::size_t a = 0; a < kTableSize; ++a) {
            bool filled = a >= c.first && a < c.end;
            ASSERT_EQ(t->holding_registers[a], filled ? c.request.min_val : 0) << a;
        }
        auto empty = zeroed_register_tables();
        // No case names input_registers under its exact name, so all of their 2-byte entries must
        // stay zero.
        EXPECT_EQ(std::memcmp(t->input_registers.data(), empty->input_registers.data(), 2 * kTableSize), 0);
    }
}

TEST(ValueGenerator, UnknownNamesKeepTheirPosition) {
    auto t = zeroed_register_tables();
    // "inputs" matches no table but still takes position 0, so coils, at position 1, carry
    // kTableStep in their hash.
    fill_tables(*t, {{"inputs", "coils"}, 0, 64, 0, 0}, 0);
    for (std::uint64_t a = 0; a < 64; ++a)
        EXPECT_EQ(t->coils[a], fmix64(kTableStep ^ (a * kAddressStep)) % 2 == 0 ? 1 : 0) << a;
    // a table named twice keeps the values of its later position
    auto twice = zeroed_register_tables();
    fill_tables(*twice, {{"holding_registers", "holding_registers"}, 0, 1, 0, 65535}, 0);
    // 52465 is the position-1 value at address 0, as input_registers[0] shows in the seed-zero
    // test.
    EXPECT_EQ(twice->holding_registers[0], 52465);
}

}  // namespace
