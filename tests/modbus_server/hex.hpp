// Byte strings written as hex text ("03 0000 0002"); blanks are ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn::testing {

// Only spaces are dropped, and each following pair of digits becomes one byte. An odd digit count
// throws before any byte is made.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    if (digits.size() % 2) throw std::invalid_argument("odd hex text");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two upper-case digits per byte with no separator. The 4-byte buffer holds the two digits
// and the terminator.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[4];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

}  // namespace zelvorn::testing
