#pragma once

#include <cstdint>
#include <string>

#include "tools/snapscan/command.h"

namespace snapscan {

// `snapscan apply`: brings a mirror directory to the content's last job's
// snapshot of a share, from the changes the job delivered (the JSON lines of
// `job --changes-out FILE --changes-format jsonl`), patching changed files by
// the byte ranges the array reports.
struct ApplyCommand {
    uint32_t clientId = 0;
    uint32_t subclientId = 0;
    std::string share;        // the share's local path; its snapshots are below <share>/.snapshot
    std::string changesFile;  // the job's JSON lines
    std::string mirror;
    unsigned jobs = 1;
    bool full = false;
    bool noRegions = false;
    bool verify = false;      // compare the mirror with the snapshot afterwards
    bool verifyOnly = false;  // only compare
    double samplePercent = 100;
    std::string seedText;
    uint64_t seed = 0;
    std::string stateDir;
};

// Adds `apply` to `app`: its options and run.
Command AddApplyCommand(CLI::App& app, CommonOptions& common);

// Runs it. Exit status: 0 the mirror holds the job's snapshot (and, with
// --verify, equals it); 1 a failure, or a difference found; 2 a bad value;
// 4 refused: the mirror does not hold the job the changes are against.
int RunApplyCommand(ApplyCommand& command, Output& out);

}  // namespace snapscan
