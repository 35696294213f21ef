// The snapshot map file and the content mapper's path map, in both directions.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "host/ContentMapper.h"
#include "tests/doubles/plugin_test.h"

namespace snapscan_test {
namespace {

using PathMap = std::map<std::string, std::string>;

// The prefix of the client's own log lines; the empty DumpFrom check at the end of the first test
// relies on it.
const char kClient[] = "CIsilonSnapClient::";

// While it lives, no regular file of this process may grow: a write fails
// with EFBIG, as on a full disk. Only the soft limit moves, so it can go back.
class NoFileGrowth {
public:
    // The old limits are saved first so the destructor can put them back.
    NoFileGrowth() {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // process.
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = m_saved;
        // A soft limit of 0 makes any write that grows a file fail. The hard limit is kept, so
        // restoring the soft limit later is allowed.
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    // The size limit comes back before the signal handler, so no write can raise SIGXFSZ while the
    // signal is still ignored.
    ~NoFileGrowth() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    struct rlimit m_saved;
    void (*m_signal)(int);
};

// The message for a failed write: "File too large" is the text for EFBIG, the error the
// NoFileGrowth limit produces.
std::string TooLarge(const std::string& file) {
    return "Failed to write [" + file + "] file: File too large";
}

// The agent's mapper as an interface only: records what it was given.
class RecordingMapper : public ContentMapperAPI {
public:
    CRwError SetPathMap(PathMap& pathMap) override {
        // Keeps a copy of every map handed over, so a test can count calls and check their
        // contents.
        given.push_back(pathMap);
        return CRwError::Success();
    }
    std::string MapPath(const std::string& path) const override { return path; }
    std::vector<PathMap> given;
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class MapFileTest : public PluginTest {
protected:
    // A fresh client for each test. The log is cleared so that creating the client adds no lines
    // to what tests compare.
    void SetUp() override {
        client = MakeClient();
        log.Clear();
    }

    // Sets the client's map file name and its content mapper paths through the peer, with no
    // snapshot creation.
    void Use(const std::string& mapFile, const PathMap& paths) {
        Peer::SetSnapMapInfoFile(*client, mapFile);
        Peer::SetContentMapperPaths(*client, paths);
    }

    std::unique_ptr<CIsilonSnapClient> client;
    TempDir dir;
};

// std::map orders keys by bytes, so "/mnt/a/" comes before "/mnt/b/" whatever the order they are
// listed in. Each line is "m:" + key + ":" + value + ":\n".
const PathMap kTwoShares = {{"/mnt/b/", "/mnt/b/"},
                            {"/mnt/a/", "/mnt/a/.snapshot/TZOP_12_345_789_x"}};
const char kTwoSharesLines[] =
    "m:/mnt/a/:/mnt/a/.snapshot/TZOP_12_345_789_x:\n"
    "m:/mnt/b/:/mnt/b/:\n";

TEST_F(MapFileTest, AppendsOneLinePerEntryInByteOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file yet
        PathMap paths;
        // How many times AddSnapDevInfo runs. Each run appends every line again.
        int calls;
        std::string after;
    };
    const Case cases[] = {
        {"empty map creates an empty file", std::nullopt, {}, 1, ""},
        {"empty map leaves the file alone", std::string("agent line\n"), {}, 1, "agent line\n"},
        {"entries in key order", std::nullopt, kTwoShares, 1, kTwoSharesLines},
        {"appended after what is there", std::string("agent line\n"), kTwoShares, 1,
         std::string("agent line\n") + kTwoSharesLines},
        {"twice gives every line twice", std::nullopt, kTwoShares, 2,
         std::string(kTwoSharesLines) + kTwoSharesLines},
        {"bytes as they are",
         std::nullopt,
         {{"h:/ifs/x/", "/auto/x y/"}, {"/mnt/Z/", "/mnt/Z/"}, {"/mnt/a/", "/r"}},
         1,
         "m:/mnt/Z/:/mnt/Z/:\nm:/mnt/a/:/r:\nm:h:/ifs/x/:/auto/x y/:\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file (map1, map2, …), so existing content is only what the case
        // writes itself.
        const std::string file = dir.Join("map" + std::to_string(++n));
        if (c.before) dir.WriteFile("map" + std::to_string(n), *c.before);
        Use(file, c.paths);
        for (int i = 0; i < c.calls; ++i) {
            const CRwError result = client->AddSnapDevInfo();
            ASSERT_FALSE(result.IsError()) << result.AsString();
        }
        EXPECT_EQ(ReadFile(file), c.after);
        // Writing the file leaves the client's map exactly as it was given.
        EXPECT_EQ(Peer::ContentMapperPaths(*client), c.paths);
    }
    // No case, including the failure-free ones, makes the client write a log line.
    EXPECT_EQ(log.DumpFrom(kClient), "");
}

// Entries from the agent's mapper never went through snapshot creation's
// checks: a line feed in any entry would forge lines of its own.
TEST_F(MapFileTest, EntriesWithALineFeedAreNotWrittenWhereverTheyCameFrom) {
    // The three calls that write map lines: each must skip entries that contain a line feed.
    enum class Via { AddSnapDevInfo, Update, Repopulate };
    struct Case {
        const char* name;
        Via via;
        PathMap paths;
        std::string lines;
        // Keys reported as skipped. The key is named even when the line feed is only in the mapped
        // path.
        std::vector<std::string> refusedKeys;
    };
    const Case cases[] = {
        {"line feed in a key",
         Via::AddSnapDevInfo,
         {{"/mnt/a\nm:/etc/:/x/", "/r/"}, {"/mnt/b/", "/mnt/b/"}},
         "m:/mnt/b/:/mnt/b/:\n",
         {"/mnt/a\nm:/etc/:/x/"}},
        {"line feed in a read path",
         Via::AddSnapDevInfo,
         {{"/mnt/a/", "/r\nm:/etc/:/x"}, {"/mnt/b/", "/mnt/b/"}},
         "m:/mnt/b/:/mnt/b/:\n",
         {"/mnt/a/"}},
        {"line feed at the end of a read path",
         Via::AddSnapDevInfo,
         {{"/mnt/a/", "/mnt/a/\n"}},
         "",
         {"/mnt/a/"}},
        {"carriage return is a byte like others",
         Via::AddSnapDevInfo,
         {{"/mnt/a/", "/r\r"}},
         "m:/mnt/a/:/r\r:\n",
         {}},
        {"handed to the mapper and the file",
         Via::Update,
         {{"/mnt/a/", "/r\nm:/etc/:/x"}, {"/mnt/b/", "/mnt/b/"}},
         "m:/mnt/b/:/mnt/b/:\n",
         {"/mnt/a/"}},
        {"taken back from the agent's mapper",
         Via::Repopulate,
         {{"h:/ifs/a\nm:/etc/", "/auto/a/"}, {"h:/ifs/b/", "/auto/b\n"}, {"h:/ifs/c/", "/auto/c/"}},
         "m:h:/ifs/c/:/auto/c/:\n",
         {"h:/ifs/a\nm:/etc/", "h:/ifs/b/"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string file = dir.Join("lf" + std::to_string(++n));
        CRwError result;
        // The client starts with an empty map and the mapper carries the entries. Repopulate takes
        // the mapper's map, so afterwards the client holds c.paths too.
        if (c.via == Via::Repopulate) {
            auto mapper = boost::make_shared<CContentMapper>();
            mapper->GetPathMap() = c.paths;
            ContentMapperAPIPtr handle = mapper;
            Use(file, {});
            result = client->RepopulateContentMapperPaths(handle);
        } else if (c.via == Via::Update) {
            Use(file, c.paths);
            ContentMapperAPIPtr handle;
            // A null handle makes Update build a mapper of its own from the client's map.
            result = client->UpdateContentMapperPaths(handle);
        } else {
            Use(file, c.paths);
            result = client->AddSnapDevInfo();
        }
        ASSERT_FALSE(result.IsError()) << result.AsString();
        EXPECT_EQ(ReadFile(file), c.lines);
        std::vector<std::string> refused;
        for (const std::string& key : c.refusedKeys)
            refused.push_back("Content mapper path [" + key +
                              "] contains a line feed in its path or its mapped path, skipping "
                              "from the snapshot map file.");
        // One refusal at level -1 for each skipped entry, in key order. Entries with only a
        // carriage return are written and not reported.
        EXPECT_EQ(log.TextsAt(-1), refused) << log.Dump();
        // Skipped entries stay in the client's map; only the file leaves them out.
        EXPECT_EQ(Peer::ContentMapperPaths(*client), c.paths) << "the map itself is the agent's";
    }
}

TEST_F(MapFileTest, FailuresNameTheFile) {
    // The parent directories do not exist. The check after the loop shows the client does not
    // create them.
    const std::string missingDir = dir.Join("no/such/dir/map");
    // Another user's plants where the agent asked for its map: a link to a
    // file the job must not write, and a FIFO that must not hang it.
    const std::string victim = dir.WriteFile("victim", "not the map\n");
    const std::string link = dir.Join("link");
    // The link points at a file whose content must survive every case; the final ReadFile(victim)
    // check confirms this.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = dir.Join("fifo");
    // A FIFO with no reader could block an opener that waits for one, so the case expects a prompt
    // open failure instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = dir.Join("map");
    struct Case {
        const char* name;
        std::string file;
        PathMap paths;
        std::string message;  // empty: success
        bool full;            // no file may grow
    };
    // Every failure carries code 1627. Open failures start their message with a space. "/dev/full"
    // is refused at open, as the message shows. An empty map under NoFileGrowth still succeeds
    // because nothing is written.
    const Case cases[] = {
        {"no map file", "", kTwoShares, "SnapMapInfo file not set", false},
        {"cannot be opened", missingDir, kTwoShares, " Failed to open [" + missingDir + "] file",
         false},
        {"a directory", dir.Path(), kTwoShares, " Failed to open [" + dir.Path() + "] file", false},
        {"a link", link, kTwoShares, " Failed to open [" + link + "] file", false},
        {"a FIFO", fifo, kTwoShares, " Failed to open [" + fifo + "] file", false},
        {"a device", "/dev/full", kTwoShares, " Failed to open [/dev/full] file", false},
        // Writes are buffered, so a full disk shows when the file is closed.
        {"disk full", file, kTwoShares, TooLarge(file), true},
        {"disk full, nothing to write", file, {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.file, c.paths);
        // Only the disk-full cases limit file growth.
        std::optional<NoFileGrowth> full;
        if (c.full) full.emplace();
        const CRwError result = client->AddSnapDevInfo();
        // The limit is lifted right after the call, so no other write of the process is refused.
        full.reset();
        if (c.message.empty()) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
        } else {
            EXPECT_EQ(FXErrorUtil::Win32CodeOf(result), 1627u);
            EXPECT_EQ(FXErrorUtil::MessageOf(result), c.message);
        }
    }
    // The failed open created no directories along the way.
    EXPECT_FALSE(Exists(missingDir));
    // The link was not followed: its target still holds its own line.
    EXPECT_EQ(ReadFile(victim), "not the map\n");
}

TEST_F(MapFileTest, UpdateHandsTheMapToTheMapperAndAppendsIt) {
    const std::string file = dir.Join("map");
    Use(file, kTwoShares);

    // Without a mapper the client makes one and hands it back.
    ContentMapperAPIPtr handle;
    // With a null handle the client makes a CContentMapper, gives it the map, and returns it
    // through the handle.
    ASSERT_FALSE(client->UpdateContentMapperPaths(handle).IsError());
    auto made = boost::dynamic_pointer_cast<CContentMapper>(handle);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetPathMap(), kTwoShares);
    // One level-0 line per entry, in key order, as each is handed to the mapper.
    EXPECT_EQ(log.TextsAt(0),
              (std::vector<std::string>{
                  "Content mapper path: /mnt/a/ : /mnt/a/.snapshot/TZOP_12_345_789_x",
                  "Content mapper path: /mnt/b/ : /mnt/b/"}));

    // A given mapper is used as it is, and the file grows.
    auto recording = boost::make_shared<RecordingMapper>();
    ContentMapperAPIPtr given = recording;
    ASSERT_FALSE(client->UpdateContentMapperPaths(given).IsError());
    // A given mapper is used as it is: the handle is not replaced.
    EXPECT_EQ(given.get(), recording.get());
    EXPECT_EQ(recording->given, (std::vector<PathMap>{kTwoShares}));
    // Both Update calls appended the same two lines.
    EXPECT_EQ(ReadFile(file), std::string(kTwoSharesLines) + kTwoSharesLines);

    // A map file that cannot take the lines: the mapper still got the map.
    std::optional<NoFileGrowth> noGrowth(std::in_place);
    const CRwError full = client->UpdateContentMapperPaths(given);
    noGrowth.reset();
    EXPECT_EQ(FXErrorUtil::MessageOf(full), TooLarge(file));
    // Two trail entries: the write failure and the one Update pushes on top of it.
    EXPECT_EQ(full.Detail()->trail.size(), 2u);
    // The mapper received the map a second time even though writing the file then failed.
    EXPECT_EQ(recording->given.size(), 2u);
}

TEST_F(MapFileTest, UpdateWithAnEmptyMapOnlyWritesTheFile) {
    struct Case {
        const char* name;
        std::string file;
        const char* message;  // nullptr: success
    };
    const Case cases[] = {{"map file set", dir.Join("map"), nullptr},
                          {"no map file", "", "SnapMapInfo file not set"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.file, {});
        ContentMapperAPIPtr handle;
        const CRwError result = client->UpdateContentMapperPaths(handle);
        // An empty map makes no mapper: the handle stays null.
        EXPECT_FALSE(handle);  // no mapper made for nothing
        if (c.message == nullptr) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
            // The file is still created, empty.
            EXPECT_TRUE(Exists(c.file));
        } else {
            EXPECT_EQ(FXErrorUtil::Win32CodeOf(result), 1627u);
            EXPECT_EQ(FXErrorUtil::MessageOf(result), c.message);
            // Two trail entries, the second pushed by Update, as with the disk-full failure.
            EXPECT_EQ(result.Detail()->trail.size(), 2u);  // pushed by Update
        }
    }
}

TEST_F(MapFileTest, RepopulateRewritesTheFileFromTheMappersMap) {
    const std::string file = dir.Join("map");
    Use(file, {{"/mnt/old/", "/mnt/old/"}});
    ContentMapperAPIPtr handle;
    // Writes the old entry's line and leaves a CContentMapper in handle.
    ASSERT_FALSE(client->UpdateContentMapperPaths(handle).IsError());
    auto mapper = boost::dynamic_pointer_cast<CContentMapper>(handle);
    // The mapper's map is replaced behind the client's back, so Repopulate must take it from the
    // mapper.
    mapper->GetPathMap() = kTwoShares;

    ASSERT_FALSE(client->RepopulateContentMapperPaths(handle).IsError());
    // The file is rewritten, not appended: the old entry's line is gone and each new entry appears
    // once.
    EXPECT_EQ(ReadFile(file), kTwoSharesLines);  // each entry exactly once, the old one gone
    EXPECT_EQ(Peer::ContentMapperPaths(*client), kTwoShares);
    // The client now marks that it has a content mapper.
    EXPECT_TRUE(Peer::HasContentMapper(*client));
}

TEST_F(MapFileTest, RepopulateRefusals) {
    const std::string file = dir.WriteFile("map", "agent line\n");
    const std::string missingDir = dir.Join("no/such/dir/map");
    const std::string link = dir.Join("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const PathMap before = {{"/mnt/old/", "/mnt/old/"}};
    auto good = boost::make_shared<CContentMapper>();
    good->GetPathMap() = kTwoShares;
    struct Case {
        const char* name;
        ContentMapperAPIPtr mapper;
        std::string mapFile;
        // 160 means the handle is not a CContentMapper, 1627 means a map file failure, 0 means
        // success.
        uint32_t code;  // 0: success
        std::string message;
        bool flagAfter;
        PathMap mapAfter;
    };
    // With no mapper the call succeeds, changes nothing and logs one level-0 line. A wrong mapper
    // type sets the flag but keeps the map. With no map file the map ends empty. When the file
    // cannot be opened the mapper's map is taken all the same.
    const Case cases[] = {
        {"no mapper", ContentMapperAPIPtr(), file, 0, "", false, before},
        {"not a CContentMapper", boost::make_shared<RecordingMapper>(), file, 160,
         "Dynamic cast failed for ContentMapper", true, before},
        {"no map file", good, "", 1627, "SnapMapInfo file not set", true, {}},
        // A map file that cannot be rewritten is reported, not passed as done.
        {"map file cannot be opened", good, missingDir, 1627,
         " Failed to open [" + missingDir + "] file", true, kTwoShares},
        // Not emptied through a link either: its target is the agent's line.
        {"map file a link", good, link, 1627, " Failed to open [" + link + "] file", true,
         kTwoShares},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Use(c.mapFile, before);
        ContentMapperAPIPtr handle = c.mapper;
        // Start in mount-table mode to see whether the flag moves.
        ASSERT_FALSE(Initialize(*client, JobIds()).IsError());
        // The map file and map are set again after Initialize, so every case starts from the same
        // state.
        Use(c.mapFile, before);

        const CRwError result = client->RepopulateContentMapperPaths(handle);
        if (c.code == 0) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
            EXPECT_EQ(log.TextsAt(0),
                      (std::vector<std::string>{"Given content mapper is not initialized!"}));
        } else {
            EXPECT_EQ(FXErrorUtil::Win32CodeOf(result), c.code);
            EXPECT_EQ(FXErrorUtil::MessageOf(result), c.message);
        }
        EXPECT_EQ(Peer::HasContentMapper(*client), c.flagAfter);
        EXPECT_EQ(Peer::ContentMapperPaths(*client), c.mapAfter);
        // The agent's line survives every case: no case writes the file, and the link case does
        // not empty its target.
        EXPECT_EQ(ReadFile(file), "agent line\n");
    }
}

}  // namespace
}  // namespace snapscan_test
