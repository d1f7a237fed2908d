/*
 * Loads the whole file into memory, then walks from the ELF header to the section headers, from a
 * dynamic symbol section to its linked string table, and from there to the names. Headers and
 * symbols are copied out through one bounds-checked reader, so a bad offset ends in an exception.
 */
#pragma once
/// Reads the names a shared library defines in its dynamic symbol table, as the dynamic linker
/// sees them: global, weak and unique symbols with a section, names left mangled.

#include "test_files.h"

#include <elf.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace QVTest {

namespace detail {

template <class T>
T readElfAt(const std::string& file, std::size_t offset) {
    T value;
    // Testing the offset first keeps the subtraction from wrapping: in a 100-byte file, a 64-byte
    // read at 60 throws because only 40 bytes remain.
    if (offset > file.size() || sizeof value > file.size() - offset) {
        throw std::runtime_error("truncated ELF file");
    }
    // Copying avoids a misaligned access, as the offset may not suit T.
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

}  // namespace detail

/// Throws std::runtime_error when `path` is not a complete 64-bit ELF file.
inline std::set<std::string> definedDynamicSymbols(const std::string& path) {
    // An unreadable file becomes empty text, so the header read below throws.
    const std::string file = readFile(path).value_or("");
    const auto header = detail::readElfAt<Elf64_Ehdr>(file, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    }
    std::set<std::string> names;
    for (unsigned index = 0; index < header.e_shnum; ++index) {
        const auto section = detail::readElfAt<Elf64_Shdr>(
            file, header.e_shoff + std::size_t{index} * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol section, sh_link is the index of the section holding its names.
        const auto strings = detail::readElfAt<Elf64_Shdr>(
            file, header.e_shoff + std::size_t{section.sh_link} * header.e_shentsize);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
             offset += sizeof(Elf64_Sym)) {
            const auto symbol = detail::readElfAt<Elf64_Sym>(file, section.sh_offset + offset);
            const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports from other libraries, and name offset 0 means no name.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)) {
                continue;
            }
            const std::size_t nameAt = strings.sh_offset + symbol.st_name;
            if (nameAt >= file.size()) {
                throw std::runtime_error("truncated ELF file");
            }
            // The length is capped at the file's end in case the terminating zero is absent; the
            // set merges repeated names.
            names.insert(std::string(file.data() + nameAt,
                                     strnlen(file.data() + nameAt, file.size() - nameAt)));
        }
    }
    return names;
}

}  // namespace QVTest
