/*
 * Drops crash times older than the window, records the new one, and allows a reload while fewer
 * than the limit remain; otherwise it keeps only the newest limit crashes.
 */
#include "framework/crash_limit.hpp"

namespace zelvorn::framework {

bool CrashLimit::reload_after_crash(Clock::time_point now) {
    while (!crashes_.empty() && now - crashes_.front() > window_) crashes_.pop_front();
    crashes_.push_back(now);
    if (crashes_.size() < limit_) return true;
    while (crashes_.size() > limit_) crashes_.pop_front();
    return false;
}

}  // namespace zelvorn::framework
