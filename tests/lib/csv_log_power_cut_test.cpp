// A power cut while logging: an ext4 volume on a loop device of the test's
// own is shut down at a random moment without flushing its journal (what the
// device holds is what a cut leaves), then mounted again and read.
#include "support/fake_call.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using zelvorn::testing::Harness;
using zelvorn::testing::json_list;
using zelvorn::testing::read_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Not in the headers of every system: ext4's shutdown, without a journal flush.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kGoingNoLogFlush = 0x2;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Runs a program with its output and errors sent to /dev/null and returns its exit code, or -1 if
// it did not exit normally. A child whose execvp failed exits with 127, which the caller uses to
// try a second path.
int run_quietly(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loop device over an image file, taken for this test alone and detached
// when it ends (also if the test dies: it clears itself once unused).
class LoopDevice {
public:
    // On any failure, path stays empty and why_not holds the error text of the last step that
    // failed.
    explicit LoopDevice(const fs::path& image) {
        int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_not = errno_text("/dev/loop-control");
            return;
        }
        int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (backing < 0) {
            ::close(control);
            why_not = errno_text("the image");
            return;
        }
        // Another program may take the same free device first: then ask again.
        for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
            // Asks the control device for a free loop number, then opens and configures that
            // device. If opening or configuring fails, it asks again, up to 20 attempts, and a
            // failed request for a free number ends the search.
            int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                why_not = errno_text("LOOP_CTL_GET_FREE");
                break;
            }
            std::string name = "/dev/loop" + std::to_string(n);
            int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            loop_config config{};
            // The kernel keeps the backing file once the device is configured, so closing backing
            // below leaves the device working.
            config.fd = static_cast<std::uint32_t>(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                fd_ = fd;
                path = name;
            } else {
                why_not = errno_text("LOOP_CONFIGURE");
                ::close(fd);
            }
        }
        ::close(backing);
        ::close(control);
    }
    // Acts only when a device was configured; it clears the backing file explicitly rather than
    // waiting for the autoclear.
    ~LoopDevice() {
        if (fd_ < 0) return;
        ::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    std::string path;  // empty when none could be set up
    std::string why_not;

private:
    int fd_ = -1;
};

// The volume mounted in the mount namespace of a child process, reached from
// here through /proc/<child>/root; unmounted when the child is told to end.
class Mounted {
public:
    // Forks a child that makes its own mount namespace, mounts the device there, and reports "ok"
    // or an error through the ready pipe. The child then waits until the hold pipe is closed,
    // while the parent blocks on that first report.
    Mounted(const std::string& device, const fs::path& mount_point) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) {
            why_not = "no pipe";
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            auto say = [&](const char* text) { (void)!::write(ready[1], text, std::strlen(text)); };
            char why[256];
            // Making / recursively private keeps the new mount from propagating to the parent's
            // namespace, so the mount exists only for the child.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
                std::snprintf(why, sizeof why, "mounting ext4: %s", std::strerror(errno));
                say(why);
                ::_exit(1);
            }
            say("ok");
            char c;
            // This read returns 0 only once the parent's write end is closed, which end() does;
            // the child closed its own copy of the write end above.
            while (::read(hold_[0], &c, 1) > 0) {
            }
            // Unmounted here, so that the volume is gone before the child is.
            if (::umount(mount_point.c_str()) != 0) {
                std::snprintf(why, sizeof why, "umount: %s", std::strerror(errno));
                say(why);
                ::_exit(1);
            }
            say("unmounted");
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        ready_ = ready[0];
        char answer[256] = "";
        // This read returns 0 when the child exits without writing anything, which gives the
        // "ended before mounting" text below.
        auto n = ::read(ready_, answer, sizeof answer - 1);
        std::string said(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (said != "ok") {
            why_not = said.empty() ? "the child ended before mounting" : said;
            return;
        }
        // Paths under the child's /proc root reach the child's namespace, but only while the child
        // lives.
        path = fs::path("/proc") / std::to_string(child_) / "root" / mount_point.relative_path();
    }
    // Unmounts; answers what went wrong, or nothing.
    std::string end() {
        // child_ is -1 before a successful fork and after the first end(), so the destructor's
        // call after an explicit end() does nothing.
        if (child_ <= 0) return {};
        ::close(hold_[1]);
        hold_[1] = -1;
        char answer[256] = "";
        // Blocks until the child reports "unmounted", reports an umount error, or exits without
        // writing.
        auto n = ::read(ready_, answer, sizeof answer - 1);
        ::close(ready_);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
        std::string said(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
        return said == "unmounted" ? std::string() : said;
    }
    ~Mounted() { end(); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    fs::path path;  // empty when it could not be mounted
    std::string why_not;

private:
    pid_t child_ = -1;
    // The parent keeps hold_[1] open for as long as the child should keep the volume mounted.
    int hold_[2] = {-1, -1};
    int ready_ = -1;
};

// Two tables' worth of registers, so that a row is as long as a real one.
constexpr int kColumns = 40;

std::vector<std::string> header_fields() {
    std::vector<std::string> h{"timestamp"};
    // Column i names table i/20+1 and address i%20, so i=25 gives "Tab 2 Addr 5".
    for (int i = 0; i < kColumns; ++i) h.push_back("Tab " + std::to_string(i / 20 + 1) + " Addr " + std::to_string(i % 20));
    return h;
}

std::vector<std::string> row_fields(int n) {
    std::vector<std::string> r{"row" + std::to_string(n)};
    // Each value is a fixed function of row and column, so a row can be rebuilt later and compared
    // with what survived. For example, row 1, column 2 is (131+34)%65536 = 165.
    for (int i = 0; i < kColumns; ++i) r.push_back(std::to_string((n * 131 + i * 17) % 65536));
    return r;
}

std::string line_of(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
    return line + "\n";
}

TEST(CsvLogPowerCut, HeaderAndEveryRowOlderThanTwoSecondsSurviveACut) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: mounting a loop device needs root";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "SKIPPED: no /dev/loop-control";
    fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                       : fs::temp_directory_path();
    fs::path dir = base / ("zelvorn-power-cut-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "mnt");
    // Cleanup is declared before the loop device, so the device is detached before the folder and
    // its image are removed, including on skips and failed ASSERTs.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    fs::path image = dir / "volume.img";
    {
        std::ofstream(image, std::ios::binary).flush();
        // The image is 64 << 20 bytes, which is 64 MiB.
        fs::resize_file(image, 64 << 20);
    }
    int made = run_quietly({"mkfs.ext4", "-q", "-F", image.string()});
    // 127 means execvp failed, so the tool is tried again by its full path under /sbin, which may
    // be missing from PATH.
    if (made == 127) made = run_quietly({"/sbin/mkfs.ext4", "-q", "-F", image.string()});
    if (made != 0) GTEST_SKIP() << "SKIPPED: mkfs.ext4 failed or is missing (exit " << made << ")";
    LoopDevice loop(image);
    if (loop.path.empty()) GTEST_SKIP() << "SKIPPED: no loop device could be set up: " << loop.why_not;

    constexpr int kCuts = 10;
    constexpr auto kRowEvery = std::chrono::milliseconds(50);  // two tables at 100 ms
    constexpr auto kOldEnough = std::chrono::seconds(2);
    std::mt19937 random(std::random_device{}());
    // Each cut logs for a random 2 to 6 seconds before the shutdown.
    std::uniform_int_distribution<int> logging_ms(2000, 6000);
    const std::string header = line_of(header_fields());
    int whole_cuts = 0;
    for (int cut = 0; cut < kCuts; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        fs::path log_name = "log" + std::to_string(cut) + ".csv";
        std::vector<Clock::time_point> answered;  // when each row's call answered
        Clock::time_point cut_at;
        auto logged_for = std::chrono::milliseconds(logging_ms(random));
        {
            // Each cut gets a fresh mount, since the shutdown leaves the filesystem unusable until
            // it is unmounted and mounted again.
            Mounted volume(loop.path, dir / "mnt");
            if (volume.path.empty()) GTEST_SKIP() << "SKIPPED: " << volume.why_not;
            auto log = volume.path / log_name;
            {
                Harness h;
                boost::json::object args{{"path", log.string()}, {"headers", boost::json::parse(json_list(header_fields()))}};
                auto started = h.call("start_csv_log", boost::json::serialize(args));
                ASSERT_TRUE(started.ok) << started.text;
                const auto begin = Clock::now();
                // Rows are paced from the start time, not from the previous row, so a slow call
                // does not push later rows back: row n waits until begin + (n+1)·50 ms.
                auto next = begin;
                for (int n = 0; Clock::now() - begin < logged_for; ++n) {
                    auto out = h.call("append_csv_log", R"({"row":)" + json_list(row_fields(n)) + "}");
                    ASSERT_TRUE(out.ok) << out.text;
                    answered.push_back(Clock::now());
                    next += kRowEvery;
                    std::this_thread::sleep_until(next);
                }
                // The shutdown ioctl goes to the mounted folder, reached through the child's /proc
                // root.
                int fd = ::open(volume.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << errno_text("the mount point");
                std::uint32_t flags = kGoingNoLogFlush;
                cut_at = Clock::now();
                ASSERT_EQ(::ioctl(fd, kExt4Shutdown, &flags), 0) << errno_text("EXT4_IOC_SHUTDOWN");
                ::close(fd);
                // The result is ignored, because the volume is already shut down; the call only
                // lets the harness release the log.
                h.call("stop_csv_log");
            }
            // Any text returned by end() is the child's umount error.
            auto unmounted = volume.end();
            ASSERT_EQ(unmounted, "");
        }
        // Mounting again recovers whatever journal reached the device, which gives what a restart
        // after the cut would find.
        Mounted again(loop.path, dir / "mnt");
        ASSERT_FALSE(again.path.empty()) << again.why_not;
        const std::string text = read_file(again.path / log_name);
        ASSERT_EQ(again.end(), "");

        std::size_t old_rows = 0;
        while (old_rows < answered.size() && cut_at - answered[old_rows] > kOldEnough) ++old_rows;
        // What is there is the header and the first rows in order, each whole.
        bool has_header = text.compare(0, header.size(), header) == 0;
        // Without a header, matching starts at offset 0.
        std::size_t rows = 0, at = has_header ? header.size() : 0;
        while (rows < answered.size()) {
            std::string line = line_of(row_fields(static_cast<int>(rows)));
            // Matching stops at the first row that is missing, cut short or different, so only an
            // unbroken run of whole rows from the start counts.
            if (text.compare(at, line.size(), line) != 0) break;
            at += line.size();
            ++rows;
        }
        std::printf("cut %d after %.1f s: %zu bytes on the volume, header %s, %zu of %zu rows (%zu older than 2 s)\n",
                    cut, std::chrono::duration<double>(logged_for).count(), text.size(), has_header ? "there" : "missing",
                    rows, answered.size(), old_rows);
        EXPECT_TRUE(has_header);
        EXPECT_GE(rows, old_rows) << "rows answered more than 2 s before the cut are missing";
        // whole_cuts feeds only the summary line; the EXPECTs above already fail the test.
        if (has_header && rows >= old_rows) ++whole_cuts;
    }
    std::printf("%d of %d cuts kept the header and every row older than 2 s\n", whole_cuts, kCuts);
}

}  // namespace
