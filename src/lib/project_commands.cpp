#include "lib/dispatcher.hpp"
#include "lib/project_files.hpp"

namespace zelvorn {

void register_project_commands(Dispatcher& d) {
    d.add_task("save_project_file", [](CallContext& ctx) -> boost::asio::awaitable<Answer> {
        auto path = ctx.arg<std::string>("path");
        auto contents = ctx.arg<std::string>("contents");
        if (auto error = save_project_file(path, contents)) throw CommandError(*error);
        co_return nullptr;
    });
    d.add_task("load_project_file", [](CallContext& ctx) -> boost::asio::awaitable<Answer> {
        auto path = ctx.arg<std::string>("path");
        auto loaded = load_project_file(path);
        if (!loaded.text) throw CommandError(loaded.error);
        co_return boost::json::value(boost::json::string(*loaded.text));
    });
}

}  // namespace zelvorn
