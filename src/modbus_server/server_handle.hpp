#pragma once

namespace zelvorn {

// The sending side of the running simulator's shutdown signal.
class ServerHandle {
public:
    virtual ~ServerHandle() = default;
};

}  // namespace zelvorn
