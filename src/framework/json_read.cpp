/*
 * Composes the reader's reason texts from a description of the JSON value met, and reads single
 * values: each read_value writes its output only on success and then returns no reason, or the
 * reason text otherwise.
 */
#include "framework/json_read.hpp"

namespace zelvorn::framework {

std::string describe_json(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    // serialize shows the double as JSON writes it.
    case boost::json::kind::double_: return "floating point `" + boost::json::serialize(v) + "`";
    // serialize keeps the quotes and escapes, so a string appears quoted.
    case boost::json::kind::string: return "string " + boost::json::serialize(v);
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    }
    return "value";
}

Reason invalid_type(const boost::json::value& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

Reason invalid_value(const boost::json::value& v, std::string_view expected) {
    return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

Reason invalid_length(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

Reason missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

Reason read_value(const boost::json::value& v, bool& out) {
    // A number 5 here gives: invalid type: integer `5`, expected a boolean.
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.get_bool();
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = std::string(v.get_string());
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, std::optional<std::string>& out) {
    // JSON null clears the optional; any other non-string fails with the string reason and leaves
    // out unchanged.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto r = read_value(v, s)) return r;
    out = std::move(s);
    return std::nullopt;
}

}  // namespace zelvorn::framework
