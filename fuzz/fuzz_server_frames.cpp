// Arbitrary byte streams through the simulator's framing and request
// handling, delivered in chunks as a socket would. Checks: reply frames are
// well formed, and the tables change only as the well-formed writes say (a
// separate, plain model of the four writes follows along).
#include "modbus_server/framing.hpp"
#include "modbus_server/request.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zelvorn;

namespace {

// These are the tables that answer_frame changes. Both they and model() are static, so they carry
// over from one input to the next, and the final comparison must hold across runs.
RegisterTables& tables() {
    static auto t = zeroed_register_tables();
    return *t;
}
// The model changes only through follow_write, and only by writes the reply accepted.
RegisterTables& model() {
    static auto t = zeroed_register_tables();
    return *t;
}

// A failed check aborts, so the fuzzer records it as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Big-endian: the bytes 0x01 0x02 give 258.
unsigned be16(const std::uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

void follow_write(const FrameStep& req, const std::vector<std::uint8_t>& reply_pdu) {
    auto fc = req.pdu[0];
    const auto* d = req.pdu.data() + 1;
    auto& m = model();
    // An exception reply is 2 bytes: the function code with 0x80 set, then a code from 1 to 3.
    if (reply_pdu[0] & 0x80) {
        check(reply_pdu.size() == 2 && reply_pdu[0] == (fc | 0x80) && reply_pdu[1] >= 1 && reply_pdu[1] <= 3);
        bool served = (fc >= 1 && fc <= 6) || fc == 15 || fc == 16;
        // Code 1 is returned exactly when the function is none of the eight that are served.
        check((reply_pdu[1] == 1) == !served);
        return;
    }
    check(reply_pdu[0] == fc);
    switch (fc) {
        // Reads leave the model unchanged. For q = 10, the reply is 4 bytes for coils or inputs,
        // and 22 bytes for registers.
        case 1: case 2: case 3: case 4: {
            unsigned q = be16(d + 2);
            check(q > 0 && be16(d) + q <= kTableSize);
            check(reply_pdu.size() == 2 + (fc <= 2 ? (q + 7) / 8 : 2 * q));
            break;
        }
        // In this model, only 0xFF00 turns a coil on. Any other accepted value clears it.
        case 5: m.coils[be16(d)] = be16(d + 2) == 0xFF00; break;
        case 6: m.holding_registers[be16(d)] = static_cast<std::uint16_t>(be16(d + 2)); break;
        case 15:
            // Coil bits start at d[5], lowest bit first. For example, i = 9 is bit 1 of d[6].
            for (unsigned i = 0, s = be16(d), q = be16(d + 2); i < q; ++i) m.coils[s + i] = (d[5 + i / 8] >> (i % 8)) & 1;
            break;
        case 16:
            for (unsigned i = 0, s = be16(d), q = be16(d + 2); i < q; ++i)
                m.holding_registers[s + i] = static_cast<std::uint16_t>(be16(d + 5 + 2 * i));
            break;
        default: check(false);
    }
    // A write reply echoes the address and the value or quantity: the function code plus 4 bytes.
    if (fc >= 5) check(reply_pdu.size() == 5 && std::memcmp(reply_pdu.data() + 1, d, 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // One to 64 bytes are delivered per read.
    std::size_t chunk = 1 + data[0] % 64;  // bytes per read
    std::vector<std::uint8_t> in;
    // Feeding starts at 1 because data[0] chose the chunk size. `begin` marks where the unconsumed
    // bytes start.
    std::size_t fed = 1, begin = 0;
    std::vector<std::uint8_t> reply;
    for (;;) {
        auto step = next_frame(std::span(in).subspan(begin));
        if (step.kind == FrameStep::close) break;  // the connection ends here
        if (step.kind == FrameStep::need_more) {
            // Asking for more must mean needing more than is already held.
            check(step.size > in.size() - begin);
            if (fed >= size) break;  // the master closed mid-frame
            auto n = std::min(chunk, size - fed);
            in.insert(in.end(), data + fed, data + fed + n);
            fed += n;
            continue;
        }
        check(step.pdu.size() >= 1 && step.size == kMbapHeaderSize + step.pdu.size());
        reply.clear();
        answer_frame(step, tables(), reply);
        check(reply.size() >= kMbapHeaderSize + 2);
        check(reply[0] == step.transaction[0] && reply[1] == step.transaction[1]);
        check(reply[2] == 0 && reply[3] == 0 && reply[6] == step.unit);
        // The length field counts the unit byte and the PDU. For example, a 5-byte PDU gives a
        // 12-byte reply with length 6.
        check(be16(&reply[4]) == ((reply.size() - kMbapHeaderSize + 1) & 0xFFFF));
        follow_write(step, std::vector<std::uint8_t>(reply.begin() + kMbapHeaderSize, reply.end()));
        begin += step.size;
    }
    // Once the stream ends, the served tables must match the model byte for byte.
    check(std::memcmp(&tables(), &model(), sizeof(RegisterTables)) == 0);
    return 0;
}
