// The simulator in a process of its own, set up as the program sets it up
// (the shared state, one worker per core, the command table), so that the
// load client measures it from outside. Usage: <port>; ends on SIGTERM.
#include "lib/dispatcher.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

using namespace zelvorn;

namespace {

struct Waiting : Responder {
    std::promise<std::pair<bool, std::string>> answer;
    void resolve(std::string t) override { answer.set_value({true, std::move(t)}); }
    void reject(std::string t) override { answer.set_value({false, std::move(t)}); }
};

struct NoApp : AppHandle {
    void exit(int) override {}
    bool emit(std::string_view, const boost::json::value&, std::function<void()> = {}) override { return true; }
    void close_without_page() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the workers exist, so they inherit it

    AppState state;
    NoApp app;
    Runtime runtime;
    Dispatcher d(state, app, runtime);
    register_all_commands(d);
    auto r = std::make_shared<Waiting>();
    auto answer = r->answer.get_future();
    d.invoke_handler(CommandCall{"start_modbus_server", boost::json::parse(std::string("{\"port\":") + argv[1] + "}").as_object(),
                                 r, nullptr});
    auto [ok, text] = answer.get();
    if (!ok) {
        std::fprintf(stderr, "simulator did not start: %s\n", text.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    runtime.stop();
    return 0;
}
