// The array client's pieces that need no array: reading answers, turning
// failures into code and message, file server addresses, user names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ManageIsilon.h"
#include "platform/manage_isilon_address.h"
#include "platform/manage_isilon_failure.h"
#include "platform/manage_isilon_json.h"
#include "platform/manage_isilon_rules.h"

namespace {

using arrayjson::ParseChangelistPage;

// One row of the changelist-page table: a named body, whether reading it must succeed, and either
// what the first entry and the resume token must be or a piece of the problem text that must
// appear. Fields that do not apply to a row hold nullptr.
struct PageCase {
    const char* name;
    const char* body;
    bool ok;
    // Exact number of records page.items must hold after a successful read, so records left over
    // from an earlier page must be dropped, not kept.
    size_t items;           // when ok
    // Path relative to kRoot. For example "/ifs/data/x/f1" becomes "/f1", and the root itself
    // becomes "/".
    const char* firstPath;  // when ok and items > 0
    // The id kept as the text the array sent. A quoted id, a bare number and a number with a
    // fraction or exponent all keep every character.
    const char* firstInode;
    // Expected resumeToken. A JSON null and a missing "resume" both give "" here.
    const char* resume;
    // Searched for with find. The rows that pass "" accept any non-empty problem, because only the
    // failure itself matters for those truncated bodies.
    const char* problemPart;  // when !ok
};

// Written without a trailing slash. "/ifs/data/xy/f" shares its first bytes with this root but is
// not below it, and the table expects that to be refused.
constexpr const char* kRoot = "/ifs/data/x";

// Each row is run twice by CasesTable, once per reading path. Rows with raw high bytes are written
// as escaped C strings rather than raw literals so that the exact bytes reach the parser.
constexpr PageCase kPageCases[] = {
    {"two entries and a resume token",
     R"({"lins":[{"id":"4300020541","path":"/ifs/data/x/f1","type":"regular","size":6,
        "atime":{"sec":10,"nsec":1},"ctime":{"sec":11,"nsec":2},"mtime":{"sec":12,"nsec":3}},
        {"id":"4300020542","path":"/ifs/data/x/d/f2","type":"directory","size":0}],
        "resume":"tok+/=","total":2})",
     true, 2, "/f1", "4300020541", "tok+/=", nullptr},
    {"the root itself becomes /",
     R"({"lins":[{"id":"2","path":"/ifs/data/x","type":"directory"}],"resume":null})", true, 1, "/",
     "2", "", nullptr},
    {"keys in another order, unknown keys skipped",
     R"({"total":1,"resume":null,"extra":{"a":[1,2,{"b":null}]},
        "lins":[{"mtime":{"nsec":0,"sec":5},"change_types":["x"],"path":"/ifs/data/x/a","id":"7"}]})",
     true, 1, "/a", "7", "", nullptr},
    {"removed entry keeps its inode text and type",
     R"j({"lins":[{"id":"2305843013508661250","path":"/ifs/data/x/old","type":"(REMOVED)"}]})j",
     true, 1, "/old", "2305843013508661250", "", nullptr},
    {"numeric id is taken as its text", R"({"lins":[{"id":4300020541 ,"path":"/ifs/data/x/n"}]})",
     true, 1, "/n", "4300020541", "", nullptr},
    {"escaped path is unescaped", R"({"lins":[{"id":"3","path":"/ifs/data/x/a\"b\u00e9"}]})", true,
     1, "/a\"b\xc3\xa9", "3", "", nullptr},
    {"empty page", R"({"lins":[],"resume":"more"})", true, 0, nullptr, nullptr, "more", nullptr},
    {"path outside the root", R"({"lins":[{"id":"1","path":"/ifs/data/y/f"}]})", false, 0, nullptr,
     nullptr, nullptr, "not below"},
    {"path sharing only a name prefix with the root",
     R"({"lins":[{"id":"1","path":"/ifs/data/xy/f"}]})", false, 0, nullptr, nullptr, nullptr,
     "not below"},
    {"truncated inside a string", R"({"lins":[{"id":"1","path":"/ifs/data/x/f"},{"id":"2","pa)",
     false, 0, nullptr, nullptr, nullptr, "not JSON"},
    {"truncated between entries", R"({"lins":[{"id":"1","path":"/ifs/data/x/f"},)", false, 0,
     nullptr, nullptr, nullptr, ""},
    {"truncated after a value", R"({"lins":[{"id":"1","path":"/ifs/data/x/f"}], "resume":"a")",
     false, 0, nullptr, nullptr, nullptr, ""},
    {"HTML page", "<html><body>Not Found</body></html>", false, 0, nullptr, nullptr, nullptr,
     "HTML"},
    {"empty body", "", false, 0, nullptr, nullptr, nullptr, "empty"},
    {"lins is not an array", R"({"lins":{"id":"1"}})", false, 0, nullptr, nullptr, nullptr,
     "not an array"},
    {"no lins", R"({"resume":null})", false, 0, nullptr, nullptr, nullptr, "no \"lins\""},
    {"entry without path", R"({"lins":[{"id":"1","type":"regular"}]})", false, 0, nullptr, nullptr,
     nullptr, "no \"id\" or no \"path\""},
    {"size of the wrong type", R"({"lins":[{"id":"1","path":"/ifs/data/x/f","size":"6"}]})", false,
     0, nullptr, nullptr, nullptr, "\"size\""},
    {"time of the wrong type",
     R"({"lins":[{"id":"1","path":"/ifs/data/x/f","mtime":{"sec":"x"}}]})", false, 0, nullptr,
     nullptr, nullptr, "\"sec\""},
    {"entry that is not an object", R"({"lins":[17]})", false, 0, nullptr, nullptr, nullptr,
     "not an object"},
    {"resume of the wrong type", R"({"lins":[],"resume":5})", false, 0, nullptr, nullptr, nullptr,
     "resume"},
    {"text after the object", R"({"lins":[]} {"lins":[]})", false, 0, nullptr, nullptr, nullptr,
     "after"},
    {"root that is an array", R"([{"lins":[]}])", false, 0, nullptr, nullptr, nullptr,
     "not a JSON object"},
    // Names that are not UTF-8 come out as the bytes the array sent.
    {"Latin-1 name", "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/caf\xe9\"}],\"resume\":null}",
     true, 1, "/caf\xe9", "1", "", nullptr},
    {"lone continuation bytes",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/\x80\xbf"
     "a\"}]}",
     true, 1,
     "/\x80\xbf"
     "a",
     "1", "", nullptr},
    {"sequence cut short at the end of a string",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/a\xc3\"}]}", true, 1, "/a\xc3", "1", "",
     nullptr},
    {"overlong form and encoded surrogate",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/\xc0\xaf\xed\xa0\x80\"}]}", true, 1,
     "/\xc0\xaf\xed\xa0\x80", "1", "", nullptr},
    {"valid and invalid side by side",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/\xc3\xa9\xe9\\u00e9\\n\"}]}", true, 1,
     "/\xc3\xa9\xe9\xc3\xa9\n", "1", "", nullptr},
    {"marker bytes of the copy already in the name",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/"
     "\xef\xa3\xbf\xef\x9f\xa9\xef\xa3\xbf\xe9\"}]}",
     true, 1, "/\xef\xa3\xbf\xef\x9f\xa9\xef\xa3\xbf\xe9", "1", "", nullptr},
    {"escaped marker beside a Latin-1 byte",
     "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/x/\\uF8FF\\uf7e9\xe9\"}]}", true, 1,
     "/\xef\xa3\xbf\xef\x9f\xa9\xe9", "1", "", nullptr},
    {"Latin-1 resume token and second entry",
     "{\"lins\":[{\"id\":\"2\",\"path\":\"/ifs/data/x/\xfc\"},{\"id\":\"1\",\"path\":\"/ifs/data/x/"
     "a\"}],"
     "\"resume\":\"t\xff\"}",
     true, 2, "/\xfc", "2", "t\xff", nullptr},
    {"time whose seconds are text",
     R"({"lins":[{"id":"1","path":"/ifs/data/x/a","mtime":{"sec":"12","nsec":3}}]})", false, 0,
     nullptr, nullptr, nullptr, "entry 0: \"sec\" is not a whole number"},
    {"time object with a bad field",
     R"({"lins":[{"id":"1","path":"/ifs/data/x/a","ctime":{"sec":12,nsec:3}}]})", false, 0, nullptr,
     nullptr, nullptr, "entry 0: \"ctime\" is malformed"},
    {"Latin-1 path outside the root", "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/data/y\xe9\"}]}",
     false, 0, nullptr, nullptr, nullptr, "not below"},
    {"byte that is not UTF-8 outside a string", "{\"lins\":[]\xe9}", false, 0, nullptr, nullptr,
     nullptr, "not JSON"},
    // An id as a JSON number is taken as its text; on-demand parsing types a
    // value by its first byte, so what follows the digits must be checked.
    {"id as a number", R"({"lins":[{"id":4295229739,"path":"/ifs/data/x/a"}]})", true, 1, "/a",
     "4295229739", "", nullptr},
    {"id as a number with a fraction and an exponent",
     R"({"lins":[{"id":-1.5e+3 ,"path":"/ifs/data/x/a"}]})", true, 1, "/a", "-1.5e+3", "", nullptr},
    {"id whose digits run into a key",
     R"({"lins":[{"id":429522"size":42,"path":"/ifs/data/x/a"}]})", false, 0, nullptr, nullptr,
     nullptr, "entry 0: \"id\" is not a well-formed number"},
    {"id whose digits run into the bytes that mark an escaped copy",
     "{\"lins\":[{\"id\":4295\xef\xa3\xbf"
     "29739,\"path\":\"/ifs/data/x/a\"}]}",
     false, 0, nullptr, nullptr, nullptr, "entry 0: \"id\" is not a well-formed number"},
    {"id cut short", R"({"lins":[{"id":12e,"path":"/ifs/data/x/a"}]})", false, 0, nullptr, nullptr,
     nullptr, "entry 0: \"id\" is not a well-formed number"},
    // A key given twice: readers disagree on which counts, so the page is bad.
    {"a second, empty lins last", R"({"lins":[{"id":"1","path":"/ifs/data/x/a"}],"lins":[]})",
     false, 0, nullptr, nullptr, nullptr, "the page has the key \"lins\" twice"},
    {"a second id that makes the entry a removal",
     R"({"lins":[{"id":"7","path":"/ifs/data/x/a","id":"2305843009213693959"}]})", false, 0,
     nullptr, nullptr, nullptr, "entry 0: an object of the answer has the key \"id\" twice"},
    {"a second id written with an escape",
     R"({"lins":[{"id":"7","path":"/ifs/data/x/a","\u0069d":"8"}]})", false, 0, nullptr, nullptr,
     nullptr, "has the key \"id\" twice"},
    {"an unknown key twice", R"({"lins":[{"id":"7","path":"/ifs/data/x/a","x":1,"x":2}]})", false,
     0, nullptr, nullptr, nullptr, "has the key \"x\" twice"},
    {"a second resume", R"({"lins":[],"resume":"a","resume":null})", false, 0, nullptr, nullptr,
     nullptr, "the page has the key \"resume\" twice"},
    {"a time's sec twice",
     R"({"lins":[{"id":"7","path":"/ifs/data/x/a","mtime":{"sec":1,"sec":2}}]})", false, 0, nullptr,
     nullptr, nullptr, "\"mtime\" has the key \"sec\" twice"},
    {"negative size", R"({"lins":[{"id":"7","path":"/ifs/data/x/a","size":-5}]})", false, 0,
     nullptr, nullptr, nullptr, "entry 0: \"size\" is negative"},
    {"negative time", R"({"lins":[{"id":"7","path":"/ifs/data/x/a","ctime":{"sec":-1}}]})", false,
     0, nullptr, nullptr, nullptr, "entry 0: \"sec\" is negative"},
    {"negative bare time", R"({"lins":[{"id":"7","path":"/ifs/data/x/a","atime":-3}]})", false, 0,
     nullptr, nullptr, nullptr, "entry 0: \"atime\" is negative"},
    {"many distinct keys in one entry are read",
     R"({"lins":[{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":0,
        "k11":0,"k12":0,"k13":0,"k14":0,"k15":0,"k16":0,"k17":0,"id":"7","path":"/ifs/data/x/a"}]})",
     true, 1, "/a", "7", "", nullptr},
    {"a repeat among many keys",
     R"({"lins":[{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":0,
        "k11":0,"k12":0,"k13":0,"k14":0,"k15":0,"k16":0,"k17":0,"k3":0,"id":"7","path":"/ifs/data/x/a"}]})",
     false, 0, nullptr, nullptr, nullptr, "has the key \"k3\" twice"},
};

// Walks the table, checking that success and failure, the problem text and the page contents come
// out the same from both paths. It also checks what a failed read leaves in the caller's record.
TEST(ChangelistPage, CasesTable) {
    // One parser serves every case and both paths. A case only passes if nothing left from an
    // earlier, possibly failed, read changes the next one.
    simdjson::ondemand::parser parser;
    // Every case both ways: a page is read the same whichever path it takes.
    for (const PageCase& c : kPageCases) {
        // byteExact selects the second reading path. The table holds a single expectation per row,
        // so the two paths must agree on every body.
        for (bool byteExact : {false, true}) {
            // Names the case and, on the second pass, the path, so that a failure points at one
            // row and one path.
            SCOPED_TRACE(std::string(c.name) + (byteExact ? " / byte-exact path" : ""));
            // A fresh copy for each pass. The check after the call compares it with the table text
            // byte for byte, so the reader must leave the caller's text exactly as given.
            std::string body = c.body;
            _IsilonChangeListInfo page;
            // Both fields are filled before the call as if by an earlier page. Success must
            // replace them and failure must clear the items but keep this token.
            page.resumeToken = "previous";
            page.items.resize(5);  // left from an earlier page
            std::string problem;
            // Returns false and fills problem when the body is unusable. On success the items and
            // resume token are rewritten from this body alone.
            bool ok = ParseChangelistPage(parser, body, kRoot, page, problem, byteExact);
            EXPECT_EQ(body, c.body);
            // ASSERT ends this pass on a mismatch, since the checks below assume the expected
            // outcome. The problem text is printed to show why the read failed.
            ASSERT_EQ(ok, c.ok) << problem;
            if (!ok) {
                // With problemPart "" find returns 0, so the row only requires that some problem
                // is given.
                EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
                EXPECT_FALSE(problem.empty());
                // No part of a page that failed half-way reaches the caller, even when earlier
                // entries were read without fault.
                EXPECT_TRUE(page.items.empty());
                EXPECT_EQ(page.resumeToken,
                          "previous");  // the caller can ask for the same page again
                continue;
            }
            // Five stale records were placed before the call. Having exactly c.items shows that
            // the page was rebuilt rather than appended to.
            ASSERT_EQ(page.items.size(), c.items);
            EXPECT_EQ(page.resumeToken, c.resume);
            // Only the first entry's path and inode are checked here. FieldsOfAnEntry covers the
            // other fields.
            if (c.items > 0) {
                EXPECT_EQ(page.items.front().path, c.firstPath);
                EXPECT_EQ(page.items.front().inode, c.firstInode);
            }
        }
    }
}

// Every other answer takes names that are not UTF-8 as well: a foreign
// snapshot of a Latin-1 share must not hide the list, nor an error that names
// such a path lose its code.
TEST(OtherAnswers, NamesThatAreNotUtf8) {
    // Feeds every other kind of answer names with raw high bytes and checks the bytes come back
    // unchanged.
    simdjson::ondemand::parser parser;
    std::string problem;
    // The first snapshot has a raw byte in both name and path. The second has a plain name, to
    // show that reading goes on past the odd one.
    std::string snapshots =
        "{\"snapshots\":[{\"id\":4,\"name\":\"theirs\xe9\",\"path\":\"/ifs/caf\xe9\"},"
        "{\"id\":5,\"name\":\"TZOP_1_2_3_x\",\"path\":\"/ifs/data\"}],\"resume\":null}";
    std::vector<_IsilonSnapInfo> list;
    std::string resume = "x";
    // The list comes back complete even though one entry's name and path are not UTF-8.
    ASSERT_TRUE(arrayjson::ParseSnapshotPage(parser, snapshots, list, resume, problem)) << problem;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "theirs\xe9");
    EXPECT_EQ(list[0].path, "/ifs/caf\xe9");
    EXPECT_EQ(list[1].name, "TZOP_1_2_3_x");

    std::string error =
        "{\"errors\":[{\"code\":\"AEC_NOT_FOUND\",\"message\":\"Path /ifs/caf\xe9 not found\"}]}";
    // Returns a record rather than a bool. isJson says whether the body could be read as JSON at
    // all, and the array's code and message are copied into it.
    const arrayjson::ErrorBody parsed = arrayjson::ParseErrorBody(parser, error);
    EXPECT_TRUE(parsed.isJson);
    EXPECT_EQ(parsed.code, "AEC_NOT_FOUND");
    EXPECT_EQ(parsed.message, "Path /ifs/caf\xe9 not found");

    // Only the id is read from this answer, but a lone continuation byte in its path must not make
    // the read fail.
    std::string created = "{\"id\":9,\"name\":\"n\",\"path\":\"/ifs/\x80\"}";
    int id = 0;
    ASSERT_TRUE(arrayjson::ParseCreatedSnapshotId(parser, created, id, problem)) << problem;
    EXPECT_EQ(id, 9);

    // root_path ends with a slash. num_entries is read only because a pointer is passed for it.
    std::string changelist = "{\"id\":\"1_2\",\"root_path\":\"/ifs/caf\xe9/\",\"num_entries\":3}";
    std::string root;
    uint64_t entries = 0;
    // The trailing slash is removed from root_path, and 3 is stored through the optional pointer.
    ASSERT_TRUE(arrayjson::ParseChangelistRoot(parser, changelist, root, problem, &entries))
        << problem;
    EXPECT_EQ(root, "/ifs/caf\xe9");
    EXPECT_EQ(entries, 3u);
    // Its path lies under the root just read, so the relative part keeps its raw bytes: "/"
    // followed by the bytes after the root.
    std::string page = "{\"lins\":[{\"id\":\"1\",\"path\":\"/ifs/caf\xe9/\xe9t\xe9\"}]}";
    _IsilonChangeListInfo items;
    // Called without the last argument, so the default reading path is used.
    ASSERT_TRUE(ParseChangelistPage(parser, page, root, items, problem)) << problem;
    ASSERT_EQ(items.items.size(), 1u);
    EXPECT_EQ(items.items.front().path, "/\xe9t\xe9");
}

// Reads the first table row and checks the fields CasesTable leaves out.
TEST(ChangelistPage, FieldsOfAnEntry) {
    simdjson::ondemand::parser parser;
    std::string body = kPageCases[0].body;
    _IsilonChangeListInfo page;
    std::string problem;
    // The time fields take the "sec" value only. An atime of sec 10 with nsec 1 gives accessTime
    // 10.
    ASSERT_TRUE(ParseChangelistPage(parser, body, kRoot, page, problem)) << problem;
    const _IsilonChangeListItem& first = page.items.front();
    EXPECT_EQ(first.changeType, "regular");
    EXPECT_EQ(first.size, 6);
    EXPECT_EQ(first.accessTime, 10u);
    EXPECT_EQ(first.changeTime, 11u);
    EXPECT_EQ(first.modifiedTime, 12u);
    // The second entry has no time objects, so its accessTime is 0, not a value carried from the
    // first entry.
    const _IsilonChangeListItem& second = page.items.back();
    EXPECT_EQ(second.path, "/d/f2");
    EXPECT_EQ(second.changeType, "directory");
    EXPECT_EQ(second.accessTime, 0u);
}

// Records are reused from page to page: nothing of a longer page may remain.
TEST(ChangelistPage, ReusedRecordsCarryNothingOver) {
    // Reads a full page, then a sparse one, then the full one again into the same record.
    simdjson::ondemand::parser parser;
    _IsilonChangeListInfo page;
    std::string problem;
    // Three entries. Only the first has a type, a size and an mtime, so those fields are set in
    // the first record.
    std::string full = R"({"lins":[{"id":"1","path":"/ifs/data/x/a","type":"regular","size":9,
        "mtime":{"sec":4}},{"id":"2","path":"/ifs/data/x/b"},{"id":"3","path":"/ifs/data/x/c"}],"resume":"r"})";
    ASSERT_TRUE(ParseChangelistPage(parser, full, kRoot, page, problem)) << problem;
    ASSERT_EQ(page.items.size(), 3u);
    // One entry with just an id and a path, and a null resume. The first record is reused and
    // every field absent here must come back empty or zero.
    std::string sparse = R"({"lins":[{"id":"8","path":"/ifs/data/x/z"}],"resume":null})";
    ASSERT_TRUE(ParseChangelistPage(parser, sparse, kRoot, page, problem)) << problem;
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items.front().inode, "8");
    EXPECT_EQ(page.items.front().changeType, "");
    EXPECT_EQ(page.items.front().size, 0);
    EXPECT_EQ(page.items.front().modifiedTime, 0u);
    // The null resume empties the "r" token left by the full page instead of keeping it.
    EXPECT_TRUE(page.resumeToken.empty());
    // After shrinking to one record, the page must grow back to three with the right paths.
    ASSERT_TRUE(ParseChangelistPage(parser, full, kRoot, page, problem)) << problem;
    EXPECT_EQ(page.items.size(), 3u);
    EXPECT_EQ(page.items.back().path, "/c");
}

// CheckSnapshotRequest returns whether a request may be sent. The path must be non-empty and
// well-formed UTF-8, so overlong forms, surrogates, values above the last code point and cut-off
// or stray continuation bytes are refused.
TEST(SnapshotRequestRule, OnlyNonEmptyUtf8PathsAndNamesAreSent) {
    struct Case {
        const char* name;
        std::string path;
        bool sent;
    } cases[] = {
        {"ASCII", "/ifs/data/a b", true},
        {"two-, three- and four-byte forms", "/ifs/caf\xC3\xA9/\xE6\x95\xB0/\xF0\x9F\x98\x80",
         true},
        {"the last code point", "/ifs/\xF4\x8F\xBF\xBF", true},
        {"Latin-1", "/ifs/caf\xE9", false},
        {"overlong slash", "/ifs/\xC0\xAF", false},
        {"overlong three-byte form", "/ifs/\xE0\x80\xAF", false},
        {"surrogate", "/ifs/\xED\xA0\x80", false},
        {"beyond U+10FFFF", "/ifs/\xF4\x90\x80\x80", false},
        {"cut at the end", "/ifs/\xE6\x95", false},
        {"continuation byte alone", "/ifs/\x80", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string code, message;
        // The name "snap" is always acceptable, so only the path decides each case.
        EXPECT_EQ(arrayrules::CheckSnapshotRequest("CreateSnapshot", c.path, "snap", code, message),
                  c.sent);
        if (!c.sent) {
            // Every refusal carries INVALID_ARGUMENT and a message kept to ASCII bytes.
            EXPECT_EQ(code, "INVALID_ARGUMENT");
            // The refused bytes are shown escaped, never raw.
            for (const char ch : message) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
        }
    }
}

// Checks when a path lies below a root and what relative text results.
TEST(RelativeToRoot, Cases) {
    struct Case {
        const char* path;
        const char* root;
        // nullptr means RelativeToRoot must return false.
        const char* relative;  // nullptr: not below
    } cases[] = {
        {"/ifs/a/b", "/ifs/a", "/b"},
        {"/ifs/a", "/ifs/a", "/"},
        {"/ifs/ab", "/ifs/a", nullptr},
        {"/ifs", "/ifs/a", nullptr},
        {"/x/y", "", "/x/y"},
        {"", "/ifs", nullptr},
        // A root with trailing slashes names the same directory.
        {"/ifs/a/b", "/ifs/a/", "/b"},
        {"/ifs/a", "/ifs/a//", "/"},
        {"/ifs/ab", "/ifs/a/", nullptr},
        {"/x", "/", "/x"},
    };
    // Worked cases: "/ifs/a/b" under "/ifs/a" gives "/b" and the root itself gives "/". "/ifs/ab"
    // is refused even though it starts with the root's bytes. An empty root accepts any path
    // unchanged, while an empty path under "/ifs" is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root);
        std::string_view relative;
        // Returns whether the path is below the root. The relative text is written into the view
        // only on success.
        bool ok = arrayjson::RelativeToRoot(c.path, c.root, relative);
        ASSERT_EQ(ok, c.relative != nullptr);
        if (ok) {
            EXPECT_EQ(relative, c.relative);
        }
    }
}

// Snapshot list reading: keys in any order, nulls and unknown keys skipped, and a negative id
// taken as it stands.
TEST(OtherAnswers, SnapshotPage) {
    simdjson::ondemand::parser parser;
    std::string body =
        R"({"snapshots":[{"id":3,"name":"a","path":"/ifs/x","created":100,"state":"active",
        "alias":null,"size":7,"has_locks":false},{"name":"b","id":-4,"path":"/ifs/y"}],"resume":"next","total":9})";
    std::vector<_IsilonSnapInfo> snapshots;
    std::string resume, problem;
    // The first entry carries extra keys, such as alias as null and has_locks, which must be
    // skipped without failing.
    ASSERT_TRUE(arrayjson::ParseSnapshotPage(parser, body, snapshots, resume, problem)) << problem;
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].id, 3);
    EXPECT_EQ(snapshots[0].name, "a");
    EXPECT_EQ(snapshots[0].path, "/ifs/x");
    // value3 is expected to hold the "created" number, text4 the "state" text and value7 the
    // "size" number.
    EXPECT_EQ(snapshots[0].value3, 100u);
    EXPECT_EQ(snapshots[0].text4, "active");
    EXPECT_EQ(snapshots[0].value7, 7u);
    // -4 is accepted, so the id is read as a signed number.
    EXPECT_EQ(snapshots[1].id, -4);
    EXPECT_EQ(resume, "next");

    // Each body must fail: an id as text, an id of 4294967296 (2^32, one past what 32 bits hold),
    // an entry with no name, a misspelt list key and a created value given as text.
    const char* bad[] = {
        R"({"snapshots":[{"id":"3","name":"a"}]})",         // id as text
        R"({"snapshots":[{"id":4294967296,"name":"a"}]})",  // beyond 32 bits
        R"({"snapshots":[{"id":1}]})",                      // no name
        R"({"snapshot":[]})",                               // no list
        R"({"snapshots":[{"id":1,"name":"a","created":"x"}]})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string copy = text;
        // The same vector and resume are reused from the good read, and each failure must still
        // give a problem text.
        EXPECT_FALSE(arrayjson::ParseSnapshotPage(parser, copy, snapshots, resume, problem));
        EXPECT_FALSE(problem.empty());
    }
}

// Version, job type, job id, job state and changelist root answers, each with at least one body
// that must be refused.
TEST(OtherAnswers, VersionJobTypeJobsAndRoot) {
    simdjson::ondemand::parser parser;
    std::string problem;

    // The version sits in a nested object. Its revision is quoted text holding a number larger
    // than 32 bits, which must be read as that number.
    std::string config =
        R"j({"name":"cluster1","guid":"x","onefs_version":{"build":"B_8_1_2_0XX(RELEASE)",
        "release":"v8.1.2.0","revision":"576460752303423488","type":"Isilon OneFS","version":"Isilon OneFS v8.1.2.0"}})j";
    _IsilonVersionInfo version;
    ASSERT_TRUE(arrayjson::ParseVersion(parser, config, version, problem)) << problem;
    EXPECT_EQ(version.release, "v8.1.2.0");
    EXPECT_EQ(version.text0, "B_8_1_2_0XX(RELEASE)");
    EXPECT_EQ(version.value0, 576460752303423488ull);
    EXPECT_EQ(version.text1, "Isilon OneFS");
    EXPECT_EQ(version.text2, "Isilon OneFS v8.1.2.0");
    EXPECT_EQ(version.text3, "cluster1");
    // Without a "release" the version answer is refused.
    std::string noRelease = R"({"onefs_version":{"build":"b"}})";
    EXPECT_FALSE(arrayjson::ParseVersion(parser, noRelease, version, problem));

    // The job type list with a single entry. The test expects enabled, the multiple-instances
    // flag, priority and policy to fill enabled, flag0, number0 and text0.
    std::string types =
        R"({"types":[{"id":"ChangelistCreate","enabled":false,"policy":"LOW","priority":5,
        "schedule":null,"allow_multiple_instances":true}]})";
    _ChangeListCreateJobInfo info;
    ASSERT_TRUE(arrayjson::ParseChangelistJobType(parser, types, info, problem)) << problem;
    EXPECT_FALSE(info.enabled);
    EXPECT_TRUE(info.flag0);
    EXPECT_EQ(info.number0, 5u);
    EXPECT_EQ(info.text0, "LOW");
    // Refused bodies: an empty list, enabled given as text, and an entry with only an id.
    for (const char* text :
         {R"({"types":[]})", R"({"types":[{"enabled":"yes"}]})", R"({"types":[{"id":"x"}]})"}) {
        SCOPED_TRACE(text);
        std::string copy = text;
        _ChangeListCreateJobInfo untouched;
        // Each refusal must leave this record as it was, so a failed read writes nothing into the
        // caller's record.
        untouched.text0 = "kept";
        EXPECT_FALSE(arrayjson::ParseChangelistJobType(parser, copy, untouched, problem));
        EXPECT_EQ(untouched.text0, "kept");
    }

    std::string job = R"({"id":42})";
    uint64_t jobId = 0;
    // The id is read as an unsigned number, so the -1 below is refused rather than wrapped.
    ASSERT_TRUE(arrayjson::ParseJobId(parser, job, jobId, problem)) << problem;
    EXPECT_EQ(jobId, 42u);
    std::string negativeJob = R"({"id":-1})";
    EXPECT_FALSE(arrayjson::ParseJobId(parser, negativeJob, jobId, problem));

    std::string jobs = R"({"jobs":[{"id":42,"state":"failed_not_retried","current_phase":2}]})";
    std::string state;
    // The state text of the job in the list is copied as given.
    ASSERT_TRUE(arrayjson::ParseJobState(parser, jobs, state, problem)) << problem;
    EXPECT_EQ(state, "failed_not_retried");

    std::string changelist = R"({"id":"1_2","root_path":"/ifs/data/x/","snap1":1,"snap2":2})";
    std::string root;
    // As with the changelist answer above, the trailing slash of root_path is removed. The
    // optional entry count is not asked for here.
    ASSERT_TRUE(arrayjson::ParseChangelistRoot(parser, changelist, root, problem)) << problem;
    EXPECT_EQ(root, "/ifs/data/x");
}

// One row of the failure table: what curl and the server returned, and the code and message piece
// Describe must produce.
struct FailureCase {
    const char* name;
    CURLcode curl;
    // HTTP status, 0 when curl failed before any reply.
    long status;
    const char* body;
    // Non-empty only for a success body that could not be used. The text is the reason, which must
    // appear in the message.
    const char* badBody;
    // Marks the request as a login, which turns a 401 into kAuth instead of the status number.
    bool login;
    // Expected code: one of the ManageIsilonError codes, the array's own code, or the status
    // number as text when the array gave none.
    const char* code;
    const char* messagePart;
};

// Transport failures map to connect, TLS, time-out and transfer codes by curl result. HTTP
// failures take the array's code when it is a string, or fall back to the status. Control bytes
// from the array are shown as \xNN and backslashes doubled, so no answer can start a new log line.
constexpr FailureCase kFailureCases[] = {
    {"refused connection", CURLE_COULDNT_CONNECT, 0, "", "", false, ManageIsilonError::kConnect,
     "could not connect"},
    {"unknown host", CURLE_COULDNT_RESOLVE_HOST, 0, "", "", false, ManageIsilonError::kConnect,
     "resolve"},
    {"certificate refused", CURLE_PEER_FAILED_VERIFICATION, 0, "", "", false,
     ManageIsilonError::kTls, "TLS failed"},
    {"pinned key mismatch", CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, "", "", false,
     ManageIsilonError::kTls, "TLS failed"},
    {"time-out", CURLE_OPERATION_TIMEDOUT, 0, "", "", false, ManageIsilonError::kTimeout,
     "timed out"},
    {"dropped connection", CURLE_RECV_ERROR, 0, "", "", false, ManageIsilonError::kTransport,
     "transfer failed"},
    {"empty reply", CURLE_GOT_NOTHING, 0, "", "", false, ManageIsilonError::kTransport,
     "transfer failed"},
    {"conflict with code", CURLE_OK, 409,
     R"({"errors":[{"code":"AEC_CONFLICT","message":"Snapshot name a is already in use"}]})", "",
     false, "AEC_CONFLICT", "HTTP 409 AEC_CONFLICT: Snapshot name a is already in use"},
    {"not found as HTML", CURLE_OK, 404, "<html><body>404 Not Found</body></html>", "", false,
     "404", "HTML"},
    {"unauthorized without code", CURLE_OK, 401,
     R"({"errors":[{"message":"authorization required"}]})", "", false, "401",
     "authorization required"},
    {"login refused", CURLE_OK, 401, R"({"errors":[{"message":"authorization required"}]})", "",
     true, ManageIsilonError::kAuth, "refused"},
    {"server error, empty body", CURLE_OK, 500, "", "", false, "500", "empty"},
    {"server error, truncated JSON", CURLE_OK, 500, R"({"errors":[{"code":"AEC_SYS)", "", false,
     "500", "HTTP 500"},
    {"error entry with a mistyped code", CURLE_OK, 503,
     R"({"errors":[{"code":5,"message":"busy"}]})", "", false, "503", "busy"},
    {"unusable success body", CURLE_OK, 200, "{}", "the body has no \"lins\"", false,
     ManageIsilonError::kBadResponse, "unusable body: the body has no \"lins\""},
    {"control characters from the array", CURLE_OK, 400,
     R"({"errors":[{"code":"AEC_BAD_REQUEST","message":"line1\nline2"}]})", "", false,
     "AEC_BAD_REQUEST", "line1\\x0aline2"},
    {"a path that forges a log entry", CURLE_OK, 404,
     R"({"errors":[{"code":"AEC_NOT_FOUND","message":"/ifs/a\n2024-01-01 00:00:00.000 1 1 -1 f:1 forged\\"}]})",
     "", false, "AEC_NOT_FOUND", "/ifs/a\\x0a2024-01-01 00:00:00.000 1 1 -1 f:1 forged\\\\"},
    {"control bytes in the code", CURLE_OK, 400,
     R"({"errors":[{"code":"AEC_X\r\nY","message":"m"}]})", "", false, "AEC_X\\x0d\\x0aY",
     "HTTP 400 AEC_X\\x0d\\x0aY: m"},
};

// Runs each failure row through Describe with the same operation, method and URL.
TEST(Describe, CasesTable) {
    simdjson::ondemand::parser parser;
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        arrayfailure::Outcome outcome;
        outcome.operation = "GetSnapshotList";
        outcome.method = "GET";
        outcome.url = "https://array:8080/platform/1/snapshot/snapshots";
        outcome.curlCode = c.curl;
        // Detail is given only when curl failed, and the check below requires it to reach the
        // message.
        outcome.curlDetail = c.curl == CURLE_OK ? "" : "detail from curl";
        outcome.httpStatus = c.status;
        // Describe reads the body through this pointer, so the string must stay alive until
        // Describe returns.
        outcome.body = &body;
        outcome.badBody = c.badBody;
        outcome.login = c.login;
        arrayfailure::Failure failure = arrayfailure::Describe(parser, outcome);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_NE(failure.message.find(c.messagePart), std::string::npos) << failure.message;
        // rfind with start 0 returns 0 only when the message begins with "operation: method URL",
        // so every message leads with what was being done.
        EXPECT_EQ(failure.message.rfind(
                      "GetSnapshotList: GET https://array:8080/platform/1/snapshot/snapshots", 0),
                  0u)
            << failure.message;
        if (c.curl != CURLE_OK) {
            EXPECT_NE(failure.message.find("detail from curl"), std::string::npos)
                << failure.message;
        }
    }
}

// Where the array echoes a password, "secret=" precedes it in these bodies: in
// a text made from them, "secret=" may only be followed by the scrubbed mark, a
// cut, or nothing.
bool LeaksAfterMarker(const std::string& text) {
    // Starts each search one byte past the last hit, so no occurrence is skipped.
    for (size_t at = text.find("secret="); at != std::string::npos;
         at = text.find("secret=", at + 1)) {
        // substr takes at most 3 bytes and fewer at the end of the text. "secret=***" and
        // "secret=..." pass, a marker at the very end gives "" and passes, and "secret=ab" fails.
        const std::string rest = text.substr(at + 7, 3);
        if (!rest.empty() && rest != "***" && rest != "...") return true;
    }
    return false;
}

std::string EscapedForm(const std::string& text) {
    // No secrets and a limit so large that no text is cut, so the result is only the escaped form
    // of the text, for example a tab shown as \x09.
    return arrayfailure::Excerpt(text, {}, std::string::npos - 8);
}

TEST(Describe, NoPasswordSurvivesInAnyText) {
    // The body's marker and password are placed 10 bytes before the excerpt limit, so the password
    // falls across the cut.
    const std::string straddling(arrayfailure::kMaxExcerptBytes - 10, 'm');
    // Each password is tried in every body shape below.
    const std::string kPasswords[] = {
        "ab",                        // shorter than any sensible length limit
        "tab\tin-the-middle",        // a normalised tab would hide it from scrubbing
        "Pw-7f3c9e1d-not-for-logs",  // long enough to straddle the cut
        "zzzz",                      // overlaps itself in a run of its letters
        "back\\slash",               // escaping would change its form
    };
    // One body shape: a status, a builder that places the password and the pad, and what the
    // message must show.
    struct Body {
        const char* name;
        long status;
        std::string (*make)(const std::string& pw, const std::string& pad);
        // The whole body is also passed as the reason the success body was unusable.
        bool badBody;
        // The builder gets the password with tab and backslash escaped, as the array would send it
        // inside JSON.
        bool json;    // the password is written JSON-escaped
        // The marker is expected in the message, scrubbed to "secret=***".
        bool echoed;  // some of the body shows in the message
    };
    const Body kBodies[] = {
        {"echoed once", 400,
         [](const std::string& pw, const std::string&) {
             return R"({"errors":[{"code":"AEC_BAD_REQUEST","message":"login secret=)" + pw +
                    R"("}]})";
         },
         false, true, true},
        {"straddling the cut", 400,
         [](const std::string& pw, const std::string& pad) {
             return R"({"errors":[{"code":"AEC_BAD_REQUEST","message":")" + pad + "secret=" + pw +
                    R"("}]})";
         },
         false, true, true},
        {"repeated", 500,
         [](const std::string& pw, const std::string&) {
             return R"({"errors":[{"code":"AEC_X","message":"secret=)" + pw + "secret=" + pw + pw +
                    R"( secret=)" + pw + R"("}]})";
         },
         false, true, true},
        {"in the code", 409,
         [](const std::string& pw, const std::string&) {
             return R"({"errors":[{"code":"secret=)" + pw + R"(","message":"m"}]})";
         },
         false, true, true},
        {"HTML page", 500,
         [](const std::string& pw, const std::string& pad) {
             return "<html>" + pad + "secret=" + pw + "</html>";
         },
         false, false, false},
        {"unusable success body", 200,
         [](const std::string& pw, const std::string& pad) {
             // substr(12) shortens the pad by the 12 bytes of the 'entry path "' prefix, so the
             // marker sits at the same offset as in the "straddling the cut" body.
             return "entry path \"" + pad.substr(12) + "secret=" + pw + "\"";
         },
         true, false, true},
    };
    simdjson::ondemand::parser parser;
    for (const std::string& pw : kPasswords) {
        for (const Body& b : kBodies) {
            SCOPED_TRACE(std::string(b.name) + " / " + EscapedForm(pw));
            // JSON needs the tab and backslash escaped; the answer carries them.
            std::string jsonPw;
            // Only tab and backslash are escaped, the only characters among these passwords that
            // JSON needs written differently.
            for (char c : pw)
                jsonPw += c == '\t'   ? std::string("\\t")
                          : c == '\\' ? std::string("\\\\")
                                      : std::string(1, c);
            // The straddling pad is passed to every builder, though only some place it in the
            // body.
            std::string body = b.make(b.json ? jsonPw : pw, straddling);
            arrayfailure::Outcome outcome;
            outcome.operation = "GetVersionInfo";
            outcome.method = "GET";
            outcome.url = "https://array:8080/platform/1/cluster/config";
            outcome.httpStatus = b.status;
            outcome.body = &body;
            if (b.badBody) outcome.badBody = body;
            // The CSRF token is scrubbed too. The empty entry must not count as a match, as
            // SecretsAreScrubbed also checks.
            outcome.secrets = {pw, "csrf-token-value", ""};
            const arrayfailure::Failure failure = arrayfailure::Describe(parser, outcome);
            // Both the code and the message are checked, since the code is taken from the array's
            // own text.
            for (const std::string* text : {&failure.code, &failure.message}) {
                EXPECT_FALSE(LeaksAfterMarker(*text)) << *text;
                // A 2-byte password may occur in ordinary text, so for it only the marker check
                // applies.
                if (pw.size() >= 4) {
                    EXPECT_EQ(text->find(pw), std::string::npos) << *text;
                    EXPECT_EQ(text->find(EscapedForm(pw)), std::string::npos) << *text;
                }
                // No raw newline may reach a text bound for the log.
                EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
            }
            // The code is cut at kMaxCodeBytes, and the 3 extra bytes leave room for the "..." cut
            // mark.
            EXPECT_LE(failure.code.size(), arrayfailure::kMaxCodeBytes + 3);
            if (b.echoed) {
                EXPECT_NE(failure.message.find("secret=***"), std::string::npos) << failure.message;
            }
        }
    }
}

// Excerpt escapes the text, then cuts it to at most max bytes and appends "..." when cut. It never
// cuts inside an escape.
TEST(Describe, ExcerptsAreShortEscapedAndCutBetweenEscapes) {
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        std::string expected;
    };
    // "ab\x01cd" with max 4: the escaped \x01 takes 4 bytes and would end at byte 6, so the cut
    // falls after "ab".
    const Case kCases[] = {
        {"fits", "plain", 10, "plain"},
        {"cut", "abcdefghij", 4, "abcd..."},
        {"escape not split",
         std::string("ab\x01"
                     "cd"),
         4, "ab..."},
        {"backslash doubled", "a\\b", 10, "a\\\\b"},
        {"DEL", "\x7f", 10, "\\x7f"},
        {"high bytes kept", "caf\xe9", 10, "caf\xe9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arrayfailure::Excerpt(c.text, {}, c.max), c.expected);
    }
    // Scrubbed before the cut: a secret across the cut leaves no piece behind.
    EXPECT_EQ(arrayfailure::Excerpt("xx hunter2 yy", {"hunter2"}, 5), "xx **...");
    // A secret containing a tab is matched before escaping turns the tab into \x09.
    EXPECT_EQ(arrayfailure::Excerpt("a\tb", {"a\tb"}, 10), "***");
    // A 2-byte secret that is the whole text is replaced, unlike the short secret inside text that
    // ScrubSecrets leaves alone below.
    EXPECT_EQ(arrayfailure::Excerpt("ab", {"ab"}, 10), "***");
}

TEST(Describe, SecretsAreScrubbed) {
    // Each occurrence becomes "***", and the empty secret matches nothing.
    EXPECT_EQ(arrayfailure::ScrubSecrets("a hunter22 b hunter22", {"hunter22", ""}), "a *** b ***");
    // A 3-byte secret is not replaced.
    EXPECT_EQ(arrayfailure::ScrubSecrets("abc", {"abc"}), "abc");  // too short to tell from text
    // Eight x's hold two whole matches of "xxxx", which leave six stars.
    EXPECT_EQ(arrayfailure::ScrubSecrets("xxxxxxxx", {"xxxx"}), "******");
}

// Every form of the password an answer may quote is scrubbed, whatever escaping the
// array put around it.
TEST(Describe, EveryFormOfThePasswordIsScrubbed) {
    // The password holds a quote, a backslash, a control byte, a slash, a blank, a two-byte
    // non-ASCII sequence, a percent sign and a plus, each of which some escaping below writes
    // differently.
    const std::string password =
        "Pw\"q\\z\x01"
        "/ \xc3"
        "\xa9"
        "%+";
    // PasswordForms gets the user name because one form is Base64 of user:password.
    const std::vector<std::string> forms = arrayfailure::PasswordForms("backup", password);
    // The views point into forms, which must outlive every use of secrets below.
    std::vector<std::string_view> secrets(forms.begin(), forms.end());
    struct Case {
        const char* name;
        std::string text;
    };
    // Each case is one way the password may appear: raw, in a login body, JSON-escaped in several
    // styles, URL-encoded in either case and in Base64.
    const std::vector<Case> cases = {
        {"raw", password},
        {"our login body",
         "{\"username\":\"backup\",\"password\":\"Pw\\\"q\\\\z\\u0001/ \xc3"
         "\xa9"
         "%+\"}"},
        {"JSON, ASCII only", "Pw\\\"q\\\\z\\u0001/ \\u00e9%+"},
        {"JSON, slash escaped",
         "Pw\\\"q\\\\z\\u0001\\/ \xc3"
         "\xa9"
         "%+"},
        {"JSON quoted twice",
         "Pw\\\\\\\"q\\\\\\\\z\\\\u0001/ \xc3"
         "\xa9"
         "%+"},
        {"URL-encoded", "Pw%22q%5Cz%01%2F%20%C3%A9%25%2B"},
        {"URL-encoded, lower case, blank as +", "Pw%22q%5cz%01%2f+%c3%a9%25%2b"},
        {"Base64 of user:password", "YmAsx2YqQgY8KoQhckTvSAFzSJn="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = arrayfailure::Excerpt("error: " + c.text + " end", secrets, 400);
        // The login body keeps its JSON frame. Only the password value becomes "***".
        const bool body = std::string(c.name) == "our login body";
        EXPECT_EQ(out,
                  body ? R"(error: {"username":"backup","password":"***"} end)" : "error: *** end");
        // ScrubSecrets alone must also remove the form. For the login body, substr(33) skips the
        // 33-byte '{"username":"backup","password":"' prefix, so only the password part is
        // searched for.
        EXPECT_EQ(arrayfailure::ScrubSecrets(c.text, secrets).find(c.text.substr(body ? 33 : 0)),
                  std::string::npos);
    }
}

// Turns a file server setting into a base URL. HTTPS and port 8080 are used when none is given,
// and blanks and a trailing slash are dropped. IPv6 addresses are bracketed, and ports outside
// 1..65535, user info and paths are refused.
TEST(Address, CasesTable) {
    struct Case {
        const char* fileServer;
        // nullptr means Parse must return false with a problem text.
        const char* baseUrl;  // nullptr: refused
    } cases[] = {
        {"array", "https://array:8080"},
        {"array.example.com:8443", "https://array.example.com:8443"},
        {" array:1 ", "https://array:1"},
        {"10.0.0.1", "https://10.0.0.1:8080"},
        {"[fe80::1]:9000", "https://[fe80::1]:9000"},
        {"fe80::1", "https://[fe80::1]:8080"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"https://array/", "https://array:8080"},
        {"", nullptr},
        {"array:0", nullptr},
        {"array:65536", nullptr},
        {"array:80x", nullptr},
        {"array:", nullptr},
        {"user:pw@array", nullptr},
        {"array/path", nullptr},
        {"[fe80::1", nullptr},
        {"[fe80::1]x", nullptr},
        // Plain HTTP carries the password in clear: only to this machine, by address.
        {"http://127.0.0.1", "http://127.0.0.1:8080"},
        {"http://127.255.0.9:80", "http://127.255.0.9:80"},
        {"http://[::1]:5000", "http://[::1]:5000"},
        {"http://::1", "http://[::1]:8080"},
        {"http://192.0.2.2:18080", nullptr},
        {"http://10.0.0.1", nullptr},
        {"http://localhost:5000", nullptr},
        {"http://array", nullptr},
        {"http://127.1", nullptr},
        {"http://0x7f.0.0.1", nullptr},
        {"http://128.0.0.1", nullptr},
        {"http://[::ffff:192.0.2.2]", nullptr},
        {"http://[fe80::1]", nullptr},
        {"https://192.0.2.2:18080", "https://192.0.2.2:18080"},
    };
    // Plain HTTP is accepted only for dotted four-part 127.x.x.x addresses and for ::1. Host
    // names, shortened or hex forms and mapped addresses are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileServer);
        arrayaddress::Address address;
        std::string problem;
        bool ok = arrayaddress::Parse(c.fileServer, address, problem);
        ASSERT_EQ(ok, c.baseUrl != nullptr) << problem;
        if (ok) {
            EXPECT_EQ(address.baseUrl, c.baseUrl);
            // plainHttp must be true exactly when the base URL starts with "http:".
            EXPECT_EQ(address.plainHttp, std::string(c.baseUrl).rfind("http:", 0) == 0);
        } else {
            EXPECT_FALSE(problem.empty());
        }
    }
}

// ValidateEscSeq turns each doubled backslash into one and keeps a lone one. Three backslashes
// give two, and a trailing lone backslash stays.
TEST(ManageIsilonLocal, ValidateEscSeq) {
    ManageIsilon array;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"backup", "backup"},
        {"DOMAIN\\\\user", "DOMAIN\\user"},
        {"DOMAIN\\user", "DOMAIN\\user"},
        {"a\\\\\\\\b", "a\\\\b"},
        {"a\\\\\\b", "a\\\\b"},
        {"trailing\\", "trailing\\"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(array.ValidateEscSeq(c.in), c.out);
    }
    // The file server text comes back exactly as set, before any parsing.
    array.SetUser("DOMAIN\\\\user");
    array.SetFileServer("array:8080");
    EXPECT_EQ(array.GetFileServer(), "array:8080");
}

// Before OpenConnection every operation fails, whether it returns a bool or an object checked with
// IsError.
TEST(ManageIsilonLocal, EveryOperationNeedsAConnection) {
    ManageIsilon array;
    std::string code, message;
    std::vector<_IsilonSnapInfo> snapshots;
    int id = 0;
    EXPECT_FALSE(array.GetSnapshotList(snapshots, "", ""));
    array.GetLastError(code, message);
    // The last error is kNotConnected, and the message names the failed operation.
    EXPECT_EQ(code, ManageIsilonError::kNotConnected);
    EXPECT_NE(message.find("GetSnapshotList"), std::string::npos);
    EXPECT_FALSE(array.CreateSnapshot("/ifs/x", "s", id));
    EXPECT_FALSE(array.DeleteSnapshot("Empty", "s", 0));
    std::vector<_IsilonVersionInfo> versions;
    EXPECT_TRUE(array.GetVersionInfo(versions).IsError());
    _ChangeListCreateJobInfo info;
    EXPECT_TRUE(array.GetChangeListJobInfo(info).IsError());
    EXPECT_TRUE(array.SetChangeListJobInfo(info).IsError());
    uint64_t base = 1, incr = 2;
    EXPECT_TRUE(array.CreateSnapshotChangeList(base, incr, true).IsError());
    _IsilonChangeListInfo page;
    EXPECT_TRUE(array.GetSnapshotChangeList(base, incr, page).IsError());
    // The last operation tried also leaves kNotConnected.
    array.GetLastError(code, message);
    EXPECT_EQ(code, ManageIsilonError::kNotConnected);
}

// A file server with a port that is not a number makes OpenConnection fail.
TEST(ManageIsilonLocal, UnusableFileServerFailsToOpen) {
    ManageIsilon array;
    array.SetFileServer("array:notaport");
    array.SetUser("u");
    array.SetPasswd("p");
    EXPECT_FALSE(array.OpenConnection());
    std::string code, message;
    array.GetLastError(code, message);
    EXPECT_EQ(code, ManageIsilonError::kConnect);
    // The message quotes the setting so the bad value can be found.
    EXPECT_NE(message.find("array:notaport"), std::string::npos) << message;
}

}  // namespace
