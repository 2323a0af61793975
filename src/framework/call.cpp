#include "framework/call.hpp"

namespace zelvorn::framework {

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

}  // namespace zelvorn::framework
