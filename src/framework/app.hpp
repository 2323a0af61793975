// src/framework: the web-view layer. One GTK 3 window with a WebKitGTK 4.1
// view, the stored page, the command bridge, the plug-ins the page may call
// (dialogs, opening a web address, the credential store) and the permission
// set. It is the only code that includes GTK, WebKitGTK or libsecret, and it
// includes nothing of the program (src/lib): it knows the program only
// through its own call interface (framework/call.hpp), which src/lib
// implements before it starts the application here.
//
// The application builder: plug-ins, the window-event handler and the
// command handler go in; run() then owns the main thread until the
// application exits. Only the .cpp files behind this include GTK.
#pragma once

#include "framework/call.hpp"
#include "framework/context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvorn::framework {

enum class Plugin { shell, dialog };

struct RunOptions {
    bool automation = false;  // honoured only by the test build
};

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& plugin(Plugin p);
    // A setup step run once the window exists; false fails the start.
    Builder& setup(std::function<bool()> step);
    // Called on a close request of the window; true prevents the close.
    Builder& on_close_requested(std::function<bool(AppHandle&)> handler);
    // The program's own commands; false means the name is not known.
    Builder& invoke_handler(std::function<bool(CommandCall)> handler);
    // Whether the program holds changes not saved yet: asked on a close
    // request while no page is there to ask the user itself.
    Builder& unsaved_changes(std::function<bool()> query);
    // The web process ended by itself (crash, kill, memory limit).
    Builder& on_page_gone(std::function<void()> handler);

    // Valid from construction on, so that the state and the dispatcher can be
    // built before run().
    AppHandle& handle();

    // Runs the event loop; the exit code asked for, or an error text when the
    // application could not be built or run.
    struct Outcome {
        std::optional<int> exit_code;
        std::string error;
    };
    Outcome run(AppContext context, RunOptions options = {});

private:
    std::unique_ptr<App> app_;
};

}  // namespace zelvorn::framework
