#include "common/rules/change_row.h"

namespace rules {

ChangeRowRead ReadChangeRow(const char* in, size_t available, _ChangeEventItem& row, size_t& used) {
    ChangeRowHeader header;
    used = sizeof header;
    if (available < sizeof header) return ChangeRowRead::kIncomplete;
    memcpy(&header, in, sizeof header);
    // Each length alone, then their sum: three lengths near 2^64 must not wrap
    // to a small total.
    if (header.pathLength > kMaxChangeRowTextBytes ||
        header.changeTypeLength > kMaxChangeRowTextBytes ||
        header.oldPathLength > kMaxChangeRowTextBytes || TextBytes(header) > kMaxChangeRowTextBytes)
        return ChangeRowRead::kDamaged;
    used = ChangeRowBytes(header);
    if (available < used) return ChangeRowRead::kIncomplete;
    ChangeRowTexts texts;
    GetChangeRow(in, header, texts);
    SetChangeRow(header, texts, row);
    return ChangeRowRead::kRow;
}

}  // namespace rules
