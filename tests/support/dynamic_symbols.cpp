/*
 * Reads a whole shared library into memory and walks each SHT_DYNSYM section, sorting named
 * symbols into undefined imports, defined functions and defined data. Malformed input is reported
 * through ADD_FAILURE and returns whatever was collected so far, so a caller's set comparisons
 * fail as well.
 */
#include "tests/support/dynamic_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace snapscan_test {

DynamicSymbols ReadDynamicSymbols(const std::string& path) {
    DynamicSymbols symbols;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // An unreadable or missing path gives an empty image and lands here too.
    if (image.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << path << " is too short for an ELF header";
        return symbols;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return symbols;
    }
    // Copies a section header out of the image by index; the bounds check below must run before
    // any call.
    const auto section = [&](size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    // Checks that the whole header table lies inside the image, so each section(i) with i <
    // e_shnum reads in range.
    if (header.e_shoff + static_cast<size_t>(header.e_shnum) * header.e_shentsize > image.size()) {
        ADD_FAILURE() << "section headers out of the file";
        return symbols;
    }
    bool found = false;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM) continue;
        found = true;
        // sh_link of a dynamic symbol table names the string table that holds its symbol names.
        const Elf64_Shdr strtab = section(dynsym.sh_link);
        if (dynsym.sh_offset + dynsym.sh_size > image.size() ||
            strtab.sh_offset + strtab.sh_size > image.size()) {
            ADD_FAILURE() << "symbol table out of the file";
            return symbols;
        }
        // Steps through whole entries only; a trailing fragment shorter than one Elf64_Sym is
        // ignored.
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= dynsym.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + dynsym.sh_offset + at, sizeof sym);
            // Offset 0 is the empty name, and an offset past the string table has no readable
            // name; both are skipped.
            if (sym.st_name == 0 || sym.st_name >= strtab.sh_size) continue;
            const std::string name(image.data() + strtab.sh_offset + sym.st_name);
            const int bind = ELF64_ST_BIND(sym.st_info);
            const int type = ELF64_ST_TYPE(sym.st_info);
            // Undefined entries are imports, whatever their binding or type.
            if (sym.st_shndx == SHN_UNDEF) {
                symbols.undefined.insert(name);
            } else if (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) {
                if (type == STT_FUNC || type == STT_GNU_IFUNC)
                    symbols.functions.insert(name);
                else if (type == STT_OBJECT || type == STT_TLS || type == STT_COMMON)
                    symbols.objects.insert(name);
            }
        }
    }
    // A file with no dynamic symbol table fails the test here but still returns empty sets.
    EXPECT_TRUE(found) << path << " has no dynamic symbol table";
    return symbols;
}

}  // namespace snapscan_test
