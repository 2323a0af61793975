#include "lib/csv_log.hpp"

#include "lib/command.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zelvorn {

namespace {

std::string system_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Never blocks in open: a FIFO without a reader fails at once (ENXIO)
// instead of holding the worker until one comes, and its writes fail when
// the reader stalls instead of holding the log's lock.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Holds SIGPIPE back for this thread while it is in scope, and takes one that
// a write raised, so that a FIFO whose reader has gone answers EPIPE instead
// of ending the program. The signal is sent to the writing thread alone.
class SigpipeHeld {
public:
    explicit SigpipeHeld(bool needed) : needed_(needed) {
        if (!needed_) return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t waiting;
        sigpending(&waiting);
        was_waiting_ = sigismember(&waiting, SIGPIPE) == 1;
    }
    void take_raised() {
        if (!needed_ || was_waiting_) return;
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ~SigpipeHeld() {
        if (needed_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    bool needed_;
    bool was_waiting_ = false;
    sigset_t pipe_{};
    sigset_t saved_{};
};

// The folder that holds `path`, where its name is written.
std::string folder_of(const std::string& path) {
    auto folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// A file system or file that cannot be synced (EINVAL) keeps nothing back.
int sync_error(int result) { return result == 0 || errno == EINVAL ? 0 : errno; }

}  // namespace

LogFile::~LogFile() { ::close(fd); }

void LogSyncs::mark_file(const std::shared_ptr<LogFile>& file) {
    std::lock_guard lock(m_);
    if (file_ != file) file_ = file;
}

void LogSyncs::mark_left(std::shared_ptr<LogFile> file) {
    std::lock_guard lock(m_);
    if (file_ == file) file_.reset();
    left_.push_back(std::move(file));
}

void LogSyncs::mark_folder() {
    std::lock_guard lock(m_);
    folder_marked_ = true;
}

bool LogSyncs::claim() {
    std::lock_guard lock(m_);
    if (claimed_ || (!file_ && left_.empty() && !folder_marked_)) return false;
    claimed_ = true;
    return true;
}

LogSyncs::Clock::time_point LogSyncs::due() const {
    std::lock_guard lock(m_);
    return last_ + kInterval;
}

bool LogSyncs::again() {
    std::lock_guard lock(m_);
    claimed_ = file_ || !left_.empty() || folder_marked_;
    return claimed_;
}

int LogSyncs::sync() {
    std::lock_guard whole(syncing_);
    std::shared_ptr<LogFile> file;
    std::vector<std::shared_ptr<LogFile>> left;
    bool folder = false;
    {
        std::lock_guard lock(m_);
        file = std::move(file_);
        file_.reset();
        left.swap(left_);
        folder = std::exchange(folder_marked_, false);
        last_ = Clock::now();
    }
    int error = 0;
    for (const auto& f : left) ::fdatasync(f->fd);  // no one is left to be told
    if (file) error = sync_error(::fdatasync(file->fd));
    if (folder) {
        // Some file systems refuse to sync a folder; the rows are in the file all the same.
        int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return error;
}

CsvLog::CsvLog(std::string path, std::string header)
    : path_(std::move(path)), header_(std::move(header)), syncs_(std::make_shared<LogSyncs>(folder_of(path_))) {
    pending_.reserve(kBufferSize);
}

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
    int fd = ::open(path.c_str(), kOpenFlags | O_TRUNC, 0666);
    if (fd < 0) throw CommandError("Cannot create file: " + system_text(errno));
    std::unique_ptr<CsvLog> log(new CsvLog(path, csv_line(headers) + "\n"));
    try {
        log->adopt(fd);
    } catch (const CommandError& e) {
        throw CommandError("Cannot create file: " + std::string(e.what()));
    }
    try {
        log->write_line(log->header_);
    } catch (...) {
        // The new file is closed as it is; what did not reach it is dropped.
        log->pending_.clear();
        throw;
    }
    // The new file's name and header are on the device before the first row.
    if (log->regular_) log->syncs_->mark_folder();
    if (int error = log->syncs_->sync()) throw CommandError(system_text(error));
    return log;
}

void CsvLog::adopt(int fd) {
    auto file = std::make_shared<LogFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw CommandError(system_text(errno));
    // The rows the old file got before it was left are made durable too.
    if (file_ && regular_) syncs_->mark_left(std::move(file_));
    file_ = std::move(file);
    fd_ = fd;
    written_ = 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    regular_ = S_ISREG(st.st_mode);
    raises_sigpipe_ = S_ISFIFO(st.st_mode);
}

void CsvLog::follow_path() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        // Emptied in place (a FIFO is always empty): the rest of a cut row
        // went with what was cut away, and the header comes first again.
        if (!S_ISREG(st.st_mode) || st.st_size != 0 || written_ == 0) return;
        pending_.clear();
        write_header();
        return;
    }
    // What is left of a line belongs to the file it was begun in (still
    // there under another name after a rotation); it is not carried over.
    try {
        flush();
    } catch (...) {
    }
    pending_.clear();
    // Never truncates: whatever the path names now is kept, and the rows follow it.
    int fd = ::open(path_.c_str(), kOpenFlags, 0666);
    if (fd < 0) throw CommandError(system_text(errno));
    adopt(fd);
    if (!regular_) return;
    syncs_->mark_folder();  // the name may be new
    struct stat now {};
    if (::fstat(fd_, &now) != 0 || now.st_size != 0) return;
    write_header();
}

void CsvLog::write_header() {
    try {
        write_line(header_);
    } catch (...) {
        // Nothing of the header reached the file: the next row tries the path
        // anew, so that the header still comes first.
        if (pending_.empty()) dev_ = ino_ = 0;
        throw;
    }
}

void CsvLog::write_row(const std::vector<std::string>& fields) {
    follow_path();
    std::string line = csv_line(fields);
    line.push_back('\n');
    write_line(line);
}

void CsvLog::write_line(std::string_view line) {
    // What a failed write left is written alone first: a line is begun only
    // once the one before it is whole.
    if (!pending_.empty()) flush();
    std::size_t done = 0;
    try {
        if (line.size() < kBufferSize) {
            pending_.assign(line);
            write_out(pending_, done);
            pending_.clear();
        } else {
            write_out(line, done);  // past the buffer
        }
    } catch (...) {
        // A line cut short keeps its rest for the next call. One of which
        // nothing was written is dropped, as its call answers the failure.
        if (done == 0)
            pending_.clear();
        else
            pending_.assign(line.substr(done));
        throw;
    }
}

void CsvLog::flush() {
    std::size_t done = 0;
    try {
        write_out(pending_, done);
    } catch (...) {
        // Keep what was not written for the next attempt.
        pending_.erase(0, done);
        throw;
    }
    pending_.clear();
}

void CsvLog::write_out(std::string_view bytes, std::size_t& done) {
    SigpipeHeld held(raises_sigpipe_);
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (error == EPIPE) held.take_raised();
            throw CommandError(system_text(error));
        }
        if (n == 0) throw CommandError(system_text(EIO));
        done += static_cast<std::size_t>(n);
        written_ += static_cast<std::size_t>(n);
        if (regular_) syncs_->mark_file(file_);
    }
}

CsvLog::~CsvLog() {
    try {
        flush();
    } catch (...) {
    }
}

}  // namespace zelvorn
