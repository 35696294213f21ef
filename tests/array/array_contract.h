#pragma once

// Cases the real array client (against arraysim) and the scripted double must
// answer alike, so that the plug-in's tests against the double hold for the
// real client. Each side supplies a driver; RunArrayContract runs the table.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/ManageIsilon.h"

namespace array_contract {

// Calls whose next request a driver can make fail.
enum class Call { kVersion, kJobTypeRead, kJobTypeWrite, kChangelistCreate };

class Driver {
public:
    virtual ~Driver() = default;
    // A connected client.
    virtual ManageIsilon& Array() = 0;
    // The ids of a pair whose changelist is ready and runs to two pages or more.
    virtual void ReadyChangelist(uint64_t& base, uint64_t& incr) = 0;
    // The next request for a changelist page fails (the array answers 503).
    virtual void FailNextChangelistPage() = 0;
    // The next request for the snapshot list fails (the array answers 503).
    virtual void FailNextSnapshotList() = 0;
    // The next request of `call` fails (the array answers 503).
    virtual void FailNext(Call call) = 0;
};

enum class Step {
    kDeleteNoName,
    kDeleteUnknown,
    kCreateNotUtf8Path,
    kCreateNotUtf8Name,
    kCreateNoName,
    kFirstPageFails,
    kLaterPageFails,
    kRegionsNotKept,
    kListShowsMade,
    kListFails,
    kCreateTwice,
    kDeleteMade,
    kVersions,
    kJobTypeEnabled,
    kWholeChangelist,
    kVersionsFail,
    kJobTypeReadFails,
    kJobTypeWriteFails,
    kChangelistCreateFails
};

struct Case {
    const char* name;
    Step step;
    const char* code;       // expected last-error code; nullptr: the array's own
    bool succeeds = false;  // the call succeeds: no last error is looked at
};

constexpr Case kCases[] = {
    // An empty name would address the whole snapshot collection: refused before any request.
    {"delete without a name", Step::kDeleteNoName, "INVALID_ARGUMENT"},
    {"delete of an unknown snapshot", Step::kDeleteUnknown, "AEC_NOT_FOUND"},
    // JSON carries UTF-8 only: other bytes would be replaced and another directory snapshotted.
    {"create of a path that is not UTF-8", Step::kCreateNotUtf8Path, "INVALID_ARGUMENT"},
    {"create under a name that is not UTF-8", Step::kCreateNotUtf8Name, "INVALID_ARGUMENT"},
    {"create without a name", Step::kCreateNoName, "INVALID_ARGUMENT"},
    // A failed page call leaves no entries behind and the token as it was.
    {"first changelist page fails", Step::kFirstPageFails, nullptr},
    {"later changelist page fails", Step::kLaterPageFails, nullptr},
    // A changelist built without changed ranges: the caller copies the file whole, and the
    // ranges it passed in are left alone.
    {"ranges of a changelist that keeps none", Step::kRegionsNotKept, "NO_REGIONS"},
    // Every retention decision of the plug-in rests on the list: a snapshot made
    // is in it with its id and path, and a failed list leaves the caller's as it was.
    {"the list shows a snapshot just made", Step::kListShowsMade, nullptr, true},
    {"the snapshot list fails", Step::kListFails, nullptr},
    // A name in use is a conflict, which the snapshot phase reads as made.
    {"create under a name in use", Step::kCreateTwice, "AEC_CONFLICT"},
    {"delete of a snapshot made", Step::kDeleteMade, nullptr, true},
    // The support check reads the release from the first entry with one.
    {"the version information has a release", Step::kVersions, nullptr, true},
    // Enabling the changelist job type is read back as enabled.
    {"the job type enabled stays enabled", Step::kJobTypeEnabled, nullptr, true},
    // A changelist read page by page ends with an empty marker and holds entries.
    {"a changelist read to its end", Step::kWholeChangelist, nullptr, true},
    // Each call the support check and the comparison make reports the array's refusal as an
    // error, never as an answer.
    {"the version information fails", Step::kVersionsFail, nullptr},
    {"reading the job type fails", Step::kJobTypeReadFails, nullptr},
    {"enabling the job type fails", Step::kJobTypeWriteFails, nullptr},
    {"the changelist request fails", Step::kChangelistCreateFails, nullptr},
};

inline void RunArrayContract(Driver& driver) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ManageIsilon& array = driver.Array();
        std::string code, message;
        switch (c.step) {
            case Step::kDeleteNoName:
                EXPECT_FALSE(array.DeleteSnapshot("Empty", "", 0));
                break;
            case Step::kDeleteUnknown:
                EXPECT_FALSE(array.DeleteSnapshot("Empty", "no-such-snapshot", 0));
                break;
            case Step::kCreateNotUtf8Path:
            case Step::kCreateNotUtf8Name:
            case Step::kCreateNoName: {
                const std::string path = c.step == Step::kCreateNotUtf8Path
                                             ? "/ifs/data/caf\xE9"  // Latin-1, as some shares are
                                             : "/ifs/data";
                const std::string name = c.step == Step::kCreateNoName        ? ""
                                         : c.step == Step::kCreateNotUtf8Name ? "snap\xC3("
                                                                              : "contract-snap";
                int id = -1;
                EXPECT_FALSE(array.CreateSnapshot(path, name, id));
                break;
            }
            case Step::kFirstPageFails:
            case Step::kLaterPageFails: {
                uint64_t base = 0, incr = 0;
                driver.ReadyChangelist(base, incr);
                _IsilonChangeListInfo page;
                page.items.resize(1);  // a stale entry of the caller's
                if (c.step == Step::kLaterPageFails) {
                    ASSERT_FALSE(array.GetSnapshotChangeList(base, incr, page).IsError());
                    ASSERT_FALSE(page.resumeToken.empty());
                    ASSERT_FALSE(page.items.empty());
                }
                const std::string token = page.resumeToken;
                driver.FailNextChangelistPage();
                EXPECT_TRUE(array.GetSnapshotChangeList(base, incr, page).IsError());
                EXPECT_TRUE(page.items.empty());
                EXPECT_EQ(page.resumeToken, token);
                break;
            }
            case Step::kRegionsNotKept: {
                uint64_t base = 0, incr = 0;
                driver.ReadyChangelist(base, incr);
                std::vector<ChangedRegion> regions = {{1, 2, 3}};
                EXPECT_TRUE(array.GetChangedRegions(base, incr, 2, regions).IsError());
                ASSERT_EQ(regions.size(), 1u);
                EXPECT_EQ(regions[0].length, 2u);
                break;
            }
            case Step::kListShowsMade: {
                int id = -1;
                ASSERT_TRUE(array.CreateSnapshot("/ifs/data/synthetic", "contract-listed", id));
                std::vector<_IsilonSnapInfo> listed;
                ASSERT_TRUE(array.GetSnapshotList(listed, "", ""));
                int found = 0;
                for (const _IsilonSnapInfo& snapshot : listed) {
                    if (snapshot.name != "contract-listed") continue;
                    ++found;
                    EXPECT_EQ(snapshot.id, id);
                    EXPECT_EQ(snapshot.path, "/ifs/data/synthetic");
                }
                EXPECT_EQ(found, 1);
                break;
            }
            case Step::kCreateTwice: {
                int first = -1;
                int second = -1;
                ASSERT_TRUE(array.CreateSnapshot("/ifs/data/synthetic", "contract-twice", first));
                EXPECT_FALSE(array.CreateSnapshot("/ifs/data/synthetic", "contract-twice", second));
                break;
            }
            case Step::kDeleteMade: {
                int id = -1;
                ASSERT_TRUE(array.CreateSnapshot("/ifs/data/synthetic", "contract-deleted", id));
                EXPECT_TRUE(array.DeleteSnapshot("Empty", "contract-deleted", 0));
                std::vector<_IsilonSnapInfo> listed;
                ASSERT_TRUE(array.GetSnapshotList(listed, "", ""));
                for (const _IsilonSnapInfo& snapshot : listed)
                    EXPECT_NE(snapshot.name, "contract-deleted");
                break;
            }
            case Step::kVersions: {
                std::vector<_IsilonVersionInfo> versions;
                ASSERT_FALSE(array.GetVersionInfo(versions).IsError());
                ASSERT_FALSE(versions.empty());
                const std::string& release = versions.front().release;
                ASSERT_GE(release.size(), 2u);
                EXPECT_EQ(release[0], 'v') << release;
                EXPECT_TRUE(release[1] >= '0' && release[1] <= '9') << release;
                break;
            }
            case Step::kJobTypeEnabled: {
                _ChangeListCreateJobInfo info;
                ASSERT_FALSE(array.GetChangeListJobInfo(info).IsError());
                info.enabled = true;
                ASSERT_FALSE(array.SetChangeListJobInfo(info).IsError());
                _ChangeListCreateJobInfo read;
                ASSERT_FALSE(array.GetChangeListJobInfo(read).IsError());
                EXPECT_TRUE(read.enabled);
                break;
            }
            case Step::kWholeChangelist: {
                uint64_t base = 0, incr = 0;
                driver.ReadyChangelist(base, incr);
                _IsilonChangeListInfo page;
                size_t entries = 0;
                int pages = 0;
                do {
                    ASSERT_FALSE(array.GetSnapshotChangeList(base, incr, page).IsError());
                    entries += page.items.size();
                    ++pages;
                } while (!page.resumeToken.empty() && pages < 10000);
                EXPECT_TRUE(page.resumeToken.empty());
                EXPECT_GE(pages, 2);
                EXPECT_GT(entries, 0u);
                break;
            }
            case Step::kVersionsFail: {
                std::vector<_IsilonVersionInfo> versions;
                driver.FailNext(Call::kVersion);
                EXPECT_TRUE(array.GetVersionInfo(versions).IsError());
                break;
            }
            case Step::kJobTypeReadFails:
            case Step::kJobTypeWriteFails: {
                _ChangeListCreateJobInfo info;
                const bool write = c.step == Step::kJobTypeWriteFails;
                if (write) {
                    ASSERT_FALSE(array.GetChangeListJobInfo(info).IsError());
                }
                info.enabled = true;
                driver.FailNext(write ? Call::kJobTypeWrite : Call::kJobTypeRead);
                EXPECT_TRUE(
                    (write ? array.SetChangeListJobInfo(info) : array.GetChangeListJobInfo(info))
                        .IsError());
                break;
            }
            case Step::kChangelistCreateFails: {
                uint64_t base = 1, incr = 3;
                driver.FailNext(Call::kChangelistCreate);
                EXPECT_TRUE(array.CreateSnapshotChangeList(base, incr, true).IsError());
                EXPECT_EQ(base, 1u);
                EXPECT_EQ(incr, 3u);
                break;
            }
            case Step::kListFails: {
                std::vector<_IsilonSnapInfo> listed(1);
                listed.front().name = "the caller's own";
                driver.FailNextSnapshotList();
                EXPECT_FALSE(array.GetSnapshotList(listed, "", ""));
                ASSERT_EQ(listed.size(), 1u);
                EXPECT_EQ(listed.front().name, "the caller's own");
                break;
            }
        }
        if (c.succeeds) continue;
        array.GetLastError(code, message);
        if (c.code) {
            EXPECT_EQ(code, c.code) << message;
        }
        EXPECT_FALSE(message.empty());
    }
}

}  // namespace array_contract
