// A serial device that answers after the time limit: its late answer must
// never be taken as the answer of the next call on the same line.
#include "lib/master.hpp"
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelvorn::peers
