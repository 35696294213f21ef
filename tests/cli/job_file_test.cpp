// Job files as the CLI reads them: the reader's rules on job-file text (a
// comment after a value, quotes, unknown and misspelt keys, a repeated share,
// every key), the names that stand for files, and the files a job refuses to
// read.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.h"
#include "tools/snapscan/job_file.h"

namespace {

using snapscan::JobFile;

constexpr const char kMinimal[] = "client_id = 12\nsubclient_id = 3\nresults_dir = /r\n";

// One parse of job-file text. On success, the shares, results_dir and map_file are compared with
// the expected ones, while the ids are always checked as 12 and 3, because every case that reads
// starts from kMinimal.
struct TextCase {
    const char* name;
    std::string content;
    const char* problem;  // nullptr: the file reads
    // Failing cases leave these at their defaults; they stop after checking the problem and never
    // compare them.
    std::vector<std::string> shares = {};
    const char* resultsDir = "";
    const char* mapFile = "";
};

TEST(JobFileTest, TextReadsByTheSettingsRules) {
    const std::string base = kMinimal;
    // With no map_file key, the cases expect it derived from results_dir: "/r" gives "/r/snapmap".
    // The NUL-byte case builds its text with an explicit length of 13, so the embedded zero byte
    // stays in the string instead of ending it.
    const TextCase cases[] = {
        {"a comment after a value is no part of it",
         base + "share = /mnt/projects   # repeatable\n",
         nullptr,
         {"/mnt/projects"},
         "/r",
         "/r/snapmap"},
        {"a ; comment too",
         base + "share = /mnt/a ; the first\n",
         nullptr,
         {"/mnt/a"},
         "/r",
         "/r/snapmap"},
        {"a # without a blank before it is part of the value",
         base + "share = /mnt/a#b\n",
         nullptr,
         {"/mnt/a#b"},
         "/r",
         "/r/snapmap"},
        {"a quoted value keeps blanks and comment characters",
         base + "share = \"/mnt/with space # kept\"  # dropped\n",
         nullptr,
         {"/mnt/with space # kept"},
         "/r",
         "/r/snapmap"},
        {"nothing is expanded",
         base + "share = /mnt/$HOME;`x`\n",
         nullptr,
         {"/mnt/$HOME;`x`"},
         "/r",
         "/r/snapmap"},
        {"share repeats, in order",
         base + "share = /b\nshare = /a\nshare = /b\n",
         nullptr,
         {"/b", "/a", "/b"},
         "/r",
         "/r/snapmap"},
        {"CRLF and a byte order mark",
         "\xEF\xBB\xBF" + base + "share = /a\r\n",
         nullptr,
         {"/a"},
         "/r",
         "/r/snapmap"},
        {"map_file given",
         base + "share = /a\nmap_file = /m/map\n",
         nullptr,
         {"/a"},
         "/r",
         "/m/map"},
        {"an unknown key", base + "share = /a\ncolour = blue\n",
         "line 5: key [colour] is not known"},
        {"a misspelt key names the one it looks like", base + "shares = /a\n",
         "line 4: key [shares] is not known; did you mean [share]?"},
        {"a key in other letter case", base + "share = /a\nResults_Dir = /x\n",
         "line 5: key [Results_Dir] is not known; did you mean [results_dir]?"},
        {"a key given twice", base + "share = /a\nclient_id = 13\n",
         "line 5: key [client_id] is given twice (first on line 1)"},
        {"a section", "[job]\n" + base + "share = /a\n",
         "line 1: [job]: a job file has no sections"},
        {"a line without =", base + "share /a\n", "line 4: not a [section], a key = value"},
        {"an unclosed quote", base + "share = \"/a\n", "line 4: a quoted value has no closing"},
        {"no value", base + "share =\n", "line 4: key [share] has no value"},
        {"an empty quoted value", base + "share = \"\"\n", "line 4: key [share] has no value"},
        {"no share", base, "no [share] key"},
        {"no results_dir", "client_id = 1\nsubclient_id = 1\nshare = /a\n", "no [results_dir] key"},
        {"no client_id", "subclient_id = 1\nshare = /a\nresults_dir = /r\n", "no [client_id] key"},
        {"a hexadecimal id", "client_id = 0x10\nsubclient_id = 1\nshare = /a\nresults_dir = /r\n",
         "line 1: key [client_id] must be a plain decimal number"},
        {"a leading zero", "client_id = 010\nsubclient_id = 1\nshare = /a\nresults_dir = /r\n",
         "line 1: key [client_id] must be a plain decimal number"},
        {"an id above 32 bits",
         "client_id = 4294967296\nsubclient_id = 1\nshare = /a\nresults_dir = /r\n",
         "line 1: key [client_id] must be a plain decimal number up to 4294967295"},
        {"a relative path", base + "share = /a\nmetrics_file = job.prom\n",
         "line 5: key [metrics_file] must be an absolute path, not [job.prom]"},
        {"a flag that is not yes or no", base + "share = /a\nskip_cleanup = 1\n",
         "line 5: key [skip_cleanup] must be yes or no, not [1]"},
        {"an unknown changes format", base + "share = /a\nchanges_out = /c\nchanges_format = csv\n",
         "line 6: key [changes_format] must be nul or jsonl"},
        {"a changes format without changes_out", base + "share = /a\nchanges_format = jsonl\n",
         "key [changes_format] is given without [changes_out]"},
        {"a NUL byte", base + std::string("share = /a\0b\n", 13), "line 4: a NUL byte"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        JobFile file;
        std::string problem;
        const bool read = snapscan::ParseJobFile(c.content, file, problem);
        if (c.problem != nullptr) {
            EXPECT_FALSE(read);
            // This is a prefix test: the problem must begin with the expected text, and anything
            // after it is allowed, such as a suggestion after "is not known". ParseJobFile's
            // messages begin at "line N" with no file name; ReadJobFile adds the path.
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
            continue;
        }
        ASSERT_TRUE(read) << problem;
        // The ids stay as text exactly as written, so "12" is compared as a string.
        EXPECT_EQ(file.clientId, "12");
        EXPECT_EQ(file.subclientId, "3");
        EXPECT_EQ(file.shares, c.shares);
        EXPECT_EQ(file.resultsDir, c.resultsDir);
        EXPECT_EQ(file.mapFile, c.mapFile);
    }
}

// Every key of the table once, each away from its default: a key the reader
// drops, or puts into another field, shows here.
TEST(JobFileTest, EveryKeyReachesItsField) {
    // Each value sits at an edge. client_id is 4294967295, the largest the reader accepts, since
    // the "above 32 bits" case refuses one more. progress_every is 2^64-1, which must come back as
    // UINT64_MAX without wrapping.
    const std::string content =
        "client_id = 4294967295\n"
        "subclient_id = 0\n"
        "share = /mnt/a\n"
        "share = host:/ifs/b\n"
        "results_dir = /var/lib/snapscan/results/all\n"
        "map_file = /var/lib/snapscan/results/all/map\n"
        "auto_mount = yes\n"
        "skip_cleanup = yes\n"
        "list_changes = yes\n"
        "progress_every = 18446744073709551615\n"
        "changes_out = /var/lib/snapscan/changes/all/changes\n"
        "changes_format = jsonl\n"
        "metrics_file = /var/lib/prometheus/node-exporter/snapscan-all.prom\n";
    JobFile file;
    std::string problem;
    ASSERT_TRUE(snapscan::ParseJobFile(content, file, problem)) << problem;
    EXPECT_EQ(file.clientId, "4294967295");
    EXPECT_EQ(file.subclientId, "0");
    EXPECT_EQ(file.shares, (std::vector<std::string>{"/mnt/a", "host:/ifs/b"}));
    EXPECT_EQ(file.resultsDir, "/var/lib/snapscan/results/all");
    EXPECT_EQ(file.mapFile, "/var/lib/snapscan/results/all/map");
    EXPECT_TRUE(file.autoMount);
    EXPECT_TRUE(file.skipCleanup);
    EXPECT_TRUE(file.listChanges);
    // A separate flag records that progress_every was written, so a given value can be told apart
    // from the default.
    EXPECT_TRUE(file.progressEveryGiven);
    EXPECT_EQ(file.progressEvery, UINT64_MAX);
    EXPECT_EQ(file.changesOut, "/var/lib/snapscan/changes/all/changes");
    EXPECT_EQ(file.changesFormat, "jsonl");
    EXPECT_EQ(file.metricsFile, "/var/lib/prometheus/node-exporter/snapscan-all.prom");
    // The content above names every key the table has.
    for (const snapscan::JobFileKey& key : snapscan::JobFileKeys()) {
        SCOPED_TRACE(key.key);
        // Searching for "<key> = " catches any key added to JobFileKeys() but not written into the
        // content, so this test must grow with the table.
        EXPECT_NE(content.find(std::string(key.key) + " = "), std::string::npos);
    }
}

TEST(JobFileTest, NamesAndPaths) {
    struct Case {
        const char* name;
        const char* given;
        const char* path;  // nullptr: refused
    };
    // A name containing a slash is taken as a path exactly as given, with nothing appended. A bare
    // name becomes <config>/jobs/<name>.conf. Bare names with a leading dot or dash, a blank, or
    // nothing at all are refused as bad job names.
    constexpr Case cases[] = {
        {"a bare name", "nightly", "/etc/snapscan/jobs/nightly.conf"},
        {"dots, dashes, underscores", "a_b.c-d", "/etc/snapscan/jobs/a_b.c-d.conf"},
        {"a path", "./nightly.conf", "./nightly.conf"},
        {"an absolute path", "/srv/jobs/x", "/srv/jobs/x"},
        {"a parent directory is a path", "../x", "../x"},
        {"a leading dot", ".hidden", nullptr},
        {"a leading dash", "-q", nullptr},
        {"a blank", "a b", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        std::string problem;
        // "/etc/snapscan" is passed as the configuration directory only to build the expected
        // paths; nothing on disk is touched.
        const bool ok = snapscan::JobFilePath(c.given, "/etc/snapscan", path, problem);
        if (c.path == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(problem.find("bad job name"), std::string::npos) << problem;
        } else {
            ASSERT_TRUE(ok) << problem;
            EXPECT_EQ(path, c.path);
        }
    }
}

// The file decides what root reads and where it writes: a file another user
// can change, or a link to one, is refused before it is read.
TEST(JobFileTest, FilesOthersCouldChangeAreRefused) {
    snapscan_test::TempDir dir;
    const std::string good = dir.Join("good.conf");
    snapscan_test::WriteFile(good, std::string(kMinimal) + "share = /a\n");
    // The mode is set explicitly so the good case does not depend on the process umask; a file
    // others can write is refused.
    ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
    JobFile file;
    std::string problem;
    ASSERT_TRUE(snapscan::ReadJobFile(good, file, problem)) << problem;

    const std::string open = dir.Join("open.conf");
    snapscan_test::WriteFile(open, std::string(kMinimal) + "share = /a\n");
    // 0664 lets the group write, and that alone is enough for a refusal; the message gives the
    // mode in octal.
    ASSERT_EQ(::chmod(open.c_str(), 0664), 0);
    EXPECT_FALSE(snapscan::ReadJobFile(open, file, problem));
    EXPECT_NE(problem.find("is writable by others (mode 0664)"), std::string::npos) << problem;

    const std::string link = dir.Join("link.conf");
    // The link points at the file just accepted, so the refusal can only come from the link
    // itself.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_FALSE(snapscan::ReadJobFile(link, file, problem));
    EXPECT_NE(problem.find("is a symbolic link"), std::string::npos) << problem;

    const std::string fifo = dir.Join("fifo.conf");
    // A FIFO must be refused from its type. If the reader opened it for reading in blocking mode
    // first, the open would wait for a writer and the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(snapscan::ReadJobFile(fifo, file, problem));
    EXPECT_NE(problem.find("is not a regular file"), std::string::npos) << problem;

    EXPECT_FALSE(snapscan::ReadJobFile(dir.Join("none.conf"), file, problem));
    // A missing file gives exactly this message, compared whole, with nothing appended.
    EXPECT_EQ(problem, "no job file " + dir.Join("none.conf"));

    // Another user's file: only root can make one here.
    if (::geteuid() == 0) {
        const std::string theirs =
            dir.WriteFile("theirs.conf", std::string(kMinimal) + "share = /a\n");
        // Only root can give a file away, hence the geteuid guard. The refusal names both the
        // owner's uid and the running uid.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(snapscan::ReadJobFile(theirs, file, problem));
        EXPECT_NE(problem.find("belongs to uid 65534, not to the user running the job (uid 0)"),
                  std::string::npos)
            << problem;
    }

    // A line the reader refuses is named with the file.
    snapscan_test::WriteFile(good, std::string(kMinimal) + "shares = /a\n");
    EXPECT_FALSE(snapscan::ReadJobFile(good, file, problem));
    // The good file is rewritten with a misspelt key. ReadJobFile's message is the parser's
    // message prefixed with the path and ": ".
    EXPECT_EQ(problem, good + ": line 4: key [shares] is not known; did you mean [share]?");
}

}  // namespace

// The packaged example reads, with its comments kept out of the values.
TEST(JobFileTest, ThePackagedExampleReads) {
    // SNAPSCAN_SOURCE_DIR comes from the build, so the test reads the example shipped in the
    // source tree.
    const std::string example =
        snapscan_test::ReadFile(std::string(SNAPSCAN_SOURCE_DIR) + "/deploy/examples/nightly.conf");
    // A wrong path shows up here as empty text rather than later as a parse problem.
    ASSERT_FALSE(example.empty());
    JobFile file;
    std::string problem;
    ASSERT_TRUE(snapscan::ParseJobFile(example, file, problem)) << problem;
    EXPECT_EQ(file.shares, (std::vector<std::string>{"/mnt/projects", "/mnt/home"}));
    EXPECT_EQ(file.mapFile, "/var/lib/snapscan/results/nightly/snapmap");
    EXPECT_EQ(file.metricsFile, "/var/lib/prometheus/node-exporter/snapscan-nightly.prom");
}
