// Modbus TCP (MBAP) framing of the simulator, kept apart from the socket so
// that the byte-level rules can be tested and fuzzed on their own.
#pragma once

#include "modbus_server/register_tables.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvorn {

inline constexpr std::size_t kMbapHeaderSize = 7;

struct FrameStep {
    enum Kind { need_more, close, request } kind = need_more;
    // need_more: how many buffered bytes the next step needs in all.
    // request: how many buffered bytes the request took.
    std::size_t size = kMbapHeaderSize;
    std::uint8_t transaction[2]{};
    std::uint8_t unit = 0;
    std::span<const std::uint8_t> pdu;  // function code + data, at least 1 byte
};

// Looks at the bytes buffered so far (starting at a frame boundary). A header
// whose length is below 2 closes the connection; the protocol identifier is
// not examined and there is no bound on the length besides its 16 bits.
FrameStep next_frame(std::span<const std::uint8_t> buffered);

// Appends the whole reply frame for one request to `out`: the request's
// transaction identifier, protocol 0, the low 16 bits of the reply PDU's
// length + 1, the unit identifier, then the PDU from process_request. The
// caller holds the tables' lock.
void answer_frame(const FrameStep& request, RegisterTables& tables, std::vector<std::uint8_t>& out);

}  // namespace zelvorn
