// The framework's JSON reader: typed values out of JSON with the argument
// rules of the bridge. Integers must be JSON integers in range (1.0 and 1e3
// are refused as the wrong type), text only from strings, booleans only from
// true/false. A reader returns an empty optional on success, else the reason
// text. The program's records build their readers from these.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zelvorn::framework {

using Reason = std::optional<std::string>;

// How a JSON value is shown inside a reason: `integer 256`, `string "x"`.
std::string describe_json(const boost::json::value& v);

Reason invalid_type(const boost::json::value& v, std::string_view expected);
Reason invalid_value(const boost::json::value& v, std::string_view expected);
Reason invalid_length(std::size_t got, std::string_view expected);
Reason missing_field(std::string_view field);

Reason read_value(const boost::json::value& v, bool& out);
Reason read_value(const boost::json::value& v, std::string& out);
Reason read_value(const boost::json::value& v, std::optional<std::string>& out);

template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
Reason read_value(const boost::json::value& v, T& out) {
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return invalid_value(v, unsigned_name<T>());
        out = static_cast<T>(v.get_uint64());
        return std::nullopt;
    }
    if (v.is_int64()) {
        auto n = v.get_int64();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, unsigned_name<T>());
        out = static_cast<T>(n);
        return std::nullopt;
    }
    return invalid_type(v, unsigned_name<T>());
}

template <class T>
Reason read_value(const boost::json::value& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.get_array().size());
    for (const auto& element : v.get_array()) {
        T item{};
        if (auto r = read_value(element, item)) return r;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}

}  // namespace zelvorn::framework
