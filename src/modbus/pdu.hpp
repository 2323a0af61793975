// Modbus PDU codec shared by the master and the simulator.
//
// A PDU is the function code followed by its data; the transport frames
// (MBAP for TCP, address + CRC for RTU) wrap it. All 16-bit fields are
// big-endian.
//
//   Building blocks (both sides):
//     get_u16 / put_u16        big-endian fields
//     pack_bits / unpack_bits  coil bits, first address in bit 0 of byte 0
//     exception_pdu(fc, code)  {fc | 0x80, code}
//     exception_name(code)     "IllegalDataAddress" ... (unknown: "Unknown(12)")
//     crc16(bytes)             Modbus RTU CRC; on the wire low byte first
//     MbapHeader, encode_mbap / decode_mbap
//
//   Master side:
//     Request                  one request of function codes 1-6, 15, 16
//     encode_request(req)      the request PDU, or an error text
//     decode_answer(req, pdu)  values / exception code / protocol failure
//     rtu_answer_pdu_length    how long an answer PDU is, from its first bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zelvorn::modbus {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum FunctionCode : std::uint8_t {
    kReadCoils = 1,
    kReadDiscreteInputs = 2,
    kReadHoldingRegisters = 3,
    kReadInputRegisters = 4,
    kWriteSingleCoil = 5,
    kWriteSingleRegister = 6,
    kWriteMultipleCoils = 15,
    kWriteMultipleRegisters = 16,
};

// The largest PDU the protocol allows (256-byte RTU frame less address and CRC).
inline constexpr std::size_t kMaxPdu = 253;

inline std::uint16_t get_u16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// `bits` holds one entry per coil, non-zero meaning on.
Bytes pack_bits(std::span<const std::uint16_t> bits);
// The first `count` bits of `bytes` as 0/1 values.
std::vector<std::uint16_t> unpack_bits(ByteView bytes, std::size_t count);

Bytes exception_pdu(std::uint8_t function, std::uint8_t code);
std::string exception_name(std::uint8_t code);
// "Modbus exception: IllegalDataAddress"
std::string exception_text(std::uint8_t code);

std::uint16_t crc16(ByteView bytes);

struct MbapHeader {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0;  // unit byte + PDU
    std::uint8_t unit = 0;
};
inline constexpr std::size_t kMbapSize = 7;
Bytes encode_mbap(std::uint16_t transaction, std::uint8_t unit, ByteView pdu);
MbapHeader decode_mbap(ByteView seven_bytes);

// One master request. For reads `quantity` is the count and `values` unused;
// for 5 and 6 `values[0]` is the coil (non-zero = on) or register; for 15
// and 16 `values` are the coils (non-zero = on) or registers and the quantity
// is their count.
struct Request {
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    std::vector<std::uint16_t> values;
};

bool is_read_function(std::uint8_t fc);
bool is_write_function(std::uint8_t fc);

// The request PDU; an error text when it cannot be encoded (unknown function
// code, more values than one PDU holds).
std::variant<Bytes, std::string> encode_request(const Request& req);

struct Outcome {
    enum class Kind { ok, exception, failure };
    Kind kind = Kind::failure;
    std::vector<std::uint16_t> values;  // reads: registers, or one 0/1 per bit
    std::uint8_t exception = 0;
    std::string error;  // failure: what was wrong with the answer

    static Outcome ok(std::vector<std::uint16_t> v) { return {Kind::ok, std::move(v), 0, {}}; }
    static Outcome exception_code(std::uint8_t c) { return {Kind::exception, {}, c, {}}; }
    static Outcome failure(std::string e) { return {Kind::failure, {}, 0, std::move(e)}; }
};

// Checks an answer PDU against its request: function code, byte count,
// echoed address/value/quantity.
Outcome decode_answer(const Request& req, ByteView pdu);

// Length of a whole answer PDU judged from its first bytes (function code and,
// for reads, the byte count): a length, nullopt when more bytes are needed,
// or 0 for a function code no answer can carry.
std::optional<std::size_t> answer_pdu_length(ByteView head);

// Stream framing of answers, kept apart from the I/O so it can be checked
// (and fuzzed) on plain bytes.
enum class FrameStatus { need_more, frame, bad };

// TCP: takes the first whole MBAP frame off the front of `rx`. `bad` means
// the stream cannot be re-synchronised: a length field outside 2-254. A
// frame of another protocol id is taken whole (the caller checks
// `header.protocol`).
struct MbapTake {
    FrameStatus status = FrameStatus::need_more;
    MbapHeader header;
    Bytes pdu;
    std::string error;
};
MbapTake take_mbap_frame(Bytes& rx);

// RTU: judges the bytes received so far for an answer from `unit`: the
// whole frame's length once it is known and complete (address, PDU, CRC
// checked), or a failure text.
struct RtuJudge {
    FrameStatus status = FrameStatus::need_more;
    std::size_t length = 0;  // whole frame, CRC included
    std::string error;
};
RtuJudge judge_rtu_answer(ByteView rx, std::uint8_t unit);

}  // namespace zelvorn::modbus
