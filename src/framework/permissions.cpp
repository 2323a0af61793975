/*
 * Holds the fixed table of operations the "main" window may call and answers permission questions
 * from it. Grants are matched by operation name alone; the set a grant belongs to is kept for
 * listing but plays no part in the check. The automation grant exists only when the build defines
 * ZELVORN_AUTOMATION.
 */
#include "framework/permissions.hpp"

#include <algorithm>

namespace zelvorn::framework {

namespace {

// One row per operation; rows sharing a set name list what that set admits.
constexpr Grant kMainGrants[] = {
    {"core:event:default", "plugin:event|listen"},
    {"core:event:default", "plugin:event|unlisten"},
    {"core:event:default", "plugin:event|emit"},
    {"core:event:default", "plugin:event|emit_to"},
    {"dialog:default", "plugin:dialog|message"},
    {"dialog:default", "plugin:dialog|save"},
    {"dialog:default", "plugin:dialog|open"},
    {"shell:default", "plugin:shell|open"},
    // The MQTT password lives in the desktop's protected store.
    {"credentials:default", "plugin:credentials|get"},
    {"credentials:default", "plugin:credentials|set"},
    {"credentials:default", "plugin:credentials|delete"},
#ifdef ZELVORN_AUTOMATION
    // Test build only: tests answer native dialogs ahead of time.
    {"automation:test", "plugin:automation|preset_dialog"},
#endif
};

}  // namespace

// A view over the static table, valid for the program's whole run.
std::span<const Grant> main_window_grants() { return kMainGrants; }

// Only the prefix is checked; run_operation refuses names it does not know.
bool is_framework_operation(std::string_view name) { return name.starts_with("plugin:"); }

bool operation_allowed(std::string_view window, std::string_view operation) {
    // Any window other than "main" is refused every operation; for "main" a linear search looks
    // for an exact operation match.
    if (window != "main") return false;
    return std::any_of(std::begin(kMainGrants), std::end(kMainGrants),
                       [&](const Grant& g) { return g.operation == operation; });
}

std::string refused_text(std::string_view window, std::string_view operation) {
    return "Operation " + std::string(operation) + " is not allowed for window " + std::string(window);
}

}  // namespace zelvorn::framework
