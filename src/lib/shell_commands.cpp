#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"

#include <algorithm>

namespace zelvorn {

namespace {

// Beyond this many closes nobody took up or withdrew, the oldest counts as withdrawn.
constexpr std::size_t kStandingCloses = 64;

// Whether the close `id` was still standing; it stands no more.
bool settle_close(AppState& state, std::uint64_t id) {
    return state.standing_closes.with([id](auto& ids) {
        auto it = std::find(ids.begin(), ids.end(), id);
        if (it == ids.end()) return false;
        ids.erase(it);
        return true;
    });
}

}  // namespace

bool handle_close_request(AppState& state, AppHandle& app) {
    if (!state.unsaved_changes.load()) return false;
    auto id = ++state.last_close;
    state.standing_closes.with([id](auto& ids) {
        ids.push_back(id);
        if (ids.size() > kStandingCloses) ids.erase(ids.begin());
    });
    // A page that cannot hear the question cannot ask it: its views have
    // gone, or its web process no longer answers. The window must still close.
    // A page that hears it too late finds it withdrawn, so one close asks once.
    boost::json::object payload;
    payload["close"] = id;
    app.emit("close-requested", payload, [&state, &app, id] {
        if (settle_close(state, id)) app.close_without_page();
    });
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
    // The page asks before its own close question: true once, for a close
    // the program has not asked about itself.
    d.add_inline("close_request_stands", [](CallContext& ctx) -> Answer {
        return settle_close(ctx.state(), ctx.arg<std::uint64_t>("close"));
    });
    d.add_inline("exit_app", [](CallContext& ctx) -> Answer {
        ctx.state().unsaved_changes.exchange(false, std::memory_order_seq_cst);
        ctx.app().exit(0);
        return nullptr;
    });
}

}  // namespace zelvorn
