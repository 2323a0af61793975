// What a command body sees: its arguments, the shared state, the application.
#pragma once

#include "lib/app_state.hpp"
#include "lib/command.hpp"
#include "lib/runtime.hpp"

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zelvorn {

class CallContext {
public:
    CallContext(std::string command, boost::json::object args, AppState& state, AppHandle& app,
                ChannelOpener open_channel, Runtime* runtime = nullptr)
        : command_(std::move(command)), args_(std::move(args)), state_(state), app_(app),
          open_channel_(std::move(open_channel)), runtime_(runtime) {}

    const std::string& command() const { return command_; }
    const boost::json::object& args() const { return args_; }
    AppState& state() { return state_; }
    AppHandle& app() { return app_; }
    // The run time, for tasks that spread their own work over its workers.
    Runtime* runtime() { return runtime_; }

    // Reads one argument by its key with the bridge's rules; throws ArgError
    // with the framework's missing-key or invalid-argument text.
    template <class T>
    T arg(std::string_view key) const {
        const auto* v = args_.if_contains(key);
        T out{};
        if (!v) {
            if constexpr (std::is_same_v<T, std::optional<std::string>>) return out;
            throw ArgError(missing_key_text(command_, key));
        }
        if (auto reason = read_value(*v, out)) throw ArgError(invalid_arg_text(command_, key, *reason));
        return out;
    }

    // The event channel passed under `key`.
    std::shared_ptr<ChannelSender> channel(std::string_view key) const;

private:
    std::string command_;
    boost::json::object args_;
    AppState& state_;
    AppHandle& app_;
    ChannelOpener open_channel_;
    Runtime* runtime_;
};

}  // namespace zelvorn
