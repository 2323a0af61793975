// Start-up: builds the state, the dispatcher and the application, then hands
// the main thread to the window's event loop. Never returns on success.
#pragma once

namespace zelvorn {

// Exit code of every start-up failure.
inline constexpr int kStartupFailure = 101;

// argc/argv are looked at only by the test build (its `--automation`).
int launch_app(int argc, char** argv);

}  // namespace zelvorn
