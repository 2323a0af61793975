// Drives commands through the real dispatcher without a window.
#pragma once

#include "lib/dispatcher.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::testing {

struct Outcome {
    bool ok = false;
    std::string text;  // JSON text on success, error text on failure
    boost::json::value json() const { return boost::json::parse(text); }
};

class CapturingResponder : public Responder {
public:
    void resolve(std::string json_text) override { finish(true, std::move(json_text)); }
    void reject(std::string error_text) override { finish(false, std::move(error_text)); }

    // Waits for the one answer; none within the limit is a test failure.
    std::optional<Outcome> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return answers_ > 0; })) return std::nullopt;
        return outcome_;
    }
    int answers() {
        std::lock_guard lock(m_);
        return answers_;
    }

private:
    void finish(bool ok, std::string text) {
        std::lock_guard lock(m_);
        if (answers_++ == 0) outcome_ = Outcome{ok, std::move(text)};
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    int answers_ = 0;
    Outcome outcome_;
};

class RecordingChannel : public ChannelSender {
public:
    // Every attempt is recorded; with `refuse` set each one reports failure,
    // as a channel whose page side has gone does.
    bool send(const boost::json::value& message) override {
        std::lock_guard lock(m_);
        messages_.push_back(boost::json::serialize(message));
        return !refuse;
    }
    std::atomic<bool> refuse{false};
    std::vector<std::string> messages() {
        std::lock_guard lock(m_);
        return messages_;
    }

private:
    std::mutex m_;
    std::vector<std::string> messages_;
};

class FakeApp : public AppHandle {
public:
    void exit(int code) override { exit_code = code; }
    // Every attempt is recorded, also one that is made to fail. Tasks emit
    // from the workers.
    // A failed one counts as unheard.
    bool emit(std::string_view event, const boost::json::value& payload, std::function<void()> unheard = {}) override {
        {
            std::lock_guard lock(m_);
            events.emplace_back(event);
            payloads_.push_back(boost::json::serialize(payload));
        }
        if (keep_unheard && unheard) {
            std::lock_guard lock(m_);
            kept_unheard.push_back(std::move(unheard));
        } else if (emit_fails && unheard) {
            unheard();
        }
        return !emit_fails;
    }
    void close_without_page() override { ++native_questions; }
    // The payloads of `event`, as JSON texts, in the order sent.
    std::vector<std::string> payloads_of(std::string_view event) {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i] == event) out.push_back(payloads_[i]);
        return out;
    }
    std::optional<int> exit_code;
    std::vector<std::string> events;
    bool emit_fails = false;
    // Keeps each emit's `unheard` for the test to run later, as a page that
    // stops answering after the emit makes the framework do.
    bool keep_unheard = false;
    std::vector<std::function<void()>> kept_unheard;
    int native_questions = 0;

private:
    std::mutex m_;
    std::vector<std::string> payloads_;
};

// A state, a run time and the full command table.
struct Harness {
    AppState state;
    FakeApp app;
    Runtime runtime;
    Dispatcher dispatcher{state, app, runtime};
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

    // 0 workers: as many as the program has.
    explicit Harness(unsigned workers = 4) : runtime(workers) { register_all_commands(dispatcher); }

    // Sends one call; `args_json` is the argument object's text. A channel
    // argument is any value of the form {"__channel__": n}.
    std::shared_ptr<CapturingResponder> send(const std::string& name, const std::string& args_json = "{}") {
        auto responder = std::make_shared<CapturingResponder>();
        CommandCall call{name, boost::json::parse(args_json).as_object(), responder,
                         [this](const boost::json::value& v) -> std::shared_ptr<ChannelSender> {
                             if (v.is_object() && v.as_object().contains("__channel__")) return channel;
                             return nullptr;
                         }};
        if (!dispatcher.invoke_handler(std::move(call))) responder->reject(not_found_text(name));
        return responder;
    }

    Outcome call(const std::string& name, const std::string& args_json = "{}",
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto r = send(name, args_json)->wait(limit);
        if (!r) return Outcome{false, "<no answer within the limit>"};
        return *r;
    }
};

}  // namespace zelvorn::testing
