/*
 * Path cleanup, each helper a single pass: folding keeps a "/" only when the output does not
 * already end in one, and trimming pops trailing slashes.
 */
#include "common/rules/paths.h"

namespace rules {

std::string FoldRepeatedSlashes(const std::string& path) {
    std::string folded;
    folded.reserve(path.size());
    for (const char c : path) {
        // "a//b///" folds to "a/b/".
        if (c == '/' && !folded.empty() && folded.back() == '/') continue;
        folded.push_back(c);
    }
    return folded;
}

std::string TrimTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string CleanPath(const std::string& path) {
    return TrimTrailingSlashes(FoldRepeatedSlashes(path));
}

std::string ExportPathOfMountSource(const std::string& source) {
    std::string::size_type start = 0;
    const std::string::size_type bracketEnd = source.find("]:");
    // An opening "[" without a later "]:" falls back to splitting at the first ":".
    if (!source.empty() && source[0] == '[' && bracketEnd != std::string::npos) {
        start = bracketEnd + 2;
    } else {
        const std::string::size_type colon = source.find(':');
        if (colon != std::string::npos) start = colon + 1;
    }
    return FoldRepeatedSlashes(source.substr(start));
}

}  // namespace rules
