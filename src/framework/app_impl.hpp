// Inside the framework only: the application object behind Builder.
#pragma once

#include "framework/app.hpp"
#include "framework/crash_limit.hpp"
#include "framework/single_instance.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace zelvorn::framework {

class App final : public AppHandle {
public:
    App();
    ~App() override;

    // AppHandle, callable from any thread.
    void exit(int code) override;
    bool emit(std::string_view event, const boost::json::value& payload, std::function<void()> unheard = {}) override;
    // Main thread only.
    void close_without_page() override;

    // Main thread only from here on.
    std::string build(const AppContext& ctx, const RunOptions& options);
    void handle_posted(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_close_request();
    void new_document();
    // The web process ended: the page and all it held are gone, the window stays.
    void on_page_gone(bool reload);
    // The notice's Reload button: the page is loaded once more.
    void reload_page();
    // The document shown is the stored page (not some other origin).
    bool from_page_origin() const;
    void evaluate(const std::string& script);
    // An emit whose hearing the page reports: true, false, or nothing while it starts.
    void emit_answered(std::uint64_t id, std::optional<bool> heard);
    // The view's verdict on its web process changed.
    void on_responsiveness_changed();
    void forget_window() { window_ = nullptr, view_ = nullptr, stack_ = nullptr, reload_button_ = nullptr; }

    std::uint64_t generation() const { return generation_.load(); }
    bool ended() const { return ended_.load(); }
    const std::string& origin() const { return origin_; }
    const std::string& product_name() const { return product_name_; }
    WebKitWebView* view() const { return view_; }
    GtkWindow* window() const { return window_; }
    int exit_code() {
        std::lock_guard lock(mutex_);
        return exit_code_.value_or(0);
    }

    void add_plugin(Plugin p) { plugins_.insert(p); }
    bool has_plugin(Plugin p) const { return plugins_.contains(p); }

    std::function<bool()> setup_;
    std::function<bool(AppHandle&)> close_handler_;
    std::function<bool(CommandCall)> invoke_handler_;
    std::function<bool()> unsaved_query_;
    std::function<void()> page_gone_handler_;
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> ended_{false};

    // The framework's own operations (operations.cpp).
    void run_operation(const std::string& name, boost::json::object args, std::shared_ptr<Responder> responder);

    // Test build: answers given ahead for the next native dialog of a kind.
    std::map<std::string, std::deque<boost::json::value>> preset_answers_;

private:
    void close_window();
    ChannelOpener channel_opener();
    GtkWidget* stopped_notice();
    void show_page_stopped();
    void close_now();
    void evaluate_heard(const std::string& script, std::function<void()> unheard);
    void settle_unheard(std::uint64_t id);

    std::string product_name_;
    std::string window_label_;
    std::string origin_;
    std::string start_url_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkStack* stack_ = nullptr;         // the page, or the notice that it stopped
    GtkWidget* reload_button_ = nullptr;
    bool page_stopped_ = false;
    bool close_question_open_ = false;
    // Emits waiting for the page to say whether it heard them: what to do if not.
    std::map<std::uint64_t, std::function<void()>> unheard_;
    std::uint64_t next_emit_ = 0;
    CrashLimit crash_limit_{3, std::chrono::minutes(1)};  // as the notice says
    std::atomic<std::uint64_t> generation_{0};
    std::set<Plugin> plugins_;
    std::unique_ptr<InstanceClaim> instance_;

    std::mutex mutex_;  // guards what follows
    std::optional<int> exit_code_;
    std::map<std::uint64_t, std::string> listeners_;  // listener id -> event name
    friend class Operations;
public:
    // Listener bookkeeping for the event operations.
    void add_listener(std::uint64_t id, std::string event) {
        std::lock_guard lock(mutex_);
        listeners_[id] = std::move(event);
    }
    void remove_listener(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }
};

}  // namespace zelvorn::framework
