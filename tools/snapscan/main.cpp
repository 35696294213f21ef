// snapscan: drives the snapshot-client plug-in through a backup job the way the
// backup agent does. Parses the command line and hands over to the command
// given; each command is a file of its own (<command>_command.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/LogWriter.h"
#include "snapscan/Version.h"
#include "tools/snapscan/apply_command.h"
#include "tools/snapscan/audit_command.h"
#include "tools/snapscan/check_command.h"
#include "tools/snapscan/cleanup_command.h"
#include "tools/snapscan/command.h"
#include "tools/snapscan/delete_failed_command.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_command.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/operator_errors.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/retire_command.h"
#include "tools/snapscan/snapshots_command.h"
#include "tools/snapscan/status_command.h"
#include "tools/snapscan/verify_command.h"

namespace {

using namespace snapscan;

// The commands, in the order --help lists them.
using AddCommand = Command (*)(CLI::App& app, CommonOptions& common);
constexpr AddCommand kCommands[] = {
    AddJobCommand,          AddVerifyCommand, AddSnapshotsCommand, AddCleanupCommand,
    AddDeleteFailedCommand, AddStatusCommand, AddCheckCommand,     AddAuditCommand,
    AddRetireCommand,       AddApplyCommand,
};

// The first word that is not an option or an option's value: the command.
std::string CommandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--plugin" || word == "--state-dir" || word == "--progress" ||
            word == "--progress-interval") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        return word;
    }
    return std::string();
}

void AddCommonOptions(CLI::App& app, CommonOptions& common) {
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "Exit status: 0 success; 1 a failure (for audit also a missed change or a place not "
        "checked); 2 a bad command line; 3 the job ran, but a share was "
        "not processed or was read from the live file system.\n"
        "Files: settings.ini and credentials.ini in SNAPSCAN_CONFIG_DIR (default /etc/snapscan; "
        "see "
        "snapscan.conf(5)); snapscan.log and events.jsonl in SNAPSCAN_LOG_DIR (default "
        "/var/log/snapscan); job ids in SNAPSCAN_STATE_DIR (root: /var/lib/snapscan, else the XDG "
        "state directory); locks in SNAPSCAN_LOCK_DIR (root: /run/lock/snapscan); the mount table "
        "SNAPSCAN_MOUNT_TABLE (default /proc/self/mounts); the plug-in SNAPSCAN_PLUGIN.");
    common.stateDir = JobStateStore::DefaultDirectory();
    app.add_option("--plugin", common.plugin, "the plug-in library (default: beside the binary)");
    app.add_option("--state-dir", common.stateDir, "where job ids are kept")->capture_default_str();
    app.add_flag("--json", common.json, "JSON lines instead of text");
    app.add_flag("-q,--quiet", common.quiet,
                 "nothing when nothing needs a look; problems and the closing line otherwise");
    app.add_flag("-v,--verbose", common.verbose,
                 "log detail 3 for this run, and the plug-in's whole failure text");
    app.add_option("--progress", common.progress, "progress display: auto, always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();
    app.add_option("--progress-interval", common.progressInterval,
                   "seconds between progress lines or records when not on a terminal")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.set_version_flag("--version", std::string("snapscan ") + SNAPSCAN_VERSION);
}

int RunCommand(int argc, char** argv) {
    // Whatever the caller's umask, nothing we create is for others to write.
    ::umask(077);

    CLI::App app{"snapscan: runs backup jobs of NAS shares through the snapshot-client plug-in"};
    CommonOptions common;
    AddCommonOptions(app, common);
    std::vector<Command> commands;
    for (const AddCommand add : kCommands) commands.push_back(add(app, common));

    const std::string word = CommandWord(argc, argv);
    bool known = word.empty();
    for (const Command& command : commands) known = known || command.parser->get_name() == word;
    if (!known) {
        std::cerr << "snapscan: unknown command '" << word
                  << "' (commands: job, verify, snapshots, cleanup, delete-failed, check, status, "
                     "audit, retire, apply; see "
                     "snapscan --help)\n";
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? kExitOk : kExitUsage;
    }
    const Command* given = nullptr;
    for (const Command& command : commands) {
        if (command.parser->parsed()) given = &command;
    }
    if (given == nullptr || !given->readValues()) return kExitUsage;

    SetRunIdentity(common.clientId, common.subclientText.empty()
                                        ? std::nullopt
                                        : std::optional<uint32_t>(common.subclientId));
    SetUpRunLog(common.stateDir, common.verbose);
    CaptureLoggedErrors();
    Output out(std::cout, std::cerr, common.json,
               common.quiet     ? Verbosity::kQuiet
               : common.verbose ? Verbosity::kVerbose
                                : Verbosity::kNormal,
               STDOUT_FILENO);
    const int status = given->run(out);
    out.Done(status);
    // A listing cut short on the standard output is a failure, whatever the command found.
    return out.OutputLost() ? kExitFailed : status;
}

}  // namespace

int main(int argc, char** argv) {
    // What escapes the commands (memory exhausted, a library's surprise) would otherwise abort
    // with a core dump and no line an operator can act on; it is a failure, never a success.
    try {
        return RunCommand(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "snapscan: internal error: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "snapscan: internal error\n";
    }
    return 1;
}
