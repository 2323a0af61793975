#include "lib/call_context.hpp"

namespace zelvorn {

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

std::shared_ptr<ChannelSender> CallContext::channel(std::string_view key) const {
    const auto* v = args_.if_contains(key);
    if (!v) throw ArgError(missing_key_text(command_, key));
    std::shared_ptr<ChannelSender> sender = open_channel_ ? open_channel_(*v) : nullptr;
    if (!sender) throw ArgError(invalid_arg_text(command_, key, *invalid_type(*v, "a channel")));
    return sender;
}

}  // namespace zelvorn
