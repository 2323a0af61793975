/*
 * Resolves a channel argument through the opener; a missing key, no opener, or an opener that
 * returns null each throw ArgError.
 */
#include "lib/call_context.hpp"

namespace zelvorn {

std::shared_ptr<ChannelSender> CallContext::channel(std::string_view key) const {
    const auto* v = args_.if_contains(key);
    if (!v) throw ArgError(missing_key_text(command_, key));
    std::shared_ptr<ChannelSender> sender = open_channel_ ? open_channel_(*v) : nullptr;
    if (!sender) throw ArgError(invalid_arg_text(command_, key, *invalid_type(*v, "a channel")));
    return sender;
}

}  // namespace zelvorn
