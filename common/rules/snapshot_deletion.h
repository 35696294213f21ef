#pragma once

// Which of a content's snapshots go, at the three points where snapshots are
// deleted: a job's start (retention), after the backup (cleanup) and when the
// agent reports shares whose mount failed; and, for the CLI, when a content is
// retired. Each rule takes the array's list and
// the names and settings that apply, and gives the names to delete (ascending,
// each once); the caller logs and deletes. The plug-in and the CLI's dry runs
// call these same functions, so a dry run lists exactly what the real run
// deletes.
//
// Every rule touches only the content's own snapshots (rules::IsOwnSnapshot
// with the content's prefix): a snapshot of another content or of anybody else
// is never in a delete set.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/Records.h"

namespace rules {

// The agent's settings section and the setting that turns snapshot comparison
// off for the next job: the job-start retention then deletes the previous
// job's snapshots of the job's shares, and the post-backup cleanup deletes the
// current job's snapshots too.
extern const char kAgentSettingsSection[];
extern const char kDisableSnapdiffSetting[];

// Reads one integer setting of the agent's section. `value` stays 0 when the
// key is absent; the setting counts as set (true) only when it exists and is
// not zero.
bool ReadAgentSetting(const char* key, int& value);

// The names a content's job starts with, as the plug-in builds them.
struct JobStartNames {
    std::string namePrefix;         // the content's prefix
    std::string currentJobPrefix;   // JobSnapshotPrefix of the current job
    std::string previousJobPrefix;  // and of the previous job
};

// One share of the job, for the job-start retention: its path on the array and
// the names its snapshots have in the current and the previous job (filled by
// the caller), and what the array's list holds of them (filled by the rule).
struct ShareAtJobStart {
    std::string sharePath;
    std::string currentName;
    std::string previousName;
    bool currentFound = false;  // the current snapshot, of this path, is listed
    int32_t currentId = 0;
    bool previousFound = false;  // the previous snapshot is listed and kept as the base
    int32_t previousId = 0;
};

// The share path of a share: its export path without one trailing "/", as the
// array lists a snapshot's path.
std::string SharePathOfExport(const std::string& exportPath);

// Job-start retention. Of the content's own snapshots, those of the current and
// of the previous job stay and all others go. A listed snapshot is a share's
// current (or previous) one when both its name and its path are the share's;
// the last one listed wins. Under `deletePrevious` the previous job's snapshot
// of each share in `shares` goes too and that share gets no base; the previous
// job's snapshots of shares this job does not list stay. With no share,
// nothing goes.
std::set<std::string> JobStartDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                        const JobStartNames& names, bool deletePrevious,
                                        std::vector<ShareAtJobStart>& shares);

// Post-backup cleanup. Of the content's own snapshots only the current job's
// stay (the next job's comparison base), whatever share they are of; under
// `deleteCurrent` (kDisableSnapdiffSetting set) none stays.
std::set<std::string> PostBackupDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                          const std::string& namePrefix,
                                          const std::string& currentJobPrefix, bool deleteCurrent);

// The export path a failed share ("host:path", as the agent reports it) names:
// ExportPathOfMountSource (common/rules/paths.h).
std::string ExportPathOfFailedShare(const std::string& failedShare);

// Failed-share deletion: the content's own snapshots whose name is one of
// `failedNames` (the current job's names of the failed shares' export paths).
// Only the current job's snapshots of those shares go, whatever path the array
// gives them; earlier jobs' snapshots of the same shares stay.
std::set<std::string> FailedShareDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                           const std::string& namePrefix,
                                           const std::set<std::string>& failedNames);

// Retirement of a content (`snapscan retire`, when the content is
// decommissioned): every one of its own snapshots, of whatever job and share,
// the comparison base included. Nothing of another content, even one whose
// prefix begins the same ("TZOP_1_1_" is not "TZOP_1_12_"), and nothing not
// named under the content's prefix.
std::set<std::string> RetirementDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                          const std::string& namePrefix);

}  // namespace rules
