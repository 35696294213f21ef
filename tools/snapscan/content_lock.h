#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/snapscan/output.h"

namespace snapscan {

// Exclusive lock of one content while anything that changes its snapshots or
// its state runs (a job, a cleanup, a deletion of failed shares): a cleanup
// during a job would delete the snapshot the job reads. There is one lock per
// content on the machine, in one directory whatever the state directory, so
// that runs with different state directories exclude each other too. Released
// when the object goes (or the process ends).
class ContentLock {
public:
    ContentLock() = default;
    ~ContentLock();
    ContentLock(const ContentLock&) = delete;
    ContentLock& operator=(const ContentLock&) = delete;

    // $SNAPSCAN_LOCK_DIR; else /run/lock/snapscan for root; else
    // $XDG_RUNTIME_DIR/snapscan; else the user's default state directory.
    static std::string DefaultDirectory();

    // False with a reason when the lock is held by another process or cannot be
    // made safely (a link, another user's file, a directory others can write).
    bool Acquire(uint32_t clientId, uint32_t subclientId, std::string& error);

private:
    int m_fd = -1;
};

// Runs `command` holding the content's lock; kExitFailed (reported) when the
// lock is held or cannot be taken.
int WithContentLock(uint32_t clientId, uint32_t subclientId, Output& out,
                    const std::function<int()>& command);

}  // namespace snapscan
