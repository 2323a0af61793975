#include "lib/shell.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using zelvorn::testing::Harness;

namespace {

TEST(Dispatcher, UnknownNamesAreNotFoundAndCaseMatters) {
    Harness h;
    for (const char* name : {"no_such_command", "Set_Unsaved_Changes", "EXIT_APP", ""}) {
        auto out = h.call(name);
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.text, zelvorn::not_found_text(name));
    }
}

struct FlagCase {
    const char* args;
    bool accepted;
    const char* text_part;  // part of the answer text
};

TEST(Dispatcher, SetUnsavedChangesArgumentRules) {
    const FlagCase cases[] = {
        {R"({"dirty":true})", true, "null"},
        {R"({"dirty":false,"extra":[1,2]})", true, "null"},
        {R"({})", false, "missing required key dirty"},
        {R"({"dirty":1})", false, "invalid type: integer `1`, expected a boolean"},
        {R"({"dirty":"true"})", false, "expected a boolean"},
        {R"({"dirty":null})", false, "expected a boolean"},
        {R"({"dirty":false,"path":"/home/u/plant.json"})", true, "null"},
        {R"({"dirty":true,"path":null})", true, "null"},
        {R"({"dirty":true,"path":7})", false, "invalid type: integer `7`, expected a string"},
        {R"({"path":"/home/u/plant.json"})", false, "missing required key dirty"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.state.unsaved_changes = true;
        h.state.project_path.with([](auto& p) { p = "/before.json"; });
        auto out = h.call("set_unsaved_changes", c.args);
        EXPECT_EQ(out.ok, c.accepted) << c.args;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.args << " -> " << out.text;
        if (!c.accepted) {
            EXPECT_NE(out.text.find("set_unsaved_changes"), std::string::npos) << out.text;
            EXPECT_TRUE(h.state.unsaved_changes) << "a refused call must leave the flag: " << c.args;
            EXPECT_EQ(h.state.project_path.with([](auto& p) { return p; }), "/before.json")
                << "a refused call must leave the path: " << c.args;
        }
    }
}

// A page that starts after its web process died asks what the one before it
// reported last; a first start hears that nothing is unsaved and no file is open.
// The dirty flag and path of an answer of get_project_state.
boost::json::value project_part(const std::string& answer) {
    auto v = boost::json::parse(answer);
    const auto& o = v.as_object();
    return boost::json::object{{"dirty", o.at("dirty")}, {"path", o.at("path")}};
}

TEST(Dispatcher, ProjectStateIsWhatThePageReportedLast) {
    struct Case {
        std::vector<const char*> reports;
        const char* state;
    };
    const Case cases[] = {
        {{}, R"({"dirty":false,"path":null})"},
        {{R"({"dirty":true})"}, R"({"dirty":true,"path":null})"},
        {{R"({"dirty":false,"path":"/p/a.json"})", R"({"dirty":true,"path":"/p/a.json"})"}, R"({"dirty":true,"path":"/p/a.json"})"},
        // Save As to another file, and a report without a path (nothing open).
        {{R"({"dirty":true,"path":"/p/a.json"})", R"({"dirty":false,"path":"/p/b.json"})"}, R"({"dirty":false,"path":"/p/b.json"})"},
        {{R"({"dirty":true,"path":"/p/a.json"})", R"({"dirty":true})"}, R"({"dirty":true,"path":null})"},
        // A refused report changes nothing.
        {{R"({"dirty":true,"path":"/p/a.json"})", R"({"dirty":false,"path":1})"}, R"({"dirty":true,"path":"/p/a.json"})"},
    };
    for (const auto& c : cases) {
        Harness h;
        for (const char* r : c.reports) h.call("set_unsaved_changes", r);
        auto out = h.call("get_project_state");
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(project_part(out.text), boost::json::parse(c.state)) << (c.reports.empty() ? "" : c.reports.back());
    }
    // The close follows the same flag, and exit_app clears it for every later reader.
    Harness h;
    h.call("set_unsaved_changes", R"({"dirty":true,"path":"/p/a.json"})");
    h.call("exit_app");
    EXPECT_EQ(project_part(h.call("get_project_state").text), boost::json::parse(R"({"dirty":false,"path":"/p/a.json"})"));
}

// The rest of what a page that starts again hears: the fingerprint of the
// tables in its storage, what it ran, when it stopped (once), and what the
// back end still runs for it.
TEST(Dispatcher, PageStateIsKeptForThePageThatStartsAfterAStop) {
    Harness h;
    auto state = [&h] { return boost::json::parse(h.call("get_project_state").text).as_object(); };
    auto first = state();
    for (const char* key : {"tables", "running", "stoppedAt", "log", "mqtt"}) EXPECT_TRUE(first.at(key).is_null()) << key;

    ASSERT_TRUE(h.call("set_page_state", R"({"tables":"5f3a","running":{"connected":[0,2],"polling":true}})").ok);
    auto s = state();
    EXPECT_EQ(s.at("tables"), boost::json::value("5f3a"));
    EXPECT_EQ(s.at("running"), boost::json::parse(R"({"connected":[0,2],"polling":true})"));
    EXPECT_TRUE(s.at("stoppedAt").is_null()) << "no stop, no restart";

    // A refused write to storage: no fingerprint, and the running state is replaced as a whole.
    ASSERT_TRUE(h.call("set_page_state", R"({"tables":null,"running":{"connected":[],"polling":false}})").ok);
    EXPECT_TRUE(state().at("tables").is_null());
    EXPECT_EQ(state().at("running"), boost::json::parse(R"({"connected":[],"polling":false})"));
    auto refused = h.call("set_page_state", R"({"tables":3})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("expected a string"), std::string::npos) << refused.text;

    // A stop is told to the next page only, whether the web process ended or the views threw.
    zelvorn::note_page_stopped(h.state);
    auto stopped = state().at("stoppedAt");
    ASSERT_TRUE(stopped.is_int64()) << stopped;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(stopped.as_int64(), now);
    EXPECT_GT(stopped.as_int64(), now - 60000);
    EXPECT_TRUE(state().at("stoppedAt").is_null());
    ASSERT_TRUE(h.call("page_stopped").ok);
    EXPECT_TRUE(state().at("stoppedAt").is_int64());
    EXPECT_TRUE(state().at("stoppedAt").is_null());
}

TEST(Dispatcher, FlagFollowsTheLatestReport) {
    Harness h;
    EXPECT_FALSE(h.state.unsaved_changes);
    ASSERT_TRUE(h.call("set_unsaved_changes", R"({"dirty":true})").ok);
    EXPECT_TRUE(h.state.unsaved_changes);
    EXPECT_TRUE(zelvorn::handle_close_request(h.state, h.app));
    EXPECT_EQ(h.app.events, std::vector<std::string>{"close-requested"});
    ASSERT_TRUE(h.call("set_unsaved_changes", R"({"dirty":false})").ok);
    EXPECT_FALSE(zelvorn::handle_close_request(h.state, h.app));
    EXPECT_EQ(h.app.events.size(), 1u);
}

TEST(Dispatcher, ACloseThatNoListenerHearsAsksNatively) {
    Harness h;
    ASSERT_TRUE(h.call("set_unsaved_changes", R"({"dirty":true})").ok);
    h.app.emit_fails = true;
    // Each close tries to tell the page, and asks natively when nobody hears;
    // none goes ahead by itself.
    EXPECT_TRUE(zelvorn::handle_close_request(h.state, h.app));
    EXPECT_TRUE(zelvorn::handle_close_request(h.state, h.app));
    EXPECT_EQ(h.app.events, (std::vector<std::string>{"close-requested", "close-requested"}));
    EXPECT_EQ(h.app.native_questions, 2);
    EXPECT_TRUE(h.state.unsaved_changes);
    // A page that hears it asks itself.
    h.app.emit_fails = false;
    EXPECT_TRUE(zelvorn::handle_close_request(h.state, h.app));
    EXPECT_EQ(h.app.events.size(), 3u);
    EXPECT_EQ(h.app.native_questions, 2);
    EXPECT_FALSE(h.app.exit_code.has_value());
}

// One close, one question: the page asks only about a close the program has
// not asked about itself, and the program asks only about one the page has
// not taken up; whichever comes first has it.
TEST(Dispatcher, ACloseIsAskedAboutOnceByThePageOrTheProgram) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "page": the page asks whether it stands; "unheard": the page stopped answering
        std::vector<bool> page_answers;
        int native_questions;
    };
    const Case cases[] = {
        {"the page takes it", {"page"}, {true}, 0},
        {"the page takes it, then stops answering", {"page", "unheard"}, {true}, 0},
        {"the program asks, then the page recovers", {"unheard", "page"}, {false}, 1},
        {"the page's listener runs twice", {"page", "page"}, {true, false}, 0},
        {"nobody settles it", {}, {}, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        ASSERT_TRUE(h.call("set_unsaved_changes", R"({"dirty":true})").ok);
        h.app.keep_unheard = true;
        EXPECT_TRUE(zelvorn::handle_close_request(h.state, h.app)) << c.name;
        auto payloads = h.app.payloads_of("close-requested");
        ASSERT_EQ(payloads.size(), 1u);
        auto close = boost::json::parse(payloads[0]).at("close");
        ASSERT_EQ(h.app.kept_unheard.size(), 1u);
        std::vector<bool> answers;
        for (const auto& step : c.steps) {
            if (step == "unheard") {
                h.app.kept_unheard[0]();
                continue;
            }
            auto out = h.call("close_request_stands", boost::json::serialize(boost::json::object{{"close", close}}));
            ASSERT_TRUE(out.ok) << c.name << ": " << out.text;
            answers.push_back(out.text == "true");
        }
        EXPECT_EQ(answers, c.page_answers) << c.name;
        EXPECT_EQ(h.app.native_questions, c.native_questions) << c.name;
        EXPECT_TRUE(h.state.unsaved_changes) << c.name;
    }
}

TEST(Dispatcher, EachCloseStandsOnItsOwn) {
    Harness h;
    ASSERT_TRUE(h.call("set_unsaved_changes", R"({"dirty":true})").ok);
    h.app.keep_unheard = true;
    // The first close goes unheard and the program asks; the page, back
    // again, hears the second one after the first one.
    zelvorn::handle_close_request(h.state, h.app);
    zelvorn::handle_close_request(h.state, h.app);
    auto payloads = h.app.payloads_of("close-requested");
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_NE(payloads[0], payloads[1]);
    h.app.kept_unheard[0]();
    EXPECT_EQ(h.app.native_questions, 1);
    auto stands = [&](const std::string& payload) { return h.call("close_request_stands", payload).text; };
    EXPECT_EQ(stands(payloads[0]), "false");
    EXPECT_EQ(stands(payloads[1]), "true");
    h.app.kept_unheard[1]();
    EXPECT_EQ(h.app.native_questions, 1);
    // A number never given, and arguments that are not one.
    EXPECT_EQ(stands(R"({"close":999})"), "false");
    for (const char* bad : {R"({})", R"({"close":"1"})", R"({"close":-1})"}) {
        auto out = h.call("close_request_stands", bad);
        EXPECT_FALSE(out.ok) << bad;
        EXPECT_NE(out.text.find("close_request_stands"), std::string::npos) << out.text;
    }
}

TEST(Dispatcher, ExitAppClearsTheFlagAndExitsWithZero) {
    Harness h;
    h.state.unsaved_changes = true;
    auto out = h.call("exit_app");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.text, "null");
    EXPECT_FALSE(h.state.unsaved_changes);
    EXPECT_EQ(h.app.exit_code, 0);
}

// Notes on which thread the answer came.
class ThreadNotingResponder : public zelvorn::Responder {
public:
    void resolve(std::string json_text) override { note(std::move(json_text)); }
    void reject(std::string error_text) override { note(std::move(error_text)); }
    std::optional<std::thread::id> thread;
    std::string text;

private:
    void note(std::string t) {
        thread = std::this_thread::get_id();
        text = std::move(t);
    }
};

// The window's thread runs these bodies itself: the answer and the effect are
// there before the dispatcher returns, never on a worker of the run time.
TEST(Dispatcher, InlineCommandsAnswerOnTheCallingThreadBeforeReturning) {
    struct Case {
        const char* name;
        const char* args;
        bool flag_before;
        bool flag_after;
        const char* answer = "null";
        bool project_only = false;  // the answer's dirty flag and path
    };
    const Case cases[] = {
        {"set_unsaved_changes", R"({"dirty":true})", false, true},
        {"exit_app", "{}", true, false},
        {"get_project_state", "{}", true, true, R"({"dirty":true,"path":null})", true},
        {"set_page_state", R"({"tables":null})", true, true},
        {"page_stopped", "{}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.state.unsaved_changes = c.flag_before;
        auto responder = std::make_shared<ThreadNotingResponder>();
        ASSERT_TRUE(h.dispatcher.invoke_handler({c.name, boost::json::parse(c.args).as_object(), responder, nullptr}));
        ASSERT_TRUE(responder->thread.has_value()) << "not answered before the dispatcher returned";
        EXPECT_EQ(*responder->thread, std::this_thread::get_id());
        EXPECT_EQ(c.project_only ? project_part(responder->text) : boost::json::parse(responder->text), boost::json::parse(c.answer));
        EXPECT_EQ(h.state.unsaved_changes.load(), c.flag_after);
    }
}

struct IntCase {
    const char* json;
    bool accepted;
};

template <class T>
void check_unsigned(const std::vector<IntCase>& cases) {
    for (const auto& c : cases) {
        T out{};
        auto reason = zelvorn::read_value(boost::json::parse(c.json), out);
        EXPECT_EQ(!reason.has_value(), c.accepted) << c.json << (reason ? " -> " + *reason : "");
    }
}

TEST(ArgumentTypes, UnsignedIntegersMustBeWholeAndInRange) {
    check_unsigned<std::uint8_t>({{"0", true}, {"255", true}, {"256", false}, {"-1", false},
                                  {"3.0", false}, {"1e2", false}, {"\"3\"", false}, {"null", false}});
    check_unsigned<std::uint16_t>({{"65535", true}, {"65536", false}});
    check_unsigned<std::uint32_t>({{"4294967295", true}, {"4294967296", false}});
    check_unsigned<std::uint64_t>({{"18446744073709551615", true}, {"-1", false}, {"1.5", false}});
}

TEST(ArgumentTypes, ListsCheckEveryElement) {
    std::vector<std::uint16_t> ports;
    EXPECT_FALSE(zelvorn::read_value(boost::json::parse("[]"), ports));
    EXPECT_FALSE(zelvorn::read_value(boost::json::parse("[502, 80]"), ports));
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{502, 80}));
    EXPECT_TRUE(zelvorn::read_value(boost::json::parse("[502, 70000]"), ports));
    EXPECT_TRUE(zelvorn::read_value(boost::json::parse("502"), ports));
    std::optional<std::string> name;
    EXPECT_FALSE(zelvorn::read_value(boost::json::parse("null"), name));
    EXPECT_FALSE(name.has_value());
}

}  // namespace
