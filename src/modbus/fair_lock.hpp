#pragma once

namespace zelvorn {

// An asynchronous lock whose waiters are served in arrival order.
class FairAsyncLock {
public:
    virtual ~FairAsyncLock() = default;
};

}  // namespace zelvorn
