// Edits of a served changelist page, for the faults that make the array forget a changed entry
// or list one that did not change. They work on the page's text as LinsPageJson writes it, so that
// paths that are not UTF-8 pass through as bytes.
#pragma once

#include <cstdint>
#include <string>

#include "tools/arraysim/changelist.h"

namespace arraysim {

// Removes every entry whose path is `path` (the /ifs path as served); the number removed.
uint64_t DropLinsEntry(std::string& page, const std::string& path);

// Puts `entry` first on the page; false when the text is not a page.
bool AddLinsEntry(std::string& page, const ChangeEntry& entry);

// Moves every entry path below (or at) `from` to the same place below `to`; the number moved.
uint64_t MoveLinsRoot(std::string& page, const std::string& from, const std::string& to);

// Writes `"key":value` once more as the last member of the answer's object (inEntry false) or
// of the page's first entry (inEntry true). An empty value is [] or, for "id" in an entry, the
// entry's own id with the removal bit set. False when there is no such object.
bool DuplicateKey(std::string& body, const std::string& key, std::string value, bool inEntry);

}  // namespace arraysim
