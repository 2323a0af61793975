// The one road between the page and the back end: a named call with one JSON
// object of arguments, answered exactly once. Nothing here knows about the
// web view; src/framework implements these interfaces, tests fake them.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace zelvorn {

// Pre-serialised JSON for answers too large to build as a value first.
struct JsonText {
    std::string text;
};

using Answer = std::variant<boost::json::value, JsonText>;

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

// A body's failure: the text reaches the page unchanged.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
};

// An argument the framework refuses; the text is the framework's own.
class ArgError : public std::runtime_error {
public:
    explicit ArgError(std::string text) : std::runtime_error(std::move(text)) {}
};

}  // namespace zelvorn
