#include "lib/records.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <initializer_list>

namespace zelvorn {

namespace {

struct Member {
    std::string_view name;
    std::function<Reason(const boost::json::value&)> read;
};

// One reader for all records: members in declaration order.
Reason read_record(const boost::json::value& v, std::string_view record, std::initializer_list<Member> members) {
    const std::string type_text = "struct " + std::string(record);
    if (v.is_array()) {
        const auto& a = v.get_array();
        const std::string length_text = type_text + " with " + std::to_string(members.size()) + " elements";
        if (a.size() != members.size()) return invalid_length(a.size(), length_text);
        std::size_t i = 0;
        for (const auto& m : members)
            if (auto r = m.read(a[i++])) return r;
        return std::nullopt;
    }
    if (v.is_object()) {
        const auto& o = v.get_object();
        for (const auto& m : members) {
            const auto* member = o.if_contains(m.name);
            if (!member) return missing_field(m.name);
            if (auto r = m.read(*member)) return r;
        }
        return std::nullopt;
    }
    return invalid_type(v, type_text);
}

template <class T>
Member member(std::string_view name, T& field) {
    return Member{name, [&field](const boost::json::value& v) { return read_value(v, field); }};
}

}  // namespace

// Each reader fills a copy, so a rejected record leaves nothing half read.
Reason read_value(const boost::json::value& v, SerialConfig& out) {
    SerialConfig c;
    if (auto r = read_record(v, "SerialConfig",
                             {member("port", c.port), member("baud_rate", c.baud_rate),
                              member("data_bits", c.data_bits), member("stop_bits", c.stop_bits),
                              member("parity", c.parity), member("timeout_ms", c.timeout_ms)}))
        return r;
    out = std::move(c);
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, TcpConfig& out) {
    TcpConfig c;
    if (auto r = read_record(v, "TcpConfig",
                             {member("host", c.host), member("port", c.port), member("timeout_ms", c.timeout_ms)}))
        return r;
    out = std::move(c);
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, Connection& out) {
    Connection c;
    if (auto r = read_record(v, "Connection",
                             {member("mode", c.mode), member("serial", c.serial), member("tcp", c.tcp)}))
        return r;
    out = std::move(c);
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, ModbusConfig& out) {
    ModbusConfig c;
    if (auto r = read_record(v, "ModbusConfig",
                             {member("slave_id", c.slave_id), member("function_code", c.function_code),
                              member("start_address", c.start_address), member("quantity", c.quantity),
                              member("poll_interval_ms", c.poll_interval_ms)}))
        return r;
    out = c;
    return std::nullopt;
}

Reason read_value(const boost::json::value& v, WriteRequest& out) {
    WriteRequest c;
    if (auto r = read_record(v, "WriteRequest",
                             {member("slave_id", c.slave_id), member("function_code", c.function_code),
                              member("address", c.address), member("values", c.values)}))
        return r;
    out = std::move(c);
    return std::nullopt;
}

namespace {

void put_error(std::string& out, const std::optional<std::string>& e) {
    out += ",\"error\":";
    if (e) {
        out += boost::json::serialize(boost::json::string_view(*e));
    } else {
        out += "null";
    }
}

void put_uint(std::string& out, std::uint64_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

std::string read_result_json(const ReadResult& r) {
    std::string out;
    out.reserve(64 + r.data.size() * 6 + (r.error ? r.error->size() + 8 : 0));
    out += r.success ? "{\"success\":true,\"data\":[" : "{\"success\":false,\"data\":[";
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        if (i) out += ',';
        put_uint(out, r.data[i]);
    }
    out += ']';
    put_error(out, r.error);
    out += ",\"timestamp\":";
    put_uint(out, r.timestamp);
    out += '}';
    return out;
}

std::string write_result_json(const WriteResult& r) {
    std::string out = r.success ? "{\"success\":true" : "{\"success\":false";
    put_error(out, r.error);
    out += ",\"timestamp\":";
    put_uint(out, r.timestamp);
    out += '}';
    return out;
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace zelvorn
