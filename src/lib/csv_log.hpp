// The one open CSV log: a file behind an 8192-byte write buffer that is
// flushed after every line, so a line is in the file before its command
// answers and nothing is lost when the process ends without warning.
//
// The log follows its path: when the path no longer names the open file
// (removed, rotated, replaced), the next row goes to whatever the path names
// then. The file is written in append mode, so other writers of the same
// file (another copy of the program) never overwrite its lines, and without
// blocking, so a FIFO whose reader is missing or stalls answers an error.
//
// A line in the file is not yet on the device: the file system may keep it
// in memory for half a minute, and a power cut loses it. The log's syncs
// make it durable within about a second, away from the log's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn {

// Quoted only when the field holds a comma, a double quote or a line feed.
std::string escape_csv_field(std::string_view field);
// The escaped fields joined by ",", without the line feed.
std::string csv_line(const std::vector<std::string>& fields);

// A file the log has written; closed when neither the log nor a sync needs it.
struct LogFile {
    explicit LogFile(int fd) : fd(fd) {}
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    const int fd;
};

// What the log has written that the device may not hold yet. The log marks
// it as it writes (a short step under its lock); `sync` makes it durable and
// blocks, so it runs on a thread of its own, never under the log's lock.
class LogSyncs {
public:
    using Clock = std::chrono::steady_clock;
    // Syncs begin at least this far apart.
    static constexpr auto kInterval = std::chrono::seconds(1);

    explicit LogSyncs(std::string folder) : folder_(std::move(folder)) {}

    void mark_file(const std::shared_ptr<LogFile>& file);
    void mark_left(std::shared_ptr<LogFile> file);  // a file that a rotation left
    void mark_folder();                             // a file was created at the path

    // True when something is marked and no sync is arranged: the caller
    // arranges one, for `due()`, and goes on while `again()` says so.
    bool claim();
    Clock::time_point due() const;
    bool again();  // false hands the turn back
    // Syncs what is marked: the files, then the folder. Answers the first
    // file's error (0 when none); a file system that cannot sync is no error.
    int sync();

private:
    mutable std::mutex m_;
    // Held through a whole sync: a sync that finds what it was to sync taken
    // by one still running waits for it, so it never answers too early.
    std::mutex syncing_;
    const std::string folder_;
    std::shared_ptr<LogFile> file_;
    std::vector<std::shared_ptr<LogFile>> left_;
    bool folder_marked_ = false;
    bool claimed_ = false;
    Clock::time_point last_{};
};

class CsvLog {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Creates (or truncates) the file, writes the header line and syncs the
    // file and its folder. Throws
    // CommandError: "Cannot create file: " and the system's text when the
    // file cannot be opened, the system's text alone when the header cannot
    // be written or synced.
    static std::unique_ptr<CsvLog> create(const std::string& path, const std::vector<std::string>& headers);

    // Writes one line and its line feed, then flushes; first, when the path
    // names another file or none, opens what it names (creating it, and
    // giving an empty file the header), and when its file has been emptied
    // under it (a rotation that copies, then truncates) writes the header
    // again. Throws CommandError with the system's text; the log stays
    // usable and retries what is left.
    void write_row(const std::vector<std::string>& fields);

    // What is to be synced of what it has written so far.
    const std::shared_ptr<LogSyncs>& syncs() const { return syncs_; }
    const std::string& path() const { return path_; }

    // Flushes what is left (failures ignored) and closes the file.
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

private:
    CsvLog(std::string path, std::string header);
    void adopt(int fd);    // makes fd the open file (and closes it on failure); throws the system's text
    void follow_path();    // reopens when the path no longer names the open file
    void write_header();   // at the start of a file; retried whole if none of it was written
    void write_line(std::string_view line);  // through the buffer, or past it when too long
    void flush();  // what is left of a line
    // Writes from bytes[done] on until all is written or a write fails
    // (then throws, with `done` telling how far it got).
    void write_out(std::string_view bytes, std::size_t& done);

    std::string path_;
    std::string header_;  // the header line with its line feed
    std::shared_ptr<LogFile> file_;
    int fd_ = -1;         // file_'s
    bool regular_ = false;
    std::shared_ptr<LogSyncs> syncs_;
    // Bytes this log has written into its file: an empty file that had some
    // was emptied under it.
    std::size_t written_ = 0;
    dev_t dev_ = 0;       // what the open file is, to tell whether the path still names it
    ino_t ino_ = 0;
    bool raises_sigpipe_ = false;  // a FIFO: a write with no reader left raises SIGPIPE
    // The buffer; after a failed write, what is left of the line (of any
    // length), written before the next line is begun.
    std::string pending_;
};

}  // namespace zelvorn
