// The CSV log's commands as the page sends them: rows without waiting for
// each other's answers, and paths that the save dialog let through.
#include "support/fake_call.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvorn::testing::CapturingResponder;
using zelvorn::testing::Harness;

namespace {

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string start_args(const fs::path& p) {
    return boost::json::serialize(boost::json::object{{"path", p.string()}, {"headers", boost::json::array{"n"}}});
}

class LoggingCommands : public ::testing::Test {
protected:
    void SetUp() override { dir = zelvorn::testing::fresh_test_dir("zelvorn-logging"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(LoggingCommands, RowsAndTheStopTakeTheOrderTheyWereSentIn) {
    Harness h;
    const auto p = dir / "ordered.csv";
    ASSERT_TRUE(h.call("start_csv_log", start_args(p)).ok);
    // As the page sends them: each row without waiting for the one before,
    // then the stop; every row sent before the stop is in the file.
    constexpr int kRows = 5000;
    std::vector<std::shared_ptr<CapturingResponder>> sent;
    for (int i = 0; i < kRows; ++i) sent.push_back(h.send("append_csv_log", R"({"row":[")" + std::to_string(i) + R"("]})"));
    auto stop = h.send("stop_csv_log");
    int failed = 0;
    for (auto& r : sent) {
        auto answer = r->wait();
        failed += !answer || !answer->ok;
    }
    ASSERT_TRUE(stop->wait());
    EXPECT_EQ(failed, 0);
    std::string expected = "n\n";
    for (int i = 0; i < kRows; ++i) expected += std::to_string(i) + "\n";
    const std::string text = bytes_of(p);
    if (text != expected) {
        std::size_t at = 0;
        while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
        const auto line = std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
        ADD_FAILURE() << "the file departs from the order sent at line " << line + 1 << " (of " << kRows + 1 << ")";
    }
}

// Frees an open that waits for a reader of the pipe, and keeps reading.
class PipeReader {
public:
    explicit PipeReader(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~PipeReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string take() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

TEST_F(LoggingCommands, StartingALogOnANamedPipe) {
    Harness h;
    const auto earlier = dir / "earlier.csv";
    ASSERT_TRUE(h.call("start_csv_log", start_args(earlier)).ok);
    const auto pipe = dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);

    // Without a reader: refused at once; the log that was open stays in use.
    {
        auto start = h.send("start_csv_log", start_args(pipe));
        auto answer = start->wait(10s);
        if (!answer) {
            // The open waits for a reader: give it one, so that nothing is
            // left blocked when the test ends.
            PipeReader freeing(pipe);
            ASSERT_TRUE(freeing.ok());
            start->wait(10s);
            h.call("stop_csv_log");
            FAIL() << "start_csv_log to a named pipe without a reader got no answer within 10 s";
        }
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->text.rfind("Cannot create file: ", 0), 0u) << answer->text;
        ASSERT_TRUE(h.call("append_csv_log", R"({"row":["still here"]})").ok);
        EXPECT_EQ(bytes_of(earlier), "n\nstill here\n");
    }
    // With a reader: it logs there as into a file.
    PipeReader reader(pipe);
    ASSERT_TRUE(reader.ok());
    auto started = h.call("start_csv_log", start_args(pipe));
    ASSERT_TRUE(started.ok) << started.text;
    ASSERT_TRUE(h.call("append_csv_log", R"({"row":["1"]})").ok);
    EXPECT_EQ(reader.take(), "n\n1\n");
    ASSERT_TRUE(h.call("stop_csv_log").ok);  // before the reader goes: no write meets a closed pipe
}

}  // namespace

namespace {

// A page that starts again after it stopped hears which log the back end
// still writes and whether its MQTT client still exists, to take them up.
TEST_F(LoggingCommands, TheOpenLogAndTheMqttClientAreToldToTheNextPage) {
    Harness h;
    auto state = [&h] { return boost::json::parse(h.call("get_project_state").text).as_object(); };
    EXPECT_TRUE(state().at("log").is_null());
    EXPECT_TRUE(state().at("mqtt").is_null());

    const auto p = dir / "kept.csv";
    ASSERT_TRUE(h.call("start_csv_log", start_args(p)).ok);
    EXPECT_EQ(state().at("log"), boost::json::value(p.string()));
    ASSERT_TRUE(h.call("append_csv_log", R"({"row":["1"]})").ok);
    EXPECT_EQ(bytes_of(p), "n\n1\n") << "asking neither truncates nor writes a header";
    ASSERT_TRUE(h.call("stop_csv_log").ok);
    EXPECT_TRUE(state().at("log").is_null());

    // Nobody listens on port 1 of loopback: the client exists all the same.
    ASSERT_TRUE(h.call("connect_mqtt", R"({"host":"127.0.0.1","port":1,"clientId":"t","useTls":false})").ok);
    auto mqtt = state().at("mqtt");
    ASSERT_TRUE(mqtt.is_object()) << mqtt;
    EXPECT_TRUE(mqtt.as_object().contains("status"));
    // Its last state as the page would have heard it: refused, with the reason.
    boost::json::value status;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        status = state().at("mqtt").as_object().at("status");
        if (status.is_object() && status.as_object().at("error").is_string()) break;
    }
    ASSERT_TRUE(h.call("disconnect_mqtt").ok);
    EXPECT_TRUE(state().at("mqtt").is_null());
    ASSERT_TRUE(status.is_object()) << "no state within 20 s: " << status;
    EXPECT_EQ(status.as_object().at("accepted"), boost::json::value(false));
    EXPECT_TRUE(status.as_object().at("error").is_string()) << status;
}

}  // namespace
