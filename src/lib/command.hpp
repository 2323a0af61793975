// The program's side of the one road between the page and the back end: the
// framework's call interface (framework/call.hpp) under the names the command
// bodies use, plus what only the program knows: answers and body failures.
#pragma once

#include "framework/call.hpp"
#include "framework/json_read.hpp"

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <variant>

namespace zelvorn {

using framework::AppHandle;
using framework::ArgError;
using framework::ChannelOpener;
using framework::ChannelSender;
using framework::Column;
using framework::Columns;
using framework::CommandCall;
using framework::Responder;

using framework::invalid_arg_text;
using framework::missing_key_text;
using framework::not_found_text;

// The argument rules; the records' own readers join these overloads.
using framework::describe_json;
using framework::invalid_length;
using framework::invalid_type;
using framework::invalid_value;
using framework::missing_field;
using framework::read_value;
using framework::Reason;

// Pre-serialised JSON for answers too large to build as a value first.
struct JsonText {
    std::string text;
};

// Columns: an object of long arrays, which the bridge carries packed.
using Answer = std::variant<boost::json::value, JsonText, Columns>;

// A body's failure: the text reaches the page unchanged.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
};

}  // namespace zelvorn
