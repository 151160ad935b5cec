#include "fsio/fsio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

namespace fsio {
namespace {

[[noreturn]] void fail(const std::string& path, std::string_view step, int err) {
    throw Error("cannot write '" + path + "': " + std::string(step) + " failed: " + std::strerror(err));
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that a write to `path` lands in: symbolic links are followed (a relative one from the
// link's own folder) until a path that is no link, or names nothing yet, is reached.
std::string resolve_links(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n < 0) fail(path, "following the symbolic link", errno);
        if (std::size_t(n) == sizeof buffer) fail(path, "following the symbolic link", ENAMETOOLONG);
        const std::string target(buffer, std::size_t(n));
        current = !target.empty() && target.front() == '/' ? target : folder_of(current) + "/" + target;
    }
    fail(path, "following the symbolic link", ELOOP);
}

// Gives the new file the owner and group of the one it replaces: both where the process may (as
// root), else the group alone where the process belongs to it; what it may not set stays its own.
// 0, or the errno of a failure other than a missing right.
int keep_owner(int fd, const struct stat& existing) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return errno;
    if (mine.st_uid == existing.st_uid && mine.st_gid == existing.st_gid) return 0;
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0) return 0;
    if (errno != EPERM) return errno;
    if (mine.st_gid == existing.st_gid || ::fchown(fd, uid_t(-1), existing.st_gid) == 0 || errno == EPERM) return 0;
    return errno;
}

// A name beside the target that no other writer (thread or process) picks: pid, a per-process
// counter and a random word; O_EXCL settles any remaining clash.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(rng() % 1000000007ULL);
}

int create_temporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(path);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view content) {
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void replace_file(const std::string& path, std::string_view content) {
    const std::string target = resolve_links(path);
    std::string temp;
    const int fd = create_temporary(target, temp);
    if (fd < 0) fail(path, "creating a temporary file", errno);
    const auto abandon = [&](std::string_view step, int err, bool still_open) {
        if (still_open) ::close(fd);
        ::unlink(temp.c_str());
        fail(path, step, err);
    };
    // The owner first: a change of owner clears the set-user and set-group bits.
    if (struct stat existing {}; ::stat(target.c_str(), &existing) == 0) {
        if (const int err = keep_owner(fd, existing); err != 0) abandon("keeping the owner", err, true);
        if (::fchmod(fd, existing.st_mode & 07777) != 0) abandon("keeping the permissions", errno, true);
    }
    if (const int err = write_all(fd, content); err != 0) abandon("writing", err, true);
    if (::fsync(fd) != 0) abandon("flushing", errno, true);
    if (::close(fd) != 0) abandon("closing", errno, false);
    if (::rename(temp.c_str(), target.c_str()) != 0) abandon("renaming", errno, false);
    if (const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace fsio
