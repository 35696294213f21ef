// libsnaphost.so as the plug-in and the CLI link it: what it exports is what
// the host/ headers mark SNAPHOST_API, and a change to that is a change to the
// library's interface. The list beside this test names every export of ours;
// a new one is added there on purpose, and one that disappears breaks every
// plug-in built against the old list.
#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/dynamic_symbols.h"

namespace {

// Instantiations of the standard library's and Boost's templates (and their
// type information, and the statics inside them with their guards) that the
// compiler chose to emit: they follow from the compiler and the build type
// (a sanitizer build exports more of them), not from our interface.
bool IsLibraryInstantiation(const std::string& mangled) {
    static const std::regex library("^_Z(T[ISV]|TT|Z|GVZ)?N?K?(S[tabsiod]|9__gnu_cxx|5boost)");
    return std::regex_search(mangled, library);
}

// What sanitizer builds add beside each instrumented global.
bool IsSanitizerSymbol(const std::string& name) {
    for (const char* prefix : {"__odr_asan", "__asan", "__ubsan", "__sanitizer", "__sancov"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The name as a reader spells it: demangled, with std::string for the
// standard string's long name.
std::string Readable(const std::string& mangled) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    const std::string longString =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    for (size_t at = name.find(longString); at != std::string::npos; at = name.find(longString, at))
        name.replace(at, longString.size(), "std::string");
    return name;
}

std::set<std::string> OwnExports(const std::string& library) {
    const snapscan_test::DynamicSymbols symbols = snapscan_test::ReadDynamicSymbols(library);
    std::set<std::string> own;
    for (const std::set<std::string>* names : {&symbols.functions, &symbols.objects}) {
        for (const std::string& name : *names) {
            if (!IsLibraryInstantiation(name) && !IsSanitizerSymbol(name))
                own.insert(Readable(name));
        }
    }
    return own;
}

std::set<std::string> ListedExports(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::set<std::string> listed;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') listed.insert(line);
    }
    return listed;
}

TEST(SnapHostExportsTest, TheLibraryExportsExactlyTheListedSymbols) {
    const std::set<std::string> exported = OwnExports(SNAPHOST_LIBRARY_PATH);
    const std::set<std::string> listed = ListedExports(SNAPHOST_EXPORTS_LIST);
    ASSERT_FALSE(listed.empty());
    for (const std::string& name : exported)
        EXPECT_TRUE(listed.count(name) != 0) << "exported, not listed: " << name;
    for (const std::string& name : listed)
        EXPECT_TRUE(exported.count(name) != 0) << "listed, not exported: " << name;
}

// The filter above must not hide an export of ours: names of our own that
// merely mention the standard library stay, and only instantiations go.
TEST(SnapHostExportsTest, OnlyLibraryInstantiationsAreLeftOut) {
    struct Case {
        const char* mangled;
        bool leftOut;
    };
    constexpr Case kCases[] = {
        {"_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx17__normal_iteratorIPiS1_"
         "EEDpOT_",
         true},
        {"_ZNKSt8functionIFvvEEclEv", true},
        {"_ZSt4swapIiEvRT_S1_", true},
        {"_ZTISt9exception", true},
        {"_ZTINSt6thread6_StateE", true},
        {"_ZTIN5boost3any11placeholderE", true},
        {"_ZN9__gnu_cxx13new_allocatorIcE8allocateEm", true},
        {"_ZZNSt8__detail25__from_chars_alnum_to_valILb0EEEhhE7__table", true},
        {"_ZZNSt19_Sp_make_shared_tag5_S_tiEvE5__tag", true},
        {"_ZGVZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits", true},
        {"_ZZ13SetLogContextvE5table", false},
        {"_Z13SetLogContextRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", false},
        {"_ZN12ManageIsilon15GetSnapshotListERSt6vectorI15_IsilonSnapInfoSaIS1_EE", false},
        {"_ZNK14CContentMapper7MapPathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
         false},
        {"_ZTI14CContentMapper", false},
        {"_ZTV19CLogWriterInterface", false},
        {"g_ptrLogWriter", false},
        {"GetObjectGuid", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mangled);
        EXPECT_EQ(IsLibraryInstantiation(c.mangled), c.leftOut);
    }
}

}  // namespace
