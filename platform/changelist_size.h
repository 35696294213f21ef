#pragma once

// How many entries the array said a changelist holds, handed from the array
// client, which reads the changelist's description, to the change-event
// database, which must know before its first write whether the results
// directory can hold them. The agent constructs the database from the results
// directory and the two snapshot ids alone, so the count travels here, keyed by
// the same pair. Thread-safe; a few recent pairs are kept.

#include <cstdint>

namespace snaphost {

void RecordChangeListEntries(uint64_t baseId, uint64_t incrId, uint64_t entries);

// False when no count was recorded for the pair.
bool RecordedChangeListEntries(uint64_t baseId, uint64_t incrId, uint64_t& entries);

}  // namespace snaphost
