/*
 * Builds the framework's refusal texts and the two encodings of a Columns answer: plain JSON text,
 * and the packed ASCII form whose header and body sizes are both known before any byte is written.
 */
#include "framework/call.hpp"

#include <charconv>

namespace zelvorn::framework {

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    // For command scan and key path this reads: invalid args `path` for command `scan`: command
    // scan missing required key path.
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

std::string columns_json(const Columns& columns) {
    std::size_t bound = 2;
    // Only a capacity estimate: a value takes at most six characters (five digits, or false, plus
    // a comma) and a name character at most six once escaped.
    for (const auto& c : columns) bound += c.name.size() * 6 + 8 + c.values.size() * 6;
    std::string out;
    out.reserve(bound);
    out += '{';
    for (const auto& c : columns) {
        // Past the opening brace, any further character means a column was already written, so a
        // comma separates the next.
        if (out.size() > 1) out += ',';
        out += boost::json::serialize(boost::json::string_view(c.name));
        out += ":[";
        char digits[8];
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            if (i) out += ',';
            if (c.bits) {
                out += c.values[i] ? "true" : "false";
            } else {
                // to_chars writes at most five digits for a 16-bit value, so eight bytes never run
                // short.
                out.append(digits, std::to_chars(digits, digits + sizeof digits, c.values[i]).ptr);
            }
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::string columns_packed(const Columns& columns) {
    boost::json::array header;
    std::size_t size = 0;
    for (const auto& c : columns) {
        header.push_back(boost::json::array{boost::json::string(c.name), c.bits ? 1 : 0, c.values.size()});
        // Exact count: seven booleans take (7+5)/6 = 2 characters and four numbers take 12, so out
        // is sized once and filled through a raw pointer.
        size += c.bits ? (c.values.size() + 5) / 6 : c.values.size() * 3;
    }
    std::string head = boost::json::serialize(header);
    std::string out;
    out.resize(2 + head.size() + size);
    char* p = out.data();
    *p++ = '~';
    p = std::copy(head.begin(), head.end(), p);
    *p++ = '\n';
    for (const auto& c : columns) {
        const std::uint16_t* v = c.values.data();
        const std::size_t n = c.values.size();
        if (c.bits) {
            for (std::size_t i = 0; i < n; i += 6) {
                unsigned six = 0;
                for (std::size_t k = 0; k < 6 && i + k < n; ++k) six |= (v[i + k] != 0 ? 1u : 0u) << k;
                *p++ = static_cast<char>('0' + six);
            }
        } else {
            // Value 4097 becomes '0'+1, '0'+0, '0'+1, that is 101; the first character holds at
            // most four bits, since values stop at 65535.
            for (std::size_t i = 0; i < n; ++i) {
                *p++ = static_cast<char>('0' + (v[i] >> 12));
                *p++ = static_cast<char>('0' + ((v[i] >> 6) & 63));
                *p++ = static_cast<char>('0' + (v[i] & 63));
            }
        }
    }
    return out;
}

}  // namespace zelvorn::framework
