// The byte form of a change row: every field back as written, whatever the
// texts hold and wherever the row starts; a row cut short asks for the bytes
// it needs; lengths no row can have are damage, never a read past the end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rules/change_row.h"

namespace {

using rules::ChangeRowHeader;
using rules::ChangeRowRead;

// Inputs for one row. RowOf derives the three times and extraNumber from these, so one case fills
// every numeric field of the row.
struct RowCase {
    const char* name;
    int64_t inode;
    uint64_t times;
    int64_t size;
    uint32_t isRename;
    std::string path;
    std::string changeType;
    std::string oldPath;
};

// For times 7 and isRename 1: changeTime 7, modifiedTime 8, accessTime ~7, extraNumber 4. With
// times 0, accessTime is UINT64_MAX.
_ChangeEventItem RowOf(const RowCase& c) {
    _ChangeEventItem row;
    row.inode = c.inode;
    row.changeTime = c.times;
    row.modifiedTime = c.times + 1;
    row.accessTime = ~c.times;
    row.size = c.size;
    row.isRename = c.isRename;
    row.extraNumber = c.isRename * 3 + 1;
    row.path = c.path;
    row.changeType = c.changeType;
    row.oldPath = c.oldPath;
    return row;
}

void ExpectSame(const _ChangeEventItem& got, const _ChangeEventItem& want) {
    EXPECT_EQ(got.inode, want.inode);
    EXPECT_EQ(got.changeTime, want.changeTime);
    EXPECT_EQ(got.modifiedTime, want.modifiedTime);
    EXPECT_EQ(got.accessTime, want.accessTime);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.isRename, want.isRename);
    EXPECT_EQ(got.extraNumber, want.extraNumber);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.changeType, want.changeType);
    EXPECT_EQ(got.oldPath, want.oldPath);
}

// In the limits row, changeTime is UINT64_MAX - 1, so modifiedTime = times + 1 reaches UINT64_MAX
// without wrapping.
const RowCase kRows[] = {
    {"empty texts, zero numbers", 0, 0, 0, 0, "", "", ""},
    {"a rename", 42, 1700000000, 4096, 1, "/mnt/s/new", "file", "/mnt/s/old"},
    {"numbers at their limits", INT64_MIN, UINT64_MAX - 1, INT64_MAX, UINT32_MAX / 3, "/x",
     "(REMOVED)", ""},
    {"texts with NUL, line feed and high bytes", -1, 7, -1, 0, std::string("/a\0b\nc\xff", 7),
     std::string("t\0", 2), std::string("\x80/o", 3)},
    {"a long path", 5, 9, 1, 0, "/" + std::string(70000, 'p'), "directory", "/q"},
};

// Rows written one after another, each from an odd offset, read back in place
// and checked.
TEST(ChangeRowTest, RowsComeBackWholeFromAnyOffset) {
    std::vector<char> bytes(1);  // the first row starts at an odd byte
    for (const RowCase& c : kRows) {
        const _ChangeEventItem row = RowOf(c);
        const ChangeRowHeader header = rules::HeaderOf(row);
        EXPECT_EQ(rules::ChangeRowBytes(header),
                  sizeof(ChangeRowHeader) + c.path.size() + c.changeType.size() + c.oldPath.size())
            << c.name;
        // Each row goes at the current end. PutChangeRow returns the byte after what it wrote,
        // which must be the new end of the buffer.
        const size_t at = bytes.size();
        bytes.resize(at + rules::ChangeRowBytes(header));
        EXPECT_EQ(rules::PutChangeRow(header, rules::TextsOf(row), bytes.data() + at),
                  bytes.data() + bytes.size())
            << c.name;
    }
    // Reading skips the single padding byte, so the first row starts at an odd address and later
    // rows at whatever offset follows.
    const char* in = bytes.data() + 1;
    size_t left = bytes.size() - 1;
    for (const RowCase& c : kRows) {
        SCOPED_TRACE(c.name);
        const _ChangeEventItem want = RowOf(c);
        // In place, as the database's threads read their batches.
        ChangeRowHeader header;
        rules::ChangeRowTexts texts;
        // GetChangeRow gets no length and returns where the next row starts. ReadChangeRow below
        // is told how many bytes remain and must report the same length in used.
        const char* end = rules::GetChangeRow(in, header, texts);
        _ChangeEventItem inPlace;
        rules::SetChangeRow(header, texts, inPlace);
        ExpectSame(inPlace, want);
        // Checked, as a window of a file is read.
        _ChangeEventItem checked;
        size_t used = 0;
        ASSERT_EQ(rules::ReadChangeRow(in, left, checked, used), ChangeRowRead::kRow);
        EXPECT_EQ(used, static_cast<size_t>(end - in));
        ExpectSame(checked, want);
        in = end;
        left -= used;
    }
    // The rows must use up the buffer exactly, with no trailing bytes.
    EXPECT_EQ(left, 0u);
}

TEST(ChangeRowTest, ARowCutShortAsksForTheBytesItNeeds) {
    const _ChangeEventItem row = RowOf(kRows[1]);
    const ChangeRowHeader header = rules::HeaderOf(row);
    std::vector<char> bytes(rules::ChangeRowBytes(header));
    rules::PutChangeRow(header, rules::TextsOf(row), bytes.data());
    // needed is what ReadChangeRow puts in used. Below a whole header, only the header size is
    // known; once the header is in, the full row size is known.
    const struct {
        const char* name;
        size_t available;
        size_t needed;
    } kCuts[] = {
        {"nothing", 0, sizeof(ChangeRowHeader)},
        {"within the header", sizeof(ChangeRowHeader) - 1, sizeof(ChangeRowHeader)},
        {"the header alone", sizeof(ChangeRowHeader), bytes.size()},
        {"one byte short", bytes.size() - 1, bytes.size()},
    };
    for (const auto& cut : kCuts) {
        SCOPED_TRACE(cut.name);
        _ChangeEventItem out;
        size_t used = 0;
        EXPECT_EQ(rules::ReadChangeRow(bytes.data(), cut.available, out, used),
                  ChangeRowRead::kIncomplete);
        EXPECT_EQ(used, cut.needed);
    }
}

TEST(ChangeRowTest, LengthsNoRowCanHaveAreDamage) {
    constexpr uint64_t kLimit = rules::kMaxChangeRowTextBytes;
    const struct {
        const char* name;
        uint64_t path, changeType, oldPath;
        bool damaged;
    } kLengths[] = {
        {"a path at the limit", kLimit, 0, 0, false},
        {"a path beyond it", kLimit + 1, 0, 0, true},
        {"a change type beyond it", 0, kLimit + 1, 0, true},
        {"an old path beyond it", 0, 0, kLimit + 1, true},
        {"together beyond it", kLimit / 2 + 1, kLimit / 2, 1, true},
        // Summed, these wrap to a small number.
        {"lengths that wrap", UINT64_MAX, 2, 0, true},
    };
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.name);
        ChangeRowHeader header{};
        header.pathLength = c.path;
        header.changeTypeLength = c.changeType;
        header.oldPathLength = c.oldPath;
        // Eight zero bytes follow the header. A length within the limit therefore reads as
        // kIncomplete rather than a row, while one past it must read as kDamaged.
        char bytes[sizeof header + 8] = {};
        memcpy(bytes, &header, sizeof header);
        _ChangeEventItem out;
        size_t used = 0;
        EXPECT_EQ(rules::ReadChangeRow(bytes, sizeof bytes, out, used),
                  c.damaged ? ChangeRowRead::kDamaged : ChangeRowRead::kIncomplete);
    }
}

}  // namespace
