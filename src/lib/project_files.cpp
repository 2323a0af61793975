#include "lib/project_files.hpp"

#include "lib/dispatcher.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvorn {

namespace {

std::string os_reason(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;  // not above U+10FFFF
        else return i;
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += len;
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> write_error(int err) { return "Cannot write file: " + os_reason(err); }

int write_all(int fd, std::string_view contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t w = ::write(fd, contents.data() + done, contents.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

// The file a path names once symbolic links are followed, so that a save
// through a link replaces the linked file and leaves the link. A link to a
// file that does not exist yet names the file to create.
std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return path;
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] == '/') {
            path = target;
        } else {
            auto slash = path.rfind('/');
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
    return path;  // a loop: opening it gives the system's own error
}

// Overwrites the file where no new file may take its place. It is never
// created nor emptied here: room for the whole new text is reserved before
// the first byte changes, so a volume without it (or a file system that
// cannot promise it) leaves the old text whole. `closed` is why the road
// through a new file was closed, the answer when there is no file to write.
std::optional<std::string> write_in_place(const std::string& path, std::string_view contents, int closed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return write_error(errno == ENOENT ? closed : errno);
    auto fail = [&](int err) {
        ::close(fd);
        return write_error(err);
    };
    struct stat old;
    if (::fstat(fd, &old) != 0) return fail(errno);
    if (!contents.empty() && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(contents.size())) != 0) {
        int err = errno;
        // Room taken past the end by a reserve that stopped partway is given back.
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_blocks > old.st_blocks) (void)!::ftruncate(fd, old.st_size);
        return fail(err);
    }
    if (int err = write_all(fd, contents)) return fail(err);
    if (::ftruncate(fd, static_cast<off_t>(contents.size())) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return write_error(errno);
    return std::nullopt;
}

// A name of its own, short whatever the target's name, so that it stays
// within the file system's limit on names.
std::string temp_name(const std::string& folder, std::random_device& seed) {
    char name[32];
    std::snprintf(name, sizeof name, ".zelvorn-%08x.tmp", static_cast<unsigned>(seed()));
    return folder + name;
}

bool refused(int err) { return err == EACCES || err == EPERM; }

// A file system without owners and modes of its own (FAT) answers these.
bool cannot_keep(int err) { return err == ENOSYS || err == EPERM || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

std::optional<std::string> save_project_file(const std::string& path, std::string_view contents) {
    // Emptying the file first would lose the last good project whenever the
    // write stops short (a full disk): the new text goes to a file beside it,
    // reaches the disk, and only then takes the old one's place.
    const std::string target = link_target(path);
    if (target.empty()) return write_error(ENOENT);
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    // A file the user may not change stays as it is, as an in-place write would leave it.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return write_error(errno);

    struct stat old;
    const bool replaces = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Made with the old file's permissions, so that a file system that cannot
    // take them afterwards (FAT) never leaves the new file more open.
    const mode_t made = replaces ? old.st_mode & 0777 : 0644;

    // A file without a name until it is whole leaves nothing behind when the
    // save is killed; where the file system has no such files, a named one.
    std::string temp;  // the new file's name, once it has one
    std::random_device seed;
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, made);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temp = temp_name(folder, seed);
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, made);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) temp.clear();
    }
    if (fd < 0) {
        int err = errno;
        // A folder where the file may be changed but nothing added.
        if (refused(err)) return write_in_place(target, contents, err);
        return write_error(err);
    }
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        return write_error(err);
    };
    if (replaces) {
        // Owner, group and mode are kept where the file system can keep them.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (::fchmod(fd, old.st_mode & 07777) != 0 && !cannot_keep(errno)) return fail(errno);
    }
    if (int err = write_all(fd, contents)) return fail(err);
    if (::fsync(fd) != 0) return fail(errno);
    if (temp.empty()) {
        // Named only now that it is whole, just before it takes the old one's place.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < 100 && temp.empty(); ++attempt) {
            std::string name = temp_name(folder, seed);
            int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno == ENOENT)  // no /proc
                linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (linked == 0) temp = std::move(name);
            else if (errno != EEXIST) return fail(errno);
        }
        if (temp.empty()) return fail(EEXIST);
    }
    if (::close(fd) != 0) {
        fd = -1;
        return fail(errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        // A folder that takes new files but not this replacement (a sticky
        // folder, another user's file): the file may still be changed.
        if (refused(err)) return write_in_place(target, contents, err);
        return write_error(err);
    }
    // The new name reaches the disk with the folder; a failure here leaves
    // the new file in place, so it is not reported.
    if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

LoadedFile load_project_file(const std::string& path) {
    auto failed = [](std::string reason) { return LoadedFile{std::nullopt, "Cannot read file: " + std::move(reason)}; };
    // Without O_NONBLOCK a named pipe would hold the open until a writer
    // came. The kind of file is taken from what was opened, so that a link
    // to a project file still opens; nothing but a regular file is read (a
    // device such as /dev/zero never ends).
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed(os_reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return failed(os_reason(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A folder keeps the words a read of it gives.
        return failed(S_ISDIR(st.st_mode) ? os_reason(EISDIR) : "not a regular file");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failed(os_reason(err));
        }
        if (r == 0) break;
        text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (auto bad = first_invalid_utf8(text))
        return {std::nullopt, "Cannot read file: stream did not contain valid UTF-8 (invalid byte at offset " +
                                  std::to_string(*bad) + ")"};
    return {std::move(text), {}};
}

}  // namespace zelvorn
