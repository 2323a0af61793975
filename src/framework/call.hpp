// The framework's narrow call interface: how a call posted by the page is
// handed on to the program and answered, the channels and events it may send
// back, and the framework's own refusal texts. GTK-free, so that the program
// implements and tests its commands against it without a window; like all of
// src/framework it includes nothing of the program (src/lib).
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn::framework {

// An answer that is one JSON object of long arrays, each all booleans or all
// numbers 0 to 65535: {"name": [...], ...} in the order given. Its JSON text
// is columns_json(); the bridge may carry it in a packed form instead
// (columns_packed()) that the page unpacks into the very same object.
struct Column {
    std::string name;
    bool bits = false;                  // booleans: a value other than 0 is true
    std::vector<std::uint16_t> values;
};
using Columns = std::vector<Column>;

std::string columns_json(const Columns& columns);

// Plain ASCII, so the web view takes it as an 8-bit string without
// converting it: "~", a JSON header [[name, 1 for booleans else 0, count],
// ...], a line feed, then each column in turn, six booleans a character or
// one number in three, each character '0' plus six bits (the low ones first).
// No JSON text begins with "~".
std::string columns_packed(const Columns& columns);

// Answers the page's promise. The framework guarantees that whatever thread
// calls these, the web view is touched only on its own thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string error_text) = 0;
    // Where the page is at the other end, this is a packed text; else JSON.
    virtual void resolve_columns(Columns columns) { resolve(columns_json(columns)); }
};

// One-way message stream to the page (the `onEvent` argument of the scans).
// `send` reports false when the message could not be delivered.
class ChannelSender {
public:
    virtual ~ChannelSender() = default;
    virtual bool send(const boost::json::value& message) = 0;
};

// What a command may ask of the application itself.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void exit(int code) = 0;
    // Sends an event to the page's listeners; false when it was not sent.
    // With `unheard`, the page itself says whether a listener heard it, and
    // `unheard` runs on the main thread when none did, or when the page's web
    // process no longer answers; not while a page is still starting.
    virtual bool emit(std::string_view event, const boost::json::value& payload,
                      std::function<void()> unheard = {}) = 0;
    // A close while no page can ask: the framework's own question (or the
    // close itself when nothing is unsaved).
    virtual void close_without_page() = 0;
};

// Turns an argument value into a channel, or null when the value is not one.
using ChannelOpener =
    std::function<std::shared_ptr<ChannelSender>(const boost::json::value&)>;

struct CommandCall {
    std::string name;
    boost::json::object args;
    std::shared_ptr<Responder> responder;
    ChannelOpener open_channel;
};

// An argument the framework refuses; the text is the framework's own.
class ArgError : public std::runtime_error {
public:
    explicit ArgError(std::string text) : std::runtime_error(std::move(text)) {}
};

// The texts of a call the framework refuses: a name nobody handles, an
// argument missing or unreadable (the reason is the JSON reader's, see
// framework/json_read.hpp).
std::string not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace zelvorn::framework
