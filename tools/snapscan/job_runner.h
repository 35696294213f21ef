#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "host/CFileServerSnapClientBase.h"
#include "tools/snapscan/job_ids.h"
#include "tools/snapscan/job_request.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// The job ids that the content's own snapshots on the array carry, each with a
// snapshot's name. False with a reason when the array cannot be asked.
using ArrayJobIds = std::function<bool(std::map<int64_t, ArrayJob>& jobIds, std::string& error)>;

// One job, driving a fresh client from `getClient` in the agent's call order
// (host/CFileServerSnapClientBase.h), the post-backup cleanup through a second
// client's Initialize and CleanupSnapshotsPostBackup. A share without a
// comparison base (no previous snapshot, or read from the live file system) is
// reported as read in full; that is what the agent does with it. The first
// failure ends the job.
// When the array fails the snap-scan check, the job goes on without change
// detection: snapshots are taken and every share is read in full (said once).
// A share read from the live file system is reported (liveRead, with the cause
// the plug-in logged) and makes the status kExitPartial, as does a share not
// processed. A job with a share not processed has not handed that share's
// changes on: it is not delivered, and neither `onDelivered` nor the
// post-backup cleanup runs, so the old base keeps its snapshots.
// `onDelivered`, when given, runs once every share's changes were handed on and
// before the post-backup cleanup; when it returns false the job fails there
// (it has reported why) and the cleanup is not run.
// The last record is always the job's "done" record.
JobOutcome RunJob(GetSnapClientFn getClient, const JobRequest& request, Output& out,
                  const std::function<bool()>& onDelivered = {});

// RunJob with the job ids taken from `store`: the job gets the next id of its
// content and compares against the content's base job (full job when none).
// The next id is above the state's last one and is no job id of the content's
// snapshots on the array (`arrayJobIds`; ChooseNextJobId), so that a lost or
// older state never makes a job take a snapshot left by an earlier one for its
// own.
// The new id is recorded before the job starts, so that it is never reused; the
// job becomes the base only when its changes were delivered (see ContentState).
int RunChainedJob(GetSnapClientFn getClient, JobRequest request, const JobStateStore& store,
                  const ArrayJobIds& arrayJobIds, Output& out);

// RunJob with the ids the operator gave. Refused when snapshots of the job are
// on the array already, unless `restart` says that this is a restart of that
// job: otherwise the job would read snapshots taken before it started.
int RunGivenJob(GetSnapClientFn getClient, const JobRequest& request, bool restart,
                const ArrayJobIds& arrayJobIds, Output& out);

}  // namespace snapscan
