/*
 * Splits buffered bytes into MBAP frames and builds each reply frame around the PDU that
 * process_request appends.
 */
#include "modbus_server/framing.hpp"

#include "modbus_server/request.hpp"

namespace zelvorn {

FrameStep next_frame(std::span<const std::uint8_t> buffered) {
    FrameStep step;
    if (buffered.size() < kMbapHeaderSize) return step;
    // The length field counts the unit byte plus the PDU, so anything under 2 leaves no function
    // code.
    std::size_t length = (std::size_t{buffered[4]} << 8) | buffered[5];
    if (length < 2) {
        step.kind = FrameStep::close;
        return step;
    }
    // The 7 header bytes already include the unit byte: a length of 6 gives a 12-byte frame with a
    // 5-byte PDU.
    std::size_t total = kMbapHeaderSize + length - 1;
    step.size = total;
    if (buffered.size() < total) return step;
    step.kind = FrameStep::request;
    step.transaction[0] = buffered[0];
    step.transaction[1] = buffered[1];
    step.unit = buffered[6];
    step.pdu = buffered.subspan(kMbapHeaderSize, length - 1);
    return step;
}

void answer_frame(const FrameStep& request, RegisterTables& tables, std::vector<std::uint8_t>& out) {
    auto at = out.size();
    // Room for the header is made first and filled once the PDU's size is known; a 6-byte PDU
    // writes length 7.
    out.resize(at + kMbapHeaderSize);
    process_request(request.pdu[0], request.pdu.subspan(1), tables, out);
    auto length = static_cast<std::uint16_t>(out.size() - at - kMbapHeaderSize + 1);
    auto* h = out.data() + at;
    h[0] = request.transaction[0];
    h[1] = request.transaction[1];
    h[2] = 0;
    h[3] = 0;
    h[4] = static_cast<std::uint8_t>(length >> 8);
    h[5] = static_cast<std::uint8_t>(length);
    h[6] = request.unit;
}

}  // namespace zelvorn
