// The preloaded call recorder's hold on opens (tests/save_calls/call_recorder.c):
// opens under a held prefix wait, as on a volume that stopped answering,
// until released. Reached through dlsym; absent unless the library is preloaded.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

namespace zelvorn::testing {

class OpenHold {
public:
    OpenHold()
        : hold_(reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "call_recorder_hold"))),
          release_(reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "call_recorder_release"))),
          held_(reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "call_recorder_held"))) {}
    // Whatever is still held goes on: nothing may stay blocked past its owner.
    ~OpenHold() { release(); }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    bool loaded() const { return hold_ && release_ && held_; }
    void hold(const std::string& prefix) { hold_(prefix.c_str()); }
    void release() {
        if (release_) release_();
    }
    int held() const { return held_(); }

    // Whether exactly `n` opens wait within `limit`.
    bool wait_held(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (held() != n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void (*hold_)(const char*);
    void (*release_)();
    int (*held_)();
};

}  // namespace zelvorn::testing
