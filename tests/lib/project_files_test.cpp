#include "lib/project_files.hpp"
#include "support/fake_call.hpp"
#include "support/small_volume.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using zelvorn::testing::Harness;

namespace {

using zelvorn::testing::fill_volume;
using zelvorn::testing::SmallVolume;

// Ends with room for none of the new text, and for a part of it.
struct RoomCase {
    const char* how;
    std::size_t room;  // bytes left free on the volume
};
constexpr RoomCase room_cases[] = {{"full to the brim", 0}, {"room for part of the new text", 8192}};

// A text of at least `bytes` bytes, with characters of two bytes in it.
std::string text_of_about(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) text += "\"r\u00e9gister " + std::to_string(i) + "\",\n";
    return text;
}

// Runs the save in a child process as a user without the right to override
// permissions (nobody, when the tests run as root); its error text or "ok".
// With `mounts_of`, the child first enters that process's mount namespace,
// where `p` is then looked up.
std::string save_as_plain_user(const fs::path& p, const std::string& contents, pid_t mounts_of = -1) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (mounts_of > 0) {
            int ns = ::open(("/proc/" + std::to_string(mounts_of) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) ::_exit(2);
        }
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        auto error = zelvorn::save_project_file(p.string(), contents);
        std::string said = error ? *error : "ok";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!said.empty()) return said;
    return mounts_of > 0 ? "the child could not become a plain user in the volume's mounts"
                         : "the child could not become a plain user";
}

class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zelvorn-project-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_bytes(const fs::path& p, const std::string& b) {
        std::ofstream out(p, std::ios::binary);
        out << b;
    }
    std::string args_for(const fs::path& p) {
        boost::json::object o;
        o["path"] = p.string();
        return boost::json::serialize(o);
    }
    zelvorn::testing::Outcome save(const fs::path& p, const std::string& contents) {
        boost::json::object args{{"path", p.string()}, {"contents", contents}};
        return h.call("save_project_file", boost::json::serialize(args));
    }
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir;
    Harness h;
};

TEST_F(ProjectFiles, WritesExactlyTheGivenTextAndEmptiesALongerFileFirst) {
    auto p = dir / "p.json";
    write_bytes(p, std::string(5000, 'x'));
    boost::json::object args{{"path", p.string()}, {"contents", "{\n  \"kind\": \"zelvorn-project\"\n}"}};
    auto out = h.call("save_project_file", boost::json::serialize(args));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    EXPECT_EQ(bytes_of(p), "{\n  \"kind\": \"zelvorn-project\"\n}") << "no BOM, no added line end, old tail gone";
}

TEST_F(ProjectFiles, SaveIntoAMissingFolderFailsWithTheSystemReason) {
    const auto cwd_before = names_in(fs::current_path());
    for (const std::string& path : {(dir / "nope" / "p.json").string(), std::string()}) {
        SCOPED_TRACE("path '" + path + "'");
        boost::json::object args{{"path", path}, {"contents", "x"}};
        auto out = h.call("save_project_file", boost::json::serialize(args));
        ASSERT_FALSE(out.ok);
        EXPECT_EQ(out.text, "Cannot write file: No such file or directory (os error 2)");
    }
    EXPECT_EQ(names_in(fs::current_path()), cwd_before) << "nothing is made in the working folder";
}

// A save that stops short on a full volume: the error is reported, the last
// good project stays byte for byte and no other file is left beside it. The
// volume is full from the start, or has room for part of the new text.
TEST_F(ProjectFiles, AFailedSaveOnAFullVolumeKeepsTheOldFile) {
    fs::create_directories(dir / "vol");
    SmallVolume volume(dir / "vol", "64k");
    if (volume.path.empty()) GTEST_SKIP() << "SKIPPED: no small volume could be mounted: " << volume.why_not;
    std::string old = "{\n  \"kind\": \"zelvorn-project\",\n  \"version\": 3,\n  \"tabs\": [";
    while (old.size() < 940) old += "\n    {\"name\": \"Kessel\"},";
    old += "\n    {}\n  ]\n}";
    const auto p = volume.path / "p.json";
    ASSERT_TRUE(save(p, old).ok);
    ASSERT_EQ(bytes_of(p), old);

    const std::string bigger = text_of_about(40000);
    for (const RoomCase c : room_cases) {
        SCOPED_TRACE(c.how);
        const auto filler = volume.path / "filler";
        fill_volume(filler, c.room);
        auto out = save(p, bigger);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, "Cannot write file: No space left on device (os error 28)");
        const auto now = bytes_of(p);
        EXPECT_TRUE(now == old) << "the last good project of " << old.size() << " bytes was damaged: now "
                                << now.size() << " bytes, starting " << now.substr(0, 40);
        EXPECT_EQ(names_in(volume.path), (std::set<std::string>{"filler", "p.json"}));
        fs::remove(filler);
    }
    // with room again the same save goes through
    ASSERT_TRUE(save(p, bigger).ok);
    EXPECT_EQ(bytes_of(p), bigger);
    EXPECT_EQ(names_in(volume.path), (std::set<std::string>{"p.json"}));
}

// The in-place write, taken where nothing can be added to the folder, on a
// full volume: a plain user (no right to override permissions) saves over a
// file it may change in a folder closed to it. The room is reserved before
// the first byte is written, so a volume without it leaves the old file
// whole; with room the new text goes in.
TEST_F(ProjectFiles, AnInPlaceSaveOnAFullVolumeKeepsTheOldFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: needs root, to mount a volume without a user namespace (where nobody has no id) "
                        "and to save on it as nobody";
    fs::create_directories(dir / "vol");
    SmallVolume volume(dir / "vol", "64k", SmallVolume::mount_only);
    if (volume.path.empty()) GTEST_SKIP() << "SKIPPED: no small volume could be mounted: " << volume.why_not;
    const auto closed = volume.path / "closed";  // as reached from here
    const auto p_inside = dir / "vol" / "closed" / "p.json";  // as the saving child sees it
    std::string old = "{\n  \"kind\": \"zelvorn-project\",\n  \"tabs\": [";
    while (old.size() < 800) old += "\n    {\"name\": \"Kessel\"},";
    old += "\n    {}\n  ]\n}";
    fs::create_directories(closed);
    write_bytes(closed / "p.json", old);
    fs::permissions(closed / "p.json", fs::perms(0666));
    fs::permissions(closed, fs::perms(0555));

    const std::string bigger = text_of_about(40000);
    for (const RoomCase c : room_cases) {
        SCOPED_TRACE(c.how);
        const auto filler = volume.path / "filler";
        fill_volume(filler, c.room);
        EXPECT_EQ(save_as_plain_user(p_inside, bigger, volume.holder()),
                  "Cannot write file: No space left on device (os error 28)");
        const auto now = bytes_of(closed / "p.json");
        EXPECT_TRUE(now == old) << "the last good project of " << old.size() << " bytes was damaged: now "
                                << now.size() << " bytes, starting " << now.substr(0, 40);
        EXPECT_EQ(names_in(closed), (std::set<std::string>{"p.json"}));
        fs::remove(filler);
    }
    // with room again the same save goes through, in place
    EXPECT_EQ(save_as_plain_user(p_inside, bigger, volume.holder()), "ok");
    EXPECT_EQ(bytes_of(closed / "p.json"), bigger);
    EXPECT_EQ(names_in(closed), (std::set<std::string>{"p.json"}));
}

// The file beside the target gets a short name of its own, so any name the
// file system takes can be saved; one byte over its limit gives its error.
TEST_F(ProjectFiles, NamesUpToTheLongestTheFileSystemTakesAreSaved) {
    struct Case {
        std::size_t bytes;   // of the file's name
        std::string answer;  // "null" when saved
    };
    const Case cases[] = {
        {1, "null"},   {200, "null"}, {241, "null"}, {242, "null"}, {255, "null"},
        {256, "Cannot write file: File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        // two-byte letters, so that bytes and not letters are what count
        std::string name;
        while (name.size() + 2 <= c.bytes) name += "\u00e9";
        if (name.size() < c.bytes) name += "p";
        ASSERT_EQ(name.size(), c.bytes);
        const auto p = dir / name;
        const std::string text = "{\"name length\": " + std::to_string(c.bytes) + "}";
        auto out = save(p, text);
        EXPECT_EQ(out.text, c.answer);
        if (c.answer == "null") {
            auto loaded = h.call("load_project_file", args_for(p));
            EXPECT_TRUE(loaded.ok) << loaded.text;
            if (loaded.ok) {
                EXPECT_EQ(loaded.json().as_string(), text);
            }
            EXPECT_EQ(names_in(dir), (std::set<std::string>{name}));
            fs::remove(p);
        }
        EXPECT_TRUE(names_in(dir).empty()) << "nothing else is left in the folder";
    }
}

// A save killed while it writes a large text: the old file stays as it was,
// nothing is left beside it, and the room the unfinished text took comes back.
TEST_F(ProjectFiles, ASaveKilledMidwayLeavesNothingBesideTheFile) {
    fs::create_directories(dir / "vol");
    SmallVolume volume(dir / "vol", "512m");
    if (volume.path.empty()) GTEST_SKIP() << "SKIPPED: no volume could be mounted: " << volume.why_not;
    const auto p = volume.path / "p.json";
    const std::string old = "{\"kind\": \"zelvorn-project\", \"tabs\": []}";
    ASSERT_TRUE(save(p, old).ok);
    const std::string big(300u << 20, 'x');
    auto used = [&] {
        struct statvfs v {};
        ::statvfs(volume.path.c_str(), &v);
        return static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
    };
    const auto before = used();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zelvorn::save_project_file(p.string(), big);
        ::_exit(0);
    }
    // Killed once 32 MB of the text are on the volume: well inside the write.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool ended = false;
    while (used() < before + (32u << 20) && std::chrono::steady_clock::now() < limit) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the save ended before it could be killed midway (" << used() - before << " bytes written)";
    EXPECT_EQ(names_in(volume.path), (std::set<std::string>{"p.json"}));
    EXPECT_EQ(bytes_of(p), old);
    EXPECT_LT(used(), before + (1u << 20)) << "the unfinished text still takes room on the volume";
}

// Through symbolic links (relative, absolute, a chain, and one whose file
// does not exist yet) the save replaces the file linked to and keeps every
// link; the file keeps its permission bits.
// A FAT stick as desktops mount some: through FUSE (fusefat), without files
// that have no name and without owners or modes (ENOSYS). Every save of the
// same file works, not only the first.
TEST_F(ProjectFiles, EverySaveOnAFatVolumeThroughFuseWorks) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "SKIPPED: no FUSE device to use (/dev/fuse)";
    for (const char* tool : {"mkfs.fat", "fusefat", "fusermount"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "SKIPPED: " << tool << " is not installed (packages dosfstools, fusefat)";
    const auto image = dir / "stick.img";
    const auto stick = dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(std::system(("mkfs.fat -C " + image.string() + " 4096 >/dev/null").c_str()), 0);
    if (std::system(("fusefat -o rw+ " + image.string() + " " + stick.string() + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "SKIPPED: fusefat cannot mount here";
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)!std::system(("fusermount -u " + at.string()).c_str()); }
    } unmount{stick};

    const auto p = stick / "plant.json";
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("save " + std::to_string(i));
        const std::string text = "{\"save\": " + std::to_string(i) + "}";
        auto out = save(p, text);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(bytes_of(p), text);
        EXPECT_EQ(names_in(stick), std::set<std::string>{"plant.json"});
    }
}

TEST_F(ProjectFiles, SaveThroughSymbolicLinksReplacesTheLinkedFile) {
    struct Case {
        const char* how;
        std::vector<std::pair<std::string, std::string>> links;  // name in links/, what it points to
        std::string saved_through;                               // a name in links/
        std::string target;                                      // the file in real/ that gets the text
        fs::perms mode;                                          // the target's before the save
    };
    const auto real = dir / "real";
    const Case cases[] = {
        {"relative link", {{"a.json", "../real/a.json"}}, "a.json", "a.json", fs::perms(0640)},
        {"absolute link", {{"b.json", (real / "b.json").string()}}, "b.json", "b.json", fs::perms(0600)},
        {"chain of links", {{"c2.json", "c1.json"}, {"c1.json", "../real/c.json"}}, "c2.json", "c.json",
         fs::perms(0664)},
        {"link to a file not made yet", {{"d.json", "../real/d.json"}}, "d.json", "d.json", fs::perms::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove_all(dir / "links");
        fs::remove_all(real);
        fs::create_directories(dir / "links");
        fs::create_directories(real);
        for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / "links" / name);
        if (c.mode != fs::perms::none) {
            write_bytes(real / c.target, std::string(3000, 'o'));
            fs::permissions(real / c.target, c.mode);
        }
        const std::string text = std::string("{\"saved\": \"") + c.how + "\"}";
        auto out = save(dir / "links" / c.saved_through, text);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(bytes_of(real / c.target), text);
        for (const auto& [name, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir / "links" / name)) << name;
            EXPECT_EQ(fs::read_symlink(dir / "links" / name).string(), to) << name;
        }
        EXPECT_EQ(names_in(real), (std::set<std::string>{c.target})) << "nothing else is left beside the file";
        if (c.mode != fs::perms::none) {
            EXPECT_EQ(fs::status(real / c.target).permissions() & fs::perms::mask, c.mode);
        }
    }
}

// Where nothing can be added to the folder, or the folder takes new files
// but refuses the replacement (a sticky folder, another user's file), the file
// is written in place, keeping its owner; a file the user may not change
// stays as it was.
TEST_F(ProjectFiles, PermissionsDecideBetweenReplacingAndWritingInPlace) {
    struct Case {
        const char* how;
        fs::perms folder, file;
        uid_t owner;  // of the file, when the tests run as root
        std::string answer;
        bool written;
        bool exists = true;  // the file, before the save
    };
    const uid_t self = ::geteuid();
    const Case cases[] = {
        {"folder closed to new files, file writable", fs::perms(0555), fs::perms(0666), self, "ok", true},
        {"file read-only in an open folder", fs::perms(0777), fs::perms(0444), self,
         "Cannot write file: Permission denied (os error 13)", false},
        {"sticky folder open to all, another user's file writable", fs::perms(01777), fs::perms(0666), 1, "ok",
         true},
        {"folder closed to new files, no file yet", fs::perms(0555), fs::perms(0666), self,
         "Cannot write file: Permission denied (os error 13)", false, false},
    };
    fs::permissions(dir, fs::perms(0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.owner != self && self != 0) {
            std::cout << "SKIPPED: " << c.how << ": needs root to give the file to another user\n";
            continue;
        }
        const auto folder = dir / "f";
        if (fs::exists(folder)) fs::permissions(folder, fs::perms(0777));
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (!c.exists) {
            fs::permissions(folder, c.folder);
            EXPECT_EQ(save_as_plain_user(folder / "p.json", "{\"new\": true}"), c.answer);
            EXPECT_TRUE(names_in(folder).empty());
            continue;
        }
        write_bytes(folder / "p.json", std::string(2000, 'o'));
        fs::permissions(folder / "p.json", c.file);
        ASSERT_EQ(::chown((folder / "p.json").c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
        fs::permissions(folder, c.folder);
        EXPECT_EQ(save_as_plain_user(folder / "p.json", "{\"new\": true}"), c.answer);
        EXPECT_EQ(bytes_of(folder / "p.json"), c.written ? "{\"new\": true}" : std::string(2000, 'o'));
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"p.json"}));
        struct stat st {};
        ASSERT_EQ(::stat((folder / "p.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        fs::permissions(folder, fs::perms(0777));
    }
}

TEST_F(ProjectFiles, LoadGivesTheWholeTextKeepingAByteOrderMark) {
    auto p = dir / "bom.json";
    const std::string text = "\xEF\xBB\xBF{\"name\":\"Kessel \xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\xA5\"}";
    write_bytes(p, text);
    auto out = h.call("load_project_file", args_for(p));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.json().as_string(), text);
}

TEST_F(ProjectFiles, LoadRefusesBytesThatAreNotUtf8) {
    const std::string bad[] = {
        "abc\xFF", "\xC3", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* surrogate */,
        "\xF4\x90\x80\x80" /* above U+10FFFF */, "ok\xE2\x82",
    };
    for (const auto& b : bad) {
        auto p = dir / "bad.json";
        write_bytes(p, b);
        auto out = h.call("load_project_file", args_for(p));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text.rfind("Cannot read file: ", 0), 0u) << out.text;
    }
    auto out = h.call("load_project_file", args_for(dir / "missing.json"));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.text.find("No such file or directory"), std::string::npos) << out.text;
}

TEST_F(ProjectFiles, SaveThenLoadRoundTripsALargeText) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += "\"r\xC3\xA9gister\": " + std::to_string(i) + ",\n";
    auto p = dir / "big.json";
    boost::json::object args{{"path", p.string()}, {"contents", big}};
    ASSERT_TRUE(h.call("save_project_file", boost::json::serialize(args)).ok);
    auto out = h.call("load_project_file", args_for(p));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.json().as_string(), big);
}

// One field of /proc/self/status, in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':') return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

struct GuardedLoad {
    std::string answer;      // the error text, or the loaded text
    long peak_growth_kib;    // of the resident memory, over the load
};

// load_project_file of `path` in a child process with a fresh harness,
// measured from the child's inside. Its address space is bounded, so that a
// load that reads for ever stops at the bound instead of filling the
// machine's memory; a load that hangs ends at the call's 20 s limit.
GuardedLoad load_in_child(const fs::path& path) {
    int out[2];
    if (::pipe(out) != 0) return {"no pipe", 0};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        Harness h;
        (void)h.call("load_project_file", R"({"path":"/proc/self/stat"})");  // the first call's own allocations
        // The peak starts again from what is resident now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long rss_before = status_kib("VmRSS");
        rlimit bound{};
        bound.rlim_cur = bound.rlim_max = static_cast<rlim_t>(status_kib("VmSize") + 1024 * 1024) * 1024;
        ::setrlimit(RLIMIT_AS, &bound);
        boost::json::object args{{"path", path.string()}};
        auto loaded = h.call("load_project_file", boost::json::serialize(args), std::chrono::seconds(20));
        const long growth = status_kib("VmHWM") - rss_before;
        std::string said = std::to_string(growth) + "\n" + (loaded.ok ? loaded.json().as_string().c_str() : loaded.text);
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    auto line_end = said.find('\n');
    if (line_end == std::string::npos) return {"the child gave no answer: " + said, 0};
    return {said.substr(line_end + 1), std::stol(said.substr(0, line_end))};
}

TEST(ProjectLoad, OnlyRegularFilesAreReadAndNothingElseIsWaitedForOrRead) {
    const auto dir = fs::temp_directory_path() / ("zelvorn-project-load-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    std::ofstream(dir / "p.json") << R"({"kind":"linked"})";
    fs::create_symlink(dir / "p.json", dir / "link.json");
    fs::create_symlink(pipe, dir / "link-to-pipe");
    const std::string not_regular = "Cannot read file: not a regular file";
    struct Case {
        const char* name;
        fs::path path;
        std::string answer;
    };
    const Case cases[] = {
        {"a named pipe without a writer", pipe, not_regular},
        {"a link to a named pipe", dir / "link-to-pipe", not_regular},
        {"/dev/zero", "/dev/zero", not_regular},
        {"/dev/urandom", "/dev/urandom", not_regular},
        {"a folder", dir, "Cannot read file: Is a directory (os error 21)"},
        {"a link to a regular file", dir / "link.json", R"({"kind":"linked"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::exists(c.path));
        auto loaded = load_in_child(c.path);
        EXPECT_EQ(loaded.answer, c.answer);
        // A load reads nothing but the file's own bytes: the back end's memory stays as it was.
        EXPECT_LT(loaded.peak_growth_kib, 8 * 1024) << "KiB";
    }
    fs::remove_all(dir);
}

TEST(Utf8, FirstInvalidByteIsFound) {
    EXPECT_FALSE(zelvorn::first_invalid_utf8("plain ascii"));
    EXPECT_FALSE(zelvorn::first_invalid_utf8("\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_EQ(zelvorn::first_invalid_utf8("ab\x80"), 2u);
    EXPECT_EQ(zelvorn::first_invalid_utf8("\xE2\x28\xA1"), 0u);
}

}  // namespace
