// CSV log and MQTT commands. Slot locks are held only to look at, take or
// store a value (and, for the log, to write and flush one line).
#include "lib/csv_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/mqtt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvorn {

namespace asio = boost::asio;

namespace {

const boost::json::value kNull = nullptr;

// The log's calls that touch its file run on the blocking threads, through
// one queue in the order the page sent them: rows reach the file in that
// order, and a stop comes after every row sent before it.
using LogQueue = std::shared_ptr<SerialQueue>;

// A blocking job that syncs what a log wrote. It holds a plain pointer: a
// temporary with a destructor inside co_await is destroyed twice by GCC 12;
// the awaiting frame keeps the syncs alive.
auto sync_job(const std::shared_ptr<LogSyncs>& syncs) {
    return [s = syncs.get()] { return s->sync(); };
}

// Syncs what a log wrote, at most once a second while rows come, on a
// blocking thread of its own: no row's answer and no holder of the log's
// lock waits for the device.
asio::awaitable<void> keep_synced(Runtime& runtime, std::shared_ptr<LogSyncs> syncs) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    do {
        timer.expires_at(syncs->due());
        co_await timer.async_wait(asio::use_awaitable);
        co_await runtime.run_blocking(sync_job(syncs));
    } while (syncs->again());
}

void arrange_sync(CallContext& ctx, const asio::any_io_executor& executor, const std::shared_ptr<LogSyncs>& syncs) {
    if (syncs && syncs->claim()) asio::co_spawn(executor, keep_synced(*ctx.runtime(), syncs), asio::detached);
}

asio::awaitable<Answer> start_csv_log(CallContext& ctx, LogQueue queue) {
    auto path = ctx.arg<std::string>("path");
    auto headers = ctx.arg<std::vector<std::string>>("headers");
    // The file and its header come first, beside the queue: rows of the open
    // log are not held up by a slow or hanging new file.
    auto log = co_await ctx.runtime()->run_blocking([&] { return CsvLog::create(path, headers); });
    std::shared_ptr<LogSyncs> previous_syncs;
    co_await queue->run([&] {
        ctx.state().csv_log.with([&](std::unique_ptr<CsvLog>& slot) {
            auto previous = std::move(slot);
            slot = std::move(log);
            // The old log is flushed and closed under the lock, so no row of
            // it can still be on its way once the new one is in place.
            if (previous) previous_syncs = previous->syncs();
            previous.reset();
        });
    });
    // The log taken out of use is synced before the answer, away from the lock.
    if (previous_syncs) co_await ctx.runtime()->run_blocking(sync_job(previous_syncs));
    co_return kNull;
}

asio::awaitable<Answer> append_csv_log(CallContext& ctx, LogQueue queue) {
    auto row = ctx.arg<std::vector<std::string>>("row");
    std::shared_ptr<LogSyncs> syncs;
    std::exception_ptr failed;
    co_await queue->run([&] {
        ctx.state().csv_log.with([&](std::unique_ptr<CsvLog>& slot) {
            if (!slot) throw CommandError("Not logging");
            syncs = slot->syncs();
            try {
                slot->write_row(row);
            } catch (...) {
                failed = std::current_exception();  // part of it, or a rotation's header, may be in
            }
        });
    });
    auto executor = co_await asio::this_coro::executor;
    arrange_sync(ctx, executor, syncs);
    if (failed) std::rethrow_exception(failed);
    co_return kNull;
}

asio::awaitable<Answer> stop_csv_log(CallContext& ctx, LogQueue queue) {
    std::shared_ptr<LogSyncs> syncs;
    co_await queue->run([&] {
        ctx.state().csv_log.with([&](std::unique_ptr<CsvLog>& slot) {
            if (slot) syncs = slot->syncs();
            slot.reset();
        });
    });
    // Synced before the answer, away from the lock.
    if (syncs) co_await ctx.runtime()->run_blocking(sync_job(syncs));
    co_return kNull;
}

std::unique_ptr<MqttHandle> take_handle(AppState& state) {
    return state.mqtt_handle.with([](std::unique_ptr<MqttHandle>& slot) { return std::move(slot); });
}

asio::awaitable<Answer> connect_mqtt(CallContext& ctx) {
    MqttOptions options;
    options.host = ctx.arg<std::string>("host");
    options.port = ctx.arg<std::uint16_t>("port");
    options.client_id = ctx.arg<std::string>("clientId");
    options.username = ctx.arg<std::optional<std::string>>("username");
    options.password = ctx.arg<std::optional<std::string>>("password");
    options.use_tls = ctx.arg<bool>("useTls");

    if (auto old = take_handle(ctx.state())) old->signal_shutdown();
    AppHandle& app = ctx.app();
    auto handle = start_mqtt_client(*ctx.runtime(), co_await asio::this_coro::executor, options,
                                    [&app](const boost::json::value& status) { app.emit(kMqttStatusEvent, status); });
    // An overlapping connect may have stored its client meanwhile; the last
    // one to store wins and the other is told to stop.
    auto overlapped = ctx.state().mqtt_handle.with([&](std::unique_ptr<MqttHandle>& slot) {
        auto other = std::move(slot);
        slot = std::move(handle);
        return other;
    });
    if (overlapped) overlapped->signal_shutdown();
    co_return kNull;
}

asio::awaitable<Answer> publish_mqtt(CallContext& ctx) {
    PublishRequest request;
    request.topic = ctx.arg<std::string>("topic");
    request.payload = ctx.arg<std::string>("payload");
    request.qos = mqtt_qos(ctx.arg<std::uint8_t>("qos"));
    request.retain = ctx.arg<bool>("retain");

    auto client = ctx.state().mqtt_handle.with(
        [](std::unique_ptr<MqttHandle>& slot) { return slot ? slot->client : nullptr; });
    if (!client) throw CommandError("Not connected to MQTT broker");
    check_publish_topic(request.topic);
    check_publish_payload(request.payload);
    auto [ec] = co_await client->async_send(boost::system::error_code{}, std::move(request),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) throw CommandError("MQTT client has stopped: request queue closed");
    co_return kNull;
}

asio::awaitable<Answer> disconnect_mqtt(CallContext& ctx) {
    if (auto old = take_handle(ctx.state())) old->signal_shutdown();
    co_return kNull;
}

asio::awaitable<Answer> is_mqtt_connected(CallContext& ctx) {
    bool stored = ctx.state().mqtt_handle.with([](std::unique_ptr<MqttHandle>& slot) { return slot != nullptr; });
    co_return boost::json::value(stored);
}

}  // namespace

void register_logging_commands(Dispatcher& d) {
    auto queue = std::make_shared<SerialQueue>(d.runtime());
    auto on_queue = [queue](asio::awaitable<Answer> (*body)(CallContext&, LogQueue)) {
        return [queue, body](CallContext& ctx) { return body(ctx, queue); };
    };
    d.add_task("start_csv_log", on_queue(start_csv_log), queue->executor());
    d.add_task("append_csv_log", on_queue(append_csv_log), queue->executor());
    d.add_task("stop_csv_log", on_queue(stop_csv_log), queue->executor());
    d.add_task("connect_mqtt", connect_mqtt);
    // Publishes start one after another in the order they were called, and
    // each queues its message before its first wait: the broker gets them in
    // that order however many the page has sent ahead.
    d.add_task("publish_mqtt", publish_mqtt, asio::make_strand(d.runtime().executor()));
    d.add_task("disconnect_mqtt", disconnect_mqtt);
    d.add_task("is_mqtt_connected", is_mqtt_connected);
}

}  // namespace zelvorn
