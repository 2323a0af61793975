// A small volume for tests that fill a disk: a tmpfs of a given size in a
// mount namespace of a child process, and a way to fill it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelvorn::testing {

// A small tmpfs, mounted in the mount namespace of a child process (a user
// namespace of its own gives the right to mount), reached from here through
// /proc/<child>/root. It goes away with the child. With `mount_only` the
// namespace is made without a user namespace (root only), so that users other
// than root keep their own ids on it.
class SmallVolume {
public:
    enum Namespaces { user_and_mount, mount_only };
    SmallVolume(const std::filesystem::path& mount_point, const char* size, Namespaces ns = user_and_mount) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) {
            why_not = "no pipe";
            return;
        }
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            char why[256] = "";
            auto fail = [&](const char* step) {
                std::snprintf(why, sizeof why, "%s: %s", step, std::strerror(errno));
                (void)!::write(ready[1], why, std::strlen(why));
                ::_exit(1);
            };
            if (ns == user_and_mount && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
                auto put = [&](const char* file, const char* text) {
                    int fd = ::open(file, O_WRONLY);
                    if (fd < 0 || ::write(fd, text, std::strlen(text)) < 0) fail(file);
                    ::close(fd);
                };
                char map[64];
                put("/proc/self/setgroups", "deny");
                std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
                put("/proc/self/uid_map", map);
                std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
                put("/proc/self/gid_map", map);
            } else if (::unshare(CLONE_NEWNS) != 0) {
                fail("unshare");
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private");
            std::string options = std::string("size=") + size + ",mode=0777";
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount tmpfs");
            (void)!::write(ready[1], "ok", 2);
            char c;
            while (::read(hold_[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        hold_[0] = -1;
        if (child_ < 0) {
            why_not = "fork failed";
            return;
        }
        char answer[256] = "";
        auto n = ::read(ready[0], answer, sizeof answer - 1);
        ::close(ready[0]);
        std::string said(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (said != "ok") {
            why_not = said.empty() ? "the child ended before mounting" : said;
            return;
        }
        path = std::filesystem::path("/proc") / std::to_string(child_) / "root" / mount_point.relative_path();
        if (::access(path.c_str(), W_OK) != 0) {
            why_not = path.string() + " is out of reach: " + std::strerror(errno);
            path.clear();
        }
    }
    ~SmallVolume() {
        if (hold_[1] >= 0) ::close(hold_[1]);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    std::filesystem::path path;        // empty when it could not be made
    std::string why_not;  // then, why
    pid_t holder() const { return child_; }  // the process whose mount namespace has it

private:
    pid_t child_ = -1;
    int hold_[2] = {-1, -1};
};

// Fills the volume with one file, then gives back `room` bytes of it.
inline void fill_volume(const std::filesystem::path& filler, std::size_t room) {
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (f.write(block.data(), block.size()) && f.flush()) {
        }
    }
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size - std::min<std::uintmax_t>(room, size));
}

}  // namespace zelvorn::testing
