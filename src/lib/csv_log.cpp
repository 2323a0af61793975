#include "lib/csv_log.hpp"

#include "lib/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelvorn {

namespace {

std::string system_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

std::string escape_csv_field(std::string_view field) {
    if (field.find_first_of(",\"\n") == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line.push_back(',');
        line += escape_csv_field(fields[i]);
    }
    return line;
}

std::unique_ptr<CsvLog> CsvLog::create(const std::string& path, const std::vector<std::string>& headers) {
    // A path with a NUL byte cannot name a file; the system would silently cut it.
    if (path.find('\0') != std::string::npos) throw CommandError("Cannot create file: " + system_text(EINVAL));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw CommandError("Cannot create file: " + system_text(errno));
    std::unique_ptr<CsvLog> log(new CsvLog(fd));
    try {
        log->write_row(headers);
    } catch (...) {
        // The new file is closed as it is; what did not reach it is dropped.
        log->used_ = 0;
        throw;
    }
    return log;
}

void CsvLog::write_row(const std::vector<std::string>& fields) {
    std::string line = csv_line(fields);
    line.push_back('\n');
    put(line);
    flush();
}

void CsvLog::put(std::string_view bytes) {
    if (used_ + bytes.size() > buffer_.size()) flush();
    if (bytes.size() >= buffer_.size()) return write_all(bytes);
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void CsvLog::flush() {
    std::size_t done = 0;
    try {
        while (done < used_) {
            ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw CommandError(system_text(errno));
            }
            if (n == 0) throw CommandError(system_text(EIO));
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Keep what was not written for the next attempt.
        std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
        used_ -= done;
        throw;
    }
    used_ = 0;
}

void CsvLog::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CommandError(system_text(errno));
        }
        if (n == 0) throw CommandError(system_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

CsvLog::~CsvLog() {
    try {
        flush();
    } catch (...) {
    }
    ::close(fd_);
}

}  // namespace zelvorn
