#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"

namespace zelvorn {

bool handle_close_request(AppState& state, AppHandle& app) {
    if (!state.unsaved_changes.load()) return false;
    // A failed emit is dropped: the close stays prevented and the user may retry.
    app.emit("close-requested", nullptr);
    return true;
}

void register_shell_commands(Dispatcher& d) {
    d.add_inline("set_unsaved_changes", [](CallContext& ctx) -> Answer {
        auto dirty = ctx.arg<bool>("dirty");
        ctx.state().unsaved_changes.store(dirty, std::memory_order_seq_cst);
        return nullptr;
    });
    d.add_inline("exit_app", [](CallContext& ctx) -> Answer {
        ctx.state().unsaved_changes.exchange(false, std::memory_order_seq_cst);
        ctx.app().exit(0);
        return nullptr;
    });
}

}  // namespace zelvorn
