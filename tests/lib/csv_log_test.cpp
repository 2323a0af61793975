#include "lib/csv_log.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using zelvorn::testing::Harness;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string json_list(const std::vector<std::string>& items) {
    boost::json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return boost::json::serialize(a);
}

class CsvLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zelvorn-csv-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    zelvorn::testing::Outcome start(Harness& h, const fs::path& p, const std::vector<std::string>& headers) {
        boost::json::object args{{"path", p.string()}, {"headers", boost::json::parse(json_list(headers))}};
        return h.call("start_csv_log", boost::json::serialize(args));
    }
    zelvorn::testing::Outcome append(Harness& h, const std::vector<std::string>& row) {
        return h.call("append_csv_log", R"({"row":)" + json_list(row) + "}");
    }

    fs::path dir;
};

struct LineCase {
    std::vector<std::string> fields;
    std::string bytes;  // the line as it must appear in the file
};

TEST_F(CsvLogTest, LinesAreQuotedOnlyForCommaQuoteAndLineFeed) {
    const LineCase cases[] = {
        {{"a,b"}, "\"a,b\"\n"},
        {{"\""}, "\"\"\"\"\n"},
        {{"x", "", "y"}, "x,,y\n"},
        {{"cr\ronly"}, "cr\ronly\n"},
        {{"cr\r\nlf"}, "\"cr\r\nlf\"\n"},
        {{"line\nfeed"}, "\"line\nfeed\"\n"},
        {{"say \"hi\", ok"}, "\"say \"\"hi\"\", ok\"\n"},
        {{"\ttab", "semi;colon", "  blanks  "}, "\ttab,semi;colon,  blanks  \n"},
        {{""}, "\n"},
        {{"", ""}, ",\n"},
        {{}, "\n"},
        {{"ünï", "€"}, "ünï,€\n"},
    };
    Harness h;
    auto p = dir / "lines.csv";
    ASSERT_TRUE(start(h, p, {"h1", "h,2"}).ok);
    std::string expected = "h1,\"h,2\"\n";
    for (const auto& c : cases) {
        auto out = append(h, c.fields);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
        expected += c.bytes;
        // Every line is in the file as soon as its command has answered.
        EXPECT_EQ(read_file(p), expected) << c.bytes;
    }
    for (const auto& c : cases) EXPECT_EQ(zelvorn::csv_line(c.fields) + "\n", c.bytes);
}

TEST_F(CsvLogTest, EmptyHeaderListGivesOneLineFeedAndNoByteOrderMark) {
    Harness h;
    auto p = dir / "empty.csv";
    ASSERT_TRUE(start(h, p, {}).ok);
    EXPECT_EQ(read_file(p), "\n");
    ASSERT_TRUE(start(h, p, {"A"}).ok);
    EXPECT_EQ(read_file(p), "A\n");
}

TEST_F(CsvLogTest, NotLoggingBeforeStartAndAfterStop) {
    Harness h;
    auto out = append(h, {"x"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Not logging");
    EXPECT_EQ(h.call("stop_csv_log").text, "null");

    auto p = dir / "a.csv";
    ASSERT_TRUE(start(h, p, {"t"}).ok);
    ASSERT_TRUE(append(h, {"1"}).ok);
    for (int i = 0; i < 2; ++i) {
        auto stop = h.call("stop_csv_log");
        EXPECT_TRUE(stop.ok);
        EXPECT_EQ(stop.text, "null");
    }
    out = append(h, {"2"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Not logging");
    EXPECT_EQ(read_file(p), "t\n1\n");
}

// Lines of the buffer's size and more go to the file past the buffer; each
// must still arrive whole, in order with the short lines around it.
TEST_F(CsvLogTest, LinesAroundAndBeyondTheBufferSizeArriveWhole) {
    constexpr std::size_t kBuffer = zelvorn::CsvLog::kBufferSize;
    // The header of a table of 2,000 coils, as the page builds it.
    std::vector<std::string> coils{"timestamp"};
    for (int a = 0; a < 2000; ++a) coils.push_back("Addr " + std::to_string(a));
    ASSERT_GE(zelvorn::csv_line(coils).size(), kBuffer);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::vector<std::vector<std::string>> rows;
    };
    const std::string fill(kBuffer, 'x');
    const Case cases[] = {
        {"2,000 coils", coils, {{"1"}, coils}},
        {"line one byte short of the buffer", {fill.substr(2)}, {{"a"}}},
        {"line of the buffer's size", {fill.substr(1)}, {{"a"}}},
        {"line one byte past the buffer", {fill}, {{"a"}}},
        {"long rows between short ones",
         {"h"},
         {{"a"}, {fill.substr(1)}, {"b"}, {fill, fill}, {"c"}, {std::string(5 * kBuffer, 'z')}, {"d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto p = dir / "long.csv";
        auto out = start(h, p, c.headers);
        ASSERT_TRUE(out.ok) << out.text;
        std::string expected = zelvorn::csv_line(c.headers) + "\n";
        auto text = read_file(p);
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected) << "the header line differs";
        for (const auto& row : c.rows) {
            out = append(h, row);
            ASSERT_TRUE(out.ok) << out.text;
            expected += zelvorn::csv_line(row) + "\n";
            text = read_file(p);
            EXPECT_EQ(text.size(), expected.size());
            EXPECT_TRUE(text == expected) << "after a row of " << zelvorn::csv_line(row).size() << " bytes";
        }
    }
    // A long header that cannot be written fails as a short one does.
    Harness h;
    auto out = start(h, "/dev/full", coils);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.text.find("No space left on device"), std::string::npos) << out.text;
}

TEST_F(CsvLogTest, FailedStartKeepsThePreviousLog) {
    Harness h;
    auto a = dir / "a.csv";
    ASSERT_TRUE(start(h, a, {"t"}).ok);
    ASSERT_TRUE(append(h, {"1"}).ok);

    // No such folder: the fixed prefix, then the system's text.
    auto out = start(h, dir / "missing" / "b.csv", {"t"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text.rfind("Cannot create file: ", 0), 0u) << out.text;
    EXPECT_GT(out.text.size(), std::string("Cannot create file: ").size());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    ASSERT_TRUE(append(h, {"2"}).ok);

    // A folder cannot be opened as the file.
    out = start(h, dir, {"t"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text.rfind("Cannot create file: ", 0), 0u) << out.text;
    ASSERT_TRUE(append(h, {"3"}).ok);

    // Opens, but the header cannot be written: the system's text alone.
    out = start(h, "/dev/full", {"t"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text.find("Cannot create file"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("No space left on device"), std::string::npos) << out.text;
    ASSERT_TRUE(append(h, {"4"}).ok);

    EXPECT_EQ(read_file(a), "t\n1\n2\n3\n4\n");
}

TEST_F(CsvLogTest, RestartOnTheSameFileTruncatesAndKeepsLogging) {
    Harness h;
    auto a = dir / "a.csv";
    auto b = dir / "b.csv";
    ASSERT_TRUE(start(h, a, {"old"}).ok);
    ASSERT_TRUE(append(h, {"1"}).ok);
    ASSERT_TRUE(start(h, a, {"new", "header"}).ok);
    ASSERT_TRUE(append(h, {"2"}).ok);
    EXPECT_EQ(read_file(a), "new,header\n2\n");

    ASSERT_TRUE(start(h, b, {"b"}).ok);
    ASSERT_TRUE(append(h, {"3"}).ok);
    EXPECT_EQ(read_file(a), "new,header\n2\n");
    EXPECT_EQ(read_file(b), "b\n3\n");
}

TEST_F(CsvLogTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
    Harness h;
    auto a = dir / "a.csv";
    struct Case {
        const char* command;
        std::string args;
        const char* text_part;
    };
    const Case cases[] = {
        {"start_csv_log", R"({"headers":[]})", "missing required key path"},
        {"start_csv_log", R"({"path":")" + (dir / "x.csv").string() + R"("})", "missing required key headers"},
        {"start_csv_log", R"({"path":")" + (dir / "x.csv").string() + R"(","headers":["a",1]})", "expected a string"},
        {"start_csv_log", R"({"path":7,"headers":[]})", "expected a string"},
        {"append_csv_log", R"({})", "missing required key row"},
        {"append_csv_log", R"({"row":"a,b"})", "expected a sequence"},
        {"append_csv_log", R"({"row":[null]})", "expected a string"},
    };
    ASSERT_TRUE(start(h, a, {"t"}).ok);
    for (const auto& c : cases) {
        auto out = h.call(c.command, c.args);
        EXPECT_FALSE(out.ok) << c.args;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.args << " -> " << out.text;
        EXPECT_NE(out.text.find(c.command), std::string::npos) << out.text;
    }
    EXPECT_FALSE(fs::exists(dir / "x.csv"));
    ASSERT_TRUE(append(h, {"still", "here"}).ok);
    EXPECT_EQ(read_file(a), "t\nstill,here\n");
}

TEST_F(CsvLogTest, ConcurrentAppendersNeverInterleave) {
    constexpr int kWriters = 8, kRows = 10000;
    Harness h;
    auto p = dir / "many.csv";
    ASSERT_TRUE(start(h, p, {"writer", "row", "text"}).ok);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer keeps up to 16 calls in flight, so calls overlap.
            std::vector<std::shared_ptr<zelvorn::testing::CapturingResponder>> pending;
            for (int r = 0; r < kRows; ++r) {
                // Quoted fields with commas and line feeds make a torn line visible.
                std::string args = R"({"row":["w)" + std::to_string(w) + R"(",")" + std::to_string(r) +
                                   R"(","a,b\n\"c\" )" + std::string(r % 50, 'x') + R"("]})";
                pending.push_back(h.send("append_csv_log", args));
                if (pending.size() == 16) {
                    for (auto& p : pending) {
                        auto o = p->wait();
                        if (!o || !o->ok) ++failures;
                    }
                    pending.clear();
                }
            }
            for (auto& p : pending) {
                auto o = p->wait();
                if (!o || !o->ok) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, 0);

    std::string text = read_file(p);
    const std::string header = "writer,row,text\n";
    ASSERT_EQ(text.rfind(header, 0), 0u);
    std::set<std::string> expected;
    for (int w = 0; w < kWriters; ++w)
        for (int r = 0; r < kRows; ++r)
            expected.insert("w" + std::to_string(w) + "," + std::to_string(r) + ",\"a,b\n\"\"c\"\" " +
                            std::string(r % 50, 'x') + "\"\n");
    // Cut the body into records: a record ends at a line feed outside quotes.
    std::multiset<std::string> seen;
    std::size_t begin = header.size();
    bool quoted = false;
    for (std::size_t i = begin; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) {
            seen.insert(text.substr(begin, i + 1 - begin));
            begin = i + 1;
        }
    }
    EXPECT_EQ(begin, text.size()) << "a torn record at the end";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRows));
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size()) << "a record written twice";
    EXPECT_TRUE(distinct == expected) << "records that no appender wrote";
}

// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(CsvLogTest, EveryAnsweredRowSurvivesSigkill) {
    auto p = dir / "killed.csv";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        Harness h;
        boost::json::object args{{"path", p.string()}, {"headers", boost::json::array{"n"}}};
        if (!h.call("start_csv_log", boost::json::serialize(args)).ok) ::_exit(2);
        // Two appenders; each reports a row's number once its call has answered.
        auto run = [&](int lane) {
            for (int n = lane; n < 2000000; n += 2) {
                if (!h.call("append_csv_log", R"({"row":[")" + std::to_string(n) + R"(","payload"]})").ok) ::_exit(3);
                std::string msg = std::to_string(n) + "\n";
                if (::write(fds[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) ::_exit(4);
            }
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reported;
    char buf[4096];
    // Kill it mid-stream, after a good number of rows.
    std::size_t lines = 0;
    while (lines < 5000) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        reported.append(buf, static_cast<std::size_t>(n));
        lines = std::count(reported.begin(), reported.end(), '\n');
    }
    ::kill(pid, SIGKILL);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended before the kill";

    std::string text = read_file(p);
    ASSERT_EQ(text.rfind("n\n", 0), 0u);
    std::set<std::string> in_file;
    std::istringstream file_lines(text.substr(2));
    for (std::string line; std::getline(file_lines, line);) in_file.insert(line);
    std::istringstream answered(reported);
    std::size_t checked = 0;
    for (std::string n; std::getline(answered, n);) {
        if (n.empty()) continue;  // a report cut by the kill names no row
        ++checked;
        EXPECT_TRUE(in_file.count(n + ",payload")) << "row " << n << " answered but missing";
    }
    EXPECT_GE(checked, 5000u);
}

TEST_F(CsvLogTest, FailedRowWriteKeepsTheLogAndTheNextCallRetries) {
    auto p = dir / "limited.csv";
    const std::string big(200, 'b');
    int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        Harness h;
        boost::json::object args{{"path", p.string()}, {"headers", boost::json::array{"h"}}};
        if (!h.call("start_csv_log", boost::json::serialize(args)).ok) return 10;
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        rlimit small = limit;
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto out = h.call("append_csv_log", R"({"row":[")" + big + R"("]})");
        if (out.ok || out.text.find("File too large") == std::string::npos) return 11;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (!h.call("append_csv_log", R"({"row":["next"]})").ok) return 12;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The part of the failed line that did not fit went out with the next row.
    EXPECT_EQ(read_file(p), "h\n" + big + "\nnext\n");
}

}  // namespace
