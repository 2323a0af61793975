/*
 * Table-driven checks of the bridge's message helpers. parse_posted must split a posted text into
 * a command and its argument object, or return an error naming why it was refused. channel_id must
 * accept only a non-negative integer `__channel__` inside an object. The script builders must
 * embed event names and payloads as JSON literals.
 */
#include "framework/bridge_message.hpp"

#include <gtest/gtest.h>

namespace zf = zelvorn::framework;

namespace {

TEST(BridgeMessage, PostedTexts) {
    struct Case {
        const char* text;
        const char* cmd;    // null: refused
        const char* args;   // the argument object, as JSON
        const char* error;  // part of the error text when refused
    };
    // A missing or null `args` becomes an empty object, extra keys are ignored and an empty
    // command name is accepted. Only the message's shape is judged, not whether the command
    // exists.
    const Case cases[] = {
        {R"({"cmd":"exit_app","args":{}})", "exit_app", "{}", nullptr},
        {R"({"cmd":"set_unsaved_changes","args":{"dirty":true},"extra":1})", "set_unsaved_changes", R"({"dirty":true})", nullptr},
        {R"({"cmd":"x"})", "x", "{}", nullptr},
        {R"({"cmd":"x","args":null})", "x", "{}", nullptr},
        {R"({"cmd":""})", "", "{}", nullptr},
        {R"({"cmd":"x","args":[1]})", nullptr, nullptr, "not a JSON object"},
        {R"({"cmd":"x","args":"a"})", nullptr, nullptr, "not a JSON object"},
        {R"([])", nullptr, nullptr, "not a JSON object"},
        {R"("exit_app")", nullptr, nullptr, "not a JSON object"},
        {R"(42)", nullptr, nullptr, "not a JSON object"},
        {R"(null)", nullptr, nullptr, "not a JSON object"},
        {R"({})", nullptr, nullptr, "no `cmd`"},
        {R"({"args":{}})", nullptr, nullptr, "no `cmd`"},
        {R"({"cmd":5})", nullptr, nullptr, "not a string"},
        {R"({"cmd":null})", nullptr, nullptr, "not a string"},
        {R"({"cmd":["exit_app"]})", nullptr, nullptr, "not a string"},
        {R"({"cmd":"x",)", nullptr, nullptr, "not valid JSON"},
        {"", nullptr, nullptr, "not valid JSON"},
        {R"({"cmd":"x"} trailing)", nullptr, nullptr, "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto out = zf::parse_posted(c.text);
        if (c.cmd) {
            auto* call = std::get_if<zf::PostedCall>(&out);
            // The message is built only when the assertion fails, when `out` holds the error text,
            // so it shows why the text was refused.
            ASSERT_NE(call, nullptr) << c.text << " -> " << std::get<std::string>(out);
            EXPECT_EQ(call->cmd, c.cmd);
            // Comparing boost::json values makes the check independent of key order and spacing in
            // the expected text.
            EXPECT_EQ(boost::json::value(call->args), boost::json::parse(c.args)) << c.text;
        } else {
            auto* error = std::get_if<std::string>(&out);
            ASSERT_NE(error, nullptr) << c.text;
            // A substring match pins the reason but not the full wording.
            EXPECT_NE(error->find(c.error), std::string::npos) << c.text << " -> " << *error;
        }
    }
}

TEST(BridgeMessage, ChannelArguments) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> id;
    };
    // Negative, fractional and string ids, a differently named key and non-object values all give
    // nullopt, while 0 is a valid id.
    const Case cases[] = {
        {R"({"__channel__":7})", 7},
        {R"({"__channel__":0,"other":1})", 0},
        {R"({"__channel__":-1})", std::nullopt},
        {R"({"__channel__":1.5})", std::nullopt},
        {R"({"__channel__":"7"})", std::nullopt},
        {R"({"channel":7})", std::nullopt},
        {R"(7)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"([{"__channel__":7}])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(zf::channel_id(boost::json::parse(c.json)), c.id) << c.json;
}

TEST(BridgeMessage, ScriptsCarryTheirValuesAsJsonLiterals) {
    // Quotes and line breaks in an event name or payload must not end the literal.
    EXPECT_EQ(zf::emit_script("close-requested", nullptr),
              "window.__ZELVORN__ && window.__ZELVORN__.emit(\"close-requested\", null);");
    // The payload string holds a quote followed by script text. Both finds expect that quote
    // escaped, so the whole string stays one literal.
    auto s = zf::emit_script("a\"b\n", boost::json::parse(R"({"t":"x\");alert(1);//"})"));
    EXPECT_NE(s.find(R"(emit("a\"b\n", )"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("x\");alert(1);//")"), std::string::npos) << s;
    EXPECT_EQ(zf::channel_script(3, boost::json::parse(R"({"kind":"done"})")),
              "window.__ZELVORN__ && window.__ZELVORN__.channel(3, {\"kind\":\"done\"});");
}

}  // namespace
