#include "lib/dispatcher.hpp"
#include "lib/project_files.hpp"

namespace zelvorn {

// Both run their file calls on the blocking threads: a file that does not
// answer (a volume gone away, a device) holds one of those, never a worker.
void register_project_commands(Dispatcher& d) {
    d.add_task("save_project_file", [](CallContext& ctx) -> boost::asio::awaitable<Answer> {
        auto path = ctx.arg<std::string>("path");
        auto contents = ctx.arg<std::string>("contents");
        auto error = co_await ctx.runtime()->run_blocking([&] { return save_project_file(path, contents); });
        if (error) throw CommandError(*error);
        co_return nullptr;
    });
    d.add_task("load_project_file", [](CallContext& ctx) -> boost::asio::awaitable<Answer> {
        auto path = ctx.arg<std::string>("path");
        auto loaded = co_await ctx.runtime()->run_blocking([&] { return load_project_file(path); });
        if (!loaded.text) throw CommandError(loaded.error);
        co_return boost::json::value(boost::json::string(*loaded.text));
    });
}

}  // namespace zelvorn
