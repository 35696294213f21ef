/*
 * Tests the settings reader TZPlatformInfo against a settings.ini written into the fixture's
 * config directory. It covers integer lookups by section and key, rereading a file that changed
 * between calls, and the whole-file check CheckSettings that a host runs before a job. Each table
 * row starts from a removed settings file, and for lookups also a removed and reopened log, so no
 * row sees another row's file or error lines. A lookup row is judged on three things together: the
 * return value, whether the output integer kept its sentinel, and whether an error line naming the
 * file and the key was logged.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host_env.h"
#include "host/TZPlatformInfo.h"

namespace snapscan_platform_test {
namespace {

// The fixture adds nothing of its own; configDir, logDir, WriteSettings, ReopenLog and the log
// helpers used below come from HostEnvTest.
class SettingsTest : public HostEnvTest {};

TEST_F(SettingsTest, LookupCases) {
    // One lookup row: the file text, what to ask for, and the expected return, output and logging.
    // value is 77 in every row where found is false, which is the sentinel the loop stores before
    // the call, so those rows assert that the output is left untouched on every kind of miss.
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* section;
        const char* key;
        bool found;
        int value;
        bool logged;  // a level -1 line names the file and the key
    };
    // The rows fall into two groups. Quiet misses (no file, another section, an absent key) return
    // false and log nothing. Unreadable values or files (a word, trailing characters, a number
    // past int range, an empty value, an unclosed section, a key given twice) also return false
    // but log an error. A repeated key counts as an error here, not as first-wins or last-wins.
    const Case kCases[] = {
        {"no file", nullptr, "~FileSystemAgent", "bBackupFromSnapshotOnly", false, 77, false},
        {"set", "[~FileSystemAgent]\nbBackupFromSnapshotOnly = 1\n", "~FileSystemAgent",
         "bBackupFromSnapshotOnly", true, 1, false},
        {"negative", "[~FileSystemAgent]\nnLogLevel=-1\n", "~FileSystemAgent", "nLogLevel", true,
         -1, false},
        {"comment after value", "[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 30 ; s\n",
         "~FileSystemAgent", "IsilonChangeListGenerationWaitTime", true, 30, false},
        {"key with dot", "[~FileSystemAgent]\na.b = 4\n", "~FileSystemAgent", "a.b", true, 4,
         false},
        {"section missing", "[Other]\nbBackupFromSnapshotOnly = 1\n", "~FileSystemAgent",
         "bBackupFromSnapshotOnly", false, 77, false},
        {"key missing", "[~FileSystemAgent]\nx = 1\n", "~FileSystemAgent",
         "bBackupFromSnapshotOnly", false, 77, false},
        {"not an integer", "[~FileSystemAgent]\nbBackupFromSnapshotOnly = yes\n",
         "~FileSystemAgent", "bBackupFromSnapshotOnly", false, 77, true},
        {"trailing junk", "[~FileSystemAgent]\nnDisableSnapdiffForStreamingBackups = 1x\n",
         "~FileSystemAgent", "nDisableSnapdiffForStreamingBackups", false, 77, true},
        {"out of range", "[~FileSystemAgent]\nnDisableSnapdiffForStreamingBackups = 99999999999\n",
         "~FileSystemAgent", "nDisableSnapdiffForStreamingBackups", false, 77, true},
        {"empty value", "[~FileSystemAgent]\nbBackupFromSnapshotOnly =\n", "~FileSystemAgent",
         "bBackupFromSnapshotOnly", false, 77, true},
        {"unclosed section", "[~FileSystemAgent\nbBackupFromSnapshotOnly = 1\n", "~FileSystemAgent",
         "bBackupFromSnapshotOnly", false, 77, true},
        {"duplicate key",
         "[~FileSystemAgent]\nbBackupFromSnapshotOnly = 1\nbBackupFromSnapshotOnly = 0\n",
         "~FileSystemAgent", "bBackupFromSnapshotOnly", false, 77, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both files go before every row, and the log is reopened after its file is removed, so
        // the previous row's settings and error lines cannot satisfy this row's checks.
        std::remove((configDir + "/settings.ini").c_str());
        std::remove((logDir + "/snapscan.log").c_str());
        ReopenLog();
        if (c.content != nullptr) WriteSettings(c.content);
        // Any row that expects 77 proves that getRegInt did not write through the pointer.
        int value = 77;
        // Each row gets a fresh reader; the next test shows that one reader also sees later edits.
        TZPlatformInfo settings;
        EXPECT_EQ(settings.getRegInt(c.section, c.key, &value), c.found);
        EXPECT_EQ(value, c.value);
        // The error line must carry both the full settings path and the key; on a mismatch,
        // LogText() prints what was actually logged.
        EXPECT_EQ(HasErrorLineWith({configDir + "/settings.ini", c.key}), c.logged) << LogText();
    }
}

// One reader and two writes. The second lookup returning 5 shows that values are not kept from the
// first read, so an edited file takes effect without a new TZPlatformInfo.
TEST_F(SettingsTest, ChangedFileIsReadAtTheNextCall) {
    TZPlatformInfo settings;
    int value = 0;
    WriteSettings("[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 180\n");
    ASSERT_TRUE(
        settings.getRegInt("~FileSystemAgent", "IsilonChangeListGenerationWaitTime", &value));
    EXPECT_EQ(value, 180);
    WriteSettings("[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 5\n");
    ASSERT_TRUE(
        settings.getRegInt("~FileSystemAgent", "IsilonChangeListGenerationWaitTime", &value));
    EXPECT_EQ(value, 5);
}

// The check a host makes before a job: one unreadable line or one value that is
// not an integer fails the whole file, naming the line, because the lookup would
// take it as "not set" and a flag such as bBackupFromSnapshotOnly would be off.
TEST_F(SettingsTest, CheckFailsClosedOnAnyLineItCannotRead) {
    // problem is a substring that the failure report must contain; rows with ok set leave it
    // empty, and it is then not checked.
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool ok;
        const char* problem;
    };
    // The check is stricter than a lookup. A line that is not a key or section, a key before any
    // section, or a repeated key fails. A key two letters swapped from a known one is reported
    // with a suggestion, while one three edits away is taken as belonging to another part and
    // accepted. A section this part does not know is accepted, but its values must still be
    // integers.
    const Case kCases[] = {
        {"no file", nullptr, true, ""},
        {"clean", "[~FileSystemAgent]\nbBackupFromSnapshotOnly = 1 ; only snapshots\n", true, ""},
        {"bom and crlf", "\xEF\xBB\xBF[~FileSystemAgent]\r\nbBackupFromSnapshotOnly = 1\r\n", true,
         ""},
        {"malformed line", "[~FileSystemAgent]\nbBackupFromSnapshotOnly = 1\noops\n", false,
         "line 3"},
        {"yes", "[~FileSystemAgent]\nbBackupFromSnapshotOnly = yes\n", false,
         "line 2: setting [bBackupFromSnapshotOnly]"},
        {"key twice", "[~FileSystemAgent]\nnLogLevel = 1\nnLogLevel = 2\n", false, "line 3"},
        {"no section", "bBackupFromSnapshotOnly = 1\n", false, "line 1"},
        {"letters swapped", "[~FileSystemAgent]\nnLogLevle = 1\n", false,
         "line 2: key [nLogLevle] of [~FileSystemAgent] is not known; did you mean [nLogLevel]?"},
        {"three edits off: another part's", "[~FileSystemAgent]\nnLogLevelXYZ = 1\n", true, ""},
        {"another part's section", "[Agent]\nnThreads = 4\n", true, ""},
        {"another part's value not an integer", "[Agent]\nnThreads = four\n", false,
         "setting [nThreads] of [Agent] is not an integer"},
        {"nul byte", "[~FileSystemAgent]\nnLogLevel = 1\n", false,
         "NUL"},  // the NUL is added below
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The file is removed per row, so the "no file" row really has no file.
        const std::string path = configDir + "/settings.ini";
        std::remove(path.c_str());
        if (c.content != nullptr) {
            // The NUL row gets a NUL byte and a newline appended here, because a C string in the
            // table would end at the NUL; std::string("\0\n", 2) keeps both bytes.
            const std::string text =
                std::string(c.content) +
                (std::string(c.name) == "nul byte" ? std::string("\0\n", 2) : "");
            WriteFile(path, text);
        }
        std::string problem;
        // CheckSettings is static and writes its report into problem; the report is streamed when
        // the result differs.
        EXPECT_EQ(TZPlatformInfo::CheckSettings(problem), c.ok) << problem;
        if (!c.ok) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            // Every failure report names the file's full path as well as the offending line or
            // key.
            EXPECT_NE(problem.find(path), std::string::npos) << problem;
        }
    }
    // A BOM no longer hides the first section from the lookup.
    WriteFile(configDir + "/settings.ini",
              "\xEF\xBB\xBF[~FileSystemAgent]\r\nbBackupFromSnapshotOnly = 1\r\n");
    // The check accepted the BOM and CRLF row above; the lookup must also find the key in that
    // first section.
    int value = 0;
    EXPECT_TRUE(TZPlatformInfo().getRegInt("~FileSystemAgent", "bBackupFromSnapshotOnly", &value));
    EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace snapscan_platform_test
