// The binding of the runtime library: the simulator driven through `LibLoader`, the reports of a
// library that cannot be opened or lacks a function, and the exported, zero-initialised `AX_lib`.
#include "axelera_runtime_library.h"
#include "axelera_vendor_functions.h"
#include "qv_error_handling.h"
#include "sim_model_file.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A reference to the shared name table, not a second list, so entry `i` of `words(loader)` is
// compared with the name at the same index.
constexpr const auto& tableOrder = kAxrFunctionNames;

// The fourteen words of a binding: the thirteen pointers in table order, then the handle.
std::array<void*, 14> words(const LibLoader& loader) {
    std::array<void*, 14> table;
    // Copies `sizeof loader` bytes into fourteen pointers, 112 bytes where a pointer has 8. The
    // array size here and in the comparisons has to change together with the members of
    // `LibLoader`.
    std::memcpy(table.data(), &loader, sizeof loader);
    return table;
}

bool isLoaded(const char* path) {
    // `RTLD_NOLOAD` yields a handle only if the library is already in the process, so asking does
    // not load it. A handle obtained this way counts as a reference, and without the `dlclose` the
    // question itself would keep the library open.
    void* library = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (library != nullptr) {
        ::dlclose(library);
    }
    return library != nullptr;
}

// The loader's own text for opening `path`, or for looking `name` up in it.
std::string dlerrorFor(const char* path, const char* name = nullptr) {
    // Taking the wording from the system at run time keeps the expected reports free of its exact
    // phrasing. `name` is used once the library has opened, so a caller that omits it must pass a
    // path that cannot be opened.
    void* library = ::dlopen(path, RTLD_LAZY);
    if (library == nullptr) {
        return ::dlerror();
    }
    ::dlerror();
    std::string text;
    if (::dlsym(library, name) == nullptr) {
        // Copied before `dlclose`, because a later call into the loader may overwrite the text
        // `dlerror` points to. The result stays empty if the symbol exists, which callers rule out
        // with an assertion.
        text = ::dlerror();
    }
    ::dlclose(library);
    return text;
}

// Checks the complete report text raised by `LibLoader::load` for `message`.
void expectLoadReport(const QV::QVException& error, const std::string& message) {
    EXPECT_EQ(error.id, QV::QVErrorID::ErrOperationFailed);
    EXPECT_EQ(error.type, QV::ErrorType::Error);
    const std::string text = error.what();
    const std::string head = "[ERROR]Operation failed\n" + message + "\n";
    // Must be an `ASSERT`: the `substr` below throws `std::out_of_range` if the text is shorter
    // than the head. It leaves only this helper, and the calling test carries on.
    ASSERT_EQ(text.substr(0, head.size()), head);
    // `regex_match` has to consume the whole remainder, so nothing may follow the location line.
    // The line number is matched as digits to let the source move.
    EXPECT_TRUE(std::regex_match(
        text.substr(head.size()),
        std::regex(R"(axelera_runtime_library\.cpp: [0-9]+ \[LibLoader::load\]\n)")))
        << text;
    QV::ErrorHandling::ErrorCollection* collection = QV::ErrorHandling::get_error_collection();
    // The collection is shared, so the lock is held to the end of the function, while the last
    // record is read.
    std::lock_guard lock(collection->mutex);
    ASSERT_FALSE(collection->records.empty());
    EXPECT_EQ(collection->records.back().message, text) << "reported through errorAdd";
}

TEST(LibLoaderLayout, ExportedBindingStartsNull) {
    EXPECT_EQ(words(AX_lib), (std::array<void*, 14>{}));
    for (const char* plugin : {AXELERA_PLUGIN_PATH, AXELERA_SIM_PLUGIN_PATH}) {
        // `RTLD_NOW` resolves every function on opening, so a plug-in with unresolved references
        // fails here with the loader's reason and not at a later call.
        void* module = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        // `dlsym` gives the address of the object inside the module, so it must be read before the
        // `dlclose`.
        const auto* exported = static_cast<const LibLoader*>(::dlsym(module, "AX_lib"));
        ASSERT_NE(exported, nullptr) << plugin << " exports AX_lib";
        EXPECT_EQ(words(*exported), (std::array<void*, 14>{})) << plugin;
        ::dlclose(module);
    }
}

TEST(LibLoaderLoad, BindsTheThirteenFunctionsInTableOrder) {
    LibLoader loader;
    loader.load(AXSIM_LIBRARY_PATH);
    const std::array<void*, 14> table = words(loader);
    ASSERT_NE(loader.handle, nullptr);
    // The loop covers the thirteen functions and leaves out the last word, the handle, which was
    // checked above. The comparison with `dlsym` would also pass if both sides were null, hence
    // the second check.
    for (std::size_t index = 0; index < tableOrder.size(); ++index) {
        EXPECT_EQ(table[index], ::dlsym(loader.handle, tableOrder[index])) << tableOrder[index];
        EXPECT_NE(table[index], nullptr) << tableOrder[index];
    }
}

struct MissingLibrary {
    const char* label;
    bool createFile;  // a file that is not a library, or no file at all
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `MissingLibrary`; otherwise a failure prints the parameter as raw bytes.
void PrintTo(const MissingLibrary& library, std::ostream* stream) {
    *stream << library.label;
}

class LibLoaderUnopenable : public ::testing::TestWithParam<MissingLibrary> {};

TEST_P(LibLoaderUnopenable, ReportsAndLeavesTheBindingAsItWas) {
    const QVTest::TempFolder folder;
    const std::string path = folder.path() + "/not-a-library.so";
    if (GetParam().createFile) {
        std::ofstream(path) << "not a shared object\n";
    }
    // Asked after the optional file is written, since the reason depends on whether the path
    // exists.
    const std::string reason = dlerrorFor(path.c_str());
    ASSERT_FALSE(reason.empty());

    // Starts from a successful load so that all the words are set; on an empty loader, a failed
    // load that cleared the binding would go unnoticed.
    LibLoader loader;
    loader.load(AXSIM_LIBRARY_PATH);
    const std::array<void*, 14> before = words(loader);
    try {
        loader.load(path.c_str());
        ADD_FAILURE() << "load of " << path << " returned";
    } catch (const QV::QVException& error) {
        expectLoadReport(error, "Axelera runtime error: Failed to load library: " + reason);
    }
    EXPECT_EQ(words(loader), before) << "the earlier library stays bound";
    std::filesystem::remove(path);

    // The file has been removed by now, so both cases end with a missing path, tried on a loader
    // that never held a library. Its words must all still be null.
    LibLoader fresh;
    EXPECT_THROW(fresh.load(path.c_str()), QV::QVException);
    EXPECT_EQ(words(fresh), (std::array<void*, 14>{}));
}

// The label becomes the end of the test name, as in `.../NoFile`, so it may hold only letters,
// digits and underscores and must differ between cases.
INSTANTIATE_TEST_SUITE_P(Cases, LibLoaderUnopenable,
                         ::testing::Values(MissingLibrary{"NoFile", false},
                                           MissingLibrary{"NotALibrary", true}),
                         [](const auto& testParam) { return std::string(testParam.param.label); });

TEST(LibLoaderLoad, UnresolvedFunctionKeepsEarlierPointersAndTheLibraryOpen) {
    const std::string reason = dlerrorFor(MISSING_SYMBOL_LIBRARY_PATH, "axr_num_model_outputs");
    ASSERT_FALSE(reason.empty());
    // `dlerrorFor` has just opened and closed this library. If it were still loaded, the final
    // check could not tell whether the loader's destructor closed it.
    ASSERT_FALSE(isLoaded(MISSING_SYMBOL_LIBRARY_PATH));
    {
        // The inner scope ends the loader's life before the last check.
        LibLoader loader;
        try {
            loader.load(MISSING_SYMBOL_LIBRARY_PATH);
            ADD_FAILURE() << "load returned";
        } catch (const QV::QVException& error) {
            expectLoadReport(error,
                             "Axelera runtime error: Failed to load symbol: axr_num_model_outputs "
                             "\u2014 " +
                                 reason);
        }
        const std::array<void*, 14> table = words(loader);
        // Binding stops at the first name that fails. Here that is entry 7, so entries 0 to 6 hold
        // addresses and 7 to 12 stay null.
        for (std::size_t index = 0; index < 7; ++index) {
            EXPECT_NE(table[index], nullptr) << tableOrder[index] << " was bound before";
        }
        for (std::size_t index = 7; index < tableOrder.size(); ++index) {
            EXPECT_EQ(table[index], nullptr) << tableOrder[index] << " was not looked up";
        }
        EXPECT_NE(loader.handle, nullptr);
        EXPECT_TRUE(isLoaded(MISSING_SYMBOL_LIBRARY_PATH));

        // Loading again raises the same report and still holds a single reference.
        EXPECT_THROW(loader.load(MISSING_SYMBOL_LIBRARY_PATH), QV::QVException);
    }
    // The loader opened the library twice, and `dlopen` counts references. Had the second load
    // kept an extra one, a single close in the destructor would leave the library loaded and this
    // would fail.
    EXPECT_FALSE(isLoaded(MISSING_SYMBOL_LIBRARY_PATH)) << "the destructor closed it";
}

// The simulator through the binding, as device discovery and the device handlers use it.
class SimulatorThroughBinding : public ::testing::Test {
  protected:
    SimulatorThroughBinding() {
        // `nlohmann::json` reads a brace list as an object when every element is a pair that
        // begins with a string, and as an array otherwise. `cards` thus becomes an array of two
        // objects, and the nesting of the braces matters.
        const json config = {{"device_time_scale", 0},
                             {"cards",
                              {{{"name", "metis-A"}, {"sdk_version", "sdk A"}},
                               {{"name", "metis-B"}, {"sdk_version", "1.3.1 build B"}}}}};
        ::setenv("AXSIM_CONFIG", folder_.write("axsim.json", config.dump()).c_str(), 1);
        // The variable is set before the library is loaded and the context created, so the
        // configuration is in place whenever they read it.
        ax_.load(AXSIM_LIBRARY_PATH);
        context_ = ax_.axr_create_context();
        count_ = ax_.axr_list_devices(context_, &devices_);
    }
    // The body runs before the members are destroyed, so the library is still open for
    // `axr_destroy`. A test that destroys the context itself must set `context_` to null, or it
    // would be destroyed twice.
    ~SimulatorThroughBinding() override {
        if (context_ != nullptr) {
            ax_.axr_destroy(context_);
        }
        ::unsetenv("AXSIM_CONFIG");
    }

    // A model with one 1x2x2x4 signed 8-bit input and two outputs (a copy, a ramp).
    std::string writeModel(const json& faults = json::object()) const {
        // The input and the copy each take 1x2x2x4 = 16 bytes and the ramp takes 3; the buffers in
        // the tests below rely on these sizes.
        const json model =
            QVTest::simModel({{{"shape", {1, 2, 2, 4}}, {"bits", 8}, {"kind", "signed"}}},
                             {{{"shape", {1, 2, 2, 4}}, {"compute", {{"op", "copy"}}}},
                              {{"shape", {1, 1, 1, 3}},
                               {"bits", 8},
                               {"kind", "signed"},
                               {"compute", {{"op", "ramp"}, {"start", 5}, {"step", 2}}}}},
                             {{"faults", faults}});
        return folder_.write("model/model.axsim", model.dump());
    }

    // `card` indexes the device list unchecked, so it must be below `count_`, here 0 or 1. The
    // steps in between are not asserted; tests check the returned instance and read the reason for
    // a null from the context.
    axrModelInstance* loadOnCard(const std::string& path, std::size_t card) {
        axrModel* model = ax_.axr_load_model(context_, path.c_str());
        axrConnection* connection = ax_.axr_device_connect(context_, &devices_[card], 1, nullptr);
        return ax_.axr_load_model_instance(connection, model, nullptr);
    }

    // Error texts belong to the context, so it is looked up from the instance, which must still be
    // alive.
    std::string lastErrorOf(axrModelInstance* instance) {
        return ax_.axr_last_error_string(ax_.axr_get_context(instance));
    }

    // Members are destroyed in reverse order, so `ax_` closes the library before `folder_` goes
    // away.
    QVTest::TempFolder folder_;
    LibLoader ax_;
    axrContext* context_ = nullptr;
    axrDeviceInfo* devices_ = nullptr;
    uint64_t count_ = 0;
};

TEST_F(SimulatorThroughBinding, DevicesWithNamesAndSdkTextAtTheirOffsets) {
    ASSERT_EQ(count_, 2u);
    // Reads raw bytes to pin the binary layout independently of the header's member names. An
    // entry is 1568 bytes long with the SDK text at 536, so the second card's SDK text is at 1568
    // + 536 = 2104.
    const auto* bytes = reinterpret_cast<const char*>(devices_);
    EXPECT_STREQ(bytes, "metis-A");
    EXPECT_STREQ(bytes + 536, "sdk A");
    EXPECT_STREQ(bytes + 1568, "metis-B");
    EXPECT_STREQ(bytes + 1568 + 536, "1.3.1 build B");
    EXPECT_EQ(ax_device_name(devices_[1]), "metis-B");
    EXPECT_EQ(ax_device_sdk_version(devices_[1]), "1.3.1 build B");
}

TEST_F(SimulatorThroughBinding, ModelDescriptionsAndARunWithExactOutputs) {
    axrModel* model = ax_.axr_load_model(context_, writeModel().c_str());
    ASSERT_NE(model, nullptr) << ax_.axr_last_error_string(context_);
    ASSERT_EQ(ax_.axr_num_model_inputs(model), 1u);
    ASSERT_EQ(ax_.axr_num_model_outputs(model), 2u);
    const axrTensorInfo input = ax_.axr_get_model_input(model, 0);
    EXPECT_EQ(input.ndims, 4u);
    EXPECT_EQ(std::vector<uint64_t>(input.dims, input.dims + 4),
              (std::vector<uint64_t>{1, 2, 2, 4}));
    EXPECT_EQ(input.bits, 8u);
    EXPECT_EQ(input.kind, 1u);
    const axrTensorInfo ramp = ax_.axr_get_model_output(model, 1);
    EXPECT_EQ(std::vector<uint64_t>(ramp.dims, ramp.dims + ramp.ndims),
              (std::vector<uint64_t>{1, 1, 1, 3}));
    // The five reserved words must come back as zero, not as leftover memory.
    EXPECT_EQ(std::vector<uint64_t>(ramp.reserved, ramp.reserved + 5), std::vector<uint64_t>(5, 0));

    // Neither the connection nor the instance is destroyed here; the fixture's destructor destroys
    // the context, which releases its instances.
    axrConnection* connection = ax_.axr_device_connect(context_, &devices_[1], 1, nullptr);
    axrModelInstance* instance = ax_.axr_load_model_instance(connection, model, nullptr);
    ASSERT_NE(instance, nullptr) << ax_.axr_last_error_string(context_);
    EXPECT_EQ(ax_.axr_get_context(instance), context_);

    std::vector<uint8_t> in(16);
    for (std::size_t index = 0; index < in.size(); ++index) {
        // Gives 0x80 to 0x8f, all negative as signed 8-bit values and all different, so a changed
        // sign or a swapped element would show in the copy.
        in[index] = static_cast<uint8_t>(0x80 + index);
    }
    // The fill value 0xee occurs in neither expected output, so a byte the run did not write is
    // noticed.
    std::vector<uint8_t> copied(16, 0xee);
    std::vector<uint8_t> ramped(3, 0xee);
    std::vector<axrArgument> inputs{axrArgument{}};
    inputs[0].data = in.data();
    std::vector<axrArgument> outputs{axrArgument{}, axrArgument{}};
    outputs[0].data = copied.data();
    outputs[1].data = ramped.data();
    ASSERT_EQ(ax_.axr_run_model_instance(instance, inputs.data(), 1, outputs.data(), 2), 0)
        << lastErrorOf(instance);
    EXPECT_EQ(copied, in);
    // The ramp starts at 5 and adds 2 per element: 5, 7, 9.
    EXPECT_EQ(ramped, (std::vector<uint8_t>{5, 7, 9}));
}

TEST_F(SimulatorThroughBinding, FailingRunGivesItsStatusAndText) {
    // The fault applies to runs whose first input byte is 200; its status and text are expected
    // back unchanged.
    axrModelInstance* instance = loadOnCard(
        writeModel({{"run", {{{"first_byte", 200}, {"status", 9}, {"error", "core 2 stalled"}}}}}),
        0);
    ASSERT_NE(instance, nullptr) << ax_.axr_last_error_string(context_);
    std::vector<uint8_t> in(16, 200);
    std::vector<uint8_t> copied(16);
    std::vector<uint8_t> ramped(3);
    axrArgument inputs[1] = {};
    inputs[0].data = in.data();
    axrArgument outputs[2] = {};
    outputs[0].data = copied.data();
    outputs[1].data = ramped.data();
    EXPECT_EQ(ax_.axr_run_model_instance(instance, inputs, 1, outputs, 2), 9);
    EXPECT_EQ(lastErrorOf(instance), "core 2 stalled");
    // Changing the first byte alone takes the input out of the fault's reach. Reusing the same
    // instance shows that a failed run does not disable it.
    in[0] = 0;
    EXPECT_EQ(ax_.axr_run_model_instance(instance, inputs, 1, outputs, 2), 0)
        << "the next one runs";
}

TEST_F(SimulatorThroughBinding, FailedInstanceLoadIsNullWithTheText) {
    EXPECT_EQ(loadOnCard(writeModel({{"load_instance_error", "no core free on this card"}}), 1),
              nullptr);
    // There is no instance to ask after a failed load, so the text is read from the context
    // directly.
    EXPECT_EQ(std::string(ax_.axr_last_error_string(context_)), "no core free on this card");
}

TEST_F(SimulatorThroughBinding, InstanceBeforeContextAndTheContextReleasesTheRest) {
    const std::string path = writeModel();
    axrModelInstance* first = loadOnCard(path, 0);
    axrModelInstance* second = loadOnCard(path, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Destroys one instance by hand and leaves the other to the context, covering both ways of
    // release.
    EXPECT_EQ(ax_.axr_destroy(first), 0);
    EXPECT_EQ(ax_.axr_destroy(context_), 0);
    // Keeps the fixture's destructor from destroying the context again.
    context_ = nullptr;
    // `second` is now a stale handle. The simulator is expected to answer it with a null context
    // and a nonzero status.
    EXPECT_EQ(ax_.axr_get_context(second), nullptr) << "released with its context";
    EXPECT_NE(ax_.axr_destroy(second), 0);
}

}  // namespace
