/*
 * Splits the path at each "/" and looks for a component that is exactly "." or "..": "a/./b"
 * matches, while "a/.b" and the empty component of "a//b" do not.
 */
#include "snapclient/ExportPath.h"

namespace snapclient {

bool HasDotComponent(const std::string& path) {
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = path.find('/', start);
        const std::string component =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "." || component == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace snapclient
