// The simulated library's dynamic symbol table holds exactly the thirteen entry points, and each
// of them resolves through dlopen as the plug-in binds them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> entryPoints = {"axr_create_context",
                                           "axr_list_devices",
                                           "axr_load_model",
                                           "axr_device_connect",
                                           "axr_load_model_instance",
                                           "axr_num_model_inputs",
                                           "axr_get_model_input",
                                           "axr_num_model_outputs",
                                           "axr_get_model_output",
                                           "axr_run_model_instance",
                                           "axr_last_error_string",
                                           "axr_get_context",
                                           "axr_destroy"};

template <class T>
T readAt(const std::vector<char>& file, std::size_t offset) {
    T value;
    if (offset + sizeof value > file.size()) {
        throw std::runtime_error("truncated ELF file");
    }
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

// Names of the symbols the library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(stream),
                                 std::istreambuf_iterator<char>()};
    const auto header = readAt<Elf64_Ehdr>(file, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("not a 64-bit ELF file");
    }
    std::set<std::string> names;
    for (unsigned index = 0; index < header.e_shnum; ++index) {
        const auto section =
            readAt<Elf64_Shdr>(file, header.e_shoff + std::size_t{index} * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM) {
            continue;
        }
        const auto strings = readAt<Elf64_Shdr>(
            file, header.e_shoff + std::size_t{section.sh_link} * header.e_shentsize);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
             offset += sizeof(Elf64_Sym)) {
            const auto symbol = readAt<Elf64_Sym>(file, section.sh_offset + offset);
            const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)) {
                continue;
            }
            names.insert(std::string(file.data() + strings.sh_offset + symbol.st_name));
        }
    }
    return names;
}

TEST(SimExports, ExactlyTheThirteenEntryPoints) {
    EXPECT_EQ(definedDynamicSymbols(AXSIM_LIBRARY_PATH), entryPoints);
}

TEST(SimExports, EveryEntryPointResolvesThroughDlopen) {
    void* library = ::dlopen(AXSIM_LIBRARY_PATH, RTLD_LAZY);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const std::string& name : entryPoints) {
        EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
    }
    EXPECT_EQ(::dlsym(library, "axr_does_not_exist"), nullptr);
    ::dlclose(library);
}

}  // namespace
