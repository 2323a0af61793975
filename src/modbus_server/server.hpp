// src/modbus_server: the simulator. Its server, connection handling, request
// framing and handling, the register tables and the value generator. It
// includes nothing of src/lib or src/framework; the simulator commands of
// src/lib drive it.
//
// The simulator's Modbus TCP server: the accept loop and one task per
// connection, all ended by the shutdown signal.
#pragma once

#include "modbus_server/register_tables.hpp"
#include "modbus_server/shutdown_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace zelvorn {

// Where the next connection's task runs: spreading them over the run time's
// workers lets the server use every core.
using ExecutorPicker = std::function<boost::asio::any_io_executor()>;

// Accepts until the signal arrives (or every sender is gone) or accepting
// fails; every connection runs in its own task, on the executor `pick` gives
// (the listener's own when there is none).
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<SharedRegisterTables> tables, ShutdownSender shutdown,
                                         ExecutorPicker pick = {});

// Serves one connection until it ends or the signal arrives, then closes it.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket connection,
                                             std::shared_ptr<SharedRegisterTables> tables,
                                             ShutdownReceiver shutdown);

// The request loop of one connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket& connection, SharedRegisterTables& tables);

}  // namespace zelvorn
