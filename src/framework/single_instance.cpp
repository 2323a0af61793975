#include "framework/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace zelvorn::framework {

namespace {

constexpr char kAsk[] = "present\n";
constexpr char kShown[] = "shown\n";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Beside the lock when the name fits a socket address, else in the user's
// runtime folder under a name made from the lock's path.
std::string socket_path_for(const std::string& dir, const std::string& runtime_dir) {
    std::string beside = dir + "/instance.sock";
    if (beside.size() < sizeof(sockaddr_un::sun_path)) return beside;
    char name[64];
    std::snprintf(name, sizeof name, "zelvorn-%016zx.sock", std::hash<std::string>{}(dir));
    return (runtime_dir.empty() ? std::string(g_get_user_runtime_dir()) : runtime_dir) + "/" + name;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Asks the copy listening at `path` to show its window; true once it said it did.
bool ask_running_copy(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool shown = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kAsk - 1)) {
        char reply[sizeof kShown] = {};
        std::size_t got = 0;
        while (got < sizeof kShown - 1 && wait_fd(fd, POLLIN, deadline)) {
            ssize_t n = ::recv(fd, reply + got, sizeof kShown - 1 - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        shown = got == sizeof kShown - 1 && std::memcmp(reply, kShown, got) == 0;
    }
    ::close(fd);
    return shown;
}

}  // namespace

std::unique_ptr<InstanceClaim> InstanceClaim::claim(const std::string& dir, std::function<void()> present,
                                                    std::chrono::milliseconds patience, const std::string& runtime_dir) {
    std::unique_ptr<InstanceClaim> c(new InstanceClaim());
    c->present_ = std::move(present);
    auto alone = [&c](std::string why) {
        c->outcome_ = Outcome::alone;
        c->error_ = std::move(why);
        return std::move(c);
    };
    // A later copy finds this one only through the socket: without a name
    // for it the lock would only make later copies wait.
    std::string sock = socket_path_for(dir, runtime_dir);
    if (sockaddr_un addr; !fill_address(sock, addr)) return alone("the instance socket's name is too long: " + sock);
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return alone(errno_text("cannot create " + dir));
    std::string lock_path = dir + "/instance.lock";
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return alone(errno_text("cannot open " + lock_path));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!c->listen(sock)) {
                // Given back, so that a later copy does not wait for an answer that never comes.
                ::close(fd);
                return alone(c->error_);
            }
            c->lock_fd_ = fd;
            c->outcome_ = Outcome::first;
            return c;
        }
        int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) {
            errno = err;
            return alone(errno_text("cannot lock " + lock_path));
        }
        if (ask_running_copy(sock)) {
            c->outcome_ = Outcome::handed_over;
            return c;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return alone("another copy of the program is running and does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool InstanceClaim::listen(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) {
        error_ = "the instance socket's name is too long: " + path;
        return false;
    }
    // Only the lock holder gets here, so a socket left by a copy that died is stale.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        error_ = errno_text("cannot listen on " + path);
        if (fd >= 0) ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    socket_path_ = path;
    watch_ = g_unix_fd_add(
        fd, G_IO_IN,
        [](gint listener, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<InstanceClaim*>(data);
            int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return G_SOURCE_CONTINUE;
            // Only a process of the same user reaches the socket (its folder is
            // the user's own); a short wait for the request keeps a silent one
            // from holding the main loop.
            char ask[sizeof kAsk] = {};
            std::size_t got = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (got < sizeof kAsk - 1 && wait_fd(peer, POLLIN, deadline)) {
                ssize_t n = ::recv(peer, ask + got, sizeof kAsk - 1 - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof kAsk - 1 && std::memcmp(ask, kAsk, got) == 0) {
                if (self->present_) self->present_();
                ::send(peer, kShown, sizeof kShown - 1, MSG_NOSIGNAL);
            }
            ::close(peer);
            return G_SOURCE_CONTINUE;
        },
        this);
    return true;
}

InstanceClaim::~InstanceClaim() {
    if (watch_) g_source_remove(watch_);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zelvorn::framework
