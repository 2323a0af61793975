/*
 * Turns the page's posted JSON text into a PostedCall or an error string, and builds the script
 * texts the native side evaluates to reach the page's bridge object. Each script first checks that
 * window.__ZELVORN__ exists, so evaluating one before the bridge object is set up does nothing.
 */
#include "framework/bridge_message.hpp"

namespace zelvorn::framework {

std::variant<PostedCall, std::string> parse_posted(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) return std::string("The command call is not valid JSON: ") + ec.message();
    if (!v.is_object()) return std::string("The command call is not a JSON object");
    auto& obj = v.as_object();
    const auto* cmd = obj.if_contains("cmd");
    if (!cmd) return std::string("The command call has no `cmd`");
    if (!cmd->is_string()) return std::string("The command name `cmd` is not a string");
    PostedCall call{std::string(cmd->as_string()), {}};
    if (const auto* args = obj.if_contains("args"); args && !args->is_null()) {
        if (!args->is_object()) return "The arguments of command " + call.cmd + " are not a JSON object";
        // operator[] gives mutable access, so the args object is moved out rather than copied; the
        // key is known to be present here.
        call.args = std::move(obj["args"].as_object());
    }
    return call;
}

std::optional<std::uint64_t> channel_id(const boost::json::value& v) {
    const auto* obj = v.if_object();
    if (!obj) return std::nullopt;
    const auto* id = obj->if_contains("__channel__");
    if (!id) return std::nullopt;
    if (id->is_uint64()) return id->get_uint64();
    // The parser stores a non-negative integer that fits as int64, so this branch is the usual
    // one; negative and fractional ids give no channel.
    if (id->is_int64() && id->get_int64() >= 0) return static_cast<std::uint64_t>(id->get_int64());
    return std::nullopt;
}

std::string emit_script(std::string_view event, const boost::json::value& payload) {
    return "window.__ZELVORN__ && window.__ZELVORN__.emit(" + boost::json::serialize(boost::json::value(event)) +
           ", " + boost::json::serialize(payload) + ");";
}

std::string channel_script(std::uint64_t id, const boost::json::value& message) {
    return "window.__ZELVORN__ && window.__ZELVORN__.channel(" + std::to_string(id) + ", " +
           boost::json::serialize(message) + ");";
}

}  // namespace zelvorn::framework
