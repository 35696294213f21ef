#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/CFileServerSnapClientBase.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// The calls into the plug-in that every command driving it makes, and how
// their failures are told to the operator.

struct ClientDeleter {
    void operator()(CFileServerSnapClientBase* client) const { delete client; }
};
using ClientPtr = std::unique_ptr<CFileServerSnapClientBase, ClientDeleter>;

// A fresh client from the plug-in's factory; null (reported) when it made none.
ClientPtr NewClient(GetSnapClientFn getClient, Output& out);

// One line saying why a plug-in call failed: the error line it logged that an
// operator can act on (else the last one), or its message.
std::string CauseOf(const CRwError& result, const std::vector<std::string>& logged);

// False when `result` is no error. Else reports the failed call of `phase`:
// the operator's line first (PluginFailureLine, else "<phase> failed:
// <cause>"), then for --verbose its code and message and its whole failure
// text with the trail; `logged` are the error lines logged during the call
// (by default those captured since they were last taken).
bool Failed(const CRwError& result, const std::string& phase, Output& out,
            const std::vector<std::string>& logged);
bool Failed(const CRwError& result, const std::string& phase, Output& out);

// Whether the array of `clientId` takes this run's login; false (reported)
// when not. The plug-in words a connection it could not open as the agent
// expects it ("check connectivity"), whatever refused it: a command asks the
// array client first, which says what did.
bool ArrayReachable(uint32_t clientId, Output& out);

// The client's Initialize as the agent calls it for file-system content; false
// (reported) when it failed.
bool Initialize(CFileServerSnapClientBase& client, int64_t jobId, uint32_t clientId,
                uint32_t subclientId, const std::string& resultsDir, const std::string& mapFile,
                int64_t prevJobId, const ContentMapperAPIPtr& mapper, Output& out);

}  // namespace snapscan
