// Arbitrary text posted by a page: the bridge's message parser, then every
// argument reader the commands use. Nothing may crash or throw past them.
#include "framework/bridge_message.hpp"
#include "framework/json_read.hpp"
#include "lib/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Default-constructs a T and throws away what read_value reports. It exists only to run that
// reader on the value; a value the reader rejects must still return normally.
template <class T>
void read_as(const boost::json::value& v) {
    T out{};
    (void)zelvorn::read_value(v, out);
}

// Runs every argument reader on the same value, so one input reaches each type in turn, from plain
// scalars to whole config structs.
void read_everything(const boost::json::value& v) {
    read_as<bool>(v);
    read_as<std::string>(v);
    read_as<std::optional<std::string>>(v);
    read_as<std::uint8_t>(v);
    read_as<std::uint16_t>(v);
    read_as<std::uint32_t>(v);
    read_as<std::uint64_t>(v);
    read_as<std::vector<std::uint16_t>>(v);
    read_as<std::vector<std::uint32_t>>(v);
    read_as<std::vector<std::string>>(v);
    read_as<zelvorn::Connection>(v);
    read_as<zelvorn::SerialConfig>(v);
    read_as<zelvorn::TcpConfig>(v);
    read_as<zelvorn::ModbusConfig>(v);
    read_as<zelvorn::WriteRequest>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto posted = zelvorn::framework::parse_posted(text);
    // Only a text that parses as a call reaches the readers; a text that parses to an error ends
    // the run here.
    if (auto* call = std::get_if<zelvorn::framework::PostedCall>(&posted)) {
        // Each argument is read on its own, as a command reading a single field would.
        for (const auto& member : call->args) read_everything(member.value());
        // Then the whole argument object is read as one value, as a command reading a struct from
        // all its arguments would.
        read_everything(boost::json::value(call->args));
    }
    return 0;
}
