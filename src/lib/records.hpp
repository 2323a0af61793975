// The request and result records of the master commands, their readers
// (object by member name or array in member order) and result writers.
#pragma once

#include "lib/command.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn {

struct SerialConfig {
    std::string port;
    std::uint32_t baud_rate = 0;
    std::uint8_t data_bits = 0;
    std::uint8_t stop_bits = 0;
    std::string parity;
    std::uint32_t timeout_ms = 0;
};

struct TcpConfig {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t timeout_ms = 0;
};

struct Connection {
    std::string mode;
    SerialConfig serial;
    TcpConfig tcp;
};

struct ModbusConfig {
    std::uint8_t slave_id = 0;
    std::uint8_t function_code = 0;
    std::uint16_t start_address = 0;
    std::uint16_t quantity = 0;
    std::uint64_t poll_interval_ms = 0;
};

struct WriteRequest {
    std::uint8_t slave_id = 0;
    std::uint8_t function_code = 0;
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;
};

struct ReadResult {
    bool success = false;
    std::vector<std::uint16_t> data;
    std::optional<std::string> error;
    std::uint64_t timestamp = 0;
};

struct WriteResult {
    bool success = false;
    std::optional<std::string> error;
    std::uint64_t timestamp = 0;
};

// Readers with the bridge's argument rules (CallContext::arg<T> finds them).
Reason read_value(const boost::json::value& v, SerialConfig& out);
Reason read_value(const boost::json::value& v, TcpConfig& out);
Reason read_value(const boost::json::value& v, Connection& out);
Reason read_value(const boost::json::value& v, ModbusConfig& out);
Reason read_value(const boost::json::value& v, WriteRequest& out);

// The results as compact JSON text, written straight out: a master read
// answers several hundred times a second, and a value tree of its registers
// would only be built to be serialised.
std::string read_result_json(const ReadResult& r);
std::string write_result_json(const WriteResult& r);

// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

}  // namespace zelvorn
