#pragma once

// How a path is cleaned before it is compared or named: the array stores paths
// with single delimiters and no trailing one, while operators, mount tables and
// the agent write "//" and trailing "/" freely. Every place that compares such
// paths cleans them here, so that two spellings of one path never disagree.

#include <string>

namespace rules {

// The path with every run of "/" folded into one; a trailing "/" stays.
std::string FoldRepeatedSlashes(const std::string& path);

// The path without its trailing "/"s; the root "/" stays itself.
std::string TrimTrailingSlashes(std::string path);

// Both: runs folded, no trailing "/" (the root stays "/").
std::string CleanPath(const std::string& path);

// The path part of a mount source ("host:/path"), runs of "/" folded. A source
// whose host is a bracketed IPv6 address ("[fd00::1]:/ifs/a") is split after
// the "]:"; any other after its first ":", and one without ":" is taken whole.
// So "::1:/ifs/a" gives ":1:/ifs/a" and "h:2049:/ifs/a" gives "2049:/ifs/a":
// neither names the share /ifs/a, and nothing of /ifs/a is matched by them.
std::string ExportPathOfMountSource(const std::string& source);

}  // namespace rules
