// Tests of the file helpers' paths: path texts, the library's own path and wildcard counting.
#include "qv_file_utilities.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

using QV::FileHelper;
using QV::test::TempFolder;
using QV::test::writeFile;

struct SlashCase {
    const char* input;
    const char* output;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// `SlashCase`; without it a failing case would be printed as raw bytes.
void PrintTo(const SlashCase& testCase, std::ostream* out) {
    *out << '"' << testCase.input << "\" gives \"" << testCase.output << '"';
}

class PathWithSlashTest : public ::testing::TestWithParam<SlashCase> {};

TEST_P(PathWithSlashTest, EndsInOneSlashWithSeparatorRunsFolded) {
    EXPECT_EQ(FileHelper::path_with_slash(GetParam().input), GetParam().output);
}

// A run of slashes becomes one and a missing final slash is added, so "/x//y///" gives "/x/y/". An
// empty text stays empty, since a slash added to it would name the root folder. "." and ".." are
// kept as they stand.
INSTANTIATE_TEST_SUITE_P(Paths, PathWithSlashTest,
                         ::testing::Values(SlashCase{"a//b", "a/b/"}, SlashCase{"/", "/"},
                                           SlashCase{"", ""}, SlashCase{"a", "a/"},
                                           SlashCase{"a/", "a/"}, SlashCase{"///", "/"},
                                           SlashCase{"/x//y///", "/x/y/"}, SlashCase{"//x", "/x/"},
                                           SlashCase{"./a", "./a/"}, SlashCase{"a/./b", "a/./b/"},
                                           SlashCase{"a/../b", "a/../b/"}));

TEST(ModulePathTest, NamesTheFileThisCodeIsLinkedInto) {
    // The utilities are linked statically into this test program.
    const fs::path program = fs::canonical("/proc/self/exe");
    for (bool ofProgram : {false, true}) {
        std::string folder;
        std::string name;
        FileHelper::module_path(&folder, &name, ofProgram);
        EXPECT_EQ(name, program.stem().string());
        // The folder comes back with a final slash, which `parent_path()` does not have;
        // `canonical` drops it so that the two compare equal.
        EXPECT_EQ(fs::canonical(folder), program.parent_path());
        EXPECT_EQ(folder.back(), '/');
    }
    std::string onlyName;
    // A null folder pointer is accepted when only the name is wanted.
    FileHelper::module_path(nullptr, &onlyName);
    EXPECT_EQ(onlyName, "test_qv_file_utilities");
}

class WildcardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string root = tree.path();
        for (const char* file : {"metis0", "metis1", "sub/metis2", "metisdir/metis3", "axb", "a.b",
                                 "aXbY", "sub/deeper/ametis"}) {
            // For "sub/deeper/ametis" this makes both levels; for a name at the top the parent is
            // the root itself and nothing happens.
            fs::create_directories(fs::path(root + "/" + file).parent_path());
            writeFile(root + "/" + file, "");
        }
        fs::create_symlink(root + "/metis0", root + "/metislink");
        // Following this link would reach metis3 a second time, and "metis?" would count 5 instead
        // of 4.
        fs::create_symlink(root + "/metisdir", root + "/metisdirlink");
        fs::create_symlink(root + "/nothing", root + "/metisdangling");
    }
    TempFolder tree;
};

struct WildcardCase {
    const char* wildcard;
    int32_t count;
};

void PrintTo(const WildcardCase& testCase, std::ostream* out) {
    *out << '"' << testCase.wildcard << "\" counts " << testCase.count;
}

class WildcardCountTest : public WildcardTest,
                          public ::testing::WithParamInterface<WildcardCase> {};

// The wildcard must match the whole entry name, not the path: "metis?" counts metis0, metis1,
// sub/metis2 and metisdir/metis3, while "etis0" finds nothing in metis0. Links that do not lead to
// a folder count too, so "*" gives the 8 files plus metislink and metisdangling.
TEST_P(WildcardCountTest, CountsMatchingNonFolderEntriesOfTheWholeTree) {
    EXPECT_EQ(FileHelper::count_files_matching_wildcard(tree.path(), GetParam().wildcard),
              GetParam().count);
}

// The tree: metis0, metis1, sub/metis2, metisdir/metis3, axb, a.b, aXbY, sub/deeper/ametis;
// metislink -> metis0, metisdirlink -> metisdir (not followed), metisdangling -> nothing.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, WildcardCountTest,
    ::testing::Values(WildcardCase{"metis*", 6},  // not the folder metisdir, nor the link to it
                      WildcardCase{"metis?", 4}, WildcardCase{"metis", 0}, WildcardCase{"etis0", 0},
                      WildcardCase{"*metis*", 7},
                      WildcardCase{"a.b", 2},  // "." keeps its meaning: axb too
                      WildcardCase{"a*", 4}, WildcardCase{"*", 10}, WildcardCase{"a?b", 2},
                      WildcardCase{"zzz", 0}));

// A count of 0 would look like an existing folder without matches, so a missing one has to raise
// instead.
TEST_F(WildcardTest, AMissingFolderRaisesTheFileSystemError) {
    EXPECT_THROW(FileHelper::count_files_matching_wildcard(tree.path() + "/absent", "*"),
                 fs::filesystem_error);
}

}  // namespace
