// src/lib: the program itself. Start-up, AppState, the dispatcher with its
// command table, and the command bodies of every subsystem. It may include
// src/modbus, src/modbus_server and the framework's call interface
// (framework/call.hpp, framework/json_read.hpp), which it implements; only
// start-up (launch_app.cpp) includes the window layer's framework/app.hpp.
// Nothing outside src/lib includes it.
//
// The command table and `invoke_handler`. Subsystems add their commands
// through their own register_* function; a command not built is not found.
#pragma once

#include "lib/call_context.hpp"
#include "lib/command.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>

namespace zelvorn {

using InlineBody = std::function<Answer(CallContext&)>;
using TaskBody = std::function<boost::asio::awaitable<Answer>(CallContext&)>;

class Dispatcher {
public:
    Dispatcher(AppState& state, AppHandle& app, Runtime& runtime);

    void add_inline(std::string name, InlineBody body);
    // Each call starts on the next worker in turn, or, given `start_on`, on
    // that executor: calls of commands that share one start there in the
    // order they arrived.
    void add_task(std::string name, TaskBody body, boost::asio::any_io_executor start_on = {});

    // Returns whether the name is one of the table's. An unknown name is not
    // answered here: the framework rejects it with not_found_text.
    bool invoke_handler(CommandCall call);

    bool knows(const std::string& name) const { return inline_.contains(name) || tasks_.contains(name); }
    AppState& state() { return state_; }
    Runtime& runtime() { return runtime_; }

private:
    AppState& state_;
    AppHandle& app_;
    Runtime& runtime_;
    std::map<std::string, InlineBody, std::less<>> inline_;
    struct Task {
        TaskBody body;
        boost::asio::any_io_executor start_on;
    };
    std::map<std::string, Task, std::less<>> tasks_;
};

// Takes the answer apart: a large pre-serialised text is moved, not copied.
std::string answer_text(Answer&& answer);

// Every subsystem's commands; each lives beside its bodies.
void register_shell_commands(Dispatcher& d);
void register_project_commands(Dispatcher& d);
void register_master_commands(Dispatcher& d);
void register_scan_commands(Dispatcher& d);
void register_simulator_commands(Dispatcher& d);
void register_logging_commands(Dispatcher& d);

// The full table, as the program installs it.
void register_all_commands(Dispatcher& d);

}  // namespace zelvorn
