/*
 * Each value is derived from the seed, the table's position in the request and the address, so the
 * same seed and request give the same fill.
 */
#include "modbus_server/value_generator.hpp"

#include <algorithm>
#include <chrono>

namespace zelvorn {

std::uint64_t clock_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void fill_tables(RegisterTables& tables, const FillRequest& r, std::uint64_t seed) {
    // A max not above min gives span 1, so every register gets min_val (min 5, max 3 gives 5).
    std::uint64_t span = r.max_val > r.min_val ? std::uint64_t{r.max_val} - r.min_val + 1 : 1;
    // Clamped so a range running past the table's end stops at kTableSize.
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{r.start_addr} + r.count, kTableSize);
    for (std::size_t p = 0; p < r.reg_types.size(); ++p) {
        const auto& name = r.reg_types[p];
        std::array<std::uint16_t, kTableSize>* regs = nullptr;
        std::array<std::uint8_t, kTableSize>* bits = nullptr;
        if (name == "holding_registers") regs = &tables.holding_registers;
        else if (name == "input_registers") regs = &tables.input_registers;
        else if (name == "coils") bits = &tables.coils;
        else if (name == "discrete_inputs") bits = &tables.discrete_inputs;
        else continue;  // keeps its position p for the entries after it
        // Mixing the position rather than the name gives a table named twice different values,
        // with the later entry winning.
        std::uint64_t base = p * kTableStep ^ seed;
        for (std::uint64_t a = r.start_addr; a < end; ++a) {
            auto x = fmix64(base ^ (a * kAddressStep));
            if (regs) (*regs)[a] = static_cast<std::uint16_t>(r.min_val + (x & 0xFFFFFFFFu) % span);
            else (*bits)[a] = (x & 1) == 0 ? 1 : 0;
        }
    }
}

}  // namespace zelvorn
