#pragma once

#include <set>
#include <string>

namespace snapscan_test {

// The dynamic symbol table of a shared library as a loader sees it.
struct DynamicSymbols {
    std::set<std::string> functions;  // defined, global or weak
    std::set<std::string> objects;    // defined data, global or weak
    std::set<std::string> undefined;
};

// Reads .dynsym of a 64-bit ELF file; fails the test on a file that is not one.
DynamicSymbols ReadDynamicSymbols(const std::string& path);

}  // namespace snapscan_test
