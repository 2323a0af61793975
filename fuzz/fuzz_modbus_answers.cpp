// Arbitrary bytes as device answers through the master's TCP and RTU answer
// parsing: MBAP stream framing, RTU frame judging, PDU checks. Checks: no
// crash or overread, and an accepted read answer carries exactly the
// requested count of values (bits as 0 or 1).
#include "modbus/pdu.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zelvorn::modbus;

namespace {

void check(const Request& req, ByteView pdu) {
    auto out = decode_answer(req, pdu);
    if (out.kind != Outcome::Kind::ok) return;
    if (is_read_function(req.function)) {
        if (out.values.size() != req.quantity) std::abort();
        if (req.function <= 2)
            for (auto v : out.values)
                if (v > 1) std::abort();
    } else if (!out.values.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static const std::uint8_t codes[] = {1, 2, 3, 4, 5, 6, 15, 16};
    Request req;
    req.function = codes[data[0] & 7];
    req.quantity = static_cast<std::uint16_t>(data[1] | ((data[2] & 0x07) << 8));
    req.address = static_cast<std::uint16_t>(data[2] * 31);
    if (!is_read_function(req.function)) req.values.assign(data[1] % 8, data[2]);
    const std::uint8_t chunk = static_cast<std::uint8_t>(data[3] % 16 + 1);
    ByteView stream(data + 4, size - 4);

    // TCP: the stream arrives in chunks; frames are taken as they complete.
    Bytes rx;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto part = stream.subspan(at, std::min<std::size_t>(chunk, stream.size() - at));
        rx.insert(rx.end(), part.begin(), part.end());
        for (;;) {
            auto took = take_mbap_frame(rx);
            if (took.status != FrameStatus::frame) {
                if (took.status == FrameStatus::bad) rx.clear();  // the client closes here
                break;
            }
            if (took.pdu.size() + 1 != took.header.length) std::abort();
            check(req, took.pdu);
        }
    }

    // RTU: judged after every chunk, as the client does.
    Bytes line;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto part = stream.subspan(at, std::min<std::size_t>(chunk, stream.size() - at));
        line.insert(line.end(), part.begin(), part.end());
        auto j = judge_rtu_answer(line, 1);
        if (j.status == FrameStatus::need_more) continue;
        if (j.status == FrameStatus::frame) {
            if (j.length < 5 || j.length > line.size()) std::abort();
            check(req, ByteView(line).subspan(1, j.length - 3));
        }
        line.clear();
    }
    return 0;
}
