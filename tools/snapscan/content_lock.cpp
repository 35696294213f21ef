/*
 * Keeps one exclusive flock per client and subclient in a lock directory that is checked before
 * use. DefaultDirectory picks that directory. Acquire opens or creates it through
 * OpenLockDirectory, opens the lock file relative to the opened directory, checks the file, and
 * takes a non-blocking flock whose descriptor stays in m_fd until the destructor closes it.
 * WithContentLock holds a stack ContentLock for exactly the duration of one command.
 */
#include "tools/snapscan/content_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/PrivateFiles.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/operator_errors.h"

namespace snapscan {

std::string ContentLock::DefaultDirectory() {
    const char* directory = std::getenv("SNAPSCAN_LOCK_DIR");
    // An empty SNAPSCAN_LOCK_DIR counts as unset.
    if (directory != nullptr && directory[0] != '\0') return directory;
    // Root always uses the fixed system path, whatever XDG_RUNTIME_DIR says.
    if (geteuid() == 0) return "/run/lock/snapscan";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/snapscan";
    const std::string state = UserStateDirectory();
    // An empty state directory yields an empty result, which Acquire turns into an error naming
    // SNAPSCAN_LOCK_DIR.
    return state.empty() ? state : state + "/locks";
}

ContentLock::~ContentLock() {
    // m_fd stays -1 when Acquire never succeeded, so nothing is closed.
    if (m_fd >= 0) ::close(m_fd);  // closing drops the flock
}

namespace {

// Opens the lock directory, creating it when missing. It must be the user's
// own (root's for root), writable by nobody else and no link: whoever could
// replace it or its files could hand two runs two different lock files. -1
// with a one-line reason otherwise.
int OpenLockDirectory(const std::string& directory, std::string& error) {
    std::string problem;
    struct stat before;
    // Any lstat failure, not only a missing directory, leads to an attempt to create it. The open
    // and the checks that follow decide in every case.
    if (lstat(directory.c_str(), &before) != 0 &&
        !privatefiles::MakeDirectories(directory, problem)) {
        error = "cannot create the lock directory " + directory + ": " + problem;
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
    // that is not a directory.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved because the lstat below, used to tell a link from other failures, can
        // overwrite it.
        const int reason = errno;
        struct stat info;
        error = "the lock directory " + directory + " " +
                (lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)
                     ? std::string("is a symbolic link")
                     : std::string("cannot be opened: ") + strerror(reason)) +
                "; refused";
        return -1;
    }
    struct stat info;
    std::string distrust;
    // fstat examines the directory actually opened, not the path, which could have been replaced
    // since.
    if (fstat(fd, &info) != 0)
        distrust = std::string("cannot be examined: ") + strerror(errno);
    else if (info.st_uid != geteuid())
        distrust = "belongs to user " + std::to_string(info.st_uid) +
                   ", not to the user running (" + std::to_string(geteuid()) +
                   "); remove it (the package's systemd-tmpfiles line makes it anew)";
    else if ((info.st_mode & 022) != 0)
        distrust = "can be written by group or others";
    if (!distrust.empty()) {
        close(fd);
        error = "the lock directory " + directory + " " + distrust + "; refused";
        return -1;
    }
    return fd;
}

}  // namespace

bool ContentLock::Acquire(uint32_t clientId, uint32_t subclientId, std::string& error) {
    const std::string directory = DefaultDirectory();
    if (directory.empty()) {
        error = "no lock directory: no home directory is known; set SNAPSCAN_LOCK_DIR";
        return false;
    }
    const int directoryFd = OpenLockDirectory(directory, error);
    if (directoryFd < 0) return false;
    const std::string name = ContentName(clientId, subclientId) + ".lock";
    const std::string path = directory + "/" + name;
    // Through the directory checked: a link put in its place since is not followed.
    int fd = openat(directoryFd, name.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // errno is saved before the close of the directory descriptor, which could change it.
    const int reason = errno;
    close(directoryFd);
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(reason);
        return false;
    }
    // A non-empty reason from DistrustFile refuses the file and closes it.
    const std::string distrust = DistrustFile(fd);
    if (!distrust.empty()) {
        ::close(fd);
        error = "the lock file " + path + " " + distrust + "; refused";
        return false;
    }
    // LOCK_NB makes a lock held by another run fail at once with EWOULDBLOCK instead of waiting.
    // Other errno values are reported as a plain failure to lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        const std::string content =
            "client " + std::to_string(clientId) + " subclient " + std::to_string(subclientId);
        error = saved == EWOULDBLOCK
                    ? WithDetail("another snapscan run of " + content +
                                     " holds the lock; try again when it ends: " + path,
                                 "another snapscan run of " + content + " holds " + path)
                    : "cannot lock " + path + ": " + std::strerror(saved);
        return false;
    }
    // Acquiring again on the same object closes the earlier descriptor and so drops the earlier
    // lock.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    return true;
}

int WithContentLock(uint32_t clientId, uint32_t subclientId, Output& out,
                    const std::function<int()>& command) {
    // The lock lives on this stack frame and is released when the command returns.
    ContentLock lock;
    std::string error;
    if (!lock.Acquire(clientId, subclientId, error)) {
        out.Error("locking the content", error);
        // Done is reported here because the command never runs and so cannot report it itself.
        out.Done(kExitFailed);
        return kExitFailed;
    }
    return command();
}

}  // namespace snapscan
