// The MQTT client: a request queue of 10 towards one long-lived event loop
// task that drives libmosquitto through its socket on a strand of the run
// time. The loop connects, reconnects 2 s after every failure for as long as
// the client exists, and ends on its shutdown signal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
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

class MqttHandle {
public:
    MqttHandle(std::shared_ptr<MqttRequestQueue> c, std::shared_ptr<MqttShutdownSignal> s)
        : client(std::move(c)), shutdown(std::move(s)) {}
    // Dropping the handle tells its task to stop.
    ~MqttHandle();
    MqttHandle(const MqttHandle&) = delete;
    MqttHandle& operator=(const MqttHandle&) = delete;

    // Sends the shutdown signal; a full or closed signal is ignored.
    void signal_shutdown();

    std::shared_ptr<MqttRequestQueue> client;
    std::shared_ptr<MqttShutdownSignal> shutdown;
};

// Creates the client and starts its event loop task; nothing waits for the
// network. Throws CommandError when the library refuses to create a client.
std::unique_ptr<MqttHandle> start_mqtt_client(const boost::asio::any_io_executor& executor,
                                              const MqttOptions& options);

// What the client refuses before anything is queued: a topic with a
// wildcard, an empty or malformed topic, a payload beyond the protocol's
// limit. Throws CommandError with the client's text.
void check_publish_topic(const std::string& topic);
void check_publish_payload(const std::string& payload);
// 1 and 2 as they are; 0 and every other value at most once.
int mqtt_qos(std::uint8_t qos);

// How many event loop tasks exist, and how many pauses after an error they
// have begun in total: what tests observe of tasks that report nothing.
int mqtt_live_event_loops();
std::uint64_t mqtt_pauses_begun();

}  // namespace zelvorn
