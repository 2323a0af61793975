// A serial device that answers after the time limit: its late answer must
// never be taken as the answer of the next call on the same line.
#include "lib/master.hpp"
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace zelvorn::peers {
namespace {

using zelvorn::testing::Harness;

std::string write_call(const std::string& conn, int address, int value) {
    return R"({"connection":)" + conn + R"(,"request":{"slave_id":1,"function_code":6,"address":)" +
           std::to_string(address) + R"(,"values":[)" + std::to_string(value) + "]}}";
}

// The scripted slave, late on its first request only; a new one per try.
Child late_slave(const PtyPair& line, const std::filesystem::path& log, int late_ms) {
    Child slave({"/usr/bin/python3", source_dir() + "/tests/peers/scan_rtu_slave.py", "--late", std::to_string(late_ms),
                 line.a, line.b, "0", "1:0:11", "1:1:22", "1:100:4660", "1:101:22136"},
                log.string());
    wait_until([&] { return read_file(log).find("ready") != std::string::npos; });
    return slave;
}

TEST(MasterLateAnswer, TheNextReadGetsItsOwnValuesInEveryTry) {
    auto dir = temp_dir("late-answer");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    Harness h;
    const auto conn = rtu_conn(line.b, 1000, 9600);
    for (int late_ms : {1100, 1500}) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE("late " + std::to_string(late_ms) + " ms, try " + std::to_string(attempt));
            const auto log = dir / ("slave-" + std::to_string(late_ms) + "-" + std::to_string(attempt) + ".log");
            Child slave = late_slave(line, log, late_ms);
            ASSERT_NE(read_file(log).find("ready"), std::string::npos);
            auto first = h.call("read_modbus", read_call(conn, 3, 0, 2));
            ASSERT_TRUE(first.ok) << first.text;
            // Else the late answer was not late, and nothing was shown here.
            ASSERT_EQ(error_text(first.json()), "Timeout after 1000ms");
            // Answered at its limit, while the line is still being drained.
            EXPECT_TRUE(connection_lock(h.state, "serial:" + line.b)->locked());
            auto second = h.call("read_modbus", read_call(conn, 3, 100, 2));
            ASSERT_TRUE(second.ok) << second.text;
            EXPECT_TRUE(second.json().at("success").as_bool()) << second.text;
            EXPECT_EQ(boost::json::serialize(second.json().at("data")), "[4660,22136]") << second.text;
            // The late answer did go out, before the second request came.
            EXPECT_TRUE(wait_until(
                [&] {
                    auto text = read_file(log);
                    auto late = text.find("answered 1 0 2\n");
                    auto asked = text.find(" 1 3 100\n");
                    return late != std::string::npos && asked != std::string::npos && late < asked &&
                           text.find("answered 1 100 2\n", asked) != std::string::npos;
                },
                std::chrono::seconds(3)))
                << read_file(log);
        }
    }
}

TEST(MasterLateAnswer, OnlyASentRequestWithoutAWholeAnswerKeepsTheLine) {
    auto dir = temp_dir("late-drain");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    struct Case {
        const char* what;
        std::string call;
        Frame answer;  // empty: none
        bool drained;
    };
    const auto conn = rtu_conn(line.b, 300);
    const Case cases[] = {
        {"values", read_call(conn, 3, 0, 1), rtu_frame(1, {3, 2, 0, 7}), false},
        {"exception", read_call(conn, 3, 0, 1), rtu_frame(1, {0x83, 2}), false},
        {"unsupported code, nothing sent", read_call(conn, 5, 0, 1), {}, false},
        {"write acknowledged", write_call(conn, 4, 9), rtu_frame(1, {6, 0, 4, 0, 9}), false},
        {"silent", read_call(conn, 3, 0, 1), {}, true},
        {"bad CRC", read_call(conn, 3, 0, 1), rtu_frame(1, {3, 2, 0, 7}, true), true},
        {"another unit", read_call(conn, 3, 0, 1), rtu_frame(2, {3, 2, 0, 7}), true},
        {"incomplete", read_call(conn, 3, 0, 1), Frame{1, 3, 2}, true},
        {"write unanswered", write_call(conn, 4, 9), {}, true},
    };
    Harness h;
    auto lock = connection_lock(h.state, "serial:" + line.b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawLine device(line.a);
        std::jthread peer([&] {
            Frame req;
            if (device.read_request(req, 1000) && !c.answer.empty()) device.send(c.answer);
        });
        auto out = h.call(c.call.find("\"request\"") != std::string::npos ? "write_modbus" : "read_modbus", c.call);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(lock->locked(), c.drained) << out.text;
        peer.join();
        // The line is free again within the drain's bound.
        ASSERT_TRUE(wait_until([&] { return !lock->locked(); }, std::chrono::seconds(3)));
    }
}

TEST(MasterLateAnswer, ALineThatNeverGoesQuietIsFreedAfterTwiceTheLimit) {
    auto dir = temp_dir("late-babble");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    RawLine device(line.a);
    std::atomic<bool> stop{false};
    std::jthread babble([&] {
        while (!stop) {
            device.send(Frame{0xFF});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Harness h;
    auto lock = connection_lock(h.state, "serial:" + line.b);
    auto out = h.call("read_modbus", read_call(rtu_conn(line.b, 300), 3, 0, 1));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(out.json().at("success").as_bool());
    ASSERT_TRUE(lock->locked()) << "the line is drained after the failure";
    // The babble goes on; the drain ends at its bound all the same.
    EXPECT_TRUE(wait_until([&] { return !lock->locked(); }, std::chrono::seconds(5)));
    stop = true;
}

// A line that babbles on for one and a half limits after a failed read, then
// goes quiet: the drain holds the line through it (it may take twice the
// limit), so the next read goes out on a quiet line and gets its own answer
// instead of the babble.
TEST(MasterLateAnswer, TheNextReadWaitsOutABabbleShorterThanTwiceTheLimit) {
    constexpr int kLimit = 2000;
    auto dir = temp_dir("late-babble-ends");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    RawLine device(line.a);
    std::atomic<bool> babbling{true};
    std::atomic<bool> asked_again_while_babbling{false};
    std::jthread peer([&] {
        Frame req;
        if (!device.read_request(req)) return;
        while (babbling) {
            device.send(Frame{0xFF});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pollfd p{device.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) asked_again_while_babbling = true;
        }
        if (device.read_request(req, 10000)) device.send(rtu_frame(1, {3, 2, 0x12, 0x34}));
    });
    Harness h;
    auto lock = connection_lock(h.state, "serial:" + line.b);
    const auto conn = rtu_conn(line.b, kLimit);
    auto first = h.call("read_modbus", read_call(conn, 3, 0, 1));
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_FALSE(first.json().at("success").as_bool()) << first.text;
    ASSERT_TRUE(lock->locked()) << "the line is drained after the failure";
    std::jthread quiet_later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLimit * 3 / 2));
        babbling = false;
    });
    auto second = h.call("read_modbus", read_call(conn, 3, 0, 1));
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_FALSE(asked_again_while_babbling.load()) << "the next request went out while the line still babbled";
    EXPECT_TRUE(second.json().at("success").as_bool()) << second.text;
    EXPECT_EQ(boost::json::serialize(second.json().at("data")), "[4660]") << second.text;
}

// A failed read on a line that is quiet at once: the drain lets it go after
// one quiet limit, not at its bound of two. The limit is long so that the
// two are far apart whatever the load; the wait is a guard between them.
TEST(MasterLateAnswer, AQuietLineIsFreedAfterOneLimitNotTwo) {
    constexpr int kLimit = 5000;
    auto dir = temp_dir("late-quiet");
    PtyPair line(dir, "device", "master");
    ASSERT_TRUE(line.ready());
    RawLine device(line.a);
    std::jthread peer([&] {
        Frame req;
        if (device.read_request(req)) device.send(rtu_frame(1, {3, 2, 0, 7}, true));
    });
    Harness h;
    auto lock = connection_lock(h.state, "serial:" + line.b);
    const auto began = std::chrono::steady_clock::now();
    auto out = h.call("read_modbus", read_call(rtu_conn(line.b, kLimit), 3, 0, 1));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_NE(error_text(out.json()).find("CRC mismatch"), std::string::npos) << out.text;
    ASSERT_TRUE(lock->locked()) << "the line is drained after the failure";
    const bool freed = wait_until([&] { return !lock->locked(); }, std::chrono::milliseconds(kLimit * 3 / 2));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(freed) << "a quiet line was still held " << took << " ms after the read began (limit " << kLimit
                       << " ms)";
    if (freed) std::cout << "line freed " << took << " ms after the read began (limit " << kLimit << " ms)\n";
}

}  // namespace
}  // namespace zelvorn::peers
