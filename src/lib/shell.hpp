#pragma once

#include "lib/app_state.hpp"
#include "lib/command.hpp"

namespace zelvorn {

// The window's close request: returns true when the close must be prevented
// (unsaved changes), after telling the page with "close-requested"; when no
// listener of the page hears it, the framework asks instead.
bool handle_close_request(AppState& state, AppHandle& app);

// The page stopped (its web process ended): the next page to start hears when.
void note_page_stopped(AppState& state);

}  // namespace zelvorn
