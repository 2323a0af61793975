/*
 * Registers the simulator's commands with a dispatcher: starting and stopping a Modbus TCP server,
 * reading, setting, zeroing and randomizing the shared register tables, and reporting a local IPv4
 * address. Start and stop meet in server_handle: a start reserves an empty ServerHandle, binds,
 * spawns the accept loop on a strand, then stores the shutdown sender and the listener-closed
 * receiver in the handle. A stop that comes during those steps only marks the handle, and the
 * start then sends shutdown itself. A stop at any other time takes the handle out, sends shutdown
 * and waits until the listener is closed. Each register command works on the tables inside one
 * `with` step.
 */
#include "lib/dispatcher.hpp"
#include "modbus_server/local_address.hpp"
#include "modbus_server/register_tables.hpp"
#include "modbus_server/server.hpp"
#include "modbus_server/server_handle.hpp"
#include "modbus_server/value_generator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelvorn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Thrown when a start finds any handle in the slot, whether the server is running or another start
// still holds its reservation.
constexpr const char* kAlreadyRunning = "Server is already running";

// For example, port 502 with a failed bind gives "Cannot bind to port 502: " followed by the
// system's text for the error.
std::string bind_error_text(std::uint16_t port, const boost::system::error_code& ec) {
    return "Cannot bind to port " + std::to_string(port) + ": " + ec.message();
}

// Listens on every IPv4 interface with the run time's default options.
tcp::acceptor listen_on(asio::any_io_executor executor, std::uint16_t port, boost::system::error_code& ec) {
    tcp::acceptor acceptor(executor);
    tcp::endpoint endpoint(asio::ip::make_address_v4("0.0.0.0"), port);
    // The same steps and options as asio's own listening constructor.
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a new start bind a port whose old connections are still in TIME_WAIT
    // after a stop; each later step runs only if the steps before it succeeded.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    // On any failure the half-set-up socket is closed, and the caller learns of the failure only
    // through `ec`.
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return acceptor;
}

// Runs the accept loop; `closed` goes only when the loop has closed its
// listener, which is what a stop waits for.
asio::awaitable<void> serve_until_closed(tcp::acceptor listener, std::shared_ptr<SharedRegisterTables> tables,
                                         ShutdownSender shutdown, ExecutorPicker pick, ShutdownSender closed) {
    // The listener is moved into accept_loop, so it is gone once that call returns, and only then
    // does this frame end, and `closed` with it.
    co_await accept_loop(std::move(listener), std::move(tables), std::move(shutdown), std::move(pick));
}

// Step 1 reserves the slot in one locked step, so of two concurrent starts only one gets past it,
// and the other throws kAlreadyRunning.
asio::awaitable<Answer> start_modbus_server(CallContext& ctx) {
    auto port = ctx.arg<std::uint16_t>("port");
    auto& slot = ctx.state().server_handle;
    ServerHandle* reservation = nullptr;
    bool running = slot.with([&](std::unique_ptr<ServerHandle>& handle) {
        if (handle) return true;
        handle = std::make_unique<ServerHandle>();
        reservation = handle.get();
        return false;
    });
    if (running) throw CommandError(kAlreadyRunning);

    // Copied before the first suspension, so the coroutine keeps its own reference to the tables.
    auto tables = ctx.state().register_tables;
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto listener = listen_on(executor, port, ec);
    if (ec) {
        // Removes the reservation only if it is still this start's own; a stop may have marked it,
        // but it leaves it in place.
        slot.with([&](std::unique_ptr<ServerHandle>& handle) {
            if (handle.get() == reservation) handle.reset();
        });
        throw CommandError(bind_error_text(port, ec));
    }

    // The first receiver is dropped at once in its own block. One copy of the sender goes to the
    // accept loop and the other into the handle.
    auto [sender, first_receiver] = ShutdownChannel::make();
    { auto dropped = std::move(first_receiver); }
    // The closed sender travels with the served coroutine, and its receiver goes into the handle
    // for a stop to wait on.
    auto [closed_sender, closed] = ShutdownChannel::make();
    ExecutorPicker pick;
    // Without a runtime, `pick` stays empty.
    if (auto* runtime = ctx.runtime()) pick = [runtime] { return runtime->executor(); };
    // Detached: the command answers once the loop is spawned, and nothing the loop does later
    // reaches this answer.
    asio::co_spawn(asio::make_strand(executor),
                   serve_until_closed(std::move(listener), std::move(tables), sender, pick, std::move(closed_sender)),
                   asio::detached);

    // Only the reservation can be in the slot now: no other start passes step
    // 1 while it is there, and a stop leaves it in place marked.
    std::optional<ShutdownSender> stop_now;
    slot.with([&](std::unique_ptr<ServerHandle>& handle) {
        if (handle.get() != reservation) return;
        if (handle->stop_requested) {
            stop_now.emplace(std::move(sender));
            handle.reset();
        } else {
            handle->sender.emplace(std::move(sender));
            handle->listener_closed.emplace(std::move(closed));
        }
    });
    if (stop_now) stop_now->send();
    co_return nullptr;
}

// Takes the handle out of the slot in one step. Stopping when no server is running answers null
// and does nothing.
asio::awaitable<Answer> stop_modbus_server(CallContext& ctx) {
    auto handle = ctx.state().server_handle.with([](std::unique_ptr<ServerHandle>& slot) {
        if (slot && slot->starting()) {
            slot->stop_requested = true;  // the start in progress ends it
            return std::unique_ptr<ServerHandle>();
        }
        return std::move(slot);
    });
    if (handle) {
        handle->sender->send();  // no receiver left: ignored
        // A start on the same port right after this answer must find it free.
        if (handle->listener_closed) co_await handle->listener_closed->wait();
    }
    co_return nullptr;
}

// A marked handle counts as not running, so this answers false right after a stop, even while a
// start still holds its reservation.
asio::awaitable<Answer> is_server_running(CallContext& ctx) {
    bool running = ctx.state().server_handle.with(
        [](std::unique_ptr<ServerHandle>& slot) { return slot && !slot->stop_requested; });
    co_return boost::json::value(running);
}

// Copies a whole table into a column of 16-bit values. `bits` flags the coil and discrete input
// columns.
template <class Table>
Column column_of(const char* name, bool bits, const Table& table) {
    return Column{name, bits, std::vector<std::uint16_t>(table.begin(), table.end())};
}

asio::awaitable<Answer> get_server_registers(CallContext& ctx) {
    // The snapshot's JSON text, as columns: the page unpacks them several
    // times faster than it parses the text, which is most of a refresh. The
    // four are taken under one lock, so they are one moment's tables.
    Columns snapshot = ctx.state().register_tables->with([](const RegisterTables& t) {
        return Columns{column_of("coils", true, t.coils), column_of("discrete_inputs", true, t.discrete_inputs),
                       column_of("holding_registers", false, t.holding_registers),
                       column_of("input_registers", false, t.input_registers)};
    });
    co_return snapshot;
}

// For the two bit tables, any nonzero value is stored as true. An unknown type changes nothing and
// throws after the lock step has returned.
asio::awaitable<Answer> set_server_register(CallContext& ctx) {
    auto reg_type = ctx.arg<std::string>("regType");
    auto address = ctx.arg<std::uint16_t>("address");
    auto value = ctx.arg<std::uint16_t>("value");
    bool known = ctx.state().register_tables->with([&](RegisterTables& t) {
        if (reg_type == "coils") t.coils[address] = value != 0;
        else if (reg_type == "discrete_inputs") t.discrete_inputs[address] = value != 0;
        else if (reg_type == "holding_registers") t.holding_registers[address] = value;
        else if (reg_type == "input_registers") t.input_registers[address] = value;
        else return false;
        return true;
    });
    if (!known) throw CommandError("Unknown register type: " + reg_type);
    co_return nullptr;
}

// All four tables are swapped for zeroed ones in a single step.
asio::awaitable<Answer> reset_server_registers(CallContext& ctx) {
    ctx.state().register_tables->replace(zeroed_register_tables());
    co_return nullptr;
}

asio::awaitable<Answer> randomize_server_registers(CallContext& ctx) {
    FillRequest request;
    request.reg_types = ctx.arg<std::vector<std::string>>("regTypes");
    request.start_addr = ctx.arg<std::uint16_t>("startAddr");
    request.count = ctx.arg<std::uint32_t>("count");
    request.min_val = ctx.arg<std::uint16_t>("minVal");
    request.max_val = ctx.arg<std::uint16_t>("maxVal");
    // The seed is taken before the lock, so the locked step holds only the fill.
    auto seed = clock_seed();
    ctx.state().register_tables->with([&](RegisterTables& t) { fill_tables(t, request, seed); });
    co_return nullptr;
}

asio::awaitable<Answer> get_local_ip(CallContext&) {
    auto address = local_ipv4_address();
    // Thrown when no interface other than the loopback has an IPv4 address.
    if (!address) throw CommandError("No network interface with an IPv4 address besides the loopback");
    co_return boost::json::value(*address);
}

}  // namespace

// Each command name is the key a caller sends to the dispatcher.
void register_simulator_commands(Dispatcher& d) {
    d.add_task("start_modbus_server", start_modbus_server);
    d.add_task("stop_modbus_server", stop_modbus_server);
    d.add_task("is_server_running", is_server_running);
    d.add_task("get_server_registers", get_server_registers);
    d.add_task("set_server_register", set_server_register);
    d.add_task("reset_server_registers", reset_server_registers);
    d.add_task("randomize_server_registers", randomize_server_registers);
    d.add_task("get_local_ip", get_local_ip);
}

}  // namespace zelvorn
