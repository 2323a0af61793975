/*
 * Runs commands from a name table. Inline bodies answer on the calling thread before
 * invoke_handler returns. Task bodies run as coroutines spawned on an executor and answer from
 * their completion handler. Both paths send the answer out as text or columns, and pass failures
 * to the responder as their message.
 */
#include "lib/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <optional>

namespace zelvorn {

Dispatcher::Dispatcher(AppState& state, AppHandle& app, Runtime& runtime)
    : state_(state), app_(app), runtime_(runtime) {}

// A second registration under the same name replaces the first.
void Dispatcher::add_inline(std::string name, InlineBody body) { inline_[std::move(name)] = std::move(body); }

void Dispatcher::add_task(std::string name, TaskBody body, boost::asio::any_io_executor start_on) {
    tasks_[std::move(name)] = Task{std::move(body), std::move(start_on)};
}

// Columns become JSON text here; deliver hands them over whole instead.
std::string answer_text(Answer&& answer) {
    if (auto* text = std::get_if<JsonText>(&answer)) return std::move(text->text);
    if (auto* columns = std::get_if<Columns>(&answer)) return columns_json(*columns);
    return boost::json::serialize(std::get<boost::json::value>(answer));
}

namespace {

// Columns go to the responder as they are: it knows the cheapest form for
// its side of the bridge.
void deliver(Responder& responder, Answer&& answer) {
    if (auto* columns = std::get_if<Columns>(&answer)) return responder.resolve_columns(std::move(*columns));
    std::string text;
    // A serialising failure rejects the call instead of leaving it unanswered.
    try {
        text = answer_text(std::move(answer));
    } catch (const std::exception& e) {
        return responder.reject(e.what());
    }
    responder.resolve(std::move(text));
}

void settle(Responder& responder, const std::function<Answer()>& run) {
    // The answer is set only once run succeeds. deliver stays outside the try, so its own throw is
    // not reported as a body failure.
    std::optional<Answer> answer;
    try {
        answer.emplace(run());
    } catch (const ArgError& e) {
        return responder.reject(e.what());
    } catch (const CommandError& e) {
        return responder.reject(e.what());
    } catch (const std::exception& e) {
        return responder.reject(e.what());
    }
    deliver(responder, std::move(*answer));
}

}  // namespace

bool Dispatcher::invoke_handler(CommandCall call) {
    if (auto it = inline_.find(call.name); it != inline_.end()) {
        CallContext ctx(call.name, std::move(call.args), state_, app_, std::move(call.open_channel), &runtime_);
        settle(*call.responder, [&] { return it->second(ctx); });
        return true;
    }
    auto it = tasks_.find(call.name);
    if (it == tasks_.end()) return false;
    // Body and responder are copied and the context is shared, so the coroutine and its completion
    // keep them alive after the call object is gone.
    auto body = it->second.body;
    auto responder = call.responder;
    auto ctx = std::make_shared<CallContext>(call.name, std::move(call.args), state_, app_,
                                             std::move(call.open_channel), &runtime_);
    // An empty start_on falls back to the run time's executor.
    boost::asio::co_spawn(
        it->second.start_on ? it->second.start_on : runtime_.executor(),
        [body, ctx]() -> boost::asio::awaitable<Answer> { co_return co_await body(*ctx); },
        [responder, ctx](std::exception_ptr error, Answer answer) {
            if (!error) return deliver(*responder, std::move(answer));
            // An exception that is not a std::exception still rejects, with a fixed text.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                responder->reject(e.what());
            } catch (...) {
                responder->reject("Unknown error");
            }
        });
    return true;
}

// Order matters only where two subsystems register one name: the later one wins.
void register_all_commands(Dispatcher& d) {
    register_shell_commands(d);
    register_project_commands(d);
    register_master_commands(d);
    register_scan_commands(d);
    register_simulator_commands(d);
    register_logging_commands(d);
}

}  // namespace zelvorn
