#include "lib/launch_app.hpp"

#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"
#include "lib/shell.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>

namespace zelvorn {

namespace {

[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(nullptr);
    std::_Exit(kStartupFailure);
}

struct ContextJob {
    std::optional<framework::AppContext> context;
    std::string error;
};

// The context is built on its own thread with an 8 MiB stack; the main
// thread waits for it.
framework::AppContext build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (int rc = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024); rc != 0)
        fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    ContextJob job;
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            try {
                job->context = framework::generate_context();
            } catch (const std::exception& e) {
                job->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.context) fail("error while creating the generated application context: " + job.error);
    return std::move(*job.context);
}

// Every master connected to the simulator holds a descriptor, and the
// simulator takes as many as come; under the usual soft limit of 1,024 a
// crowd of them leaves none for log files and device connections. The hard
// limit is the system's own bound, so servers run up to it.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    // An unbounded hard limit still stops at the kernel's own bound.
    rlim_t kernel_bound = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> kernel_bound;
    if (kernel_bound > limit.rlim_cur) {
        raised.rlim_cur = kernel_bound;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
}

}  // namespace

int launch_app(int argc, char** argv) {
    // First, so that every thread and helper process started later has it.
    raise_open_file_limit();
    framework::RunOptions options;
#ifdef ZELVORN_AUTOMATION
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
#endif
    try {
        framework::Builder builder;
        builder.plugin(framework::Plugin::shell);
        builder.plugin(framework::Plugin::dialog);

        AppState state;
        Runtime runtime;  // the async run time's workers start here

        builder.setup([] { return true; });
        builder.on_close_requested([&state](AppHandle& app) { return handle_close_request(state, app); });
        builder.unsaved_changes([&state] { return state.unsaved_changes.load(); });
        builder.on_page_gone([&state] { note_page_stopped(state); });

        Dispatcher dispatcher(state, builder.handle(), runtime);
        register_all_commands(dispatcher);
        builder.invoke_handler([&dispatcher](CommandCall call) { return dispatcher.invoke_handler(std::move(call)); });

        auto context = build_context_on_thread();
        auto outcome = builder.run(std::move(context), options);
        if (!outcome.exit_code) fail("error while running the application: " + outcome.error);
        // Nothing is stopped or flushed at exit beyond the C streams.
        std::fflush(nullptr);
        std::_Exit(*outcome.exit_code);
    } catch (const std::exception& e) {
        fail(std::string("error while running the application: ") + e.what());
    }
}

}  // namespace zelvorn
