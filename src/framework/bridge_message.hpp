// The text form of the bridge: what the page posts and the scripts the
// native side evaluates to reach back into the page. No web view here.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvorn::framework {

struct PostedCall {
    std::string cmd;
    boost::json::object args;
};

// A posted text {cmd, args}: the call, or the error text that answers it.
// A missing or null `args` is an empty object.
std::variant<PostedCall, std::string> parse_posted(std::string_view text);

// The channel id of an argument of the form {"__channel__": n}, n >= 0.
std::optional<std::uint64_t> channel_id(const boost::json::value& v);

std::string emit_script(std::string_view event, const boost::json::value& payload);
std::string channel_script(std::uint64_t id, const boost::json::value& message);

}  // namespace zelvorn::framework
