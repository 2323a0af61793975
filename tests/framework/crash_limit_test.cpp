#include "framework/crash_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zf = zelvorn::framework;
using namespace std::chrono_literals;

namespace {

TEST(CrashLimit, ThreeCrashesWithinAMinuteStopTheReloads) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> crashes;  // since the start
        std::vector<bool> reloads;                        // one answer per crash
    };
    const Case cases[] = {
        {"one crash", {0ms}, {true}},
        {"three in a row", {0ms, 1s, 2s}, {true, true, false}},
        {"the third exactly a minute after the first", {0ms, 30s, 60s}, {true, true, false}},
        {"the first has aged out", {0ms, 30s, 60001ms}, {true, true, true}},
        {"now and then", {0ms, 50s, 100s, 150s, 200s}, {true, true, true, true, true}},
        // A Reload by hand that dies again within the minute stops at once.
        {"a Reload that dies soon", {0ms, 1s, 2s, 10s, 20s}, {true, true, false, false, false}},
        // The three that stopped it have aged out by 62.5 s.
        {"a Reload that runs a minute", {0ms, 1s, 2s, 62500ms, 63s}, {true, true, false, true, true}},
        {"then three more", {0ms, 1s, 2s, 70s, 71s, 72s}, {true, true, false, true, true, false}},
    };
    for (const auto& c : cases) {
        zf::CrashLimit limit(3, 60s);
        auto start = zf::CrashLimit::Clock::time_point{} + 1h;
        std::vector<bool> got;
        for (auto at : c.crashes) got.push_back(limit.reload_after_crash(start + at));
        EXPECT_EQ(got, c.reloads) << c.what;
    }
}

}  // namespace
