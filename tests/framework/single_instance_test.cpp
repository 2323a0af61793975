#include "framework/single_instance.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace zf = zelvorn::framework;
namespace fs = std::filesystem;
using Outcome = zf::InstanceClaim::Outcome;

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvorn-instance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "data" / "com.example.app";
    }
    void TearDown() override { fs::remove_all(root_); }

    // A later copy's claim, made on another thread while this one runs the
    // main loop for the first copy, as its GTK loop would.
    std::unique_ptr<zf::InstanceClaim> claim_while_serving(std::chrono::milliseconds patience) {
        auto later = std::async(std::launch::async, [&] { return zf::InstanceClaim::claim(dir_, {}, patience); });
        while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        return later.get();
    }

    fs::path root_, dir_;
};

TEST_F(SingleInstance, ALaterCopyAsksTheRunningOneToShowItselfAndEnds) {
    std::atomic<int> presented = 0;
    auto first = zf::InstanceClaim::claim(dir_, [&] { ++presented; });
    ASSERT_EQ(first->outcome(), Outcome::first) << first->error();
    EXPECT_TRUE(fs::is_directory(dir_)) << "the data folder is made when missing";

    for (int i = 1; i <= 2; ++i) {
        auto later = claim_while_serving(std::chrono::seconds(5));
        EXPECT_EQ(later->outcome(), Outcome::handed_over) << later->error();
        EXPECT_EQ(presented, i);
    }
}

TEST_F(SingleInstance, TheNextStartAfterTheFirstEndedIsFirstAgain) {
    auto first = zf::InstanceClaim::claim(dir_, {});
    ASSERT_EQ(first->outcome(), Outcome::first);
    first.reset();
    auto again = zf::InstanceClaim::claim(dir_, {}, std::chrono::milliseconds(300));
    EXPECT_EQ(again->outcome(), Outcome::first) << again->error();
}

TEST_F(SingleInstance, ASocketLeftByACopyThatDiedIsNoObstacle) {
    fs::create_directories(dir_);
    // What a killed copy leaves: a socket file nobody listens on, and the lock file unlocked.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    close(open((dir_ / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600));

    std::atomic<int> presented = 0;
    auto first = zf::InstanceClaim::claim(dir_, [&] { ++presented; }, std::chrono::milliseconds(300));
    ASSERT_EQ(first->outcome(), Outcome::first) << first->error();
    auto later = claim_while_serving(std::chrono::seconds(5));
    EXPECT_EQ(later->outcome(), Outcome::handed_over) << later->error();
    EXPECT_EQ(presented, 1);
}

TEST_F(SingleInstance, AHolderThatNeverAnswersLeavesThisCopyOnItsOwnAfterThePatience) {
    fs::create_directories(dir_);
    // The lock held by a copy that does not listen (hung, or still starting for good).
    int held = open((dir_ / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto start = std::chrono::steady_clock::now();
    auto later = zf::InstanceClaim::claim(dir_, {}, std::chrono::milliseconds(500));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(later->outcome(), Outcome::alone);
    EXPECT_EQ(later->error(), "another copy of the program is running and does not answer");
    EXPECT_GE(took, std::chrono::milliseconds(500)) << "it must wait for a copy that is ending";
    EXPECT_LT(took, std::chrono::seconds(10)) << "hang guard";

    // Once that copy is gone, the start is the first again.
    close(held);
    auto after = zf::InstanceClaim::claim(dir_, {}, std::chrono::milliseconds(500));
    EXPECT_EQ(after->outcome(), Outcome::first) << after->error();
}

// A folder name padded so that the socket's name beside the lock is `bytes` long.
fs::path folder_for_socket_name(const fs::path& root, std::size_t bytes) {
    const std::size_t fixed = (root / "").string().size() + std::strlen("/instance.sock");
    return root / std::string(bytes - fixed, 'd');
}

// A socket address holds 107 bytes and the closing zero: a name of 108 must
// go to the runtime folder, and the hand-over still work.
TEST_F(SingleInstance, ASocketNameThatDoesNotFitBesideTheLockGoesToTheRuntimeFolder) {
    const auto runtime = root_ / "run";
    fs::create_directories(runtime);
    for (std::size_t bytes : {107u, 108u, 109u}) {
        SCOPED_TRACE("a socket name of " + std::to_string(bytes) + " bytes beside the lock");
        const auto dir = folder_for_socket_name(root_, bytes);
        ASSERT_EQ((dir / "instance.sock").string().size(), bytes);
        std::atomic<int> presented = 0;
        auto first = zf::InstanceClaim::claim(dir, [&] { ++presented; }, std::chrono::seconds(5), runtime);
        ASSERT_EQ(first->outcome(), Outcome::first) << first->error();
        EXPECT_EQ(fs::exists(dir / "instance.sock"), bytes < 108);
        EXPECT_EQ(fs::is_empty(runtime), bytes < 108);

        auto later = std::async(std::launch::async,
                                [&] { return zf::InstanceClaim::claim(dir, {}, std::chrono::seconds(5), runtime); });
        while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        auto second = later.get();
        EXPECT_EQ(second->outcome(), Outcome::handed_over) << second->error();
        EXPECT_EQ(presented, 1);
    }
}

// The hand-over never stops a start: where the lock or the socket cannot be
// had, each copy runs on its own, a later one too, and holds no lock that
// would keep a later copy waiting.
TEST_F(SingleInstance, WithoutALockOrASocketEveryCopyStartsOnItsOwn) {
    const auto long_dir = folder_for_socket_name(root_, 200);
    const std::string long_runtime = (root_ / std::string(100, 'r')).string();
    struct Case {
        const char* what;
        fs::path dir;
        std::string runtime;
        std::function<void()> arrange;
        std::string why;  // the start of error()
    } cases[] = {
        {"a data folder that cannot be made", root_ / "file" / "com.example.app", {},
         [&] { std::ofstream(root_ / "file") << "not a folder"; }, "cannot create " + (root_ / "file").string()},
        {"a lock that cannot be opened", dir_, {}, [&] { fs::create_directories(dir_ / "instance.lock"); },
         "cannot open " + (dir_ / "instance.lock").string() + ": Is a directory"},
        {"a socket name over the limit in the runtime folder too", long_dir, long_runtime, [] {},
         "the instance socket's name is too long: " + long_runtime + "/"},
        {"a runtime folder that is missing", long_dir, (root_ / "gone").string(), [] {},
         "cannot listen on " + (root_ / "gone").string() + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::atomic<int> presented = 0;
        auto first = zf::InstanceClaim::claim(c.dir, [&] { ++presented; }, std::chrono::seconds(30), c.runtime);
        EXPECT_EQ(first->outcome(), Outcome::alone);
        EXPECT_EQ(first->error().substr(0, c.why.size()), c.why) << first->error();
        auto second = zf::InstanceClaim::claim(c.dir, {}, std::chrono::seconds(30), c.runtime);
        EXPECT_EQ(second->outcome(), Outcome::alone);
        EXPECT_EQ(presented, 0);
        if (fs::exists(c.dir / "instance.lock") && fs::is_regular_file(c.dir / "instance.lock")) {
            int fd = open((c.dir / "instance.lock").c_str(), O_RDWR);
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "a copy on its own keeps the lock";
            close(fd);
        }
    }
}

}  // namespace
