#pragma once

namespace snapscan {

// Exit statuses of the CLI.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,  // an operation of the plug-in (or of the CLI) failed
    kExitUsage = 2,   // bad command line
    // The job ran, but not every share was read from a snapshot of this job: a
    // share was not processed or was read from the live file system. A failure
    // (1) wins over this.
    kExitPartial = 3,
};

}  // namespace snapscan
