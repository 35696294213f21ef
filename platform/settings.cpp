// The agent's settings store: settings.ini in the configuration directory, read
// afresh at each lookup so that a changed setting takes effect at once.
#include "host/TZPlatformInfo.h"

#include "host/HostConfig.h"
#include "host/LogWriter.h"
#include "platform/ini_file.h"

TZPlatformInfo::TZPlatformInfo() = default;

TZPlatformInfo::~TZPlatformInfo() = default;

bool TZPlatformInfo::getRegInt(const std::string& section, const std::string& key, int* value) {
    if (value == nullptr) return false;
    const std::string path = HostConfig::ConfigDir() + "/settings.ini";
    snaphost::IniTree tree;
    std::string problem;
    switch (snaphost::ReadIniFile(path, tree, problem)) {
        case snaphost::IniFileState::kMissing:
            return false;
        case snaphost::IniFileState::kMalformed:
            SNAP_LOG(-1, "Settings file [%s] cannot be parsed (%s); setting [%s] of [%s] not read",
                     path.c_str(), problem.c_str(), key.c_str(), section.c_str());
            return false;
        case snaphost::IniFileState::kRead:
            break;
    }
    std::string text;
    if (!snaphost::LookupIni(tree, section, key, text)) return false;
    int parsed = 0;
    if (!snaphost::ParseIniInt(text, parsed)) {
        SNAP_LOG(-1, "Setting [%s] of [%s] in [%s] is not an integer: [%s]", key.c_str(),
                 section.c_str(), path.c_str(), text.c_str());
        return false;
    }
    *value = parsed;
    return true;
}

namespace {

// The section and keys of settings.ini that the plug-in and the host read. The
// file may hold settings of other parts of the agent too, so a name not here
// is no error by itself; one that is almost one of these is (see NearMiss).
const char kSection[] = "~FileSystemAgent";
const std::vector<std::string>& KnownKeys() {
    static const std::vector<std::string> keys = {
        "bBackupFromSnapshotOnly", "nDisableSnapdiffForStreamingBackups",
        "IsilonChangeListGenerationWaitTime", "nLogLevel", "bKeepSnapDiffDatabase"};
    return keys;
}

std::string At(const std::string& path, size_t line) {
    return path + ": line " + std::to_string(line) + ": ";
}

}  // namespace

bool TZPlatformInfo::CheckSettings(std::string& problem) {
    std::vector<std::string> warnings;
    return CheckSettings(problem, warnings);
}

bool TZPlatformInfo::CheckSettings(std::string& problem, std::vector<std::string>& warnings) {
    warnings.clear();
    const std::string path = HostConfig::ConfigDir() + "/settings.ini";
    snaphost::IniTree tree;
    std::string reason;
    switch (snaphost::ReadIniFile(path, tree, reason)) {
        case snaphost::IniFileState::kMissing:
            return true;
        case snaphost::IniFileState::kMalformed:
            problem = path + ": " + reason;
            return false;
        case snaphost::IniFileState::kRead:
            break;
    }
    for (const std::string& section : tree.order) {
        const size_t sectionLine = tree.sectionLines.at(section);
        const bool ours = section == kSection;
        if (!ours) {
            const std::string meant = snaphost::NearMiss(section, {kSection});
            if (!meant.empty()) {
                problem = At(path, sectionLine) + "section [" + section +
                          "] is not known; did you mean [" + meant + "]?";
                return false;
            }
            warnings.push_back(At(path, sectionLine) + "section [" + section +
                               "] is not read by snapscan");
        }
        for (const auto& [key, value] : tree.sections.at(section)) {
            bool known = !ours;  // the keys of another part's section are its own
            for (const std::string& name : KnownKeys()) known = known || name == key;
            if (!known) {
                const std::string meant = snaphost::NearMiss(key, KnownKeys());
                if (!meant.empty()) {
                    problem = At(path, value.line) + "key [" + key + "] of [" + section +
                              "] is not known; did you mean [" + meant + "]?";
                    return false;
                }
                warnings.push_back(At(path, value.line) + "key [" + key + "] of [" + section +
                                   "] is not read by snapscan");
            }
            // Every setting is read as an integer: a value that is not one would
            // read as "not set", and a flag written "yes" would be silently off.
            int parsed = 0;
            if (snaphost::ParseIniInt(value.text, parsed)) continue;
            problem = At(path, value.line) + "setting [" + key + "] of [" + section +
                      "] is not an integer: [" + value.text + "]";
            return false;
        }
    }
    return true;
}
