/*
 * A process-wide script that the ManageIsilon double reads and writes. It holds the array's
 * content, the log of calls the double records, and per-operation fault windows. Each window is an
 * inclusive range of 1-based call numbers. FailNth, FailNext and FailAlways place a window
 * relative to the current call count of that operation. NextCall advances the count and checks the
 * windows in the order they were added. The instance lives for the whole process, so a test calls
 * Reset to begin from a known state.
 */
#include "tests/doubles/scripted_array.h"

#include <algorithm>

namespace snapscan_test {

// Gives each enumerator its own spelling, which OpSequence uses. "?" is returned only for a value
// outside the enum, such as an integer cast to ArrayOp.
const char* ArrayOpName(ArrayOp op) {
    switch (op) {
        case ArrayOp::OpenConnection:
            return "OpenConnection";
        case ArrayOp::GetSnapshotList:
            return "GetSnapshotList";
        case ArrayOp::CreateSnapshot:
            return "CreateSnapshot";
        case ArrayOp::DeleteSnapshot:
            return "DeleteSnapshot";
        case ArrayOp::GetVersionInfo:
            return "GetVersionInfo";
        case ArrayOp::GetChangeListJobInfo:
            return "GetChangeListJobInfo";
        case ArrayOp::SetChangeListJobInfo:
            return "SetChangeListJobInfo";
        case ArrayOp::CreateSnapshotChangeList:
            return "CreateSnapshotChangeList";
        case ArrayOp::GetSnapshotChangeList:
            return "GetSnapshotChangeList";
        case ArrayOp::GetChangedRegions:
            return "GetChangedRegions";
    }
    return "?";
}

// A function-local static is built on first use, with initialisation that is thread-safe since
// C++11. Because the constructor is private, this is the only instance there is.
ScriptedArray& ScriptedArray::Get() {
    static ScriptedArray array;
    return array;
}

// Clearing m_counts restarts call numbering at 1, so fault windows set after Reset count from the
// first call again. Windows set before Reset are dropped with it.
void ScriptedArray::Reset() {
    snapshots.clear();
    nextSnapshotId = 1;
    versions.clear();
    jobInfo = _ChangeListCreateJobInfo();
    changeListPages.clear();
    regionsKept = false;
    changedRegions.clear();
    calls.clear();
    objectsCreated = objectsDestroyed = connectionsOpened = 0;
    lastReturnedError = CRwError();
    // Both per-operation arrays are sized by kArrayOpCount, so it must match the number of
    // enumerators, or the cast in AddFault indexes past the end.
    for (int i = 0; i < kArrayOpCount; ++i) {
        m_faults[i].clear();
        m_counts[i] = 0;
    }
}

void ScriptedArray::AddFault(ArrayOp op, int64_t first, int64_t last, const std::string& code,
                             const std::string& message, uint32_t win32Code) {
    // Faults are appended, and NextCall stops at the first window that matches. When windows
    // overlap, the one added earlier decides the code and message.
    m_faults[static_cast<int>(op)].push_back(Fault{first, last, code, message, win32Code});
}

void ScriptedArray::FailNth(ArrayOp op, int n, const std::string& code, const std::string& message,
                            uint32_t win32Code) {
    // With 5 calls of op so far and n = 2, the window is call 7 alone, the second call from now.
    // With n = 0 it would be call 5, which has already happened, so it never fires.
    const int64_t call = m_counts[static_cast<int>(op)] + n;
    AddFault(op, call, call, code, message, win32Code);
}

void ScriptedArray::FailNext(ArrayOp op, int count, const std::string& code,
                             const std::string& message, uint32_t win32Code) {
    const int64_t now = m_counts[static_cast<int>(op)];
    // With now = 5 and count = 3 the window is calls 6 to 8. A count of 0 gives the range [6, 5],
    // which no call number can fall in.
    AddFault(op, now + 1, now + count, code, message, win32Code);
}

void ScriptedArray::FailAlways(ArrayOp op, const std::string& code, const std::string& message,
                               uint32_t win32Code) {
    // The last call number is set to the largest int64_t, so counting alone never closes this
    // window.
    AddFault(op, m_counts[static_cast<int>(op)] + 1, std::numeric_limits<int64_t>::max(), code,
             message, win32Code);
}

// Removes the windows but leaves the call count alone, so faults added later still count from the
// calls already made.
void ScriptedArray::Succeed(ArrayOp op) { m_faults[static_cast<int>(op)].clear(); }

ScriptedArray::FaultHit ScriptedArray::NextCall(ArrayOp op) {
    const int index = static_cast<int>(op);
    // The pre-increment makes the first call number 1, which matches the 1-based ranges. Every
    // call is counted here, whether or not it fails.
    const int64_t call = ++m_counts[index];
    FaultHit hit;
    for (const Fault& fault : m_faults[index]) {
        if (call >= fault.first && call <= fault.last) {
            hit.fail = true;
            hit.code = fault.code;
            hit.message = fault.message;
            hit.win32Code = fault.win32Code;
            break;
        }
    }
    return hit;
}

// The returned reference points into snapshots and becomes invalid after the next push_back. The
// id comes from the caller; nextSnapshotId is not advanced here.
_IsilonSnapInfo& ScriptedArray::AddSnapshot(const std::string& name, int32_t id,
                                            const std::string& path) {
    _IsilonSnapInfo info;
    info.name = name;
    info.id = id;
    info.path = path;
    snapshots.push_back(info);
    return snapshots.back();
}

bool ScriptedArray::HasSnapshot(const std::string& name) const {
    return std::any_of(snapshots.begin(), snapshots.end(),
                       [&](const _IsilonSnapInfo& s) { return s.name == name; });
}

std::vector<std::string> ScriptedArray::SnapshotNames() const {
    std::vector<std::string> names;
    for (const _IsilonSnapInfo& s : snapshots) names.push_back(s.name);
    return names;
}

// Replaces any earlier entries, leaving exactly one version with only its release set.
void ScriptedArray::SetRelease(const std::string& release) {
    versions.clear();
    _IsilonVersionInfo version;
    version.release = release;
    versions.push_back(version);
}

// Counts entries in the calls log, including failed ones. This can differ from m_counts, which
// NextCall advances only for the calls it is asked about.
int ScriptedArray::CallCount(ArrayOp op) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [op](const ArrayCall& c) { return c.op == op; }));
}

std::vector<ArrayCall> ScriptedArray::CallsOf(ArrayOp op) const {
    std::vector<ArrayCall> result;
    for (const ArrayCall& c : calls)
        if (c.op == op) result.push_back(c);
    return result;
}

std::vector<std::string> ScriptedArray::DeletedNames() const {
    std::vector<std::string> names;
    for (const ArrayCall& c : calls)
        if (c.op == ArrayOp::DeleteSnapshot && c.args.size() > 1) names.push_back(c.args[1]);
    return names;
}

std::vector<std::string> ScriptedArray::OpSequence() const {
    std::vector<std::string> ops;
    for (const ArrayCall& c : calls) ops.push_back(ArrayOpName(c.op));
    return ops;
}

}  // namespace snapscan_test
