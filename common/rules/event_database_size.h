#pragma once

// What the change-event database of a changelist takes on disk, as the
// database checks before a load and `snapscan check` warns of: its first pages
// (64 KiB each: the schema, the tables, the index of a load out of order) and,
// per entry, about what the loads of the benchmarks measured with their short
// paths (89 to 106 bytes). Long paths take more: the estimate tells a load that
// cannot fit, it does not promise that one fits.

#include <cstdint>

namespace rules {

constexpr uint64_t kEventDatabaseFixedBytes = 1024 * 1024;
constexpr uint64_t kEventDatabaseBytesPerEntry = 100;

// Saturates rather than wraps for a count no array will hand out.
constexpr uint64_t EstimatedEventDatabaseBytes(uint64_t entries,
                                               uint64_t perEntry = kEventDatabaseBytesPerEntry) {
    const uint64_t most = (~uint64_t(0) - kEventDatabaseFixedBytes) / perEntry;
    return kEventDatabaseFixedBytes + (entries < most ? entries : most) * perEntry;
}

}  // namespace rules
