// The one open CSV log: a file behind an 8192-byte write buffer that is
// flushed after every line, so a line is in the file before its command
// answers and nothing is lost when the process ends without warning.
#pragma once

#include <array>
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

    // Writes one line and its line feed, then flushes. Throws CommandError
    // with the system's text; the log stays usable and retries what is left.
    void write_row(const std::vector<std::string>& fields);

    // Flushes what is left (failures ignored) and closes the file.
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

private:
    explicit CsvLog(int fd) : fd_(fd) {}
    void put(std::string_view bytes);  // into the buffer, writing through when it is full
    void flush();
    void write_all(std::string_view bytes);

    int fd_;
    std::array<char, kBufferSize> buffer_{};
    std::size_t used_ = 0;
};

}  // namespace zelvorn
