// The one open CSV log: a file behind an 8192-byte write buffer that is
// flushed after every line, so a line is in the file before its command
// answers and nothing is lost when the process ends without warning.
//
// The log follows its path: when the path no longer names the open file
// (removed, rotated, replaced), the next row goes to whatever the path names
// then. The file is written in append mode, so other writers of the same
// file (another copy of the program) never overwrite its lines, and without
// blocking, so a FIFO whose reader is missing or stalls answers an error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn {

// Quoted only when the field holds a comma, a double quote or a line feed.
std::string escape_csv_field(std::string_view field);
// The escaped fields joined by ",", without the line feed.
std::string csv_line(const std::vector<std::string>& fields);

class CsvLog {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Creates (or truncates) the file and writes the header line. Throws
    // CommandError: "Cannot create file: " and the system's text when the
    // file cannot be opened, the system's text alone when the header cannot
    // be written.
    static std::unique_ptr<CsvLog> create(const std::string& path, const std::vector<std::string>& headers);

    // Writes one line and its line feed, then flushes; first, when the path
    // names another file or none, opens what it names (creating it, and
    // giving an empty file the header). Throws CommandError with the
    // system's text; the log stays usable and retries what is left.
    void write_row(const std::vector<std::string>& fields);

    const std::string& path() const { return path_; }

    // Flushes what is left (failures ignored) and closes the file.
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

private:
    CsvLog(std::string path, std::string header) : path_(std::move(path)), header_(std::move(header)) {
        pending_.reserve(kBufferSize);
    }
    void adopt(int fd);    // makes fd the open file; throws the system's text
    void follow_path();    // reopens when the path no longer names the open file
    void write_line(std::string_view line);  // through the buffer, or past it when too long
    void flush();  // what is left of a line
    // Writes from bytes[done] on until all is written or a write fails
    // (then throws, with `done` telling how far it got).
    void write_out(std::string_view bytes, std::size_t& done);

    std::string path_;
    std::string header_;  // the header line with its line feed
    int fd_ = -1;
    dev_t dev_ = 0;       // what the open file is, to tell whether the path still names it
    ino_t ino_ = 0;
    bool raises_sigpipe_ = false;  // a FIFO: a write with no reader left raises SIGPIPE
    // The buffer; after a failed write, what is left of the line (of any
    // length), written before the next line is begun.
    std::string pending_;
};

}  // namespace zelvorn
