#include "modbus/pdu.hpp"

namespace zelvorn::modbus {

Bytes pack_bits(std::span<const std::uint16_t> bits) {
    Bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] != 0) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return out;
}

std::vector<std::uint16_t> unpack_bits(ByteView bytes, std::size_t count) {
    std::vector<std::uint16_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count && i / 8 < bytes.size(); ++i)
        out.push_back((bytes[i / 8] >> (i % 8)) & 1u);
    return out;
}

Bytes exception_pdu(std::uint8_t function, std::uint8_t code) {
    return Bytes{static_cast<std::uint8_t>(function | 0x80), code};
}

std::string exception_name(std::uint8_t code) {
    switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "ServerDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "ServerDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDevice";
    default: return "Unknown(" + std::to_string(code) + ")";
    }
}

std::string exception_text(std::uint8_t code) { return "Modbus exception: " + exception_name(code); }

std::uint16_t crc16(ByteView bytes) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes encode_mbap(std::uint16_t transaction, std::uint8_t unit, ByteView pdu) {
    Bytes out;
    out.reserve(kMbapSize + pdu.size());
    put_u16(out, transaction);
    put_u16(out, 0);
    put_u16(out, static_cast<std::uint16_t>(pdu.size() + 1));
    out.push_back(unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

MbapHeader decode_mbap(ByteView b) {
    return MbapHeader{get_u16(b, 0), get_u16(b, 2), get_u16(b, 4), b[6]};
}

bool is_read_function(std::uint8_t fc) { return fc >= 1 && fc <= 4; }
bool is_write_function(std::uint8_t fc) { return fc == 5 || fc == 6 || fc == 15 || fc == 16; }

std::variant<Bytes, std::string> encode_request(const Request& req) {
    Bytes pdu{req.function};
    switch (req.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
        put_u16(pdu, req.address);
        put_u16(pdu, req.quantity);
        return pdu;
    case kWriteSingleCoil:
        put_u16(pdu, req.address);
        put_u16(pdu, !req.values.empty() && req.values[0] != 0 ? 0xFF00 : 0x0000);
        return pdu;
    case kWriteSingleRegister:
        put_u16(pdu, req.address);
        put_u16(pdu, req.values.empty() ? 0 : req.values[0]);
        return pdu;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
        const bool coils = req.function == kWriteMultipleCoils;
        const std::size_t n = req.values.size();
        const std::size_t data = coils ? (n + 7) / 8 : 2 * n;
        if (6 + data > kMaxPdu) {
            const std::size_t most = coils ? (kMaxPdu - 6) * 8 : (kMaxPdu - 6) / 2;
            return "Too many values for one request: " + std::to_string(n) + " (at most " +
                   std::to_string(most) + ")";
        }
        put_u16(pdu, req.address);
        put_u16(pdu, static_cast<std::uint16_t>(n));
        pdu.push_back(static_cast<std::uint8_t>(data));
        if (coils) {
            auto packed = pack_bits(req.values);
            pdu.insert(pdu.end(), packed.begin(), packed.end());
        } else {
            for (auto v : req.values) put_u16(pdu, v);
        }
        return pdu;
    }
    default: return "Unsupported function code: " + std::to_string(req.function);
    }
}

namespace {

std::string hex2(std::uint8_t b) {
    static const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

Outcome check_echo(const char* what, std::uint16_t expected, std::uint16_t got) {
    return Outcome::failure("Invalid answer: echoed " + std::string(what) + " " + std::to_string(got) +
                            ", expected " + std::to_string(expected));
}

}  // namespace

Outcome decode_answer(const Request& req, ByteView pdu) {
    if (pdu.empty()) return Outcome::failure("Invalid answer: empty PDU");
    const std::uint8_t fc = pdu[0];
    if (fc == (req.function | 0x80)) {
        if (pdu.size() != 2)
            return Outcome::failure("Invalid answer: exception answer of " + std::to_string(pdu.size()) +
                                    " bytes, expected 2");
        return Outcome::exception_code(pdu[1]);
    }
    if (fc != req.function)
        return Outcome::failure("Invalid answer: function code " + hex2(fc) + ", expected " + hex2(req.function));

    switch (fc) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
        if (pdu.size() < 2) return Outcome::failure("Invalid answer: no byte count");
        const bool bits = fc <= kReadDiscreteInputs;
        const std::size_t want = bits ? (std::size_t{req.quantity} + 7) / 8 : 2 * std::size_t{req.quantity};
        const std::size_t count = pdu[1];
        if (count != want)
            return Outcome::failure("Invalid answer: byte count " + std::to_string(count) + " for quantity " +
                                    std::to_string(req.quantity) + ", expected " + std::to_string(want));
        if (pdu.size() != 2 + count)
            return Outcome::failure("Invalid answer: " + std::to_string(pdu.size() - 2) +
                                    " data bytes, byte count says " + std::to_string(count));
        auto data = pdu.subspan(2);
        if (bits) return Outcome::ok(unpack_bits(data, req.quantity));
        std::vector<std::uint16_t> regs(req.quantity);
        for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = get_u16(data, 2 * i);
        return Outcome::ok(std::move(regs));
    }
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
        if (pdu.size() != 5)
            return Outcome::failure("Invalid answer: " + std::to_string(pdu.size()) +
                                    " bytes for a write answer, expected 5");
        const std::uint16_t addr = get_u16(pdu, 1);
        const std::uint16_t second = get_u16(pdu, 3);
        if (addr != req.address) return check_echo("address", req.address, addr);
        std::uint16_t expected = 0;
        if (fc == kWriteSingleCoil) expected = !req.values.empty() && req.values[0] != 0 ? 0xFF00 : 0;
        else if (fc == kWriteSingleRegister) expected = req.values.empty() ? 0 : req.values[0];
        else expected = static_cast<std::uint16_t>(req.values.size());
        if (second != expected)
            return check_echo(fc == kWriteMultipleCoils || fc == kWriteMultipleRegisters ? "quantity" : "value",
                              expected, second);
        return Outcome::ok({});
    }
    default: return Outcome::failure("Invalid answer: function code " + hex2(fc));
    }
}

std::optional<std::size_t> answer_pdu_length(ByteView head) {
    if (head.empty()) return std::nullopt;
    const std::uint8_t fc = head[0];
    if (fc & 0x80) return 2;
    if (is_read_function(fc)) {
        if (head.size() < 2) return std::nullopt;
        return 2 + std::size_t{head[1]};
    }
    if (is_write_function(fc)) return 5;
    return 0;
}

MbapTake take_mbap_frame(Bytes& rx) {
    MbapTake t;
    if (rx.size() < kMbapSize) return t;
    t.header = decode_mbap(rx);
    if (t.header.length < 2 || t.header.length > kMaxPdu + 1) {
        t.status = FrameStatus::bad;
        t.error = t.header.protocol != 0
                      ? "Invalid answer: protocol id " + std::to_string(t.header.protocol) + ", expected 0"
                      : "Invalid answer: MBAP length " + std::to_string(t.header.length);
        return t;
    }
    const std::size_t total = 6 + std::size_t{t.header.length};
    if (rx.size() < total) return t;
    t.pdu.assign(rx.begin() + kMbapSize, rx.begin() + static_cast<std::ptrdiff_t>(total));
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(total));
    t.status = FrameStatus::frame;
    return t;
}

RtuJudge judge_rtu_answer(ByteView rx, std::uint8_t unit) {
    RtuJudge j;
    if (rx.size() < 2) return j;
    const auto len = answer_pdu_length(rx.subspan(1));
    if (len && *len == 0) {
        j.status = FrameStatus::bad;
        j.error = "Invalid answer: unknown function code " + hex2(rx[1]);
        return j;
    }
    if (!len || rx.size() < 1 + *len + 2) return j;
    const std::size_t total = 1 + *len + 2;
    const auto got = static_cast<std::uint16_t>(rx[total - 2] | (rx[total - 1] << 8));
    const auto want = crc16(rx.first(total - 2));
    j.status = FrameStatus::bad;
    j.length = total;
    if (got != want) {
        j.error = "Invalid answer: CRC mismatch (received " + hex2(got & 0xFF) + " " + hex2(got >> 8) +
                  ", computed " + hex2(want & 0xFF) + " " + hex2(want >> 8) + ")";
        return j;
    }
    if (rx[0] != unit) {
        j.error = "Invalid answer: unit id " + std::to_string(rx[0]) + ", expected " + std::to_string(unit);
        return j;
    }
    j.status = FrameStatus::frame;
    return j;
}

}  // namespace zelvorn::modbus
