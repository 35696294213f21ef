/*
 * Judges a directory on one open handle and reaches every file in it with calls relative to that
 * handle, so a name is never followed through a link or re-resolved by path after the check. Open
 * must succeed before any other method, since they all use m_fd; each failure gives -1 or false
 * with a one-line reason built with PathOf. OpenForWriting and OpenForReading open without
 * blocking and let RegularFile refuse anything but a regular file (and, for writing, a file of
 * another user) before O_NONBLOCK is cleared. CreateTemporary makes a new file under a random
 * name, and Rename moves a file to another name in the same directory, then syncs the directory.
 */
#include "tools/snapscan/output_directory.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace snapscan {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// The file at `fd` opened under `name` without blocking: refused unless it is
// a regular file; with `ownOnly`, also unless it belongs to the user running.
bool RegularFile(int fd, bool ownOnly, std::string& why) {
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        why = Reason(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // A file of any other user, root included, is refused here, before OpenForWriting changes its
    // mode or empties it.
    if (ownOnly && info.st_uid != ::geteuid()) {
        why = "belongs to user " + std::to_string(info.st_uid);
        return false;
    }
    // Opened without blocking only to be examined: reads and writes may wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = Reason(errno);
        return false;
    }
    return true;
}

}  // namespace

void SplitFilePath(const std::string& path, std::string& directory, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
        return;
    }
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    directory = end == 0 ? "/" : path.substr(0, end);
    name = path.substr(slash + 1);
}

std::string DistrustOutputDirectory(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    // A root-owned directory is accepted as well as one of the user running.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "belongs to user " + std::to_string(info.st_uid) +
               ", who could put links and files of their own in it";
    // 022 holds the group and other write bits: mode 0775 is refused, while 01777 passes because
    // of the sticky bit.
    if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
        return "can be written by group or others, who could put links and files of their own "
               "in it";
    return std::string();
}

OutputDirectory::~OutputDirectory() {
    if (m_fd >= 0) ::close(m_fd);
}

bool OutputDirectory::Open(const std::string& directory, std::string& error) {
    // m_fd is reset first, so a failed reopen leaves IsOpen false instead of keeping the old
    // directory.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_path = directory;
    // A link to the directory is the operator's choice: what is judged and
    // written is the directory it leads to, through this one handle.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the directory " + directory + ": " + Reason(errno);
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        error = "cannot examine the directory " + directory + ": " + Reason(errno);
        ::close(fd);
        return false;
    }
    const std::string distrust = DistrustOutputDirectory(info);
    if (!distrust.empty()) {
        error = "the directory " + directory + " " + distrust + "; refused";
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

std::string OutputDirectory::PathOf(const std::string& name) const {
    // Keeps a file in the root from being shown as "//name".
    if (m_path == "/") return "/" + name;
    return m_path + "/" + name;
}

int OutputDirectory::OpenForWriting(const std::string& name, mode_t mode,
                                    std::string& error) const {
    // O_NOFOLLOW makes a link as last component fail with ELOOP, O_NONBLOCK keeps a FIFO from
    // stalling the open, and there is no O_TRUNC, so nothing is emptied before RegularFile has
    // judged the file.
    const int fd = ::openat(m_fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    std::string why;
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link" : Reason(errno);
    } else if (RegularFile(fd, true, why)) {
        // Emptied only once it is known to be a file of ours; the mode by the
        // descriptor, so that it is this file's.
        if (::fchmod(fd, mode) == 0 && ::ftruncate(fd, 0) == 0) return fd;
        why = Reason(errno);
    }
    if (fd >= 0) ::close(fd);
    error = "cannot write " + PathOf(name) + ": " + why + "; refused";
    return -1;
}

int OutputDirectory::OpenForReading(const std::string& name, std::string& error) const {
    error.clear();
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves the error empty, which is how the caller tells absence from
        // failure.
        if (errno != ENOENT)
            error = "cannot read " + PathOf(name) + ": " +
                    (errno == ELOOP ? std::string("a symbolic link") : Reason(errno));
        return -1;
    }
    std::string why;
    if (RegularFile(fd, false, why)) return fd;
    ::close(fd);
    error = "cannot read " + PathOf(name) + ": " + why;
    return -1;
}

int OutputDirectory::CreateTemporary(const std::string& prefix, mode_t mode, std::string& name,
                                     std::string& error) const {
    // Each attempt takes eight bytes and maps each through byte % 62 onto these letters and
    // digits; O_EXCL with O_NOFOLLOW fails on any existing name, link included, so a taken name
    // only costs another try, at most 100.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            error = "cannot create a file in " + m_path + ": no random name: " + Reason(errno);
            return -1;
        }
        std::string candidate = prefix;
        for (const unsigned char byte : random) candidate += kLetters[byte % 62];
        const int fd = ::openat(m_fd, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = "cannot create a file in " + m_path + ": " + Reason(errno);
            return -1;
        }
        // The umask must not decide who may read it.
        if (::fchmod(fd, mode) != 0) {
            error = "cannot set the mode of " + PathOf(candidate) + ": " + Reason(errno);
            ::close(fd);
            ::unlinkat(m_fd, candidate.c_str(), 0);
            return -1;
        }
        name = candidate;
        return fd;
    }
    error = "cannot create a file in " + m_path + ": every name tried is taken";
    return -1;
}

bool OutputDirectory::Rename(const std::string& from, const std::string& to,
                             std::string& error) const {
    // Both names resolve through the same handle, so the file stays in the judged directory; an
    // existing `to` is replaced.
    if (::renameat(m_fd, from.c_str(), m_fd, to.c_str()) != 0) {
        error = "cannot put " + PathOf(to) + " in place: " + Reason(errno);
        return false;
    }
    // A file system that cannot sync a directory (EINVAL) still renamed.
    if (::fsync(m_fd) != 0 && errno != EINVAL) {
        error = "cannot sync the directory " + m_path + ": " + Reason(errno);
        return false;
    }
    return true;
}

bool OutputDirectory::Remove(const std::string& name, std::string& error,
                             const std::string& what) const {
    // ENOENT counts as success, so removing twice is no failure.
    if (::unlinkat(m_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // errno is kept before the message is built, so that building it cannot change the reason
    // reported.
    const int reason = errno;
    error = "cannot remove " + (what.empty() ? std::string() : what + " ") + PathOf(name) + ": " +
            Reason(reason);
    return false;
}

}  // namespace snapscan
