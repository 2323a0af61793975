#include "lib/csv_log.hpp"
#include "support/fake_call.hpp"
#include "support/file_text.hpp"
#include "support/small_volume.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

using zelvorn::testing::Harness;
using zelvorn::testing::json_list;
using zelvorn::testing::read_file;
namespace fs = std::filesystem;

namespace {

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

// For a child: a log of the one header "h" at `p`, then a file size limit of
// 100 bytes, with SIGXFSZ ignored so that a write past it fails instead of
// killing. `before` gets the limit it had, to lift it again; false if the log
// did not start.
bool start_then_limit(Harness& h, const fs::path& p, rlimit& before) {
    ::signal(SIGXFSZ, SIG_IGN);
    boost::json::object args{{"path", p.string()}, {"headers", boost::json::array{"h"}}};
    if (!h.call("start_csv_log", boost::json::serialize(args)).ok) return false;
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return true;
}

TEST_F(CsvLogTest, FailedRowWriteKeepsTheLogAndTheNextCallRetries) {
    auto p = dir / "limited.csv";
    const std::string big(200, 'b');
    int status = in_child([&] {
        Harness h;
        rlimit limit{};
        if (!start_then_limit(h, p, limit)) return 10;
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

// The system's text for an error number, as the log answers it.
std::string os_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::vector<std::string> row_fields(const std::string& name) { return {name, "v"}; }
std::string row_line(const std::string& name) { return name + ",v\n"; }

// Every line of `text` is the header or one whole row of `rows` (lines
// without quoting), each at most once and in the order of `rows`; and every
// row whose index is in `present` is there.
void expect_whole_lines(const std::string& text, const std::string& header, const std::vector<std::string>& rows,
                        const std::set<std::size_t>& present) {
    ASSERT_EQ(text.find('\0'), std::string::npos) << "a NUL byte in the file";
    ASSERT_TRUE(!text.empty() && text.back() == '\n') << "the file ends inside a line";
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < rows.size(); ++i) index[rows[i]] = i;
    std::size_t begin = text.find('\n') + 1;
    EXPECT_TRUE(text.compare(0, begin, header) == 0) << "the first line is not the header";
    std::set<std::size_t> seen;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t end; begin < text.size(); begin = end + 1) {
        end = text.find('\n', begin);
        std::string line = text.substr(begin, end + 1 - begin);
        auto it = index.find(line);
        if (it == index.end()) {
            ADD_FAILURE() << "a line that is no whole row (" << line.size() << " bytes): " << line.substr(0, 60);
            continue;
        }
        EXPECT_TRUE(!any || it->second > last) << "row " << it->second << " out of order or twice";
        last = it->second;
        any = true;
        seen.insert(it->second);
    }
    for (std::size_t i : present) EXPECT_TRUE(seen.count(i)) << "row " << i << " is missing";
}

// Opens `fifo` for reading without waiting for a writer.
int open_reader(const fs::path& fifo) { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// What the reader has now, without waiting.
std::string drain(int reader) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The answer of a call to the log at `path`, within a hang guard. A call
// still blocked then on a FIFO there is released by reading it, and fails.
zelvorn::testing::Outcome answer_within_guard(zelvorn::testing::CapturingResponder& r, const fs::path& path,
                                              const std::string& what) {
    constexpr auto kGuard = std::chrono::seconds(10);
    if (auto out = r.wait(kGuard)) return *out;
    int reader = open_reader(path);
    for (int i = 0; i < 1000 && !r.wait(std::chrono::milliseconds(10)); ++i) drain(reader);
    if (reader >= 0) ::close(reader);
    ADD_FAILURE() << what << " blocked";
    return {false, "<blocked>"};
}

// Whatever the path names when a row comes gets the row: the file that was
// opened, or the one that has taken its name since.
TEST_F(CsvLogTest, RowsFollowThePathWhenTheFileIsRemovedOrReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& log)> disturb;
        std::string ahead;  // what the path holds before the later rows
        bool rotated;       // the earlier rows stay in log.csv.1
    };
    const std::string header = "t,v\n";
    const Case cases[] = {
        {"removed", [](const fs::path& log) { fs::remove(log); }, header, false},
        {"rotated by a rename", [](const fs::path& log) { fs::rename(log, log.string() + ".1"); }, header, true},
        {"replaced by rename with other content",
         [](const fs::path& log) {
             std::ofstream(log.string() + ".new", std::ios::binary) << "other,content\nkept\n";
             fs::rename(log.string() + ".new", log);
         },
         "other,content\nkept\n", false},
        {"replaced by rename with an empty file",
         [](const fs::path& log) {
             std::ofstream(log.string() + ".new", std::ios::binary).flush();
             fs::rename(log.string() + ".new", log);
         },
         header, false},
        // The same file, emptied in place (a rotation that copies, then
        // truncates): the header again, then the rows at its new end, with
        // no gap of NUL bytes.
        {"truncated in place", [](const fs::path& log) { fs::resize_file(log, 0); }, header, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto log = dir / "log.csv";
        ASSERT_TRUE(start(h, log, {"t", "v"}).ok);
        std::string earlier = header, later = c.ahead;
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(append(h, row_fields("early" + std::to_string(n))).ok);
            earlier += row_line("early" + std::to_string(n));
        }
        c.disturb(log);
        for (int n = 0; n < 10; ++n) {
            auto out = append(h, row_fields("late" + std::to_string(n)));
            ASSERT_TRUE(out.ok) << out.text;
            later += row_line("late" + std::to_string(n));
        }
        EXPECT_EQ(read_file(log), later);
        if (c.rotated) {
            EXPECT_EQ(read_file(log.string() + ".1"), earlier);
        }
        h.call("stop_csv_log");
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

// While the path names something that cannot be opened for writing, every
// row answers the system's text; once it is gone, rows go to a new file there.
TEST_F(CsvLogTest, APathThatCannotBeOpenedAnswersEachRowUntilItCan) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& log)> block, unblock;
        int error;
    };
    const Case cases[] = {
        {"a folder in its place",
         [](const fs::path& log) {
             fs::remove(log);
             fs::create_directory(log);
         },
         [](const fs::path& log) { fs::remove(log); }, EISDIR},
        {"its folder removed", [](const fs::path& log) { fs::remove_all(log.parent_path()); },
         [](const fs::path& log) { fs::create_directory(log.parent_path()); }, ENOENT},
        {"a FIFO with no reader in its place",
         [](const fs::path& log) {
             fs::remove(log);
             ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         },
         [](const fs::path& log) { fs::remove(log); }, ENXIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto log = dir / "sub" / "log.csv";
        fs::create_directories(log.parent_path());
        ASSERT_TRUE(start(h, log, {"t", "v"}).ok);
        ASSERT_TRUE(append(h, row_fields("before")).ok);
        c.block(log);
        for (int n = 0; n < 3; ++n) {
            auto r = h.send("append_csv_log", R"({"row":)" + json_list(row_fields("blocked" + std::to_string(n))) + "}");
            auto out = answer_within_guard(*r, log, "a row");
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.text, os_text(c.error));
        }
        c.unblock(log);
        ASSERT_TRUE(append(h, row_fields("after0")).ok);
        ASSERT_TRUE(append(h, row_fields("after1")).ok);
        EXPECT_EQ(read_file(log), "t,v\n" + row_line("after0") + row_line("after1"));
        h.call("stop_csv_log");
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

// A new file at the path begins with the header, whatever went wrong on the
// way: the rest of a row cut on the old file stays with the old file, and a
// header that could not be written at all is tried again with the next row.
TEST_F(CsvLogTest, AFileThatTakesThePathBeginsWithTheHeader) {
    struct Case {
        const char* name;
        bool cut_a_row;            // a row too big for the limit, before the rotation
        rlim_t limit_at_rotation;  // file size limit for the row right after it
        std::string old_file;      // what the rotated file holds in the end
        bool rotated_row_fails;
    };
    const std::string big(200, 'b');
    const Case cases[] = {
        // The big row is cut at 100 bytes; the old file cannot take its rest either.
        {"a row cut on the old file", true, 100, "h\n" + big.substr(0, 98), false},
        // Not a byte of the new file's header can be written.
        {"a header that failed whole", false, 0, "h\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = dir / "log.csv";
        auto rotated = dir / "log.csv.1";
        int status = in_child([&] {
            Harness h;
            rlimit limit{};
            if (!start_then_limit(h, log, limit)) return 10;
            if (c.cut_a_row && h.call("append_csv_log", R"({"row":[")" + big + R"("]})").ok) return 11;
            fs::rename(log, rotated);
            rlimit small = limit;
            small.rlim_cur = c.limit_at_rotation;
            ::setrlimit(RLIMIT_FSIZE, &small);
            if (h.call("append_csv_log", R"({"row":["next"]})").ok == c.rotated_row_fails) return 12;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            if (!h.call("append_csv_log", R"({"row":["last"]})").ok) return 13;
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(log), c.rotated_row_fails ? "h\nlast\n" : "h\nnext\nlast\n");
        EXPECT_EQ(read_file(rotated), c.old_file);
        fs::remove(log);
        fs::remove(rotated);
    }
}

// A FIFO that takes the path gets the rows alone: its reader is already
// past any header, and a FIFO always looks empty.
TEST_F(CsvLogTest, AFifoThatTakesThePathGetsNoHeader) {
    auto log = dir / "log.csv";
    Harness h;
    ASSERT_TRUE(start(h, log, {"t", "v"}).ok);
    ASSERT_TRUE(append(h, row_fields("file")).ok);
    for (int round = 0; round < 2; ++round) {
        fs::remove(log);
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        int reader = open_reader(log);
        ASSERT_GE(reader, 0);
        std::string expected;
        for (int n = 0; n < 3; ++n) {
            std::string name = "fifo" + std::to_string(round) + "-" + std::to_string(n);
            ASSERT_TRUE(append(h, row_fields(name)).ok);
            expected += row_line(name);
        }
        EXPECT_EQ(drain(reader), expected);
        ::close(reader);
    }
    h.call("stop_csv_log");
}

// Two running copies of the program logging to one file: the later start
// empties it, and from then on every line of both is whole and there.
TEST_F(CsvLogTest, TwoLogsOnOneFileKeepEachOthersRows) {
    Harness a, b;
    auto log = dir / "shared.csv";
    ASSERT_TRUE(start(a, log, {"t", "v"}).ok);
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(append(a, row_fields("a-early" + std::to_string(n))).ok);
    ASSERT_TRUE(start(b, log, {"t", "v"}).ok);
    std::vector<std::string> rows;
    for (int n = 0; n < 200; ++n) {
        for (auto [h, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
            std::string row = name + std::to_string(n) + std::string(n % 37, 'x');
            auto out = append(*h, row_fields(row));
            ASSERT_TRUE(out.ok) << out.text;
            rows.push_back(row_line(row));
        }
    }
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < rows.size(); ++i) all.insert(i);
    expect_whole_lines(read_file(log), "t,v\n", rows, all);
}

// A row that a full volume cuts short is finished before the next row is
// begun, whether it went through the buffer or past it.
TEST_F(CsvLogTest, ARowCutByAFullVolumeIsFinishedBeforeTheNext) {
    fs::create_directories(dir / "vol");
    zelvorn::testing::SmallVolume volume(dir / "vol", "256k");
    if (volume.path.empty()) GTEST_SKIP() << "SKIPPED: no small volume could be mounted: " << volume.why_not;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        std::size_t row_bytes;     // each row's line with its line feed
        std::size_t header_bytes;  // where the first row begins
        std::size_t room;          // free space left on the volume
    };
    const Case cases[] = {
        {"rows past the buffer", 9000, page, 2 * page},
        {"rows inside the buffer", 100, page - 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = volume.path / "log.csv";
        auto filler = volume.path / "filler";
        const std::string header(c.header_bytes - 1, 'h');
        std::vector<std::string> rows;
        for (int n = 0; n < 5; ++n) {
            std::string name = "row" + std::to_string(n) + ",";
            rows.push_back(name + std::string(c.row_bytes - name.size() - 1, 'v') + "\n");
        }
        auto fields = [&](int n) {
            std::string line = rows[n].substr(0, rows[n].size() - 1);
            return std::vector<std::string>{line.substr(0, line.find(',')), line.substr(line.find(',') + 1)};
        };
        Harness h;
        ASSERT_TRUE(start(h, log, {header}).ok);
        ASSERT_EQ(fs::file_size(log), c.header_bytes);
        zelvorn::testing::fill_volume(filler, c.room);
        struct statvfs vs {};
        ASSERT_EQ(::statvfs(volume.path.c_str(), &vs), 0);
        const std::size_t fits = vs.f_bavail * vs.f_frsize + (page - c.header_bytes % page) % page;
        ASSERT_GT(fits, 0u);
        ASSERT_LT(fits, c.row_bytes) << "a whole row would fit";

        for (int n = 0; n < 3; ++n) {
            auto out = append(h, fields(n));
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.text, os_text(ENOSPC));
            if (n == 0) {
                auto size = fs::file_size(log);
                ASSERT_GT(size, c.header_bytes) << "the first row did not go in part: the case was not exercised";
                ASSERT_LT(size, c.header_bytes + c.row_bytes);
            }
        }
        fs::remove(filler);
        for (int n = 3; n < 5; ++n) {
            auto out = append(h, fields(n));
            ASSERT_TRUE(out.ok) << out.text;
        }
        // The row that was cut is finished; the two after the room came back are there.
        expect_whole_lines(read_file(log), header + "\n", rows, {0, 3, 4});
        h.call("stop_csv_log");
        fs::remove(log);
    }
}

// A FIFO answers at once: without a reader at start, and when its reader
// stops reading or goes away; with one that reads, it is logged to as a file.
TEST_F(CsvLogTest, AFifoNeverHoldsTheLog) {
    ::signal(SIGPIPE, SIG_DFL);  // left as it is by default: a write to a FIFO without a reader ends the process
    auto fifo = dir / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Harness h;
    auto args = [&](const std::vector<std::string>& headers) {
        return boost::json::serialize(boost::json::object{
            {"path", fifo.string()}, {"headers", boost::json::parse(json_list(headers))}});
    };
    auto answer = [&](std::shared_ptr<zelvorn::testing::CapturingResponder> r, const char* what) {
        return answer_within_guard(*r, fifo, what);
    };

    auto other = dir / "other.csv";
    ASSERT_TRUE(start(h, other, {"t"}).ok);
    auto out = answer(h.send("start_csv_log", args({"t", "v"})), "start_csv_log to a FIFO without a reader");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Cannot create file: " + os_text(ENXIO));
    ASSERT_TRUE(append(h, {"still"}).ok);
    EXPECT_EQ(read_file(other), "t\nstill\n");

    int reader = open_reader(fifo);
    ASSERT_GE(reader, 0);
    out = answer(h.send("start_csv_log", args({"t", "v"})), "start_csv_log to a FIFO with a reader");
    ASSERT_TRUE(out.ok) << out.text;
    std::vector<std::string> rows;
    std::string expected = "t,v\n";
    for (int n = 0; n < 10; ++n) {
        rows.push_back(row_line("r" + std::to_string(n)));
        ASSERT_TRUE(append(h, row_fields("r" + std::to_string(n))).ok);
        expected += rows.back();
    }
    EXPECT_EQ(drain(reader), expected);

    // The reader stops reading: once the FIFO is full, rows answer an error.
    std::set<std::size_t> taken;
    std::string got;
    for (int n = 10; n < 100000; ++n) {
        std::string name = "r" + std::to_string(n) + std::string(80, 's');
        rows.push_back(row_line(name));
        out = answer(h.send("append_csv_log", R"({"row":)" + json_list(row_fields(name)) + "}"), "a row to a stalled FIFO");
        if (!out.ok) break;
        taken.insert(rows.size() - 1);
    }
    EXPECT_EQ(out.text, os_text(EAGAIN));
    ASSERT_GT(taken.size(), 100u) << "the FIFO was never written to";
    // The log's lock is free: the next row (as long, so it does not fit either) answers too.
    const std::string next = "again" + std::string(80, 's');
    rows.push_back(row_line(next));
    out = answer(h.send("append_csv_log", R"({"row":)" + json_list(row_fields(next)) + "}"), "a second row to a stalled FIFO");
    EXPECT_EQ(out.text, os_text(EAGAIN));
    // Reading again, the rows come on.
    got = drain(reader);
    rows.push_back(row_line("resumed"));
    ASSERT_TRUE(append(h, row_fields("resumed")).ok);
    taken.insert(rows.size() - 1);
    got += drain(reader);
    expect_whole_lines(expected + got, "t,v\n", rows, taken);

    // The reader goes away: the system's text, and the program lives on.
    ::close(reader);
    out = answer(h.send("append_csv_log", R"({"row":["gone","v"]})"), "a row to a FIFO whose reader has gone");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, os_text(EPIPE));
    reader = open_reader(fifo);
    ASSERT_TRUE(append(h, row_fields("back")).ok);
    EXPECT_EQ(drain(reader), row_line("back"));
    ::close(reader);
    h.call("stop_csv_log");
}

}  // namespace
