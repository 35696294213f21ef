#include "tools/snapscan/verify_command.h"

#include <memory>
#include <string>

#include "tools/snapscan/check_command.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/plugin_calls.h"

namespace snapscan {

namespace {

struct VerifyOptions {
    bool dryRun = false;
};

int Run(const CommonOptions& common, const VerifyOptions& options, Output& out) {
    if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
    if (options.dryRun) {
        CheckRequest checking;
        checking.clientId = common.clientId;
        checking.array = true;
        return RunCheck(checking, out);
    }
    PluginLibrary library;
    const GetSnapClientFn factory = LoadPlugin(library, common, out);
    if (factory == nullptr) return kExitFailed;
    if (!ArrayReachable(common.clientId, out)) return kExitFailed;
    return RunVerify(factory, common.clientId, common.subclientId, out);
}

}  // namespace

Command AddVerifyCommand(CLI::App& app, CommonOptions& common) {
    auto options = std::make_shared<VerifyOptions>();
    CLI::App* command = app.add_subcommand("verify", "check that the array supports snap scan");
    AddIdentity(*command, common, false);
    command->add_flag("--dry-run", options->dryRun,
                      "say what the check finds and would enable; change nothing");
    return {command, [&common] { return ReadIdentity(common, false); },
            [&common, options](Output& out) { return Run(common, *options, out); }};
}

int RunVerify(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId, Output& out) {
    ClientPtr client = NewClient(getClient, out);
    if (!client ||
        !Initialize(*client, 0, clientId, subclientId, "", "", 0, ContentMapperAPIPtr(), out) ||
        Failed(client->VerifySnapScanSupport(), "VerifySnapScanSupport", out))
        return kExitFailed;
    out.Emit({{"event", "verify"}, {"clientId", clientId}, {"supported", true}},
             "the array of client " + std::to_string(clientId) + " supports snap scan");
    return kExitOk;
}

}  // namespace snapscan
