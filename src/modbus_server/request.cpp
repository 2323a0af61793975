/*
 * Decodes one request PDU by function code and checks its length, quantity and range against the
 * 65,536-entry tables. It then either applies the request and appends the normal reply, or appends
 * a two-byte exception reply. All handlers share the big-endian reader, the range test and the
 * echo, and every check comes before any table is touched.
 */
#include "modbus_server/request.hpp"

namespace zelvorn {

namespace {

// Widened to 32 bits so that start plus quantity can be summed without wrapping.
std::uint32_t be16(std::span<const std::uint8_t> data, std::size_t at) {
    return (std::uint32_t{data[at]} << 8) | data[at + 1];
}

void exception(std::vector<std::uint8_t>& out, std::uint8_t function_code, std::uint8_t code) {
    // The high bit marks an exception: a rejected code 3 becomes 0x83, followed by the exception
    // code.
    out.push_back(static_cast<std::uint8_t>(function_code | 0x80));
    out.push_back(code);
}

// Function code followed by the first four bytes of the request.
void echo(std::vector<std::uint8_t>& out, std::uint8_t function_code, std::span<const std::uint8_t> data) {
    out.push_back(function_code);
    out.insert(out.end(), data.begin(), data.begin() + 4);
}

// For example, start 65535 with quantity 1 ends at 65536 and passes, while quantity 2 reaches
// 65537 and is rejected.
bool passes_end(std::uint32_t start, std::uint32_t quantity) { return start + quantity > kTableSize; }

void read_bits(std::uint8_t fc, std::span<const std::uint8_t> data, const std::array<std::uint8_t, kTableSize>& table,
               std::vector<std::uint8_t>& out) {
    // Fewer than the four bytes of start and quantity is a bad value; a zero quantity or a range
    // past the end is a bad address.
    if (data.size() < 4) return exception(out, fc, exception_code::illegal_data_value);
    auto start = be16(data, 0), quantity = be16(data, 2);
    if (quantity == 0 || passes_end(start, quantity)) return exception(out, fc, exception_code::illegal_data_address);
    out.push_back(fc);
    // The byte count is the quantity rounded up to whole bytes, so 10 coils take 2.
    out.push_back(static_cast<std::uint8_t>((quantity + 7) / 8));
    pack_bits(std::span(table).subspan(start, quantity), out);
}

void read_registers(std::uint8_t fc, std::span<const std::uint8_t> data,
                    const std::array<std::uint16_t, kTableSize>& table, std::vector<std::uint8_t>& out) {
    if (data.size() < 4) return exception(out, fc, exception_code::illegal_data_value);
    auto start = be16(data, 0), quantity = be16(data, 2);
    if (quantity == 0 || passes_end(start, quantity)) return exception(out, fc, exception_code::illegal_data_address);
    out.push_back(fc);
    out.push_back(static_cast<std::uint8_t>(2 * quantity));
    auto at = out.size();
    // Room is made once and written through a pointer, with each register's high byte first.
    out.resize(at + 2 * quantity);
    auto* p = out.data() + at;
    for (std::uint32_t i = 0; i < quantity; ++i) {
        auto v = table[start + i];
        *p++ = static_cast<std::uint8_t>(v >> 8);
        *p++ = static_cast<std::uint8_t>(v);
    }
}

void write_single_coil(std::span<const std::uint8_t> data, RegisterTables& t, std::vector<std::uint8_t>& out) {
    constexpr std::uint8_t fc = 5;
    if (data.size() < 4) return exception(out, fc, exception_code::illegal_data_value);
    auto value = be16(data, 2);
    if (value != 0x0000 && value != 0xFF00) return exception(out, fc, exception_code::illegal_data_value);
    // The address uses all 16 bits, so it always falls inside the table; only 0xFF00 turns the
    // coil on.
    t.coils[be16(data, 0)] = value == 0xFF00 ? 1 : 0;
    echo(out, fc, data);
}

void write_single_register(std::span<const std::uint8_t> data, RegisterTables& t, std::vector<std::uint8_t>& out) {
    constexpr std::uint8_t fc = 6;
    if (data.size() < 4) return exception(out, fc, exception_code::illegal_data_value);
    // There is no value check here: every 16-bit value is accepted.
    t.holding_registers[be16(data, 0)] = static_cast<std::uint16_t>(be16(data, 2));
    echo(out, fc, data);
}

void write_multiple_coils(std::span<const std::uint8_t> data, RegisterTables& t, std::vector<std::uint8_t>& out) {
    constexpr std::uint8_t fc = 15;
    // The five bytes are start, quantity and byte count; the data must hold all byte_count bytes
    // after them before any is read.
    if (data.size() < 5) return exception(out, fc, exception_code::illegal_data_value);
    auto start = be16(data, 0), quantity = be16(data, 2);
    std::size_t byte_count = data[4];
    if (quantity == 0 || passes_end(start, quantity) || data.size() < 5 + byte_count)
        return exception(out, fc, exception_code::illegal_data_address);
    // A byte count larger than the quantity needs is accepted; only too few bytes is refused.
    if (byte_count < (quantity + 7) / 8) return exception(out, fc, exception_code::illegal_data_value);
    // Every check has passed: the write is applied whole.
    auto values = data.subspan(5);
    // Bit i comes from byte i/8, least significant bit first: with quantity 10, coil start+9 is
    // bit 1 of the second byte.
    for (std::uint32_t i = 0; i < quantity; ++i) t.coils[start + i] = (values[i / 8] >> (i % 8)) & 1;
    echo(out, fc, data);
}

void write_multiple_registers(std::span<const std::uint8_t> data, RegisterTables& t, std::vector<std::uint8_t>& out) {
    constexpr std::uint8_t fc = 16;
    if (data.size() < 5) return exception(out, fc, exception_code::illegal_data_value);
    auto start = be16(data, 0), quantity = be16(data, 2);
    std::size_t byte_count = data[4];
    if (data.size() < 5 + byte_count || quantity == 0 || passes_end(start, quantity))
        return exception(out, fc, exception_code::illegal_data_address);
    // Each register takes two big-endian bytes, starting at offset 5 after the byte count.
    if (byte_count < 2 * std::size_t{quantity}) return exception(out, fc, exception_code::illegal_data_value);
    for (std::uint32_t i = 0; i < quantity; ++i)
        t.holding_registers[start + i] = static_cast<std::uint16_t>(be16(data, 5 + 2 * i));
    echo(out, fc, data);
}

}  // namespace

void pack_bits(std::span<const std::uint8_t> bits, std::vector<std::uint8_t>& out) {
    auto at = out.size();
    // The new bytes start at zero, so only the set bits need ORing in: bits {1,0,1} give 0x05.
    out.resize(at + (bits.size() + 7) / 8, 0);
    auto* p = out.data() + at;
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) p[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
}

void process_request(std::uint8_t function_code, std::span<const std::uint8_t> data, RegisterTables& tables,
                     std::vector<std::uint8_t>& out) {
    // Any code other than the eight served ones, 0 included, is answered with illegal function.
    switch (function_code) {
        case 1: return read_bits(1, data, tables.coils, out);
        case 2: return read_bits(2, data, tables.discrete_inputs, out);
        case 3: return read_registers(3, data, tables.holding_registers, out);
        case 4: return read_registers(4, data, tables.input_registers, out);
        case 5: return write_single_coil(data, tables, out);
        case 6: return write_single_register(data, tables, out);
        case 15: return write_multiple_coils(data, tables, out);
        case 16: return write_multiple_registers(data, tables, out);
        default: return exception(out, function_code, exception_code::illegal_function);
    }
}

std::vector<std::uint8_t> process_request(std::uint8_t function_code, std::span<const std::uint8_t> data,
                                          RegisterTables& tables) {
    std::vector<std::uint8_t> out;
    process_request(function_code, data, tables, out);
    return out;
}

}  // namespace zelvorn
