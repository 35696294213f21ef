// The test double of the array client: every component operation of ManageIsilon
// served from the process-wide ScriptedArray. Test executables link this instead
// of the real HTTPS client.
#include <algorithm>
#include <string>

#include "host/FXErrorUtil.h"
#include "host/ManageIsilon.h"
#include "platform/manage_isilon_rules.h"
#include "tests/doubles/scripted_array.h"

using snapscan_test::ArrayCall;
using snapscan_test::ArrayOp;
using snapscan_test::ScriptedArray;

struct ManageIsilon::Impl {
    int serial = 0;
    bool connected = false;

    // These are the members GetLastError reports, so each failure path below must set them.
    static void SetError(ManageIsilon& array, const std::string& code, const std::string& message) {
        array.m_lastErrorCode = code;
        array.m_lastErrorMessage = message;
    }

    // Records the call, then decides: a scripted fault first, then "not
    // connected" for any operation before a successful OpenConnection.
    static ScriptedArray::FaultHit Enter(ManageIsilon& array, ArrayOp op,
                                         std::vector<std::string> args) {
        ScriptedArray& script = ScriptedArray::Get();
        // The call is logged before any check. Calls refused as faulted or as "not connected"
        // therefore still appear in calls, with failed set below.
        script.calls.push_back(ArrayCall{op, std::move(args), array.m_impl->serial, false});
        // NextCall counts this call even when it is then refused for lack of a connection, so that
        // refusal uses up a scripted call number.
        ScriptedArray::FaultHit hit = script.NextCall(op);
        // A scripted fault takes precedence over "not connected". OpenConnection is exempt, since
        // it is how connected becomes true.
        if (!hit.fail && op != ArrayOp::OpenConnection && !array.m_impl->connected) {
            hit.fail = true;
            hit.code = ManageIsilonError::kNotConnected;
            hit.message = "operation before OpenConnection";
            hit.win32Code = 1627;
        }
        if (hit.fail) {
            // back() is the entry pushed just above, because nothing else touches calls in
            // between.
            script.calls.back().failed = true;
            SetError(array, hit.code, hit.message);
        }
        return hit;
    }

    // The CRwError carries win32Code and message; code goes only to GetLastError through SetError.
    // The error is stored in lastReturnedError so a test can check the plug-in passes it on
    // unchanged.
    static CRwError Failure(const ScriptedArray::FaultHit& hit) {
        CRwError error = FXErrorUtil::ErrorWin32(FX_HERE, hit.win32Code, "%s", hit.message.c_str());
        ScriptedArray::Get().lastReturnedError = error;
        return error;
    }
};

ManageIsilon::ManageIsilon() : m_impl(new Impl) {
    ScriptedArray& script = ScriptedArray::Get();
    // The counter is incremented before it is read, so the first object since Reset gets serial 1.
    // That serial is stored in each ArrayCall it makes.
    m_impl->serial = ++script.objectsCreated;
}

ManageIsilon::~ManageIsilon() { ++ScriptedArray::Get().objectsDestroyed; }

// Collapses each pair of backslashes into one and keeps a lone backslash. For example, three
// backslashes become two: the first pair collapses at i = 0, and the third has no partner and
// stays.
std::string ManageIsilon::ValidateEscSeq(const std::string& user) const {
    std::string result;
    for (size_t i = 0; i < user.size(); ++i) {
        result += user[i];
        if (user[i] == '\\' && i + 1 < user.size() && user[i + 1] == '\\') ++i;
    }
    return result;
}

bool ManageIsilon::OpenConnection() {
    const auto hit =
        Impl::Enter(*this, ArrayOp::OpenConnection, {m_fileServer, m_userName, m_password});
    // connected follows the latest attempt, so a failed reopen leaves this object disconnected.
    // connectionsOpened counts only successes.
    m_impl->connected = !hit.fail;
    if (hit.fail) return false;
    ++ScriptedArray::Get().connectionsOpened;
    return true;
}

bool ManageIsilon::GetSnapshotList(std::vector<_IsilonSnapInfo>& snapshots,
                                   const std::string& reserved1, const std::string& reserved2) {
    if (Impl::Enter(*this, ArrayOp::GetSnapshotList, {reserved1, reserved2}).fail) return false;
    // The whole list is copied. The reserved arguments are recorded but filter nothing.
    snapshots = ScriptedArray::Get().snapshots;
    return true;
}

bool ManageIsilon::CreateSnapshot(const std::string& path, const std::string& name, int& id) {
    // Checks run in order: scripted fault or connection, then the request rules, then the name
    // conflict. id is written only on success.
    if (Impl::Enter(*this, ArrayOp::CreateSnapshot, {path, name}).fail) return false;
    ScriptedArray& script = ScriptedArray::Get();
    std::string code, message;
    if (!arrayrules::CheckSnapshotRequest("CreateSnapshot", path, name, code, message)) {
        Impl::SetError(*this, code, message);
        script.calls.back().failed = true;
        return false;
    }
    if (script.HasSnapshot(name)) {
        Impl::SetError(*this, "AEC_CONFLICT", "Snapshot name " + name + " is already in use.");
        script.calls.back().failed = true;
        return false;
    }
    // The id is taken from nextSnapshotId, which advances only here, because AddSnapshot leaves it
    // alone.
    id = script.nextSnapshotId++;
    script.AddSnapshot(name, id, path);
    return true;
}

bool ManageIsilon::DeleteSnapshot(const std::string& reserved1, const std::string& name,
                                  int flags) {
    if (Impl::Enter(*this, ArrayOp::DeleteSnapshot, {reserved1, name, std::to_string(flags)}).fail)
        return false;
    std::string code, message;
    if (!arrayrules::CheckSnapshotName("DeleteSnapshot", name, code, message)) {
        Impl::SetError(*this, code, message);
        ScriptedArray::Get().calls.back().failed = true;
        return false;
    }
    auto& list = ScriptedArray::Get().snapshots;
    // remove_if moves every entry with a different name to the front. If end equals list.end()
    // nothing matched; otherwise the erase drops every entry of that name, duplicates included.
    const auto end = std::remove_if(list.begin(), list.end(),
                                    [&](const _IsilonSnapInfo& s) { return s.name == name; });
    if (end == list.end()) {
        Impl::SetError(*this, "AEC_NOT_FOUND", "Snapshot " + name + " not found.");
        ScriptedArray::Get().calls.back().failed = true;
        return false;
    }
    list.erase(end, list.end());
    return true;
}

CRwError ManageIsilon::GetVersionInfo(std::vector<_IsilonVersionInfo>& versions) {
    const auto hit = Impl::Enter(*this, ArrayOp::GetVersionInfo, {});
    if (hit.fail) return Impl::Failure(hit);
    versions = ScriptedArray::Get().versions;
    return CRwError::Success();
}

CRwError ManageIsilon::GetChangeListJobInfo(_ChangeListCreateJobInfo& info) {
    const auto hit = Impl::Enter(*this, ArrayOp::GetChangeListJobInfo, {});
    if (hit.fail) return Impl::Failure(hit);
    info = ScriptedArray::Get().jobInfo;
    return CRwError::Success();
}

CRwError ManageIsilon::SetChangeListJobInfo(_ChangeListCreateJobInfo& info) {
    const auto hit = Impl::Enter(*this, ArrayOp::SetChangeListJobInfo,
                                 {std::string("enabled=") + (info.enabled ? "1" : "0")});
    if (hit.fail) return Impl::Failure(hit);
    // The whole info is stored, while the call log records only the enabled flag.
    ScriptedArray::Get().jobInfo = info;
    return CRwError::Success();
}

CRwError ManageIsilon::CreateSnapshotChangeList(uint64_t& baseId, uint64_t& incrId,
                                                bool retainRepState) {
    const auto hit =
        Impl::Enter(*this, ArrayOp::CreateSnapshotChangeList,
                    {std::to_string(baseId), std::to_string(incrId), retainRepState ? "1" : "0"});
    // Nothing changes on success. baseId and incrId are only read, even though they are taken by
    // reference.
    if (hit.fail) return Impl::Failure(hit);
    return CRwError::Success();
}

CRwError ManageIsilon::GetSnapshotChangeList(uint64_t& baseId, uint64_t& incrId,
                                             _IsilonChangeListInfo& page) {
    // The token is copied before the call, so both the log and LeaveFailedPage get the value the
    // caller sent.
    const std::string sentToken = page.resumeToken;
    const auto hit = Impl::Enter(*this, ArrayOp::GetSnapshotChangeList,
                                 {std::to_string(baseId), std::to_string(incrId), sentToken});
    if (hit.fail) {
        arrayrules::LeaveFailedPage(page, sentToken);
        return Impl::Failure(hit);
    }
    auto& pages = ScriptedArray::Get().changeListPages;
    // The page is cleared first, so an empty queue yields no items and an empty token, which is
    // the last page.
    page.items.clear();
    page.resumeToken.clear();
    if (!pages.empty()) {
        page.items.assign(pages.front().items.begin(), pages.front().items.end());
        page.resumeToken = pages.front().resumeToken;
        // A page leaves the queue only on success, so a failed fetch followed by a retry is served
        // the same page.
        pages.pop_front();
    }
    return CRwError::Success();
}

CRwError ManageIsilon::GetChangedRegions(uint64_t baseId, uint64_t incrId, uint64_t lin,
                                         std::vector<ChangedRegion>& regions) {
    auto hit = Impl::Enter(*this, ArrayOp::GetChangedRegions,
                           {std::to_string(baseId), std::to_string(incrId), std::to_string(lin)});
    const ScriptedArray& script = ScriptedArray::Get();
    // A scripted fault is checked before regionsKept. A changelist without ranges is turned into a
    // failure with kNoRegions, is logged as failed, and sets the last error.
    if (!hit.fail && !script.regionsKept) {
        hit.fail = true;
        hit.code = ManageIsilonError::kNoRegions;
        hit.message = "GetChangedRegions: the changelist keeps no changed ranges";
        hit.win32Code = 1627;
        ScriptedArray::Get().calls.back().failed = true;
        Impl::SetError(*this, hit.code, hit.message);
    }
    if (hit.fail) return Impl::Failure(hit);
    auto found = script.changedRegions.find(lin);
    // A lin missing from the map still succeeds, with the regions output emptied.
    if (found == script.changedRegions.end())
        regions.clear();
    else
        regions = found->second;
    return CRwError::Success();
}
