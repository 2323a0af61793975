#include "modbus_server/register_tables.hpp"

#include <charconv>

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

void append_bits(std::string& out, const char* name, const std::array<std::uint8_t, kTableSize>& bits) {
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < kTableSize; ++i) {
        if (i) out += ',';
        out.append(bits[i] ? "true" : "false");
    }
    out += ']';
}

void append_registers(std::string& out, const char* name, const std::array<std::uint16_t, kTableSize>& regs) {
    out += '"';
    out += name;
    out += "\":[";
    char digits[8];
    for (std::size_t i = 0; i < kTableSize; ++i) {
        if (i) out += ',';
        auto end = std::to_chars(digits, digits + sizeof digits, regs[i]).ptr;
        out.append(digits, end);
    }
    out += ']';
}

}  // namespace

std::string snapshot_json(const RegisterTables& tables) {
    std::string out;
    // Upper bound: every bit "false," and every register "65535,".
    out.reserve(2 * kTableSize * 6 + 2 * kTableSize * 6 + 128);
    out += '{';
    append_bits(out, "coils", tables.coils);
    out += ',';
    append_bits(out, "discrete_inputs", tables.discrete_inputs);
    out += ',';
    append_registers(out, "holding_registers", tables.holding_registers);
    out += ',';
    append_registers(out, "input_registers", tables.input_registers);
    out += '}';
    return out;
}

}  // namespace zelvorn
