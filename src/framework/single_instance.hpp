// One running copy per user. The web view keeps one store per user; two
// copies writing it keep only one writer's view, so the other's tables are
// lost. The first copy holds a lock in the user's data folder and listens on
// a socket beside it; a later copy asks it to show its window and ends.
// The hand-over is a convenience: where the lock or the socket cannot be had
// (a read-only data folder, a socket name too long), the copy runs on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zelvorn::framework {

class InstanceClaim {
public:
    ~InstanceClaim();
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;

    enum class Outcome {
        first,        // this copy holds the store; `present` runs when another starts
        handed_over,  // the running copy was asked to show itself: end this one
        alone,        // no hand-over either way; error() says why
    };
    Outcome outcome() const { return outcome_; }
    const std::string& error() const { return error_; }

    // `dir` is created when missing. `present` is called on the main loop.
    // A copy that is ending still holds the lock for a moment and no longer
    // answers, so a later copy keeps trying for `patience`. The socket goes
    // to `runtime_dir` (the user's runtime folder when empty) when its name
    // beside the lock is too long.
    static std::unique_ptr<InstanceClaim> claim(const std::string& dir, std::function<void()> present,
                                                std::chrono::milliseconds patience = std::chrono::seconds(5),
                                                const std::string& runtime_dir = {});

private:
    InstanceClaim() = default;
    bool listen(const std::string& path);

    Outcome outcome_ = Outcome::alone;
    std::string error_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned watch_ = 0;
    std::string socket_path_;
    std::function<void()> present_;
};

}  // namespace zelvorn::framework
