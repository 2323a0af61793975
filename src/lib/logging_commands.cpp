// CSV log and MQTT commands. Slot locks are held only to look at, take or
// store a value (and, for the log, to write and flush one line).
#include "lib/csv_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/mqtt.hpp"

#include <boost/asio/as_tuple.hpp>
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

asio::awaitable<Answer> start_csv_log(CallContext& ctx, LogQueue queue) {
    auto path = ctx.arg<std::string>("path");
    auto headers = ctx.arg<std::vector<std::string>>("headers");
    // The file and its header come first, beside the queue: rows of the open
    // log are not held up by a slow or hanging new file.
    auto log = co_await ctx.runtime()->run_blocking([&] { return CsvLog::create(path, headers); });
    co_await queue->run([&] {
        ctx.state().csv_log.with([&](std::unique_ptr<CsvLog>& slot) {
            auto previous = std::move(slot);
            slot = std::move(log);
            // The old log is flushed and closed under the lock, so no row of
            // it can still be on its way once the new one is in place.
            previous.reset();
        });
    });
    co_return kNull;
}

asio::awaitable<Answer> append_csv_log(CallContext& ctx, LogQueue queue) {
    auto row = ctx.arg<std::vector<std::string>>("row");
    co_await queue->run([&] {
        ctx.state().csv_log.with([&](std::unique_ptr<CsvLog>& slot) {
            if (!slot) throw CommandError("Not logging");
            slot->write_row(row);
        });
    });
    co_return kNull;
}

asio::awaitable<Answer> stop_csv_log(CallContext& ctx, LogQueue queue) {
    co_await queue->run([&] { ctx.state().csv_log.with([](std::unique_ptr<CsvLog>& slot) { slot.reset(); }); });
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
