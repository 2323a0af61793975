// The calls a real save makes through the save command, in the order made,
// recorded by a preloaded library (call_recorder.c): the text must be on
// the disk before it takes the old file's place, the new name after, and
// the answer come only then. A save that skips a flush works as well as one
// that does until the power goes, so only the order shows it.
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Holds the four entry points of the preloaded call recorder, looked up by name at run time; a
// pointer stays null when its symbol is not in the process.
struct Recorder {
    int (*start)(const char*) = nullptr;
    void (*note)(const char*) = nullptr;
    void (*refuse)(const char*) = nullptr;
    void (*fail)(const char*, int) = nullptr;

    // dlsym with RTLD_DEFAULT searches the symbols already loaded into the process, so these are
    // found only when the recorder library was preloaded; the test does not link against it.
    static Recorder find() {
        Recorder r;
        r.start = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_DEFAULT, "call_recorder_start"));
        r.note = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "call_recorder_note"));
        r.refuse = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "call_recorder_refuse"));
        r.fail = reinterpret_cast<void (*)(const char*, int)>(::dlsym(RTLD_DEFAULT, "call_recorder_fail"));
        return r;
    }
    // SetUp refuses to run a test unless all four were found, so the rest of the code calls them
    // with no null checks.
    bool loaded() const { return start && note && refuse && fail; }
};

// Notes the answer in the log the moment the command gives it.
class NotingResponder : public zelvorn::Responder {
public:
    explicit NotingResponder(Recorder r) : recorder_(r) {}
    // Success and failure both become "answer " plus the text, so a test tells them apart by text
    // alone: "answer null" for a save that worked, "answer Cannot write file: ..." for one that
    // did not.
    void resolve(std::string json_text) override { finish("answer " + json_text); }
    void reject(std::string error_text) override { finish("answer " + error_text); }
    // Gives up after 20 seconds with a text no test expects, so a command that never answers fails
    // the comparison instead of hanging the child.
    std::string wait() {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !said_.empty(); }))
            return "<no answer within the limit>";
        return said_;
    }

private:
    // The note goes into the log before the answer is published, so wait() cannot return before
    // the note is in the log, and the note's position among the recorded calls marks when the
    // command answered.
    void finish(std::string said) {
        recorder_.note(said.c_str());
        std::lock_guard lock(m_);
        said_ = std::move(said);
        cv_.notify_all();
    }
    Recorder recorder_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string said_;
};

// One parsed line of the recorder's log.
struct Event {
    std::string what;  // write, truncate, fsync, rename, link, note
    std::string kind;  // fsync: file or dir
    std::string id;    // device:inode
    std::string rest;  // the new name, or the note
};

// Device and inode name a file apart from its path, so the same file keeps its id across a link or
// rename; a failed stat gives "missing".
std::string id_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The first word is the call, and only fsync lines carry a kind; every line but a note carries an
// id, and the remaining text, with its leading blanks skipped, is rest. For example, "fsync dir
// D:I" gives what=fsync, kind=dir, id=D:I, and "note answer null" gives what=note, rest="answer
// null". A log that cannot be opened gives no events.
std::vector<Event> read_log(const fs::path& p) {
    std::vector<Event> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Event e;
        words >> e.what;
        if (e.what == "fsync") words >> e.kind;
        if (e.what != "note") words >> e.id;
        std::getline(words >> std::ws, e.rest);
        out.push_back(e);
    }
    return out;
}

// Lists the events one to an indented line, for failure messages.
std::string show(const std::vector<Event>& events) {
    std::string s;
    for (const auto& e : events) s += "\n  " + e.what + " " + e.kind + " " + e.id + " " + e.rest;
    return s;
}

// The largest size_t, standing for "not found".
constexpr std::size_t none = static_cast<std::size_t>(-1);

template <class Pred>
std::size_t first(const std::vector<Event>& events, std::size_t from, Pred pred) {
    // from is inclusive, and none counts as 0, so a search that chains on a failed search scans
    // the whole log instead of finding nothing.
    for (std::size_t i = from == none ? 0 : from; i < events.size(); ++i)
        if (pred(events[i])) return i;
    return none;
}

template <class Pred>
std::size_t last(const std::vector<Event>& events, Pred pred) {
    // Index of the final match, or none when nothing matches.
    std::size_t found = none;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (pred(events[i])) found = i;
    return found;
}

class SaveCalls : public ::testing::Test {
protected:
    // The directory is named after the pid and the test, and anything left there from an earlier
    // run is removed first. The 0755 mode lets a child that has dropped to nobody reach the files
    // inside.
    void SetUp() override {
        recorder = Recorder::find();
        ASSERT_TRUE(recorder.loaded()) << "run with LD_PRELOAD of the call recorder (CTest does)";
        dir = fs::temp_directory_path() / ("zelvorn-save-calls-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
    }
    void TearDown() override {
        // A folder left at 0555 would keep a non-root process from deleting its entries, so it is
        // opened again before the removal.
        if (fs::exists(dir / "f")) fs::permissions(dir / "f", fs::perms(0777));
        fs::remove_all(dir);
    }

    // A folder f/ holding the file, then closed to the given bits.
    fs::path folder_with_file(fs::perms folder_mode, const std::string& old, const std::string& name = "p.json") {
        const auto folder = dir / "f";
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << old;
        // 0666 lets a plain user write the file in place. The folder's own mode is set last,
        // because a 0555 folder would refuse the new file.
        fs::permissions(folder / name, fs::perms(0666));
        fs::permissions(folder, folder_mode);
        return folder / name;
    }

    // One save through the save command in a child process, recorded; as a
    // plain user (nobody, when the tests run as root) when asked, with the
    // recorder refusing `refuse` when given and failing each call of `fails`
    // with its error. The command's answer.
    std::string save_recorded(const fs::path& p, const std::string& contents, bool plain_user,
                              const char* refuse = nullptr,
                              const std::vector<std::pair<const char*, int>>& fails = {}) {
        // The save runs in a forked child, so that the recording, the refusals and failures, and
        // any switch to another user stay in the child. The child sends back only the answer text,
        // through the pipe.
        int out[2];
        if (::pipe(out) != 0) return "no pipe";
        pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            // The recorder is started, and its refusals and failures are set, before the save
            // begins, so every call the save makes runs under them. A child that exits early
            // writes nothing to the pipe, which the parent reports as "the child could not save".
            if (recorder.start((dir / "calls.log").c_str()) != 0) ::_exit(2);
            if (refuse) recorder.refuse(refuse);
            for (const auto& [call, err] : fails) recorder.fail(call, err);
            // Groups are dropped and the group is changed while still root, because after
            // setuid(65534) the process can change neither. This step runs only when the tests run
            // as root.
            if (plain_user && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            zelvorn::testing::Harness h;
            boost::json::object args{{"path", p.string()}, {"contents", contents}};
            auto responder = std::make_shared<NotingResponder>(recorder);
            zelvorn::CommandCall call{"save_project_file", args, responder,
                                      [](const boost::json::value&) { return nullptr; }};
            if (!h.dispatcher.invoke_handler(std::move(call))) ::_exit(3);
            // _exit ends the child without running destructors, so the Harness and its runtime are
            // never torn down.
            std::string said = responder->wait();
            (void)!::write(out[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string said;
        char buf[512];
        // The loop reads until end of file, which comes once the child has exited and its write
        // end is closed.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        // The log is read only after waitpid, once the child has finished writing it.
        events = read_log(dir / "calls.log");
        return said.empty() ? "the child could not save" : said;
    }

    // Reads the whole file; a file that cannot be opened gives an empty string.
    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    Recorder recorder;
    fs::path dir;
    // The parsed log of the most recent recorded run.
    std::vector<Event> events;
};

TEST_F(SaveCalls, TheTextIsOnDiskBeforeItsNameAndBothBeforeTheAnswer) {
    struct Case {
        const char* road;
        fs::perms folder;
        bool plain_user;
        const char* refuse;  // what the file system is made to lack
        // The route the save is expected to take for this case.
        enum { linked_then_renamed, renamed, in_place } how;
        std::string name;  // of the file
    };
    const Case cases[] = {
        {"a file without a name, named just before the rename", fs::perms(0777), false, nullptr,
         Case::linked_then_renamed, "p.json"},
        // the longest name the file system takes: the file beside it has a short one
        {"a named file, where the file system has no files without a name", fs::perms(0777), false, "tmpfile",
         Case::renamed, std::string(250, 'p') + ".json"},
        {"in place, in a folder closed to new files", fs::perms(0555), true, nullptr, Case::in_place, "p.json"},
    };
    std::string text;
    // Lines such as "register 0", are appended until the text passes 300000 bytes.
    for (int i = 0; text.size() < 300000; ++i) text += "\"register " + std::to_string(i) + "\",\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        // The previous case may have left the folder at 0555, which would stop remove_all.
        if (fs::exists(dir / "f")) fs::permissions(dir / "f", fs::perms(0777));
        fs::remove_all(dir / "f");
        // The old contents differ from the new text, so the bytes read afterwards show whether the
        // save happened.
        const auto p = folder_with_file(c.folder, std::string(5000, 'o'), c.name);
        const auto old_id = id_of(p);
        // The folder's id, taken before the save, identifies its fsync in the log.
        const auto folder_id = id_of(p.parent_path());

        const auto said = save_recorded(p, text, c.plain_user, c.refuse);
        ASSERT_EQ(said, "answer null");
        EXPECT_EQ(bytes_of(p), text);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(p.parent_path())) names.insert(e.path().filename().string());
        // Only the saved name may remain, so no temporary file is left beside it.
        EXPECT_EQ(names, (std::set<std::string>{c.name}));

        const auto id = id_of(p);
        const auto log = show(events);
        EXPECT_EQ(id != old_id, c.how != Case::in_place) << "a new file takes the old one's place, or none does";
        auto is = [&](const char* what, const std::string& of) {
            return [=](const Event& e) { return e.what == what && e.id == of; };
        };
        // Matching by id, not by name, also counts writes made while the new file still had no
        // name or had another one.
        const auto wrote = last(events, [&](const Event& e) {
            return (e.what == "write" || e.what == "truncate") && e.id == id;
        });
        ASSERT_NE(wrote, none) << "no write of the saved file recorded:" << log;
        // The flush must come at or after the last write, so a flush made before the final write
        // does not count.
        const auto flushed = first(events, wrote, [&](const Event& e) {
            return e.what == "fsync" && e.kind == "file" && e.id == id;
        });
        ASSERT_NE(flushed, none) << "the file is not flushed after its last write:" << log;
        // In this child only NotingResponder notes, so the first note is the command's answer.
        const auto answered = first(events, 0, [](const Event& e) { return e.what == "note"; });
        ASSERT_NE(answered, none) << log;

        if (c.how == Case::in_place) {
            // An in-place save keeps the same inode, so it must neither link nor rename.
            EXPECT_EQ(first(events, 0, [](const Event& e) { return e.what == "rename" || e.what == "link"; }), none)
                << log;
            EXPECT_GT(answered, flushed) << "answered before the file was flushed:" << log;
            continue;
        }
        const auto renamed = first(events, 0, [&](const Event& e) {
            // The rename must move this file, by id, onto the saved name; a rename of anything
            // else does not match.
            return e.what == "rename" && e.id == id && fs::path(e.rest).filename() == c.name;
        });
        ASSERT_NE(renamed, none) << "no rename onto the file:" << log;
        EXPECT_LT(flushed, renamed) << "renamed before the text was flushed:" << log;
        const auto linked = first(events, 0, is("link", id));
        if (c.how == Case::linked_then_renamed) {
            ASSERT_NE(linked, none) << "the file was not named by a link:" << log;
            EXPECT_LT(flushed, linked) << "named before the text was flushed:" << log;
            EXPECT_LT(linked, renamed) << log;
        } else {
            EXPECT_EQ(linked, none) << log;
        }
        // The folder's fsync is searched for only from the rename on, because that is what puts
        // the new name on the disk.
        const auto folder_flushed = first(events, renamed, [&](const Event& e) {
            return e.what == "fsync" && e.kind == "dir" && e.id == folder_id;
        });
        ASSERT_NE(folder_flushed, none) << "the folder is not flushed after the rename:" << log;
        EXPECT_GT(answered, folder_flushed) << "answered before the new name was flushed:" << log;
    }
}

// A file system that cannot reserve room: the in-place write is not begun,
// so the file is not touched at all.
TEST_F(SaveCalls, AnInPlaceSaveWhereRoomCannotBeReservedLeavesTheFileUntouched) {
    const std::string old(5000, 'o');
    const auto p = folder_with_file(fs::perms(0555), old);
    const auto id = id_of(p);
    // fallocate is refused, so the command answers with the not-supported error.
    EXPECT_EQ(save_recorded(p, "{\"new\": true}", true, "fallocate"),
              "answer Cannot write file: Operation not supported (os error 95)");
    EXPECT_EQ(bytes_of(p), old);
    // No event of any kind may carry the file's id: no write, truncate or fsync of it.
    EXPECT_EQ(first(events, 0, [&](const Event& e) { return e.id == id; }), none)
        << "the file was written or cut:" << show(events);
}

// A file system that cannot keep a file's owner and mode (FAT through FUSE
// answers ENOSYS to both) still takes the save, and the new file is no more
// open than the old; a real failure still fails and keeps the old file.
TEST_F(SaveCalls, OwnerAndModeAreKeptWhereTheFileSystemCanAndAreNoReasonToFail) {
    struct Case {
        std::string what;
        const char* refuse;
        std::vector<std::pair<const char*, int>> fails;
        std::string answer;
    };
    std::vector<Case> cases;
    // Each of the four errors is tried for both fchown and fchmod, with and without tmpfile, and
    // each is expected to save. The cases after these are real failures, which must leave the old
    // text in place.
    for (int err : {ENOSYS, EPERM, EOPNOTSUPP, EINVAL})
        for (const char* refuse : {static_cast<const char*>(nullptr), "tmpfile"})
            cases.push_back({std::string("owner and mode refused with ") + std::strerror(err) +
                                 (refuse ? ", a named new file" : ", a new file without a name"),
                             refuse, {{"fchown", err}, {"fchmod", err}}, "answer null"});
    cases.push_back({"the mode refused with an input/output error", nullptr, {{"fchmod", EIO}},
                     "answer Cannot write file: Input/output error (os error 5)"});
    for (const char* refuse : {static_cast<const char*>(nullptr), "tmpfile"})
        cases.push_back({std::string("a full volume") + (refuse ? ", a named new file" : ""), refuse,
                         {{"write", ENOSPC}}, "answer Cannot write file: No space left on device (os error 28)"});

    const std::string old = "{\"old\": true}";
    const std::string text = "{\"new\": true}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "f");
        const auto p = folder_with_file(fs::perms(0777), old);
        // The old file is made 0600 before the save, so that a new file opened any wider shows up
        // in the check below.
        fs::permissions(p, fs::perms(0600));
        EXPECT_EQ(save_recorded(p, text, false, c.refuse, c.fails), c.answer);
        const bool saved = c.answer == "answer null";
        EXPECT_EQ(bytes_of(p), saved ? text : old);
        const auto mode = fs::status(p).permissions();
        // Any bit outside 0600 fails the check, whether or not the save went through.
        EXPECT_EQ(mode & ~fs::perms(0600), fs::perms::none)
            << "the new file is more open than the old: " << std::oct << static_cast<unsigned>(mode);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "f")) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"p.json"})) << "a new file left behind";
    }
}

// The CSV log: its name and header are on the disk before the start answers;
// what a rotation left and the folder's new name, and the last rows, before
// the stop answers; and between, no more than one sync a second.
TEST_F(SaveCalls, TheLogIsOnDiskAtItsStartAfterARotationAndAtItsStop) {
    const auto log = dir / "log.csv";
    const auto rotated = dir / "log.csv.1";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    // The whole run happens in the child, under the recorder. Only the elapsed seconds come back
    // through the pipe, for the sync-rate bound.
    if (child == 0) {
        ::close(out[0]);
        if (recorder.start((dir / "calls.log").c_str()) != 0) ::_exit(2);
        zelvorn::testing::Harness h;
        // Start and stop go through a NotingResponder, so their answers appear in the log as
        // notes.
        auto noted = [&](const char* name, boost::json::object args) {
            auto responder = std::make_shared<NotingResponder>(recorder);
            zelvorn::CommandCall call{name, std::move(args), responder, [](const boost::json::value&) { return nullptr; }};
            if (!h.dispatcher.invoke_handler(std::move(call))) ::_exit(3);
            return responder->wait();
        };
        if (noted("start_csv_log", {{"path", log.string()}, {"headers", boost::json::array{"t", "v"}}}) != "answer null")
            ::_exit(4);
        const auto begin = std::chrono::steady_clock::now();
        // Rows as fast as they are answered, for more than two seconds.
        for (int n = 0; std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2500); ++n) {
            // After 20 rows the open log is renamed to log.csv.1, and a "rotated" note marks that
            // moment in the log.
            if (n == 20) {
                fs::rename(log, rotated);
                recorder.note("rotated");
            }
            // h.call waits for each answer before the next row is sent.
            if (!h.call("append_csv_log", R"({"row":[")" + std::to_string(n) + R"(","v"]})").ok) ::_exit(5);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        recorder.note("stopping");
        if (noted("stop_csv_log", {}) != "answer null") ::_exit(6);
        std::string said = std::to_string(seconds);
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Each early exit uses its own code (2 to 6), so a nonzero status shows which step failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const double seconds = std::stod(said);
    events = read_log(dir / "calls.log");
    const auto calls = show(events);

    // The first file now lives under log.csv.1, so old_id is the file that received the header.
    // new_id is whatever file is at log.csv at the end.
    const auto old_id = id_of(rotated), new_id = id_of(log), folder_id = id_of(dir);
    auto wrote = [](const std::string& id) { return [=](const Event& e) { return e.what == "write" && e.id == id; }; };
    auto synced = [](const char* kind, const std::string& id) {
        return [=](const Event& e) { return e.what == "fsync" && e.kind == kind && e.id == id; };
    };
    auto note = [](const std::string& text) { return [=](const Event& e) { return e.what == "note" && e.rest == text; }; };
    // The first "answer null" is the start's answer. The stop's answer is searched for only from
    // the "stopping" note on.
    const auto started = first(events, 0, note("answer null"));
    const auto rotation = first(events, 0, note("rotated"));
    const auto stopping = first(events, rotation, note("stopping"));
    const auto stopped = first(events, stopping, note("answer null"));
    ASSERT_NE(stopped, none) << calls;

    // The first write to the original file is taken as the header.
    const auto header = first(events, 0, wrote(old_id));
    ASSERT_LT(header, started) << calls;
    EXPECT_LT(first(events, header, synced("file", old_id)), started) << "the header is not on the disk at the start:" << calls;
    EXPECT_LT(first(events, header, synced("dir", folder_id)), started) << "the name is not on the disk at the start:" << calls;

    const auto old_last = last(events, wrote(old_id));
    ASSERT_LT(old_last, rotation) << calls;
    EXPECT_LT(first(events, old_last, synced("file", old_id)), stopped) << "the rotated file's last rows are not synced:" << calls;
    EXPECT_LT(first(events, rotation, synced("dir", folder_id)), stopped) << "the new name is not synced:" << calls;
    const auto new_last = last(events, wrote(new_id));
    ASSERT_NE(new_last, none) << calls;
    EXPECT_LT(first(events, new_last, synced("file", new_id)), stopped) << "the last rows are not synced at the stop:" << calls;

    // Syncs a second apart at the closest, besides the start's and the stop's.
    std::size_t syncs = 0;
    // Counts file fsyncs between the start's answer and the "stopping" note. For example, a
    // 2.5-second run allows at most 3.
    for (std::size_t i = started; i < stopping; ++i) syncs += events[i].what == "fsync" && events[i].kind == "file";
    EXPECT_LE(static_cast<double>(syncs), seconds + 1) << "over " << seconds << " s:" << calls;
    EXPECT_GE(syncs, 1u) << "no sync while rows came:" << calls;
}

}  // namespace
