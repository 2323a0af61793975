#pragma once

#include "lib/app_state.hpp"
#include "lib/command.hpp"

namespace zelvorn {

// The window's close request: returns true when the close must be prevented
// (unsaved changes), after telling the page with "close-requested"; when no
// listener of the page hears it, the framework asks instead.
bool handle_close_request(AppState& state, AppHandle& app);

}  // namespace zelvorn
