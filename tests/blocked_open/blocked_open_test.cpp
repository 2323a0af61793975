// File commands whose open hangs (a volume that stopped answering, a device
// that never opens), held by the preloaded call recorder. The open must wait
// off the run time's workers: every other command gets its answer meanwhile,
// and a polling tab keeps reading.
#include "support/fake_call.hpp"
#include "support/open_hold.hpp"
#include "support/polling_tab.hpp"
#include "support/ports.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvorn::testing::CapturingResponder;
using zelvorn::testing::Harness;
using zelvorn::testing::OpenHold;
using zelvorn::testing::PollingTab;

namespace {

std::string json_of(const boost::json::object& o) { return boost::json::serialize(o); }

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BlockedOpen : public ::testing::Test {
protected:
    void SetUp() override {
        dir = zelvorn::testing::fresh_test_dir("zelvorn-blocked-open");
        fs::create_directories(dir / "held");
        std::ofstream(dir / "held" / "p.json") << R"({"kind":"held"})";
        std::ofstream(dir / "free.json") << R"({"kind":"free"})";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string held_prefix() const { return (dir / "held").string() + "/"; }
    std::string load_args(const fs::path& p) const { return json_of({{"path", p.string()}}); }
    std::string log_args(const fs::path& p) const {
        return json_of({{"path", p.string()}, {"headers", boost::json::array{"n"}}});
    }

    fs::path dir;
};

struct HoldCase {
    const char* name;
    int loads;   // load_project_file calls left hanging
    bool more;   // and a save_project_file and a start_csv_log as well
};

TEST_F(BlockedOpen, EveryOtherCommandAndAPollingTabGoOnWhileOpensHang) {
    Harness simulator;  // the slave, on a run time of its own
    const auto port = zelvorn::testing::free_port();
    ASSERT_TRUE(simulator.call("start_modbus_server", json_of({{"port", port}})).ok);

    const HoldCase cases[] = {
        {"one load hanging", 1, false},
        {"as many loads hanging as there are workers, a save and a log start", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(4);
        OpenHold opens;  // after the harness: released before the run time stops
        ASSERT_TRUE(opens.loaded()) << "run with LD_PRELOAD of the call recorder (CTest does)";
        opens.hold(held_prefix());

        std::vector<std::shared_ptr<CapturingResponder>> hanging;
        for (int i = 0; i < c.loads; ++i) hanging.push_back(h.send("load_project_file", load_args(dir / "held/p.json")));
        if (c.more) {
            hanging.push_back(h.send("save_project_file",
                                     json_of({{"path", (dir / "held/saved.json").string()}, {"contents", "{}"}})));
            hanging.push_back(h.send("start_csv_log", log_args(dir / "held/log.csv")));
        }
        const int n = static_cast<int>(hanging.size());
        ASSERT_TRUE(opens.wait_held(n)) << opens.held() << " of " << n << " opens reached the hold";

        // More than twice as many commands as there are workers, sent at
        // once; the file commands among them open files that are not held.
        const std::pair<const char*, std::string> others[] = {
            {"is_server_running", "{}"},  {"is_mqtt_connected", "{}"},
            {"cancel_scan", "{}"},        {"append_csv_log", R"({"row":["x"]})"},
            {"stop_csv_log", "{}"},       {"load_project_file", load_args(dir / "free.json")},
        };
        std::vector<std::pair<std::string, std::shared_ptr<CapturingResponder>>> sent;
        for (std::size_t i = 0; sent.size() < 2 * h.runtime.size() + 2; ++i) {
            const auto& [name, args] = others[i % std::size(others)];
            sent.emplace_back(name, h.send(name, args));
        }
        for (auto& [name, responder] : sent) {
            auto answer = responder->wait(5s);
            EXPECT_TRUE(answer) << name << " got no answer while opens hang";
            if (!answer) continue;
            if (name == "append_csv_log") {
                EXPECT_EQ(answer->text, "Not logging");
            } else if (name == "load_project_file") {
                EXPECT_EQ(answer->text, R"("{\"kind\":\"free\"}")");
            }
        }

        PollingTab tab(h, port);
        std::this_thread::sleep_for(1s);
        const int rx_first = tab.rx();
        std::this_thread::sleep_for(1s);
        const int rx_then = tab.rx();
        EXPECT_GT(rx_first, 0);
        EXPECT_GT(rx_then, rx_first) << "the tab's RX stopped rising";
        tab.stop();
        EXPECT_FALSE(tab.frozen()) << "a read got no answer (TX " << tab.tx() << ", RX " << tab.rx() << ")";
        EXPECT_EQ(tab.errors(), 0);

        // All of that happened while every held open still waited.
        EXPECT_EQ(opens.held(), n);
        for (auto& r : hanging) EXPECT_EQ(r->answers(), 0);
        opens.release();
        for (auto& r : hanging) {
            auto answer = r->wait(10s);
            ASSERT_TRUE(answer) << "a held command did not finish once released";
            EXPECT_TRUE(answer->ok) << answer->text;
        }
    }
    simulator.call("stop_modbus_server");
}

TEST_F(BlockedOpen, RowsOfTheOpenLogGoOnWhileTheNextLogsFileHangs) {
    Harness h;
    OpenHold opens;
    ASSERT_TRUE(opens.loaded()) << "run with LD_PRELOAD of the call recorder (CTest does)";
    ASSERT_TRUE(h.call("start_csv_log", log_args(dir / "a.csv")).ok);
    opens.hold(held_prefix());
    auto next = h.send("start_csv_log", log_args(dir / "held/b.csv"));
    ASSERT_TRUE(opens.wait_held(1));
    // More rows than workers: on a worker held by the open, one of them would wait.
    for (int i = 1; i <= 6; ++i) {
        auto out = h.call("append_csv_log", R"({"row":["a)" + std::to_string(i) + R"("]})", 5s);
        EXPECT_TRUE(out.ok) << out.text;
    }
    EXPECT_EQ(next->answers(), 0);
    opens.release();
    auto started = next->wait(10s);
    ASSERT_TRUE(started && started->ok);
    ASSERT_TRUE(h.call("append_csv_log", R"({"row":["b1"]})").ok);
    ASSERT_TRUE(h.call("stop_csv_log").ok);
    EXPECT_EQ(bytes_of(dir / "a.csv"), "n\na1\na2\na3\na4\na5\na6\n");
    EXPECT_EQ(bytes_of(dir / "held/b.csv"), "n\nb1\n");
}

}  // namespace
