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

TEST_F(SingleInstance, AHolderThatNeverAnswersFailsTheStartAfterThePatience) {
    fs::create_directories(dir_);
    // The lock held by a copy that does not listen (hung, or still starting for good).
    int held = open((dir_ / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto start = std::chrono::steady_clock::now();
    auto later = zf::InstanceClaim::claim(dir_, {}, std::chrono::milliseconds(500));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(later->outcome(), Outcome::failed);
    EXPECT_EQ(later->error(), "another copy of the program is running and does not answer");
    EXPECT_GE(took, std::chrono::milliseconds(500)) << "it must wait for a copy that is ending";
    EXPECT_LT(took, std::chrono::seconds(10)) << "hang guard";

    // Once that copy is gone, the start goes ahead.
    close(held);
    auto after = zf::InstanceClaim::claim(dir_, {}, std::chrono::milliseconds(500));
    EXPECT_EQ(after->outcome(), Outcome::first) << after->error();
}

}  // namespace
