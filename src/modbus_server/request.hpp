// Turns one request PDU into its reply PDU against the register tables.
// Served: function codes 1-6, 15 and 16 over the whole address space, without
// the protocol's per-request limits. Every malformed request gets an
// exception reply; a rejected request changes nothing.
#pragma once

#include "modbus_server/register_tables.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zelvorn {

namespace exception_code {
inline constexpr std::uint8_t illegal_function = 1;
inline constexpr std::uint8_t illegal_data_address = 2;
inline constexpr std::uint8_t illegal_data_value = 3;
}  // namespace exception_code

// Appends the reply PDU for `function_code` and its request `data` to `out`
// (the caller's buffer may already hold a frame header). The caller holds the
// tables' lock.
void process_request(std::uint8_t function_code, std::span<const std::uint8_t> data, RegisterTables& tables,
                     std::vector<std::uint8_t>& out);

// The same, answering a fresh buffer.
std::vector<std::uint8_t> process_request(std::uint8_t function_code, std::span<const std::uint8_t> data,
                                          RegisterTables& tables);

// Packs `bits` (one byte each, 0 or non-zero) eight to a byte, the first bit
// in the least significant bit of the first byte; the unused high bits of the
// last byte are 0. Appends (bits.size() + 7) / 8 bytes.
void pack_bits(std::span<const std::uint8_t> bits, std::vector<std::uint8_t>& out);

}  // namespace zelvorn
