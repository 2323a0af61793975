// The GTK 3 + WebKitGTK 4.1 application: one window, the stored page through
// a custom scheme, the command bridge and the framework's operations.
#include "framework/app.hpp"

#include "framework/app_impl.hpp"
#include "framework/bridge_message.hpp"
#include "framework/call.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#ifdef ZELVORN_AUTOMATION
#include <csignal>
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvorn::framework {

namespace {

// Runs `fn` on the GTK main thread: at once when already there, else queued.
// Queued calls from one thread keep their order.
void on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    auto path = url.find('/', scheme_end + 3);
    return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

// The reply of one posted call. It is touched only on the main thread; the
// generation tells whether the page that asked is still the one shown.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::uint64_t generation;
};

// The reply's JSON text as a JavaScript string. Made from its bytes with
// their length, the text is taken as it stands when it is ASCII (JSON text
// mostly is); from a C string it would first be widened to UTF-16 whole and
// copied back. The bytes keep the text itself: no copy on this side.
JSCValue* reply_value(JSCContext* context, std::string&& text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

void finish_reply(App& app, PendingReply* p, bool ok, std::string&& text) {
    if (p->generation == app.generation()) {
        if (ok) {
            JSCValue* value = reply_value(p->context, std::move(text));
            webkit_script_message_reply_return_value(p->reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(p->reply, text.c_str());
        }
    }
    // A reply for a page that has gone is dropped unanswered.
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
}

class BridgeResponder final : public Responder {
public:
    BridgeResponder(App& app, PendingReply* p) : app_(app), pending_(p) {}
    ~BridgeResponder() override {
        // Whoever drops the last reference, the reply object dies on the main thread.
        if (!answered_.exchange(true)) {
            auto* p = pending_;
            App& app = app_;
            on_main([&app, p] { finish_reply(app, p, false, "The command ended without an answer"); });
        }
    }
    void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
    // Packed here, on the caller's thread: the main thread gets the text only.
    void resolve_columns(Columns columns) override { answer(true, columns_packed(columns)); }
    void reject(std::string error_text) override { answer(false, std::move(error_text)); }

private:
    void answer(bool ok, std::string text) {
        if (answered_.exchange(true)) return;  // exactly once
        auto* p = pending_;
        App& app = app_;
        on_main([&app, p, ok, text = std::move(text)]() mutable { finish_reply(app, p, ok, std::move(text)); });
    }
    App& app_;
    PendingReply* pending_;
    std::atomic<bool> answered_{false};
};

class PageChannel final : public ChannelSender {
public:
    PageChannel(App& app, std::uint64_t id, std::uint64_t generation) : app_(app), id_(id), generation_(generation) {}
    bool send(const boost::json::value& message) override {
        if (app_.generation() != generation_ || app_.ended()) return false;
        App& app = app_;
        auto generation = generation_;
        on_main([&app, generation, script = channel_script(id_, message)] {
            if (app.generation() == generation) app.evaluate(script);
        });
        return true;
    }

private:
    App& app_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

}  // namespace

// ---------------------------------------------------------------- App

App::App() = default;
App::~App() = default;

void App::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
    }
    ended_ = true;
    if (!loop_running_) {
        // No loop to hand the request to: end here, with the code asked for.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    on_main([] { gtk_main_quit(); });
}

bool App::emit(std::string_view event, const boost::json::value& payload, std::function<void()> unheard) {
    if (ended_ || !loop_running_) return false;
    if (!unheard) {
        std::lock_guard lock(mutex_);
        bool listened = false;
        for (const auto& [id, name] : listeners_) listened = listened || name == event;
        if (!listened) return false;
    }
    // With `unheard` the page answers even without listeners: one that has
    // not registered them yet may still be starting.
    auto generation = generation_.load();
    on_main([this, generation, script = emit_script(event, payload), unheard = std::move(unheard)]() mutable {
        if (generation_.load() != generation || ended_) return;
        if (!unheard) return evaluate(script);
        evaluate_heard(script, std::move(unheard));
    });
    return true;
}

void App::evaluate(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

namespace {

struct EmitAnswer {
    App* app;
    std::uint64_t id;
};

void on_emit_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EmitAnswer> answer(static_cast<EmitAnswer*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A page without the bridge, or one whose listeners are still to come,
    // answers neither true nor false; so does a page that went meanwhile.
    std::optional<bool> heard;
    if (value && jsc_value_is_boolean(value)) heard = jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    answer->app->emit_answered(answer->id, heard);
}

}  // namespace

void App::evaluate_heard(const std::string& script, std::function<void()> unheard) {
    if (!view_) return;
    // A web process stuck in a script would run this one never.
    if (!webkit_web_view_get_is_web_process_responsive(view_)) return unheard();
    auto id = ++next_emit_;
    unheard_[id] = std::move(unheard);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_emit_evaluated, new EmitAnswer{this, id});
}

void App::emit_answered(std::uint64_t id, std::optional<bool> heard) {
    if (heard == false) return settle_unheard(id);
    unheard_.erase(id);
}

void App::settle_unheard(std::uint64_t id) {
    auto it = unheard_.find(id);
    if (it == unheard_.end()) return;
    auto unheard = std::move(it->second);
    unheard_.erase(it);
    if (!ended_) unheard();
}

void App::on_responsiveness_changed() {
    if (!view_ || webkit_web_view_get_is_web_process_responsive(view_)) return;
    // What the stuck page was told it cannot answer; whatever it answers
    // once it runs again comes too late and is dropped.
    std::vector<std::uint64_t> waiting;
    for (const auto& [id, fn] : unheard_) waiting.push_back(id);
    for (auto id : waiting) settle_unheard(id);
}

void App::new_document() {
    ++generation_;
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

namespace {

constexpr const char* kStoppedText = "The page stopped after crashing 3 times within a minute.";
constexpr const char* kCloseTitle = "Unsaved changes";
constexpr const char* kCloseText =
    "The page has stopped, so the changes cannot be saved to the project file. Close without saving them?";
constexpr const char* kBusyCloseText =
    "The page is not responding. Its changes can be saved to the project file only by waiting until it responds "
    "and closing again. Close without saving them?";

}  // namespace

void App::on_page_gone(bool reload) {
    // Its listeners and pending replies went with it; an event sent now
    // would reach nobody, so a close with unsaved changes stays prevented
    // until the page is back, or until the notice takes its place.
    new_document();
    if (!reload || ended_ || !view_) return;
    if (page_gone_handler_) page_gone_handler_();
    if (!crash_limit_.reload_after_crash(CrashLimit::Clock::now())) return show_page_stopped();
    // Not inside the signal: the view is still tearing the old process down.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* app = static_cast<App*>(data);
            if (app->view_ && !app->ended_) webkit_web_view_load_uri(app->view_, app->start_url_.c_str());
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::show_page_stopped() {
    page_stopped_ = true;
    if (!stack_) return;
    gtk_stack_set_visible_child_name(stack_, "stopped");
    gtk_widget_grab_focus(reload_button_);
}

void App::reload_page() {
    if (!page_stopped_ || !view_ || ended_) return;
    page_stopped_ = false;
    gtk_stack_set_visible_child_name(stack_, "page");
    webkit_web_view_load_uri(view_, start_url_.c_str());
}

GtkWidget* App::stopped_notice() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(kStoppedText), FALSE, FALSE, 0);
    reload_button_ = gtk_button_new_with_label("Reload");
    gtk_widget_set_halign(reload_button_, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(reload_button_, "clicked", G_CALLBACK(+[](App* app) { app->reload_page(); }), this);
    gtk_box_pack_start(GTK_BOX(box), reload_button_, FALSE, FALSE, 0);
    return box;
}

void App::close_now() {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = 0;
    }
    close_window();
}

void App::close_without_page() {
    if (!unsaved_query_ || !unsaved_query_()) return close_now();
    if (close_question_open_) return;
    if (auto& q = preset_answers_["message"]; !q.empty()) {
        auto preset = std::move(q.front());
        q.pop_front();
        if (preset.is_string() && (preset.as_string() == "Don't Save" || preset.as_string() == "No")) close_now();
        return;
    }
    close_question_open_ = true;
    // A page that is only busy has not stopped: it may answer yet.
    bool busy = !page_stopped_ && view_ && !webkit_web_view_get_is_web_process_responsive(view_);
    GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", busy ? kBusyCloseText : kCloseText);
    gtk_window_set_title(GTK_WINDOW(dialog), kCloseTitle);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Don't Save", GTK_RESPONSE_NO);
    // Saving needs the page; losing the changes is never the default.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* app = static_cast<App*>(data);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         app->close_question_open_ = false;
                         if (response == GTK_RESPONSE_NO) app->close_now();
                     }),
                     this);
    gtk_widget_show_all(dialog);
}

bool App::from_page_origin() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(origin_);
}

void App::close_window() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void App::on_close_request() {
    if (page_stopped_) return close_without_page();
    if (close_handler_ && close_handler_(*this)) return;  // prevented
    // Being the only window, closing it ends the application.
    close_now();
}

ChannelOpener App::channel_opener() {
    auto generation = generation_.load();
    return [this, generation](const boost::json::value& v) -> std::shared_ptr<ChannelSender> {
        auto id = channel_id(v);
        if (!id) return nullptr;
        return std::make_shared<PageChannel>(*this, *id, generation);
    };
}

void App::handle_posted(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto* p = new PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), generation_.load()};
    auto responder = std::make_shared<BridgeResponder>(*this, p);

    if (!from_page_origin()) return responder->reject("Commands are accepted only from the stored page");
    if (!jsc_value_is_string(value)) return responder->reject("The command call is not a JSON text");
    char* raw = jsc_value_to_string(value);
    auto parsed = parse_posted(raw ? raw : "");
    g_free(raw);
    if (auto* error = std::get_if<std::string>(&parsed)) return responder->reject(*error);
    auto& call = std::get<PostedCall>(parsed);

    if (is_framework_operation(call.cmd)) {
        if (!operation_allowed(window_label_, call.cmd)) return responder->reject(refused_text(window_label_, call.cmd));
        return run_operation(call.cmd, std::move(call.args), responder);
    }
    std::string name = call.cmd;
    CommandCall command{std::move(call.cmd), std::move(call.args), responder, channel_opener()};
    bool handled = false;
    try {
        handled = invoke_handler_ && invoke_handler_(std::move(command));
    } catch (const std::exception& e) {
        return responder->reject(e.what());
    }
    if (!handled) responder->reject(not_found_text(name));
}

// ---------------------------------------------------------------- GTK glue

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<App*>(data)->on_close_request();
    return TRUE;  // the window goes only through close_window()
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<App*>(data)->on_close_request(); }

void on_destroy(GtkWidget*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->forget_window();
    gtk_main_quit();
}

gboolean on_posted(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<App*>(data)->handle_posted(value, reply);
    return TRUE;
}

void on_responsive_notify(GObject*, GParamSpec*, gpointer data) { static_cast<App*>(data)->on_responsiveness_changed(); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->new_document();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    // A crash or the memory limit: the stored page starts afresh from local
    // storage, which holds every change. An ending asked for by us stays ended.
    static_cast<App*>(data)->on_page_gone(reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: denied
    // Paste reads what any program put on the clipboard, for the stored page only.
    if (static_cast<App*>(data)->from_page_origin()) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* app = static_cast<App*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page never leaves its own origin, in this window or a new one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !std::string_view(uri).starts_with(app->origin())) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u(uri ? uri : "");
    std::optional<ServedFile> file;
    if (u.starts_with(kPageOrigin)) file = serve_stored(webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not a stored file: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(file->bytes));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer s) { delete static_cast<std::string*>(s); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

GdkPixbuf* icon_pixbuf(std::span<const unsigned char> png) {
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    return pixbuf;
}

#ifdef ZELVORN_AUTOMATION
// Tests count the page's drawings (the view library's commits) through the
// hook its developer tools attach to; the program built for users has none.
constexpr const char* kCommitCounter =
    "window.__zelvornCommits = 0;"
    "window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = { supportsFiber: true, isDisabled: false, renderers: new Map(),"
    " inject() { return 1; }, checkDCE() {}, onCommitFiberUnmount() {}, onPostCommitFiberRoot() {},"
    " onCommitFiberRoot() { window.__zelvornCommits++; } };";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<App*>(data)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<App*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->product_name().c_str());
    webkit_application_info_set_version(info, 2, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}
#endif

}  // namespace

std::string App::build(const AppContext& ctx, const RunOptions& options) {
    product_name_ = ctx.product_name;
    window_label_ = ctx.window.label;
    origin_ = origin_of(ctx.window.url);
    start_url_ = ctx.window.url;
    g_set_prgname(ctx.identifier.c_str());
    g_set_application_name(ctx.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    // Settled before anything opens the web view's store.
    instance_ = InstanceClaim::claim(std::string(g_get_user_data_dir()) + "/" + ctx.identifier, [this] {
        if (window_) gtk_window_present(window_);
    });
    switch (instance_->outcome()) {
    case InstanceClaim::Outcome::first:
        break;
    case InstanceClaim::Outcome::handed_over: {
        std::lock_guard lock(mutex_);
        exit_code_ = 0;
        ended_ = true;
        return {};
    }
    case InstanceClaim::Outcome::alone:
        // Not a reason to stay away: this copy shares the web view's store with any other.
        std::fprintf(stderr, "starting without the hand-over to a running copy: %s\n", instance_->error().c_str());
        break;
    }

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "app", serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    bool automated = false;
#ifdef ZELVORN_AUTOMATION
    automated = options.automation;
    if (automated) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::zelvorn", G_CALLBACK(on_posted), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelvorn", nullptr))
        return "cannot register the command bridge";
#ifdef ZELVORN_AUTOMATION
    if (automated) {
        WebKitUserScript* counter = webkit_user_script_new(kCommitCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, counter);
        webkit_user_script_unref(counter);
    }
#endif

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    // Tables and a chart of small changing texts: painting only what changed
    // is cheap on any machine, while compositing every change costs a GPU,
    // or several cores in a software renderer where there is none. One path
    // for all machines, so that what runs is what was measured here.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_notify), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    // Paste's native fallback for text offered only as plain X11 text. The view
    // shows nothing but the stored page (decide-policy refuses the rest).
    webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view_), TRUE);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, ctx.window.title.c_str());
    gtk_window_set_default_size(window_, ctx.window.width, ctx.window.height);
    GdkGeometry hints{};
    hints.min_width = ctx.window.min_width;
    hints.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = icon_pixbuf(ctx.window.icon_png)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    } else {
        return "cannot decode the window icon";
    }
    stack_ = GTK_STACK(gtk_stack_new());
    gtk_stack_add_named(stack_, GTK_WIDGET(view_), "page");
    gtk_stack_add_named(stack_, stopped_notice(), "stopped");
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(stack_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view_, ctx.window.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
}

// ---------------------------------------------------------------- Builder

Builder::Builder() : app_(std::make_unique<App>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin p) {
    app_->add_plugin(p);
    return *this;
}
Builder& Builder::setup(std::function<bool()> step) {
    app_->setup_ = std::move(step);
    return *this;
}
Builder& Builder::on_close_requested(std::function<bool(AppHandle&)> handler) {
    app_->close_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::invoke_handler(std::function<bool(CommandCall)> handler) {
    app_->invoke_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::unsaved_changes(std::function<bool()> query) {
    app_->unsaved_query_ = std::move(query);
    return *this;
}
Builder& Builder::on_page_gone(std::function<void()> handler) {
    app_->page_gone_handler_ = std::move(handler);
    return *this;
}
AppHandle& Builder::handle() { return *app_; }

Builder::Outcome Builder::run(AppContext context, RunOptions options) {
    if (auto error = app_->build(context, options); !error.empty()) return {std::nullopt, error};
    // Handed over to the copy already running: nothing of this one starts.
    if (app_->ended_) return {app_->exit_code(), {}};
    if (app_->setup_ && !app_->setup_()) return {std::nullopt, "the setup step failed"};
    if (app_->ended_) return {app_->exit_code(), {}};
    app_->loop_running_ = true;
    gtk_main();
    app_->loop_running_ = false;
    return {app_->exit_code(), {}};
}

}  // namespace zelvorn::framework
