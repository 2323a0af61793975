// The framework's narrow call interface: how a call posted by the page is
// handed on to the program and answered, the channels and events it may send
// back, and the framework's own refusal texts. GTK-free, so that the program
// implements and tests its commands against it without a window; like all of
// src/framework it includes nothing of the program (src/lib).
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvorn::framework {

// Answers the page's promise. The framework guarantees that whatever thread
// calls these, the web view is touched only on its own thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string error_text) = 0;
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
    virtual bool emit(std::string_view event, const boost::json::value& payload) = 0;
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
