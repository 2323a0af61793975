// A value behind its own lock, held for one short step at a time. A step that
// throws still releases the lock and leaves the value as it was left.
#pragma once

#include <mutex>
#include <utility>

namespace zelvorn {

template <class T>
class Slot {
public:
    Slot() = default;
    explicit Slot(T initial) : value_(std::move(initial)) {}

    template <class F>
    decltype(auto) with(F&& step) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(step)(value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace zelvorn
