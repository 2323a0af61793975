#include "lib/mqtt.hpp"

#include "lib/command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

namespace zelvorn {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::atomic<int> live_loops{0};
std::atomic<std::uint64_t> pauses{0};

constexpr int kKeepAliveSeconds = 30;
constexpr auto kRetryPause = 2s;
constexpr auto kMiscInterval = 1s;
// libmosquitto queues without limit once its in-flight window (20) is full;
// the pump holds back instead, so the request queue is what pushes back.
constexpr std::size_t kMaxOutstanding = 20;
constexpr std::size_t kMaxPayload = 268435455;

using Strand = asio::strand<asio::any_io_executor>;

struct Session {
    Session(const asio::any_io_executor& ex, mosquitto* client, MqttOptions opts,
            std::shared_ptr<MqttRequestQueue> q, std::shared_ptr<MqttShutdownSignal> sig)
        : strand(asio::make_strand(ex)), m(client), options(std::move(opts)), requests(std::move(q)),
          shutdown(std::move(sig)), io_wake(strand), misc_timer(strand), pump_wake(strand), pause_timer(strand) {
        ++live_loops;
    }
    ~Session() {
        descriptor.reset();
        mosquitto_destroy(m);
        --live_loops;
    }

    Strand strand;
    mosquitto* m;
    MqttOptions options;
    std::shared_ptr<MqttRequestQueue> requests;
    std::shared_ptr<MqttShutdownSignal> shutdown;
    asio::steady_timer io_wake, misc_timer, pump_wake, pause_timer;
    std::optional<asio::posix::stream_descriptor> descriptor;

    bool stopping = false;
    bool connected = false;
    // Unacknowledged publishes by message id, with their QoS.
    std::map<int, int> outstanding;
    bool in_publish = false;
    bool finished_inside_publish = false;

    void wake_pump() { pump_wake.cancel(); }
};

void on_connect(mosquitto*, void* obj, int rc) {
    auto* s = static_cast<Session*>(obj);
    s->connected = rc == 0;
    s->wake_pump();
}

void on_disconnect(mosquitto*, void* obj, int) {
    auto* s = static_cast<Session*>(obj);
    s->connected = false;
}

void on_publish(mosquitto*, void* obj, int mid) {
    auto* s = static_cast<Session*>(obj);
    // A QoS 0 packet written at once reports before mosquitto_publish returns its id.
    if (s->outstanding.erase(mid) == 0 && s->in_publish) s->finished_inside_publish = true;
    s->wake_pump();
}

short ready_now(int fd, bool want_write) {
    pollfd p{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    return p.revents;
}

// One connection, from the socket that connect or reconnect made until the
// library reports an error or gives the socket up.
asio::awaitable<void> connection_phase(std::shared_ptr<Session> s, int fd) {
    int own = ::dup(fd);
    if (own < 0) co_return;
    s->descriptor.emplace(s->strand, own);
    auto& d = *s->descriptor;
    auto next_misc = std::chrono::steady_clock::now() + kMiscInterval;
    constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
    while (!s->stopping) {
        // The readiness is polled first: a readiness edge that passed while
        // no wait was armed is not lost that way.
        short ready = ready_now(own, mosquitto_want_write(s->m));
        if (!ready && std::chrono::steady_clock::now() < next_misc) {
            s->misc_timer.expires_at(next_misc);
            s->io_wake.expires_at(asio::steady_timer::time_point::max());
            using asio::experimental::make_parallel_group;
            using asio::experimental::wait_for_one;
            if (mosquitto_want_write(s->m)) {
                co_await make_parallel_group(d.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                                             d.async_wait(asio::posix::descriptor_base::wait_write, asio::deferred),
                                             s->misc_timer.async_wait(asio::deferred),
                                             s->io_wake.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), use_awaitable);
            } else {
                co_await make_parallel_group(d.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                                             s->misc_timer.async_wait(asio::deferred),
                                             s->io_wake.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), use_awaitable);
            }
            if (s->stopping || mosquitto_socket(s->m) != fd) break;
            ready = ready_now(own, mosquitto_want_write(s->m));
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (ready & kReadable) rc = mosquitto_loop_read(s->m, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->m) == fd && (ready & POLLOUT) && mosquitto_want_write(s->m))
            rc = mosquitto_loop_write(s->m, 1);
        auto now = std::chrono::steady_clock::now();
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->m) == fd && now >= next_misc) {
            rc = mosquitto_loop_misc(s->m);
            next_misc = now + kMiscInterval;
        }
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(s->m) != fd || mosquitto_socket(s->m) < 0) break;
        // A busy socket must not starve the pump and the shutdown watcher.
        if (ready) co_await asio::post(s->strand, use_awaitable);
    }
    s->descriptor.reset();
}

asio::awaitable<void> io_loop(std::shared_ptr<Session> s) {
    bool connect_called = false;
    while (!s->stopping) {
        int rc = connect_called ? mosquitto_reconnect_async(s->m)
                                : mosquitto_connect_async(s->m, s->options.host.c_str(), s->options.port,
                                                          kKeepAliveSeconds);
        connect_called = true;
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->m) >= 0)
            co_await connection_phase(s, mosquitto_socket(s->m));
        s->connected = false;
        // Unwritten QoS 0 packets went with the connection; QoS 1 and 2 stay
        // with the library and are sent again after the next connect.
        std::erase_if(s->outstanding, [](const auto& entry) { return entry.second == 0; });
        s->wake_pump();
        if (s->stopping) break;
        ++pauses;
        s->pause_timer.expires_after(kRetryPause);
        co_await s->pause_timer.async_wait(tuple_awaitable);
    }
}

// Takes a request only when it can be sent: while no broker has accepted the
// connection the requests stay in the queue, so the 11th publish waits.
asio::awaitable<void> wait_until_sendable(const std::shared_ptr<Session>& s) {
    while (!s->stopping && !(s->connected && s->outstanding.size() < kMaxOutstanding)) {
        s->pump_wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->pump_wake.async_wait(tuple_awaitable);
    }
}

asio::awaitable<void> pump(std::shared_ptr<Session> s) {
    for (;;) {
        co_await wait_until_sendable(s);
        if (s->stopping) break;
        auto [ec, request] = co_await s->requests->async_receive(tuple_awaitable);
        if (ec) break;
        // The connection may have gone while the queue was empty.
        co_await wait_until_sendable(s);
        if (s->stopping) break;
        int mid = 0;
        s->in_publish = true;
        s->finished_inside_publish = false;
        int rc = mosquitto_publish(s->m, &mid, request.topic.c_str(), static_cast<int>(request.payload.size()),
                                   request.payload.data(), request.qos, request.retain);
        s->in_publish = false;
        if (rc == MOSQ_ERR_SUCCESS && !s->finished_inside_publish) s->outstanding[mid] = request.qos;
        s->io_wake.cancel();
    }
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<Session> s) {
    co_await s->shutdown->async_receive(tuple_awaitable);
    s->stopping = true;
    // cancel() first: a publish waiting for room would otherwise never answer.
    s->requests->cancel();
    s->requests->close();
    s->io_wake.cancel();
    s->misc_timer.cancel();
    s->pump_wake.cancel();
    s->pause_timer.cancel();
    if (s->descriptor) s->descriptor->cancel();
}

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

MqttHandle::~MqttHandle() { signal_shutdown(); }

void MqttHandle::signal_shutdown() {
    if (shutdown) shutdown->try_send(boost::system::error_code{});
}

int mqtt_qos(std::uint8_t qos) { return qos == 1 || qos == 2 ? qos : 0; }

void check_publish_topic(const std::string& topic) {
    if (topic.find_first_of("+#") != std::string::npos)
        throw CommandError("Topic must not contain the wildcards '+' or '#'");
    if (topic.empty() || topic.find('\0') != std::string::npos)
        throw CommandError(std::string("Invalid topic: ") + mosquitto_strerror(MOSQ_ERR_INVAL));
    if (int rc = mosquitto_pub_topic_check2(topic.data(), topic.size()); rc != MOSQ_ERR_SUCCESS)
        throw CommandError(std::string("Invalid topic: ") + mosquitto_strerror(rc));
    if (int rc = mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())); rc != MOSQ_ERR_SUCCESS)
        throw CommandError(std::string("Invalid topic: ") + mosquitto_strerror(rc));
}

void check_publish_payload(const std::string& payload) {
    if (payload.size() > kMaxPayload) throw CommandError(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
}

std::unique_ptr<MqttHandle> start_mqtt_client(const asio::any_io_executor& executor, const MqttOptions& options) {
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });

    // An empty id goes to the broker as it is (zero length), which the
    // library does only when given none.
    const char* id = options.client_id.empty() ? nullptr : options.client_id.c_str();
    mosquitto* m = mosquitto_new(id, true, nullptr);
    if (!m) throw CommandError("Cannot create MQTT client: " + errno_text(errno));
    auto fail = [m](int rc) {
        mosquitto_destroy(m);
        throw CommandError(std::string("Cannot create MQTT client: ") + mosquitto_strerror(rc));
    };
    if (options.username && !options.username->empty()) {
        const std::string empty;
        const std::string& password = options.password ? *options.password : empty;
        if (int rc = mosquitto_username_pw_set(m, options.username->c_str(), password.c_str())) fail(rc);
    }
    if (options.use_tls) {
        // Without the second option every reconnect fails on this library
        // version; with it the default trust store (and SSL_CERT_FILE /
        // SSL_CERT_DIR) is used and host names are still verified.
        if (int rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1)) fail(rc);
        if (int rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0)) fail(rc);
    }
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    mosquitto_publish_callback_set(m, on_publish);

    auto requests = std::make_shared<MqttRequestQueue>(executor, kMqttQueueSize);
    auto signal = std::make_shared<MqttShutdownSignal>(executor, kMqttSignalSize);
    auto session = std::make_shared<Session>(executor, m, options, requests, signal);
    mosquitto_user_data_set(m, session.get());

    auto ignore = [](std::exception_ptr) {};
    asio::co_spawn(session->strand, watch_shutdown(session), ignore);
    asio::co_spawn(session->strand, pump(session), ignore);
    asio::co_spawn(session->strand, io_loop(session), ignore);
    return std::make_unique<MqttHandle>(std::move(requests), std::move(signal));
}

int mqtt_live_event_loops() { return live_loops.load(); }
std::uint64_t mqtt_pauses_begun() { return pauses.load(); }

}  // namespace zelvorn
