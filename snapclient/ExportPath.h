#pragma once

// Which scan paths the plug-in refuses to derive a share from. How the export
// path is taken from a mount source is a rule it shares with the CLI
// (common/rules/paths.h).

#include <string>

namespace snapclient {

// True when one of the path's "/"-separated components is "." or "..": such a
// path can name another share's directory than the one it seems to be below.
bool HasDotComponent(const std::string& path);

}  // namespace snapclient
