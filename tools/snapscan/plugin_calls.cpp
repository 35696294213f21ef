/*
 * Wraps the plug-in calls that the commands share and turns their failures into operator lines.
 * Failed is the hub. It reads the call's result and the error lines logged during the call, and
 * prefers the operator line that PluginFailureLine makes. Otherwise it falls back on CauseOf,
 * which matches the logged lines against the kHints table. NewClient, ArrayReachable and
 * Initialize each report through Output and hand back only success or failure.
 */
#include "tools/snapscan/plugin_calls.h"

#include "host/FXErrorUtil.h"
#include "host/ManageIsilon.h"
#include "tools/snapscan/operator_errors.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The agent's application type for file-system content; the plug-in only holds it.
constexpr ULONG kAppType = 33;

// What an operator can act on, for the error lines the host and the plug-in
// log: the first line of a failure leads with these words.
struct Hint {
    // Searched for as a substring anywhere in a whole logged line, not as a prefix.
    const char* needle;
    const char* words;
};
constexpr Hint kHints[] = {
    {"] is not mounted on this proxy machine", "the share is not mounted: "},
    {"Couldn't get export path [", "the share is not on an NFS mount of the mount table: "},
    {"code [CONNECT_FAILED]", "the array cannot be reached: "},
    {"code [TIMEOUT]", "the array did not answer in time: "},
    {"code [TLS_FAILED]", "the array's TLS certificate or key was refused: "},
    {"code [AUTH_FAILED]", "the array refused the login: "},
    {"Credentials file [", "the credentials cannot be used: "},
};

}  // namespace

ClientPtr NewClient(GetSnapClientFn getClient, Output& out) {
    ClientPtr client(getClient());
    if (!client) out.Error("GetSnapClient", "the plug-in made no client (out of memory)");
    return client;
}

std::string CauseOf(const CRwError& result, const std::vector<std::string>& logged) {
    // Hints are tried in table order, and each one against every line, so the earliest matching
    // hint wins whatever line it is on. The cause is its words followed by the whole line: a line
    // holding "code [TIMEOUT]" becomes "the array did not answer in time: " plus that line.
    for (const Hint& hint : kHints) {
        for (const std::string& line : logged) {
            if (line.find(hint.needle) != std::string::npos) return hint.words + line;
        }
    }
    // When no hint matched, the cause is the last logged line. With none logged, it is the
    // result's message, or "code <n>" when that message is empty.
    if (!logged.empty()) return logged.back();
    std::string cause = FXErrorUtil::MessageOf(result);
    if (cause.empty()) cause = "code " + std::to_string(FXErrorUtil::Win32CodeOf(result));
    return cause;
}

bool Failed(const CRwError& result, const std::string& phase, Output& out,
            const std::vector<std::string>& logged) {
    if (!result.IsError()) return false;
    std::string detail = result.AsString();
    if (!logged.empty()) detail += " | logged: " + logged.back();
    // The id reported with the failure is this Win32 code, or the result's event id when the code
    // is 0.
    const uint32_t win32 = FXErrorUtil::Win32CodeOf(result);
    // The operator's line when there is one; the phase and its cause otherwise.
    const std::string line = PluginFailureLine(result, logged);
    out.Error(phase, line.empty() ? detail : WithDetail(line, detail),
              line.empty() ? CauseOf(result, logged) : std::string(),
              win32 != 0 ? win32 : static_cast<uint32_t>(FXErrorUtil::EventIdOf(result)),
              FXErrorUtil::MessagesOf(result));
    return true;
}

bool Failed(const CRwError& result, const std::string& phase, Output& out) {
    // Uses the error lines captured since they were last taken, as TakeLoggedErrors hands them
    // over.
    return Failed(result, phase, out, TakeLoggedErrors());
}

bool ArrayReachable(uint32_t clientId, Output& out) {
    ManageIsilon array;
    std::string error;
    if (ConnectClientArray(clientId, array, error)) return true;
    out.Error("connecting to the array", error);
    return false;
}

bool Initialize(CFileServerSnapClientBase& client, int64_t jobId, uint32_t clientId,
                uint32_t subclientId, const std::string& resultsDir, const std::string& mapFile,
                int64_t prevJobId, const ContentMapperAPIPtr& mapper, Output& out) {
    return !Failed(client.Initialize(jobId, clientId, kAppType, subclientId, resultsDir, "",
                                     mapFile, prevJobId, 0, 0, 0, mapper),
                   "Initialize", out);
}

}  // namespace snapscan
