#pragma once

// The byte form of a change row (a row of the change-event database): a fixed
// header, then the path, the change type and the old path, unterminated. The
// database's writer and reader threads pass rows in this form, and the
// plug-in keeps the rows the database does not deliver in their place in it.
// Bytes are copied with memcpy, never cast in place, so a row may start at
// any byte. The form lives for one process: it is never read back by another
// build or another machine.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/Records.h"

namespace rules {

struct ChangeRowHeader {
    int64_t inode;
    uint64_t changeTime;
    uint64_t modifiedTime;
    uint64_t accessTime;
    int64_t size;
    uint32_t isRename;
    uint32_t extraNumber;
    uint64_t pathLength;
    uint64_t changeTypeLength;
    uint64_t oldPathLength;
};

// A row's texts where they are: in a _ChangeEventItem, a database statement
// or a batch of rows.
struct ChangeRowTexts {
    const char* path = "";
    const char* changeType = "";
    const char* oldPath = "";
};

inline ChangeRowHeader HeaderOf(const _ChangeEventItem& row) {
    ChangeRowHeader header;
    header.inode = row.inode;
    header.changeTime = row.changeTime;
    header.modifiedTime = row.modifiedTime;
    header.accessTime = row.accessTime;
    header.size = row.size;
    header.isRename = row.isRename;
    header.extraNumber = row.extraNumber;
    header.pathLength = row.path.size();
    header.changeTypeLength = row.changeType.size();
    header.oldPathLength = row.oldPath.size();
    return header;
}

inline ChangeRowTexts TextsOf(const _ChangeEventItem& row) {
    return ChangeRowTexts{row.path.data(), row.changeType.data(), row.oldPath.data()};
}

// The texts' bytes after the header.
inline uint64_t TextBytes(const ChangeRowHeader& header) {
    return header.pathLength + header.changeTypeLength + header.oldPathLength;
}

// The whole row's bytes.
inline size_t ChangeRowBytes(const ChangeRowHeader& header) {
    return sizeof(ChangeRowHeader) + static_cast<size_t>(TextBytes(header));
}

// Writes the row at `out`, which has ChangeRowBytes(header) bytes; returns
// the byte after it.
inline char* PutChangeRow(const ChangeRowHeader& header, const ChangeRowTexts& texts, char* out) {
    memcpy(out, &header, sizeof header);
    out += sizeof header;
    memcpy(out, texts.path, header.pathLength);
    out += header.pathLength;
    memcpy(out, texts.changeType, header.changeTypeLength);
    out += header.changeTypeLength;
    memcpy(out, texts.oldPath, header.oldPathLength);
    return out + header.oldPathLength;
}

// Reads the row at `in` in place, from bytes this process wrote whole: the
// texts point into them. Returns the byte after the row.
inline const char* GetChangeRow(const char* in, ChangeRowHeader& header, ChangeRowTexts& texts) {
    memcpy(&header, in, sizeof header);
    in += sizeof header;
    texts.path = in;
    in += header.pathLength;
    texts.changeType = in;
    in += header.changeTypeLength;
    texts.oldPath = in;
    return in + header.oldPathLength;
}

// The row's fields from its header and texts.
inline void SetChangeRow(const ChangeRowHeader& header, const ChangeRowTexts& texts,
                         _ChangeEventItem& row) {
    row.inode = header.inode;
    row.changeTime = header.changeTime;
    row.modifiedTime = header.modifiedTime;
    row.accessTime = header.accessTime;
    row.size = header.size;
    row.isRename = header.isRename;
    row.extraNumber = header.extraNumber;
    row.path.assign(texts.path, header.pathLength);
    row.changeType.assign(texts.changeType, header.changeTypeLength);
    row.oldPath.assign(texts.oldPath, header.oldPathLength);
}

// The texts of one row may not exceed this: a longer length is damage.
constexpr uint64_t kMaxChangeRowTextBytes = uint64_t{1} << 32;

enum class ChangeRowRead { kRow, kIncomplete, kDamaged };

// Reads the row at the start of `available` bytes that may end within it
// (a window of a file): kRow with `row` set and `used` its bytes; kIncomplete
// with `used` the bytes the row needs (at least the header's when the header
// itself is cut); kDamaged when its lengths cannot be a row's.
ChangeRowRead ReadChangeRow(const char* in, size_t available, _ChangeEventItem& row, size_t& used);

}  // namespace rules
