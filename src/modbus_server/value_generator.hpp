// Fills ranges of the register tables with pseudo-random values from a seed
// and a 64-bit mix; each table position and address gets its own value.
#pragma once

#include "modbus_server/register_tables.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zelvorn {

struct FillRequest {
    std::vector<std::string> reg_types;
    std::uint16_t start_addr = 0;
    std::uint32_t count = 0;
    std::uint16_t min_val = 0;
    std::uint16_t max_val = 0;
};

inline constexpr std::uint64_t kTableStep = 0x6c62272e07bb0142ULL;
inline constexpr std::uint64_t kAddressStep = 0x9e3779b97f4a7c15ULL;

// MurmurHash3's 64-bit finaliser.
constexpr std::uint64_t fmix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Nanoseconds since the Unix epoch, wrapped to 64 bits; 0 before the epoch.
std::uint64_t clock_seed();

// The fill itself; the caller holds the tables' lock.
void fill_tables(RegisterTables& tables, const FillRequest& request, std::uint64_t seed);

}  // namespace zelvorn
