// How often a page that dies is reloaded without being asked. Each reload
// costs a new web process: a page that dies at every start would otherwise
// keep a core busy and the window from closing for as long as it lasts.
// GTK-free, so that it is tested without a window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace zelvorn::framework {

class CrashLimit {
public:
    using Clock = std::chrono::steady_clock;

    // `limit` crashes within `window` stop the reloads.
    CrashLimit(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Notes a crash at `now`; true when the page may be reloaded at once.
    // The crashes that stopped it are kept: a page reloaded by hand that
    // dies again within the window stops at once instead of looping anew,
    // and one that runs for the window gets its full allowance back.
    bool reload_after_crash(Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> crashes_;
};

}  // namespace zelvorn::framework
