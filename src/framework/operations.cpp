// The framework's own operations that the page may call: events, dialogs,
// opening a web address, the credential store (and, in the test build, preset
// dialog answers). The permission check has already passed.
#include "framework/app_impl.hpp"
#include "framework/call.hpp"
#include "framework/credentials.hpp"
#include "framework/json_read.hpp"
#include "framework/save_name.hpp"

#include <algorithm>
#include <cctype>

namespace zelvorn::framework {

namespace {

using boost::json::object;
using boost::json::value;

// Reads one argument with the same rules and texts as the program's commands.
template <class T>
T required(const std::string& op, const object& args, std::string_view key) {
    // An absent key and a value that read_value refuses both throw ArgError, which run_operation's
    // catch turns into a rejection carrying its text; an explicit null is handed to read_value,
    // unlike in optional_text.
    const auto* v = args.if_contains(key);
    if (!v) throw ArgError(missing_key_text(op, key));
    T out{};
    if (auto reason = read_value(*v, out)) throw ArgError(invalid_arg_text(op, key, *reason));
    return out;
}

// An absent key and a JSON null both give nullopt; any other value that is not read as text throws
// ArgError as in required.
std::optional<std::string> optional_text(const std::string& op, const object& args, std::string_view key) {
    const auto* v = args.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    std::string out;
    if (auto reason = read_value(*v, out)) throw ArgError(invalid_arg_text(op, key, *reason));
    return out;
}

// The value is serialized to JSON text, so a string answer arrives quoted, e.g. OK is sent as "OK"
// with its quotes.
void answer(Responder& r, const value& v) { r.resolve(boost::json::serialize(v)); }

// ---- message box

struct MessageButtons {
    // Each button's label, or empty when that button was not asked for; the label is also what the
    // page receives when the button is pressed.
    std::optional<std::string> yes, no, cancel, ok;
};

// Validates every argument first, then either answers from a preset queue or shows a modal GTK
// dialog whose response handler resolves the responder later; the function returns before the user
// answers.
void show_message(App& app, const std::string& op, const object& args, std::shared_ptr<Responder> responder) {
    auto message = required<std::string>(op, args, "message");
    auto title = optional_text(op, args, "title");
    // Any kind other than "warning" or "error", including an absent one, gives an information
    // icon.
    auto kind = optional_text(op, args, "kind").value_or("info");
    MessageButtons b;
    if (const auto* buttons = args.if_contains("buttons"); buttons && !buttons->is_null()) {
        // A buttons value that is neither null nor an object is refused; null counts as absent.
        if (!buttons->is_object()) throw ArgError(invalid_arg_text(op, "buttons", *invalid_type(*buttons, "an object")));
        const auto& bo = buttons->as_object();
        b.yes = optional_text(op, bo, "yes");
        b.no = optional_text(op, bo, "no");
        b.cancel = optional_text(op, bo, "cancel");
        b.ok = optional_text(op, bo, "ok");
    }
    // With no button named at all, a single OK button is shown, e.g. for an empty buttons object.
    if (!b.yes && !b.no && !b.cancel && !b.ok) b.ok = "OK";
    // Closing the box without a button must never read as "yes" or "no".
    std::string closed = b.cancel.value_or("Cancel");

    // Queued preset answers are used first in, first out, one per call; arguments are validated
    // above, so a malformed call is refused even with a preset waiting.
    if (auto& q = app.preset_answers_["message"]; !q.empty()) {
        auto preset = std::move(q.front());
        q.pop_front();
        return answer(*responder, preset);
    }

    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(app.window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // Maps each GTK response id to the label the page gets back; handed to Pending below, which
    // owns and frees it.
    auto* labels = new std::map<int, std::string>;
    // Adds a button only for a label that was given, recording which response id reports which
    // label.
    auto add = [&](const std::optional<std::string>& label, int response) {
        if (!label) return;
        gtk_dialog_add_button(GTK_DIALOG(dialog), label->c_str(), response);
        (*labels)[response] = *label;
    };
    // The order of these calls sets the order of the buttons: cancel, no, ok, yes.
    add(b.cancel, GTK_RESPONSE_CANCEL);
    add(b.no, GTK_RESPONSE_NO);
    add(b.ok, GTK_RESPONSE_OK);
    add(b.yes, GTK_RESPONSE_YES);
    // Enter picks Yes when there is one, otherwise OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), b.yes ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    (*labels)[GTK_RESPONSE_DELETE_EVENT] = closed;

    // What the response handler needs after this function has returned; it stays on the heap until
    // GTK drops the signal's closure.
    struct Pending {
        std::shared_ptr<Responder> responder;
        std::unique_ptr<std::map<int, std::string>> labels;
        std::string closed;
    };
    // Takes over the label map, so deleting Pending frees both.
    auto* pending = new Pending{std::move(responder), std::unique_ptr<std::map<int, std::string>>(labels), closed};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // Any response without a recorded label, such as a close through the window manager,
            // reports the closed text, e.g. Cancel's label or "Cancel".
            auto* p = static_cast<Pending*>(data);
            auto it = p->labels->find(response);
            p->responder->resolve(boost::json::serialize(value(it != p->labels->end() ? it->second : p->closed)));
            // Destroying the dialog releases the closure and deletes Pending, so the answer is
            // sent before this and p is not touched after.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

// ---- file dialogs

// The extension that a filter gives a bare name, kept on the filter object.
constexpr const char* kFilterExtension = "zelvorn-extension";

// The state a chooser's response handler needs: the responder to answer and whether it is a save
// dialog.
struct FileDialog {
    std::shared_ptr<Responder> responder;
    bool save;
};

// Answers first, then destroys the chooser, which also frees the FileDialog attached to its
// response signal.
void finish_file_dialog(GtkWidget* chooser, Responder& r, const value& out) {
    r.resolve(boost::json::serialize(out));
    gtk_widget_destroy(chooser);
}

// GTK's own overwrite question looks at the typed name, not at the one
// written; so this one, worded as GTK's, asks about the name written. On
// Cancel the chooser stays open for another name, as with GTK's.
void ask_to_replace(GtkWidget* chooser, std::shared_ptr<Responder> responder, const std::string& path) {
    // Only the file's name and its folder's name are shown, e.g. /home/u/plants/a.json gives
    // a.json and plants; the three strings are freed once the texts are built.
    gchar* name = g_path_get_basename(path.c_str());
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* folder = g_path_get_basename(dir);
    // Modal over the chooser, so the chooser is blocked until this question is answered.
    GtkWidget* question = gtk_message_dialog_new(
        GTK_WINDOW(chooser), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "A file named \u201c%s\u201d already exists.  Do you want to replace it?", name);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question),
                                             "The file already exists in \u201c%s\u201d.  Replacing it will overwrite its contents.",
                                             folder);
    gtk_window_set_title(GTK_WINDOW(question), (std::string("Replace ") + name + "?").c_str());
    gtk_dialog_add_button(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(question), "_Replace", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    g_free(name);
    g_free(dir);
    g_free(folder);

    struct Ask {
        GtkWidget* chooser;
        std::shared_ptr<Responder> responder;
        std::string path;
    };
    g_signal_connect_data(
        question, "response",
        G_CALLBACK(+[](GtkDialog* q, gint response, gpointer data) {
            // Copied to locals because the destroy below ends the Ask's life; the responder copy
            // keeps the Responder alive for finish_file_dialog.
            auto* a = static_cast<Ask*>(data);
            GtkWidget* chooser = a->chooser;
            auto responder = a->responder;
            auto path = a->path;
            gtk_widget_destroy(GTK_WIDGET(q));  // frees `a`
            // Only Replace finishes; Cancel or closing the question leaves the chooser open and
            // the responder unanswered.
            if (response == GTK_RESPONSE_ACCEPT) finish_file_dialog(chooser, *responder, value(path));
        }),
        new Ask{chooser, std::move(responder), path}, [](gpointer data, GClosure*) { delete static_cast<Ask*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(question);
}

// Validates arguments, then answers from a preset or opens a modal GTK chooser; the page gets the
// chosen path as a string, or null when the chooser is cancelled or closed.
void show_file_dialog(App& app, const std::string& op, bool save, const object& args,
                      std::shared_ptr<Responder> responder) {
    auto title = optional_text(op, args, "title");
    auto default_path = optional_text(op, args, "defaultPath");
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    if (const auto* f = args.if_contains("filters"); f && !f->is_null()) {
        // Each filter must be an object with a text name and a list of text extensions, e.g.
        // {"name":"Plants","extensions":["json"]}.
        if (!f->is_array()) throw ArgError(invalid_arg_text(op, "filters", *invalid_type(*f, "a list of filters")));
        for (const auto& item : f->as_array()) {
            if (!item.is_object()) throw ArgError(invalid_arg_text(op, "filters", *invalid_type(item, "a filter")));
            filters.emplace_back(required<std::string>(op, item.as_object(), "name"),
                                 required<std::vector<std::string>>(op, item.as_object(), "extensions"));
        }
    }

    // Same preset scheme as the message box, with separate queues for save and open.
    if (auto& q = app.preset_answers_[save ? "save" : "open"]; !q.empty()) {
        auto preset = std::move(q.front());
        q.pop_front();
        return answer(*responder, preset);
    }

    // Without a title the chooser is called Save File or Open File.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title ? title->c_str() : (save ? "Save File" : "Open File"), app.window(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Off: the question is asked below, for the name that is written.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    for (const auto& [name, extensions] : filters) {
        // Each filter carries its default extension, copied with g_strdup and freed with the
        // filter, so the response handler can read it from whichever filter is selected.
        GtkFileFilter* filter = new_file_filter(name, extensions);
        g_object_set_data_full(G_OBJECT(filter), kFilterExtension, g_strdup(filter_default_extension(extensions).c_str()), g_free);
        gtk_file_chooser_add_filter(chooser, filter);
    }
    // An empty defaultPath is ignored like an absent one.
    if (default_path && !default_path->empty()) {
        const std::string& p = *default_path;
        // An existing folder simply opens; any other path is split into folder and name.
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            gchar* dir = g_path_get_dirname(p.c_str());
            gchar* base = g_path_get_basename(p.c_str());
            // A relative defaultPath keeps the chooser's own folder and contributes only its name.
            if (g_path_is_absolute(p.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
            // A save dialog offers the name even when no such file exists; an open dialog selects
            // the file only if it exists.
            if (save) gtk_file_chooser_set_current_name(chooser, base);
            else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, p.c_str());
            g_free(dir);
            g_free(base);
        }
    }
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            const auto& p = *static_cast<FileDialog*>(data);
            // Cancel and closing the window give no file and resolve with null.
            gchar* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
            if (!file) return finish_file_dialog(GTK_WIDGET(d), *p.responder, nullptr);
            std::string path = file;
            g_free(file);
            if (p.save) {
                GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d));
                // With no filter selected, or one whose stored extension is empty, the typed name
                // is kept as it is.
                const auto* ext = filter ? static_cast<const char*>(g_object_get_data(G_OBJECT(filter), kFilterExtension)) : nullptr;
                // e.g. typing plant under a filter with ["json"] gives .../plant.json, and this
                // name, not the typed one, is then checked on disk.
                path = with_default_extension(path, ext ? ext : "");
                switch (save_target(path)) {
                case SaveTarget::new_file:
                    break;
                case SaveTarget::existing_file:
                    // The chooser stays open and unanswered until the question is answered.
                    return ask_to_replace(GTK_WIDGET(d), p.responder, path);
                case SaveTarget::folder:
                    // Into the folder, with the name field emptied, as for a typed folder name.
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), path.c_str());
                    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "");
                    // The responder stays unanswered while the user picks again inside the folder.
                    return;
                }
            }
            // A new file in a save dialog, or any file picked in an open dialog, is reported as it
            // stands.
            finish_file_dialog(GTK_WIDGET(d), *p.responder, value(path));
        }),
        new FileDialog{std::move(responder), save}, [](gpointer data, GClosure*) { delete static_cast<FileDialog*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

// ---- shell

bool openable(const std::string& url) {
    std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

// The address is read from the key "path"; a refused address never reaches the desktop's launcher.
void open_url(const std::string& op, const object& args, Responder& responder) {
    auto url = required<std::string>(op, args, "path");
    if (!openable(url)) return responder.reject("Only http, https and mailto addresses can be opened: " + url);
    GError* error = nullptr;
    // The failure text comes from GLib's error when one is set; the error is cleared before
    // rejecting.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = "Cannot open " + url + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return responder.reject(text);
    }
    // Success is answered with JSON null.
    answer(responder, nullptr);
}

// A failed store call rejects with its error text; a get with a stored secret answers it as a
// string, while a get without one and every set or delete answer null.
void finish_credential(const std::shared_ptr<Responder>& responder, const CredentialResult& r, bool with_secret) {
    if (!r.ok) return responder->reject(r.error);
    if (with_secret && r.secret) return answer(*responder, value(*r.secret));
    answer(*responder, nullptr);
}

}  // namespace

// Dispatches one framework operation by name; each branch answers or rejects the responder, at
// once or from a later callback, and an exception thrown while reading arguments becomes a
// rejection with its text.
void App::run_operation(const std::string& name, object args, std::shared_ptr<Responder> responder) {
    try {
        if (name == "plugin:event|listen") {
            auto event = required<std::string>(name, args, "event");
            // The page's handler id doubles as the listener id and is echoed back as the answer.
            auto id = required<std::uint64_t>(name, args, "handler");
            add_listener(id, std::move(event));
            return answer(*responder, value(id));
        }
        if (name == "plugin:event|unlisten") {
            // The event name must be present and valid even though only eventId decides what is
            // removed.
            required<std::string>(name, args, "event");
            remove_listener(required<std::uint64_t>(name, args, "eventId"));
            return answer(*responder, nullptr);
        }
        if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
            auto event = required<std::string>(name, args, "event");
            const auto* payload = args.if_contains("payload");
            // A missing payload is emitted as null; emit_to is handled exactly like emit.
            emit(event, payload ? *payload : value(nullptr));
            return answer(*responder, nullptr);
        }
        // Checked once for all dialog operations, before any of their arguments are read.
        if (name.starts_with("plugin:dialog|") && !has_plugin(Plugin::dialog))
            return responder->reject("The dialog plug-in is not installed");
        if (name == "plugin:dialog|message") return show_message(*this, name, args, std::move(responder));
        if (name == "plugin:dialog|save") return show_file_dialog(*this, name, true, args, std::move(responder));
        if (name == "plugin:dialog|open") return show_file_dialog(*this, name, false, args, std::move(responder));
        if (name == "plugin:shell|open") {
            if (!has_plugin(Plugin::shell)) return responder->reject("The shell plug-in is not installed");
            return open_url(name, args, *responder);
        }
        if (name == "plugin:credentials|get")
            return credential_get([responder](CredentialResult r) { finish_credential(responder, r, true); });
        if (name == "plugin:credentials|set") {
            auto secret = required<std::string>(name, args, "secret");
            return credential_set(secret, [responder](CredentialResult r) { finish_credential(responder, r, false); });
        }
        if (name == "plugin:credentials|delete")
            return credential_delete([responder](CredentialResult r) { finish_credential(responder, r, false); });
#ifdef ZELVORN_AUTOMATION
        if (name == "plugin:automation|preset_dialog") {
            auto kind = required<std::string>(name, args, "kind");
            // One queue per dialog kind; any other kind is refused.
            if (kind != "message" && kind != "save" && kind != "open")
                throw ArgError(invalid_arg_text(name, "kind", "expected one of message, save, open"));
            const auto* preset = args.if_contains("answer");
            if (!preset) throw ArgError(missing_key_text(name, "answer"));
            // A message box always answers with a label, so only save and open presets may be
            // null, standing for a cancelled chooser.
            if (!preset->is_string() && !(kind != "message" && preset->is_null()))
                throw ArgError(invalid_arg_text(name, "answer", *invalid_type(*preset, "a text")));
            // Kept as given and handed back as the answer of the next dialog of that kind.
            preset_answers_[kind].push_back(*preset);
            return answer(*responder, nullptr);
        }
#endif
        // Any name not matched above, including automation operations in a build without them, is
        // refused.
        responder->reject("Operation " + name + " is not available");
    } catch (const std::exception& e) {
        // ArgError and other standard exceptions end here, so an argument error becomes a
        // rejection rather than an unanswered call.
        responder->reject(e.what());
    }
}

}  // namespace zelvorn::framework
