// The `server_handle` slot's value: the sending side of the running server's
// shutdown signal.
#pragma once

#include "modbus_server/shutdown_signal.hpp"

#include <optional>

namespace zelvorn {

// While a start is between its check and its store, the slot holds a handle
// without a sender: it keeps a second start out (two listeners, one of them
// without a stored handle), and a stop that arrives then is recorded so the
// start ends what it began.
class ServerHandle {
public:
    ServerHandle() = default;
    explicit ServerHandle(ShutdownSender sender) : sender(std::move(sender)) {}

    bool starting() const { return !sender.has_value(); }

    std::optional<ShutdownSender> sender;
    // Ready once the accept loop has closed its listener; set with `sender`.
    std::optional<ShutdownReceiver> listener_closed;
    bool stop_requested = false;
};

}  // namespace zelvorn
