/* Preloaded for the save tests: while recording, each call that moves a
 * file's data or name towards the disk is written to a log, one line a call,
 * in the order made, the file named by its device and inode:
 *   write ID | truncate ID | fsync file ID | fsync dir ID | rename ID NEW |
 *   link ID NEW | note TEXT
 * (fdatasync is logged as fsync; a run of writes to one file is one line).
 * It can also act as a file system without anonymous files (O_TMPFILE) or
 * without reserving room (fallocate), or as a volume that stopped answering:
 * opens under a held prefix wait until released, recording or not; or as one
 * that cannot keep a file's owner and mode, or is full. The test reaches it
 * through the functions below (dlsym). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char last[600];
static int refuse_tmpfile, refuse_fallocate;
static int fchmod_error, fchown_error, write_error; /* the errno each fails with; 0: none */
static pthread_cond_t hold_changed = PTHREAD_COND_INITIALIZER;
static char held_prefix[600];
static int holding, held_now;

static void put(const char* line) {
    pthread_mutex_lock(&lock);
    if (log_fd >= 0 && strcmp(line, last) != 0) {
        snprintf(last, sizeof last, "%s", line);
        /* not through write(), which is recorded */
        syscall(SYS_write, log_fd, line, strlen(line));
    }
    pthread_mutex_unlock(&lock);
}

static int recording(void) {
    pthread_mutex_lock(&lock);
    int on = log_fd >= 0;
    pthread_mutex_unlock(&lock);
    return on;
}

/* Opens (empties) the log and starts recording. 0 on success. */
int call_recorder_start(const char* log_path) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    pthread_mutex_lock(&lock);
    log_fd = fd;
    last[0] = '\0';
    pthread_mutex_unlock(&lock);
    return 0;
}

void call_recorder_note(const char* text) {
    char line[600];
    snprintf(line, sizeof line, "note %s\n", text);
    put(line);
}

/* "tmpfile", "fallocate": refused from now on with EOPNOTSUPP. */
void call_recorder_refuse(const char* what) {
    if (strcmp(what, "tmpfile") == 0) refuse_tmpfile = 1;
    if (strcmp(what, "fallocate") == 0) refuse_fallocate = 1;
}

/* "fchmod", "fchown": fails every call from now on with `err`; "write":
 * every write to a regular file. */
void call_recorder_fail(const char* what, int err) {
    if (strcmp(what, "fchmod") == 0) fchmod_error = err;
    if (strcmp(what, "fchown") == 0) fchown_error = err;
    if (strcmp(what, "write") == 0) write_error = err;
}

/* Every open of a path that starts with `prefix` waits from now on, until
 * call_recorder_release. */
void call_recorder_hold(const char* prefix) {
    pthread_mutex_lock(&lock);
    snprintf(held_prefix, sizeof held_prefix, "%s", prefix);
    holding = 1;
    pthread_mutex_unlock(&lock);
}

/* Lets every held open go on to the real call, and holds no more. */
void call_recorder_release(void) {
    pthread_mutex_lock(&lock);
    holding = 0;
    pthread_cond_broadcast(&hold_changed);
    pthread_mutex_unlock(&lock);
}

/* How many opens wait right now. */
int call_recorder_held(void) {
    pthread_mutex_lock(&lock);
    int n = held_now;
    pthread_mutex_unlock(&lock);
    return n;
}

static void wait_while_held(const char* path) {
    pthread_mutex_lock(&lock);
    if (holding && path && strncmp(path, held_prefix, strlen(held_prefix)) == 0) {
        ++held_now;
        while (holding) pthread_cond_wait(&hold_changed, &lock);
        --held_now;
    }
    pthread_mutex_unlock(&lock);
}

static void put_fd(const char* what, int fd) {
    struct stat st;
    if (!recording() || fstat(fd, &st) != 0) return;
    char line[600];
    if (S_ISREG(st.st_mode))
        snprintf(line, sizeof line, "%s%s %lu:%lu\n", what, strcmp(what, "fsync") == 0 ? " file" : "",
                 (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    else if (S_ISDIR(st.st_mode) && strcmp(what, "fsync") == 0)
        snprintf(line, sizeof line, "fsync dir %lu:%lu\n", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    else
        return;
    put(line);
}

/* The file is found under its new name after a call that succeeded, under
 * the old one after a call that failed (logged with "failed"). */
static void put_name(const char* what, int dirfd, const char* old, int at_flags, const char* new_name, int rc) {
    struct stat st;
    if (!recording() || fstatat(dirfd, old, &st, at_flags) != 0) return;
    char line[600];
    snprintf(line, sizeof line, "%s %lu:%lu %s%s\n", what, (unsigned long)st.st_dev, (unsigned long)st.st_ino,
             new_name, rc == 0 ? "" : " failed");
    put(line);
}

// A rename or link is noted by the file it gave the new name, or, when it
// failed, by the file it could not move.
static int put_move(const char* what, int r, int olddir, const char* old, int old_flags, int newdir,
                    const char* new_name) {
    if (r == 0)
        put_name(what, newdir, new_name, AT_SYMLINK_NOFOLLOW, new_name, r);
    else
        put_name(what, olddir, old, old_flags, new_name, r);
    return r;
}

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write);
    if (write_error && regular(fd)) {
        errno = write_error;
        return -1;
    }
    ssize_t r = real_write(fd, buf, n);
    if (r > 0) put_fd("write", fd);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    REAL(pwrite);
    ssize_t r = real_pwrite(fd, buf, n, at);
    if (r > 0) put_fd("write", fd);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    REAL(pwrite64);
    ssize_t r = real_pwrite64(fd, buf, n, at);
    if (r > 0) put_fd("write", fd);
    return r;
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    int r = real_ftruncate(fd, length);
    if (r == 0) put_fd("truncate", fd);
    return r;
}

int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    int r = real_ftruncate64(fd, length);
    if (r == 0) put_fd("truncate", fd);
    return r;
}

int fsync(int fd) {
    REAL(fsync);
    int r = real_fsync(fd);
    if (r == 0) put_fd("fsync", fd);
    return r;
}

int fdatasync(int fd) {
    REAL(fdatasync);
    int r = real_fdatasync(fd);
    if (r == 0) put_fd("fsync", fd);
    return r;
}

int rename(const char* old, const char* new_name) {
    REAL(rename);
    int r = real_rename(old, new_name);
    put_name("rename", AT_FDCWD, r == 0 ? new_name : old, AT_SYMLINK_NOFOLLOW, new_name, r);
    return r;
}

int renameat(int olddir, const char* old, int newdir, const char* new_name) {
    REAL(renameat);
    return put_move("rename", real_renameat(olddir, old, newdir, new_name), olddir, old, AT_SYMLINK_NOFOLLOW, newdir,
                    new_name);
}

int renameat2(int olddir, const char* old, int newdir, const char* new_name, unsigned flags) {
    REAL(renameat2);
    return put_move("rename", real_renameat2(olddir, old, newdir, new_name, flags), olddir, old, AT_SYMLINK_NOFOLLOW,
                    newdir, new_name);
}

int linkat(int olddir, const char* old, int newdir, const char* new_name, int flags) {
    REAL(linkat);
    int old_flags = (flags & AT_EMPTY_PATH) | ((flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
    return put_move("link", real_linkat(olddir, old, newdir, new_name, flags), olddir, old, old_flags, newdir, new_name);
}

static int wants_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int open_with(int (*real)(const char*, int, ...), const char* path, int flags, va_list ap) {
    mode_t mode = wants_mode(flags) ? va_arg(ap, mode_t) : 0;
    wait_while_held(path);
    if (refuse_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    int r = open_with(real_open, path, flags, ap);
    va_end(ap);
    return r;
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    int r = open_with(real_open64, path, flags, ap);
    va_end(ap);
    return r;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    REAL(fallocate);
    if (refuse_fallocate) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    REAL(fallocate64);
    if (refuse_fallocate) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_fallocate64(fd, mode, offset, length);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    if (fchmod_error) {
        errno = fchmod_error;
        return -1;
    }
    return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    REAL(fchown);
    if (fchown_error) {
        errno = fchown_error;
        return -1;
    }
    return real_fchown(fd, owner, group);
}
