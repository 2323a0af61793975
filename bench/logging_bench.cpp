// Rates of the logging commands through the real dispatcher, each next to a
// plain reference measured in the same run:
//   append_csv_log with a 100-field row (every row flushed) vs write() per line,
//   and the log's own write_row without the dispatcher;
//   publish_mqtt at QoS 0 and 1 to a local mosquitto vs a bare libmosquitto
//   client publishing in a loop. A broker is started on a free loopback port.
#include "../tests/support/fake_call.hpp"
#include "../tests/support/ports.hpp"
#include "lib/csv_log.hpp"
#include "lib/mqtt.hpp"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zelvorn::testing::CapturingResponder;
using zelvorn::testing::Harness;

namespace {

// Seconds elapsed since t on the steady clock, as a double so that rates like kRows /
// seconds_since(t0) keep their fraction.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using zelvorn::testing::free_port;
// True when something is listening on the loopback port; bench_mqtt polls it to learn when the
// broker has started.
bool accepts(std::uint16_t port) { return zelvorn::testing::port_accepts(port); }

// Calls with up to `window` answers outstanding; returns the failures.
int run_calls(Harness& h, int count, int window, const std::function<std::pair<std::string, std::string>(int)>& make) {
    // Answers of the current batch; they are all waited on before the next call is sent once the
    // batch fills, so at most `window` calls are outstanding.
    std::vector<std::shared_ptr<CapturingResponder>> pending;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        auto [name, args] = make(i);
        pending.push_back(h.send(name, args));
        // With window 1 each call is waited on before the next is sent; with 32 and count 20000
        // there are 625 full batches and nothing left over.
        if (static_cast<int>(pending.size()) == window) {
            for (auto& p : pending)
                if (auto o = p->wait(); !o || !o->ok) ++failures;
            pending.clear();
        }
    }
    // Waits for the calls of a last, partial batch, when count is not a multiple of window. A call
    // counts as failed if wait gives no answer or an answer that is not ok.
    for (auto& p : pending)
        if (auto o = p->wait(); !o || !o->ok) ++failures;
    return failures;
}

// Measures the CSV log three ways against a raw write() loop: the log object called directly,
// append_csv_log one call at a time, and append_csv_log with 32 calls in flight. It also times a
// command that does no work.
void bench_csv(const fs::path& dir) {
    constexpr int kRows = 20000;
    std::vector<std::string> fields;
    boost::json::array row;
    for (int i = 0; i < 100; ++i) {
        // Fields 0, 10, 20 … 90 hold a comma and double quotes, so csv_line has to quote and
        // escape them; the other 90 fields are plain numbers.
        fields.push_back(i % 10 == 0 ? "v,\"" + std::to_string(i) + "\"" : std::to_string(i * 1237 % 65536));
        row.emplace_back(fields.back());
    }
    // The append_csv_log arguments, {"row": [...]}, are serialized once and sent unchanged for
    // each of the 20000 rows.
    const std::string args = boost::json::serialize(boost::json::object{{"row", row}});

    // Reference: the same line, one write() each.
    std::string line = zelvorn::csv_line(fields) + "\n";
    auto ref_path = dir / "reference.csv";
    // Each call truncates reference.csv and writes kRows copies of the same line, so every round
    // starts from an empty file.
    auto reference = [&] {
        int fd = ::open(ref_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto t0 = Clock::now();
        for (int i = 0; i < kRows; ++i)
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::perror("write");
        double rate = kRows / seconds_since(t0);
        ::close(fd);
        return rate;
    };
    // This first reference is the denominator for the two append_csv_log ratios; the direct ratio
    // uses the best of the later rounds instead.
    double ref = reference();
    // The log alone, without the dispatcher, beside the reference; the best
    // of five rounds of each, as other work on the machine only slows a round.
    double ref_best = ref, direct_best = 0;
    for (int round = 0; round < 5; ++round) {
        ref_best = std::max(ref_best, reference());
        // A fresh CsvLog is created each round with the same fields as headers; only the write_row
        // loop is timed.
        auto log = zelvorn::CsvLog::create((dir / "direct.csv").string(), fields);
        auto t0 = Clock::now();
        for (int i = 0; i < kRows; ++i) log->write_row(fields);
        direct_best = std::max(direct_best, kRows / seconds_since(t0));
    }

    Harness h;
    auto log_path = dir / "log.csv";
    boost::json::object start{{"path", log_path.string()}, {"headers", row}};
    // If the log cannot be started, prints a message and leaves; the comma expression turns the
    // puts call into a void return.
    if (!h.call("start_csv_log", boost::json::serialize(start)).ok) return std::puts("start_csv_log failed"), void();
    // One call at a time, as a single polling table sends them.
    auto t0 = Clock::now();
    int failures = run_calls(h, kRows, 1, [&](int) { return std::pair{std::string("append_csv_log"), args}; });
    double serial = kRows / seconds_since(t0);
    // Many tables at once: overlapping calls.
    t0 = Clock::now();
    // The same 20000 rows again, now 32 calls in flight at a time.
    failures += run_calls(h, kRows, 32, [&](int) { return std::pair{std::string("append_csv_log"), args}; });
    double overlapped = kRows / seconds_since(t0);
    h.call("stop_csv_log");
    // What the bridge itself costs: a command that does nothing.
    t0 = Clock::now();
    // The log is already stopped, so each stop_csv_log finds nothing to close. The time then
    // measures only the dispatcher's round trip, and failures are not counted.
    run_calls(h, kRows, 1, [&](int) { return std::pair{std::string("stop_csv_log"), std::string("{}")}; });
    double empty = kRows / seconds_since(t0);

    std::printf("csv: line of %zu bytes, %d rows each\n", line.size(), kRows);
    std::printf("  write() per line (reference)          %10.0f lines/s\n", ref);
    std::printf("  write() per line, best of 5 rounds    %10.0f lines/s\n", ref_best);
    std::printf("  CsvLog::write_row, best of 5 rounds   %10.0f rows/s  ratio %.3f\n", direct_best,
                direct_best / ref_best);
    std::printf("  append_csv_log, one call at a time    %10.0f rows/s  ratio %.3f\n", serial, serial / ref);
    std::printf("  append_csv_log, 32 calls in flight    %10.0f rows/s  ratio %.3f\n", overlapped, overlapped / ref);
    std::printf("  stop_csv_log without a log, one at a time %6.0f calls/s (the dispatcher's round trip)\n", empty);
    if (failures) std::printf("  %d calls failed\n", failures);
}

// The count is atomic because libmosquitto's network thread increments it while the main thread
// reads and resets it.
struct Counter {
    std::atomic<int> n{0};
};

mosquitto* subscriber(std::uint16_t port, Counter& received, const char* topic) {
    // &received is passed as the client's user data and cast back inside the callback, so the
    // Counter must outlive the client.
    mosquitto* m = mosquitto_new(nullptr, true, &received);
    mosquitto_message_callback_set(m, [](mosquitto*, void* c, const mosquitto_message*) {
        ++static_cast<Counter*>(c)->n;
    });
    mosquitto_connect(m, "127.0.0.1", port, 30);
    // Subscribes at QoS 1; loop_start then runs the client's network loop on its own thread.
    mosquitto_subscribe(m, nullptr, topic, 1);
    mosquitto_loop_start(m);
    return m;
}

// Polls every 200 µs until the count reaches target or limit_s runs out. It returns whether the
// target was reached.
bool wait_count(Counter& c, int target, double limit_s) {
    auto t0 = Clock::now();
    while (c.n.load() < target && seconds_since(t0) < limit_s) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return c.n.load() >= target;
}

double reference_publish(std::uint16_t port, int qos, int count, const std::string& payload, Counter& received) {
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    // Caps this client's outgoing QoS 1 and 2 messages that are handled at once at 20.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 20);
    mosquitto_connect(m, "127.0.0.1", port, 30);
    mosquitto_loop_start(m);
    // Gives the connection 200 ms to settle so that connecting is not inside the timed span.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    received.n = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) mosquitto_publish(m, nullptr, "ref/x", static_cast<int>(payload.size()), payload.data(), qos, false);
    bool all = wait_count(received, count, 60);
    // The rate counts only messages the subscriber received, timed until it had all of them or 60
    // s passed.
    double rate = received.n.load() / seconds_since(t0);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    if (!all) std::printf("  reference qos %d: only %d of %d arrived\n", qos, received.n.load(), count);
    return rate;
}

// Starts a private mosquitto on a free loopback port and compares publish_mqtt with a bare
// libmosquitto loop, at QoS 0 and 1. It then stops the broker.
void bench_mqtt(const fs::path& dir) {
    constexpr int kMessages = 20000;
    mosquitto_lib_init();
    std::uint16_t port = free_port();
    auto conf = dir / "broker.conf";
    // max_queued_messages 0 removes the broker's limit on queued messages; the listener binds to
    // loopback only.
    std::ofstream(conf) << "persistence false\nallow_anonymous true\nmax_queued_messages 0\nlistener " << port
                        << " 127.0.0.1\n";
    // mkdtemp creates the folder readable by its owner only; this lets group and others read and
    // enter it, where broker.conf lives.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, stdout and stderr go to /dev/null before mosquitto is started from PATH;
        // exit code 127 marks a failed exec.
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to 10 s, checking every 20 ms, for the broker to accept connections.
    auto t0 = Clock::now();
    while (!accepts(port) && seconds_since(t0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!accepts(port)) {
        std::puts("mqtt: mosquitto did not start");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return;
    }

    const std::string payload = R"({"timestamp":1700000000000,"tabs":[{"name":"Tab 1","values":{"0":123,"1":456,"2":789}}]})";
    std::printf("mqtt: %d messages of %zu bytes each, counted when the subscriber has them all\n", kMessages,
                payload.size());
    for (int qos : {0, 1}) {
        Counter ref_count, ours_count;
        // The reference and our client publish under different topic trees (ref/ and bench/), each
        // with its own subscriber, so their counts never mix.
        mosquitto* ref_sub = subscriber(port, ref_count, "ref/#");
        double ref = reference_publish(port, qos, kMessages, payload, ref_count);
        mosquitto_disconnect(ref_sub);
        mosquitto_loop_stop(ref_sub, true);
        mosquitto_destroy(ref_sub);

        mosquitto* sub = subscriber(port, ours_count, "bench/#");
        Harness h;
        h.call("connect_mqtt", R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                                   R"(,"clientId":"bench","useTls":false})");
        // Wait until the client is in: one message through.
        h.call("publish_mqtt", R"({"topic":"bench/warm","payload":"x","qos":1,"retain":false})");
        // The warm-up message is sent at QoS 1 and awaited up to 10 s, so the client is connected
        // before timing starts; the count is then reset.
        wait_count(ours_count, 1, 10);
        ours_count.n = 0;
        const std::string args = boost::json::serialize(
            boost::json::object{{"topic", "bench/x"}, {"payload", payload}, {"qos", qos}, {"retain", false}});
        for (int window : {1, 32}) {
            ours_count.n = 0;
            auto start = Clock::now();
            int failures = run_calls(h, kMessages, window, [&](int) { return std::pair{std::string("publish_mqtt"), args}; });
            bool all = wait_count(ours_count, kMessages, 60);
            double rate = ours_count.n.load() / seconds_since(start);
            // The reference figure is printed again beside each window so that each pair of lines
            // can be read alone.
            std::printf("  qos %d  bare libmosquitto loop (reference) %9.0f msg/s\n", qos, ref);
            std::printf("  qos %d  publish_mqtt, %2d calls in flight   %9.0f msg/s  ratio %.3f%s\n", qos, window, rate,
                        rate / ref, all ? "" : "  (not all arrived)");
            if (failures) std::printf("  %d calls failed\n", failures);
        }
        h.call("disconnect_mqtt");
        auto t1 = Clock::now();
        // After disconnect_mqtt, waits up to 5 s for the client's event loops to end before the
        // next QoS round builds a new Harness.
        while (zelvorn::mqtt_live_event_loops() > 0 && seconds_since(t1) < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mosquitto_disconnect(sub);
        mosquitto_loop_stop(sub, true);
        mosquitto_destroy(sub);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "zelvorn-logging-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's writable buffer and creates the folder;
    // both benches write into it.
    fs::path dir = ::mkdtemp(tmpl.data());
    bench_csv(dir);
    bench_mqtt(dir);
    fs::remove_all(dir);
    return 0;
}
