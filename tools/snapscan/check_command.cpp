/*
 * Implements `snapscan check`: the subcommand registration hands RunCheck the parsed options, and
 * RunCheck runs a fixed sequence of independent checks. Each check goes through Report, which
 * emits one record and folds the result into a shared allOk flag. Settings and credentials come
 * first. CheckMounts reads the mount table once and matches each requested share to the deepest
 * mount point that holds it. CheckArray runs only when asked and the credentials are usable; it
 * stops at its first failed step, and the exit status is 0 only if every reported check passed.
 */
#include "tools/snapscan/check_command.h"

#include <list>
#include <memory>
#include <vector>

#include "common/rules/paths.h"
#include "host/FXErrorUtil.h"
#include "host/HostConfig.h"
#include "host/ManageIsilon.h"
#include "host/NASSnapUtil.h"
#include "host/TZPlatformInfo.h"
#include "host/TzMntTab.h"

namespace snapscan {

namespace {

struct CheckOptions {
    std::vector<std::string> shares;
    bool array = false;
};

}  // namespace

// The options live behind a shared_ptr so that the values CLI11 fills in stay alive for the run
// lambda, which outlives this function.
Command AddCheckCommand(CLI::App& app, CommonOptions& common) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App* command = app.add_subcommand(
        "check", "check settings, credentials and the mount table without touching the array");
    AddIdentity(*command, common, false);
    command->add_option("--share", options->shares, "a share whose mount to check (repeatable)");
    command->add_flag("--array", options->array,
                      "also log in and check snap-scan support, read-only");
    // It reads the configuration itself: an unusable one is what it reports.
    return {command, [&common] { return ReadIdentity(common, false); },
            [&common, options](Output& out) {
                CheckRequest checking{common.clientId, options->shares, options->array};
                return RunCheck(checking, out);
            }};
}

namespace {

// The oldest release whose changelists the plug-in uses.
constexpr const char* kMinimumRelease = "8.1.0.2";

void Report(Output& out, bool& allOk, const std::string& check, bool ok,
            const std::string& detail) {
    // allOk only ever turns from true to false, so a single failed check anywhere makes RunCheck
    // return 1.
    allOk = allOk && ok;
    // The detail is escaped in both the record and the text line; "ok" and "FAILED" are padded to
    // the same width, so check names line up in the text output.
    out.Emit({{"event", "check"}, {"check", check}, {"ok", ok}, {"detail", EscapeControl(detail)}},
             std::string(ok ? "ok      " : "FAILED  ") + check + ": " + EscapeControl(detail));
}

// Whether `path` is `directory` or below it, by whole components.
bool IsBelow(const std::string& path, const std::string& directory) {
    // The root is special because the general test below would need the byte after "/" to be
    // another "/", so "/x" would fail.
    if (directory == "/") return !path.empty() && path[0] == '/';
    // Matches by whole components: "/mnt" and "/mnt/a" are below "/mnt", but "/mntx" is not.
    if (path.compare(0, directory.size(), directory) != 0) return false;
    return path.size() == directory.size() || path[directory.size()] == '/';
}

// Dot-separated numeric components compared as numbers ("8.1.0.10" > "8.1.0.2").
// Text before the first digit is not part of the release.
bool ReleaseAtLeast(std::string release, const std::string& minimum) {
    const size_t digit = release.find_first_of("0123456789");
    if (digit == std::string::npos) return false;
    release.erase(0, digit);
    size_t a = 0;
    size_t b = 0;
    while (a < release.size() || b < minimum.size()) {
        const auto component = [](const std::string& text, size_t& at) {
            unsigned long long value = 0;
            // Accumulation stops once the value reaches 1000000000, and the following loop skips
            // any remaining digits, so a very long number cannot overflow.
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 1000000000ULL)
                value = value * 10 + static_cast<unsigned>(text[at++] - '0');
            while (at < text.size() && text[at] != '.') ++at;  // a suffix such as "-rc1"
            if (at < text.size()) ++at;
            return value;
        };
        const unsigned long long left = component(release, a);
        const unsigned long long right = component(minimum, b);
        if (left != right) return left > right;
    }
    return true;
}

void CheckMounts(const CheckRequest& request, Output& out, bool& allOk) {
    std::list<TzMntTab::Entry> entries;
    const CRwError read = TzMntTab::getAll(entries);
    if (read.IsError()) {
        Report(out, allOk, "mount table", false, FXErrorUtil::MessageOf(read));
        return;
    }
    Report(out, allOk, "mount table", true, std::to_string(entries.size()) + " mounts");
    for (const std::string& given : request.shares) {
        const std::string share = rules::TrimTrailingSlashes(given);
        const TzMntTab::Entry* holder = nullptr;
        for (const TzMntTab::Entry& entry : entries) {
            // Keeps the longest mount point holding the share; with ">=", the last of several
            // equal-length entries wins.
            if (IsBelow(share, entry.mountPoint) &&
                (holder == nullptr || entry.mountPoint.size() >= holder->mountPoint.size()))
                holder = &entry;
        }
        if (holder == nullptr) {
            Report(out, allOk, "share " + share, false, "not on any mount");
        } else if (holder->text3.compare(0, 3, "nfs") != 0) {
            Report(out, allOk, "share " + share, false,
                   "on " + holder->mountPoint + " of type " + holder->text3 + ", not an NFS mount");
        } else {
            Report(out, allOk, "share " + share, true,
                   "mounted at " + holder->mountPoint + " from " + holder->device);
        }
    }
}

void CheckArray(uint32_t clientId, Output& out, bool& allOk) {
    NASSnapUtil credentials;
    _NASArrayInfo info;
    int lookupId = static_cast<int>(clientId);
    if (!credentials.GetArrayNameAndCredentialsByClientId(lookupId, info))
        return;  // reported above
    ManageIsilon array;
    array.SetFileServer(info.fileServer);
    array.SetUser(info.userName);
    array.SetPasswd(info.password);
    array.SetCredentialsEntry(info.text0);
    std::string code;
    std::string message;
    // Each step needs the one before it: a failed login or release query returns at once, and the
    // later checks are not reported.
    if (!array.OpenConnection()) {
        array.GetLastError(code, message);
        Report(out, allOk, "array login", false, info.fileServer + ": " + code + ": " + message);
        return;
    }
    Report(out, allOk, "array login", true, info.fileServer + " as " + info.userName);
    std::vector<_IsilonVersionInfo> versions;
    const CRwError version = array.GetVersionInfo(versions);
    // An empty version list is a failure too; only the first entry's release is judged.
    if (version.IsError() || versions.empty()) {
        array.GetLastError(code, message);
        Report(out, allOk, "array release", false, code + ": " + message);
        return;
    }
    const std::string& release = versions.front().release;
    const bool supported = ReleaseAtLeast(release, kMinimumRelease);
    // An older release is reported as a failed check, so the command exits with 1 even though jobs
    // still run.
    Report(out, allOk, "array release", supported,
           release + (supported ? " supports snap scan"
                                : std::string(" is older than ") + kMinimumRelease +
                                      ": jobs read every share in full"));
    _ChangeListCreateJobInfo jobInfo;
    // Enabled and disabled both pass; only a failure to fetch the job info fails this check.
    if (array.GetChangeListJobInfo(jobInfo).IsError()) {
        array.GetLastError(code, message);
        Report(out, allOk, "changelist job type", false, code + ": " + message);
        return;
    }
    Report(out, allOk, "changelist job type", true,
           jobInfo.enabled ? "enabled" : "disabled (the next job or `snapscan verify` enables it)");
}

}  // namespace

int RunCheck(const CheckRequest& request, Output& out) {
    bool allOk = true;
    std::string problem;
    std::vector<std::string> unread;
    const bool settings = TZPlatformInfo::CheckSettings(problem, unread);
    // Names no part of snapscan reads may be another part of the agent's: said,
    // not failed.
    for (const std::string& warning : unread)
        out.Emit({{"event", "check"},
                  {"check", "settings"},
                  {"ok", true},
                  {"warning", true},
                  {"detail", EscapeControl(warning)}},
                 "warning settings: " + EscapeControl(warning));
    Report(out, allOk, "settings", settings,
           settings ? HostConfig::ConfigDir() + "/settings.ini reads exactly" +
                          (unread.empty() ? std::string()
                                          : ", with " + std::to_string(unread.size()) +
                                                " name(s) snapscan does not read (above)")
                    : problem);
    // Credentials are checked even when settings failed. `problem` is reused, hence the clear.
    NASSnapUtil credentials;
    int lookupId = static_cast<int>(request.clientId);
    problem.clear();
    const bool usable = credentials.CheckCredentials(lookupId, problem);
    Report(out, allOk, "credentials", usable,
           usable ? "client " + std::to_string(request.clientId) + " has a usable entry" : problem);
    CheckMounts(request, out, allOk);
    // The array step needs a usable credentials entry; when there is none, the failed credentials
    // check already sets the exit status.
    if (request.array && usable) CheckArray(request.clientId, out, allOk);
    return allOk ? 0 : 1;
}

}  // namespace snapscan
