// The page's permission set: which framework operations ("plugin:<module>|<op>")
// a window may call. The program's own commands never pass through here.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelvorn::framework {

struct Grant {
    std::string_view set;        // the permission set that admits it
    std::string_view operation;  // e.g. "plugin:dialog|save"
};

// Every operation admitted for the window "main".
std::span<const Grant> main_window_grants();

bool is_framework_operation(std::string_view name);
bool operation_allowed(std::string_view window, std::string_view operation);
std::string refused_text(std::string_view window, std::string_view operation);

}  // namespace zelvorn::framework
