// The MQTT client: a request queue of 10 towards one long-lived event loop
// task that drives libmosquitto through its socket on a strand of the run
// time. The loop connects, reconnects 2 s after every failure for as long as
// the client exists, and ends on its shutdown signal. The library's connect
// (name lookup included) and everything until the broker has accepted the
// session run on the run time's blocking threads, never on a worker.
#pragma once

#include "lib/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelvorn {

struct PublishRequest {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

using MqttRequestQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PublishRequest)>;
// Holds up to 4 messages; any message, or its closing, ends the event loop.
using MqttShutdownSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline constexpr std::size_t kMqttQueueSize = 10;
inline constexpr std::size_t kMqttSignalSize = 4;

struct MqttOptions {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool use_tls = false;
};

// The road of the session's state to the page. Closed when the handle sends
// its shutdown signal, so that once a disconnect or a new connect has
// answered, no word of the old session can follow.
class MqttStatusGate {
public:
    explicit MqttStatusGate(std::function<void(const boost::json::value&)> emit) : emit_(std::move(emit)) {}
    void send(const boost::json::value& status) {
        std::lock_guard lock(m_);
        if (open_) last_ = status;
        if (open_ && emit_) emit_(status);
    }
    // The state last sent (null before the first): what a page that starts
    // again while the session goes on has not heard.
    boost::json::value last() {
        std::lock_guard lock(m_);
        return last_;
    }
    void close() {
        std::lock_guard lock(m_);
        open_ = false;
    }

private:
    std::mutex m_;
    bool open_ = true;
    std::function<void(const boost::json::value&)> emit_;
    boost::json::value last_;
};

// The event the page hears when the session's state changes:
// {"accepted": bool, "error": text or null}.
inline constexpr const char* kMqttStatusEvent = "mqtt-status";

class MqttHandle {
public:
    MqttHandle(std::shared_ptr<MqttRequestQueue> c, std::shared_ptr<MqttShutdownSignal> s,
               std::shared_ptr<MqttStatusGate> status = nullptr)
        : client(std::move(c)), shutdown(std::move(s)), status_(std::move(status)) {}
    // Dropping the handle tells its task to stop.
    ~MqttHandle();
    MqttHandle(const MqttHandle&) = delete;
    MqttHandle& operator=(const MqttHandle&) = delete;

    // Sends the shutdown signal; a full or closed signal is ignored.
    void signal_shutdown();
    // The session's state as last sent to the page; null before the first.
    boost::json::value status() const { return status_ ? status_->last() : boost::json::value(nullptr); }

    std::shared_ptr<MqttRequestQueue> client;
    std::shared_ptr<MqttShutdownSignal> shutdown;

private:
    std::shared_ptr<MqttStatusGate> status_;
};

// Creates the client and starts its event loop task on `executor`; nothing
// waits for the network. `emit_status` (may be empty) gets every change of
// the session's state. Throws CommandError when the library refuses to
// create a client.
std::unique_ptr<MqttHandle> start_mqtt_client(Runtime& runtime, const boost::asio::any_io_executor& executor,
                                              const MqttOptions& options,
                                              std::function<void(const boost::json::value&)> emit_status = {});

// What the client refuses before anything is queued: a topic with a
// wildcard, an empty or malformed topic, a payload beyond the protocol's
// limit. Throws CommandError with the client's text.
void check_publish_topic(const std::string& topic);
void check_publish_payload(const std::string& payload);
// 1 and 2 as they are; 0 and every other value at most once.
int mqtt_qos(std::uint8_t qos);

// How many event loop tasks exist, and how many pauses after an error they
// have begun in total: what tests observe of the tasks. A task has ended
// when its loop has; a library call it left on a blocking thread may still
// hold the client until that call returns.
int mqtt_live_event_loops();
std::uint64_t mqtt_pauses_begun();

}  // namespace zelvorn
