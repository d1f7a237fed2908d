// The simulated library's dynamic symbol table holds exactly the listed entry points, its linker
// script names exactly those, and each of them resolves through dlopen as the plug-in binds them.
#include "axelera_vendor_functions.h"
#include "elf_dynamic_symbols.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> entryPoints(kAxrFunctionNames.begin(), kAxrFunctionNames.end());

// The names the version script exports: the symbols between "global:" and "local:".
std::set<std::string> scriptGlobals(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string script = std::regex_replace(text.str(), std::regex(R"(/\*[\s\S]*?\*/)"), "");
    std::smatch section;
    if (!std::regex_search(script, section, std::regex(R"(global:([\s\S]*)local:)"))) {
        return {};
    }
    const std::string globals = section[1].str();
    const std::regex symbol(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    std::set<std::string> names;
    for (auto match = std::sregex_iterator(globals.begin(), globals.end(), symbol);
         match != std::sregex_iterator(); ++match) {
        names.insert((*match)[1].str());
    }
    return names;
}

TEST(SimExports, ExactlyTheThirteenEntryPoints) {
    ASSERT_EQ(entryPoints.size(), 13u) << "thirteen distinct names";
    EXPECT_EQ(QVTest::definedDynamicSymbols(AXSIM_LIBRARY_PATH), entryPoints);
}

TEST(SimExports, LinkerScriptExportsExactlyTheListedEntryPoints) {
    EXPECT_EQ(scriptGlobals(AXSIM_LINKER_SCRIPT), entryPoints) << AXSIM_LINKER_SCRIPT;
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
