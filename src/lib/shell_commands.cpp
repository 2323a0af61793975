#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"

namespace zelvorn {

bool handle_close_request(AppState& state, AppHandle& app) {
    if (!state.unsaved_changes.load()) return false;
    // A page that cannot hear the question cannot ask it: its views have
    // gone, or its web process no longer answers. The window must still close.
    app.emit("close-requested", nullptr, [&app] { app.close_without_page(); });
    return true;
}

void register_shell_commands(Dispatcher& d) {
    d.add_inline("set_unsaved_changes", [](CallContext& ctx) -> Answer {
        auto dirty = ctx.arg<bool>("dirty");
        auto path = ctx.arg<std::optional<std::string>>("path");
        ctx.state().project_path.with([&](auto& p) { p = std::move(path); });
        ctx.state().unsaved_changes.store(dirty, std::memory_order_seq_cst);
        return nullptr;
    });
    // What the page last reported, for a page that starts again after its
    // web process died: it cannot know what was saved, the back end can.
    d.add_inline("get_project_state", [](CallContext& ctx) -> Answer {
        boost::json::object out;
        out["dirty"] = ctx.state().unsaved_changes.load();
        auto path = ctx.state().project_path.with([](const auto& p) { return p; });
        out["path"] = path ? boost::json::value(*path) : boost::json::value(nullptr);
        return boost::json::value(std::move(out));
    });
    d.add_inline("exit_app", [](CallContext& ctx) -> Answer {
        ctx.state().unsaved_changes.exchange(false, std::memory_order_seq_cst);
        ctx.app().exit(0);
        return nullptr;
    });
}

}  // namespace zelvorn
