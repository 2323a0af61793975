#include "lib/csv_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/mqtt.hpp"
#include "lib/shell.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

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

void note_page_stopped(AppState& state) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    state.page_stopped_at.with([&](auto& at) { at = now.count(); });
}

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
    // What the page holds besides the project state, reported as it changes.
    d.add_inline("set_page_state", [](CallContext& ctx) -> Answer {
        auto tables = ctx.arg<std::optional<std::string>>("tables");
        const auto* running = ctx.args().if_contains("running");
        ctx.state().stored_tables.with([&](auto& t) { t = std::move(tables); });
        ctx.state().page_running.with([&](auto& r) { r = running && !running->is_null() ? boost::json::serialize(*running) : ""; });
        return nullptr;
    });
    // The page's views threw: the page that Reload brings is one that starts
    // again after it stopped, as after a crash.
    d.add_inline("page_stopped", [](CallContext& ctx) -> Answer {
        note_page_stopped(ctx.state());
        return nullptr;
    });
    // What the page last reported, for a page that starts again after its
    // web process died: it cannot know what was saved, the back end can;
    // and what the back end still runs for it (the log, the MQTT session).
    d.add_inline("get_project_state", [](CallContext& ctx) -> Answer {
        auto& state = ctx.state();
        auto text_or_null = [](const std::optional<std::string>& t) {
            return t ? boost::json::value(*t) : boost::json::value(nullptr);
        };
        boost::json::object out;
        out["dirty"] = state.unsaved_changes.load();
        out["path"] = text_or_null(state.project_path.with([](const auto& p) { return p; }));
        out["tables"] = text_or_null(state.stored_tables.with([](const auto& t) { return t; }));
        auto running = state.page_running.with([](const auto& r) { return r; });
        out["running"] = running.empty() ? boost::json::value(nullptr) : boost::json::parse(running);
        // Told once: a later load of the page is no start after a stop.
        auto stopped = state.page_stopped_at.with([](auto& at) { return std::exchange(at, std::nullopt); });
        out["stoppedAt"] = stopped ? boost::json::value(*stopped) : boost::json::value(nullptr);
        out["log"] = text_or_null(state.csv_log.with([](const std::unique_ptr<CsvLog>& log) {
            return log ? std::optional<std::string>(log->path()) : std::nullopt;
        }));
        out["mqtt"] = state.mqtt_handle.with([](const std::unique_ptr<MqttHandle>& h) {
            if (!h) return boost::json::value(nullptr);
            boost::json::object o;
            o["status"] = h->status();
            return boost::json::value(std::move(o));
        });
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
