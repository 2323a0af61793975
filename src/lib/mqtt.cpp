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

#include <boost/json/object.hpp>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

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
// A broker that takes the connection but never answers CONNECT, or a name
// lookup that never ends, would hold the session without a word; an attempt
// gets this long from its connect call on.
constexpr auto kAcceptLimit = 10s;
// libmosquitto queues without limit once its in-flight window (20) is full;
// the pump holds back instead, so the request queue is what pushes back.
constexpr std::size_t kMaxOutstanding = 20;
constexpr std::size_t kMaxPayload = 268435455;
// A lookup error of our own, beside getaddrinfo's (all non-zero).
constexpr int kBlankInHost = 1 << 20;

using Strand = asio::strand<asio::any_io_executor>;

std::string errno_text(int error) { return std::system_category().message(error); }

// One event loop task, counted while any of its coroutines runs.
struct TaskMark {
    TaskMark() { ++live_loops; }
    ~TaskMark() { --live_loops; }
};

// What the library's callbacks report. They run inside whichever thread
// makes the call (a blocking thread while the session is being set up), so
// they only note facts here; the strand acts on them once the call is back.
struct Notes {
    std::optional<int> connack;
    std::vector<int> published;
    std::string last_error_log;
};

struct CallResult {
    int rc = MOSQ_ERR_SUCCESS;
    int error = 0;  // errno of the calling thread right after the call
};

struct Session {
    Session(Runtime& rt, const asio::any_io_executor& ex, mosquitto* client, MqttOptions opts,
            std::shared_ptr<MqttRequestQueue> q, std::shared_ptr<MqttShutdownSignal> sig,
            std::shared_ptr<MqttStatusGate> gate)
        : runtime(rt), strand(asio::make_strand(ex)), m(client), options(std::move(opts)), requests(std::move(q)),
          shutdown(std::move(sig)), status(std::move(gate)), io_wake(strand), misc_timer(strand), pump_wake(strand),
          pause_timer(strand), call_wake(strand) {}
    ~Session() {
        descriptor.reset();
        mosquitto_destroy(m);
        SSL_CTX_free(tls);
    }

    Runtime& runtime;
    Strand strand;
    mosquitto* m;
    SSL_CTX* tls = nullptr;  // ours; the library holds it until it is destroyed
    MqttOptions options;
    std::shared_ptr<MqttRequestQueue> requests;
    std::shared_ptr<MqttShutdownSignal> shutdown;
    std::shared_ptr<MqttStatusGate> status;
    asio::steady_timer io_wake, misc_timer, pump_wake, pause_timer, call_wake;
    std::optional<asio::posix::stream_descriptor> descriptor;

    bool stopping = false;
    // The broker has accepted the session. Until then every library call
    // is made on a blocking thread; from then on, on the strand.
    bool connected = false;
    // Unacknowledged publishes by message id, with their QoS.
    std::map<int, int> outstanding;
    Notes notes;
    std::optional<int> refusal;  // the broker's CONNACK code when it said no
    std::optional<CallResult> call_result;
    std::chrono::steady_clock::time_point accept_by;  // of the current attempt
    // The broker's addresses as the last lookup gave them, in its order, and
    // the one being tried. Written by the lookup's thread, read once it is back.
    std::vector<std::string> addresses;
    int lookup_error = 0;
    std::string address;
    std::optional<std::pair<bool, std::optional<std::string>>> reported;

    void wake_pump() { pump_wake.cancel(); }

    void report(bool accepted, std::optional<std::string> error) {
        if (stopping || !status) return;
        auto now = std::make_pair(accepted, error);
        if (reported == now) return;
        reported = now;
        boost::json::object o;
        o["accepted"] = accepted;
        o["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
        status->send(o);
    }

    std::string broker() const { return options.host + ":" + std::to_string(options.port); }
    // With a name, which of its addresses failed.
    std::string broker_at() const { return address == options.host ? broker() : broker() + " (" + address + ")"; }

    bool too_late() const { return !connected && std::chrono::steady_clock::now() >= accept_by; }
    std::string limit_text() const {
        return "No answer from the broker " + broker() + " within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAcceptLimit).count()) + " s";
    }

    // Why a connect or a connection failed, in the words the page shows.
    std::string failure_text(const CallResult& r) {
        if (refusal) {
            std::string text = mosquitto_connack_string(*refusal);
            refusal.reset();
            return text;
        }
        switch (r.rc) {
            case MOSQ_ERR_EAI:
                return "Cannot resolve " + options.host + ": " + gai_strerror(r.error);
            case MOSQ_ERR_TLS:
                return "TLS failure: " + (notes.last_error_log.empty() ? std::string(mosquitto_strerror(r.rc))
                                                                        : notes.last_error_log);
            case MOSQ_ERR_ERRNO:
                return (connected ? "Connection lost: " : "Cannot connect to " + broker_at() + ": ") +
                       errno_text(r.error);
            default:
                return (connected ? "Connection lost: " : "Cannot connect to " + broker_at() + ": ") +
                       mosquitto_strerror(r.rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : r.rc);
        }
    }
};

void on_connect(mosquitto*, void* obj, int rc) { static_cast<Session*>(obj)->notes.connack = rc; }

void on_publish(mosquitto*, void* obj, int mid) { static_cast<Session*>(obj)->notes.published.push_back(mid); }

void on_log(mosquitto*, void* obj, int level, const char* text) {
    // TLS failures are told only here, as OpenSSL's error lines.
    if ((level & MOSQ_LOG_ERR) && text) static_cast<Session*>(obj)->notes.last_error_log = text;
}

// Acts on what the callbacks noted during the last call; strand only.
void take_notes(Session& s) {
    auto& n = s.notes;
    if (!n.published.empty()) {
        // A QoS 0 packet written at once reports before its id is entered.
        for (int mid : n.published) s.outstanding.erase(mid);
        n.published.clear();
        s.wake_pump();
    }
    if (n.connack) {
        if (*n.connack == 0) {
            s.connected = true;
            s.refusal.reset();
            n.last_error_log.clear();
            s.report(true, std::nullopt);
            s.wake_pump();
        } else {
            s.refusal = *n.connack;
        }
        n.connack.reset();
    }
}

// Runs one library call on a blocking thread and waits on the strand for
// it. Nothing else on the strand touches the client meanwhile: the pump
// publishes only once the broker has accepted, and these calls are made
// only before that. Past the attempt's time limit the status tells so at
// once, while the wait goes on: the call keeps the client until it returns.
// On shutdown the wait ends at once (nullopt) and the call is abandoned; it
// runs to its end on its thread, holding the session until then.
asio::awaitable<std::optional<CallResult>> off_worker(std::shared_ptr<Session> s, int (*call)(mosquitto*, Session&)) {
    s->call_result.reset();
    auto job = s->runtime.spawn_blocking([s, call]() mutable {
        int rc = call(s->m, *s);
        int error = errno;
        // The session goes along: if this was its last hold, it ends on the strand.
        auto strand = s->strand;
        asio::post(strand, [s = std::move(s), rc, error] {
            s->call_result = CallResult{rc, error};
            s->call_wake.cancel();
        });
    });
    while (!s->call_result && !s->stopping) {
        bool late = s->too_late();
        if (late) s->report(false, s->limit_text());
        s->call_wake.expires_at(late ? asio::steady_timer::time_point::max() : s->accept_by);
        co_await s->call_wake.async_wait(tuple_awaitable);
    }
    if (s->stopping) {
        job.abandon();
        co_return std::nullopt;
    }
    co_return s->call_result;
}

// A call of the connection phase: off the workers until the broker has
// accepted, then on the strand.
asio::awaitable<std::optional<CallResult>> library_call(std::shared_ptr<Session> s,
                                                        int (*call)(mosquitto*, Session&)) {
    if (s->connected) {
        int rc = call(s->m, *s);
        co_return CallResult{rc, errno};
    }
    co_return co_await off_worker(s, call);
}

int loop_read(mosquitto* m, Session&) { return mosquitto_loop_read(m, 1); }
int loop_write(mosquitto* m, Session&) { return mosquitto_loop_write(m, 1); }
int loop_misc(mosquitto* m, Session&) { return mosquitto_loop_misc(m); }
// The library would try only the first address a name has; each is given
// to it in turn instead, as numeric text.
int look_up(mosquitto*, Session& s) {
    s.addresses.clear();
    // A pasted blank is never part of a name; the resolver would still ask the
    // network for it, and answer only "not known".
    const auto& host = s.options.host;
    if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return std::isspace(c); })) {
        s.lookup_error = kBlankInHost;
        return MOSQ_ERR_EAI;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    s.lookup_error = ::getaddrinfo(s.options.host.c_str(), nullptr, &hints, &found);
    if (s.lookup_error) return MOSQ_ERR_EAI;
    for (auto* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(s.addresses.begin(), s.addresses.end(), text) == s.addresses.end())
            s.addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    if (s.addresses.empty()) s.lookup_error = EAI_NONAME;
    return s.lookup_error ? MOSQ_ERR_EAI : MOSQ_ERR_SUCCESS;
}
int connect_to_address(mosquitto* m, Session& s) {
    return mosquitto_connect_async(m, s.address.c_str(), s.options.port, kKeepAliveSeconds);
}

short ready_now(int fd, bool want_write) {
    pollfd p{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    return p.revents;
}

// One connection, from the socket that connect or reconnect made until the
// library reports an error or gives the socket up, or the attempt's time
// has run out. Answers why it ended (nothing when told to stop).
asio::awaitable<std::string> connection_phase(std::shared_ptr<Session> s, int fd) {
    int own = ::dup(fd);
    if (own < 0) co_return "Cannot watch the connection: " + errno_text(errno);
    s->descriptor.emplace(s->strand, own);
    auto& d = *s->descriptor;
    auto next_misc = std::chrono::steady_clock::now() + kMiscInterval;
    constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
    std::string why;
    while (!s->stopping) {
        if (s->too_late()) {
            why = s->limit_text();
            break;
        }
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
            if (s->stopping) break;
            if (mosquitto_socket(s->m) != fd) {
                why = s->failure_text(CallResult{MOSQ_ERR_CONN_LOST, 0});
                break;
            }
            ready = ready_now(own, mosquitto_want_write(s->m));
        }
        std::optional<CallResult> r = CallResult{};
        auto usable = [&] { return r && r->rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->m) == fd; };
        if (ready & kReadable) r = co_await library_call(s, loop_read);
        if (usable() && (ready & POLLOUT) && mosquitto_want_write(s->m)) r = co_await library_call(s, loop_write);
        auto now = std::chrono::steady_clock::now();
        if (usable() && now >= next_misc) {
            r = co_await library_call(s, loop_misc);
            next_misc = now + kMiscInterval;
        }
        if (!r || s->stopping) break;
        take_notes(*s);
        if (!usable() || mosquitto_socket(s->m) < 0) {
            why = s->failure_text(r->rc == MOSQ_ERR_SUCCESS ? CallResult{MOSQ_ERR_CONN_LOST, 0} : *r);
            break;
        }
        // A busy socket must not starve the pump and the shutdown watcher.
        if (ready) co_await asio::post(s->strand, use_awaitable);
    }
    s->descriptor.reset();
    co_return s->stopping ? std::string() : why;
}

asio::awaitable<void> io_loop(std::shared_ptr<Session> s, std::shared_ptr<TaskMark>) {
    // The first word of every session: a word of an earlier one that was
    // still on its way is overruled.
    s->report(false, std::nullopt);
    while (!s->stopping) {
        // One limit for the lookup and every address tried.
        s->accept_by = std::chrono::steady_clock::now() + kAcceptLimit;
        auto looked = co_await off_worker(s, look_up);
        if (!looked) break;
        std::string why;
        bool resolved = false;
        if (s->too_late())
            why = s->limit_text();
        else if (looked->rc != MOSQ_ERR_SUCCESS)
            why = s->lookup_error == kBlankInHost
                      ? "Cannot resolve \"" + s->options.host + "\": a host name holds no blanks"
                      : "Cannot resolve " + s->options.host + ": " + gai_strerror(s->lookup_error);
        else
            resolved = true;
        // In order until one takes the session; the last one's failure is told.
        // A session that was up and ended starts a new attempt.
        for (std::size_t i = 0; resolved && i < s->addresses.size(); ++i) {
            if (i > 0 && (s->connected || s->too_late())) break;
            s->address = s->addresses[i];
            auto r = co_await off_worker(s, connect_to_address);
            if (!r) break;
            take_notes(*s);
            if (s->too_late())
                why = s->limit_text();
            else if (r->rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->m) >= 0)
                why = co_await connection_phase(s, mosquitto_socket(s->m));
            else
                why = s->failure_text(*r);
            if (s->stopping) break;
        }
        s->connected = false;
        // Unwritten QoS 0 packets went with the connection; QoS 1 and 2 stay
        // with the library and are sent again after the next connect.
        std::erase_if(s->outstanding, [](const auto& entry) { return entry.second == 0; });
        s->wake_pump();
        if (s->stopping) break;
        s->report(false, why);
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

asio::awaitable<void> pump(std::shared_ptr<Session> s, std::shared_ptr<TaskMark>) {
    for (;;) {
        co_await wait_until_sendable(s);
        if (s->stopping) break;
        auto [ec, request] = co_await s->requests->async_receive(tuple_awaitable);
        if (ec) break;
        // The connection may have gone while the queue was empty.
        co_await wait_until_sendable(s);
        if (s->stopping) break;
        int mid = 0;
        int rc = mosquitto_publish(s->m, &mid, request.topic.c_str(), static_cast<int>(request.payload.size()),
                                   request.payload.data(), request.qos, request.retain);
        if (rc == MOSQ_ERR_SUCCESS) s->outstanding[mid] = request.qos;
        take_notes(*s);
        s->io_wake.cancel();
    }
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<Session> s, std::shared_ptr<TaskMark>) {
    co_await s->shutdown->async_receive(tuple_awaitable);
    s->stopping = true;
    // cancel() first: a publish waiting for room would otherwise never answer.
    s->requests->cancel();
    s->requests->close();
    s->io_wake.cancel();
    s->misc_timer.cancel();
    s->pump_wake.cancel();
    s->pause_timer.cancel();
    s->call_wake.cancel();
    if (s->descriptor) s->descriptor->cancel();
}

// The name a TLS handshake asks for: the broker's as typed, not the address.
void name_the_broker(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* name = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    in6_addr any;
    if (!name || ::inet_pton(AF_INET, name->c_str(), &any) == 1 || ::inet_pton(AF_INET6, name->c_str(), &any) == 1)
        return;
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), the
// chain verified, and the certificate checked against `host`: its address
// when it is one, else its name.
SSL_CTX* broker_tls_context(const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    in6_addr any;
    bool numeric = ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = SSL_CTX_set_default_verify_paths(ctx) == 1 &&
              (numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_info_callback(ctx, name_the_broker);
    return ctx;
}

}  // namespace

MqttHandle::~MqttHandle() { signal_shutdown(); }

void MqttHandle::signal_shutdown() {
    if (status_) status_->close();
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

std::unique_ptr<MqttHandle> start_mqtt_client(Runtime& runtime, const asio::any_io_executor& executor,
                                              const MqttOptions& options,
                                              std::function<void(const boost::json::value&)> emit_status) {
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
    // The library is given the broker's addresses, and would check the
    // certificate against those: the context checks it against the name.
    SSL_CTX* tls = options.use_tls ? broker_tls_context(options.host) : nullptr;
    if (options.use_tls) {
        if (!tls) {
            mosquitto_destroy(m);
            throw CommandError("Cannot create MQTT client: cannot set up TLS");
        }
        if (int rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls)) {
            SSL_CTX_free(tls);
            fail(rc);
        }
        if (int rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0)) {
            SSL_CTX_free(tls);
            fail(rc);
        }
    }
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_log_callback_set(m, on_log);

    auto requests = std::make_shared<MqttRequestQueue>(executor, kMqttQueueSize);
    auto signal = std::make_shared<MqttShutdownSignal>(executor, kMqttSignalSize);
    auto gate = std::make_shared<MqttStatusGate>(std::move(emit_status));
    auto session = std::make_shared<Session>(runtime, executor, m, options, requests, signal, gate);
    session->tls = tls;
    if (tls) SSL_CTX_set_app_data(tls, &session->options.host);
    mosquitto_user_data_set(m, session.get());

    auto ignore = [](std::exception_ptr) {};
    auto task = std::make_shared<TaskMark>();
    asio::co_spawn(session->strand, watch_shutdown(session, task), ignore);
    asio::co_spawn(session->strand, pump(session, task), ignore);
    asio::co_spawn(session->strand, io_loop(session, task), ignore);
    return std::make_unique<MqttHandle>(std::move(requests), std::move(signal), std::move(gate));
}

int mqtt_live_event_loops() { return live_loops.load(); }
std::uint64_t mqtt_pauses_begun() { return pauses.load(); }

}  // namespace zelvorn
