#include "modbus_server/register_tables.hpp"

#include <charconv>
#include <cstring>
#include <vector>

namespace zelvorn {

void SharedRegisterTables::replace(std::unique_ptr<RegisterTables> fresh) {
    {
        std::lock_guard lock(mutex_);
        tables_.swap(fresh);
    }
    // `fresh` now holds the old tables and frees them here, unlocked.
}

std::unique_ptr<RegisterTables> zeroed_register_tables() { return std::make_unique<RegisterTables>(); }

std::shared_ptr<SharedRegisterTables> new_register_tables() {
    return std::make_shared<SharedRegisterTables>(zeroed_register_tables());
}

namespace {

// Writes through a raw pointer into room reserved up front: per-element
// appends with their capacity checks took most of the time.
char* put_name(char* p, const char* name) {
    *p++ = '"';
    while (*name) *p++ = *name++;
    *p++ = '"';
    *p++ = ':';
    *p++ = '[';
    return p;
}

char* put_bits(char* p, const char* name, const std::array<std::uint8_t, kTableSize>& bits) {
    p = put_name(p, name);
    for (std::size_t i = 0; i < kTableSize; ++i) {
        if (bits[i]) {
            std::memcpy(p, "true,", 5);
            p += 5;
        } else {
            std::memcpy(p, "false,", 6);
            p += 6;
        }
    }
    p[-1] = ']';
    return p;
}

char* put_registers(char* p, const char* name, const std::array<std::uint16_t, kTableSize>& regs) {
    p = put_name(p, name);
    for (std::size_t i = 0; i < kTableSize; ++i) {
        p = std::to_chars(p, p + 5, regs[i]).ptr;
        *p++ = ',';
    }
    p[-1] = ']';
    return p;
}

}  // namespace

std::string snapshot_json(const RegisterTables& tables) {
    // Upper bound: every bit "false," and every register "65535,", plus names.
    constexpr std::size_t bound = 2 * kTableSize * 6 + 2 * kTableSize * 6 + 128;
    // Written into a buffer that stays with the thread, so that only the
    // answer's own bytes are fresh memory.
    thread_local std::vector<char> scratch(bound);
    char* p = scratch.data();
    *p++ = '{';
    p = put_bits(p, "coils", tables.coils);
    *p++ = ',';
    p = put_bits(p, "discrete_inputs", tables.discrete_inputs);
    *p++ = ',';
    p = put_registers(p, "holding_registers", tables.holding_registers);
    *p++ = ',';
    p = put_registers(p, "input_registers", tables.input_registers);
    *p++ = '}';
    return std::string(scratch.data(), p);
}

}  // namespace zelvorn
