// The back end's trace points as they reach the plug-in's own trace file: names, levels and
// texts of one frame's road, and the pipeline's stop message only at level Detailed.

#include "plugin_host_fixture.h"

#include "qv_error_handling.h"

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace axelera_test {
namespace {

class TracePointsTest : public PluginTest {
  protected:
    uint32_t* groupLevel() {
        return static_cast<uint32_t*>(dlsym(plugin().handle, "__qv_trace_Axelera_Runtime"));
    }

    std::filesystem::path traceFile() {
        return std::filesystem::path(std::getenv("HOME")) /
               ".local/share/Quorvex/traces/qv_trace.libqv_axelera_sim.txt";
    }

    // Records a level-0 error report, which makes the trace worker write out everything so far,
    // and waits (bounded) until the file holds it.
    std::string flushedTrace() {
        EXPECT_THROW(plugin().getDeviceStatus("flush-marker"), QV::QVException);
        // Bounded at 30 s, as the other waits of these tests: a loaded sanitizer run is slow.
        for (int attempt = 0; attempt < 600; ++attempt) {
            std::ifstream file(traceFile());
            std::stringstream content;
            content << file.rdbuf();
            if (content.str().find("Unrecognized device type flush-marker") != std::string::npos) {
                return content.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the trace file never received the error report";
        return {};
    }

    void runOneFrame() {
        const std::string model =
            writeModel("traced", {{{1, 4, 4, 4}}}, {{{1, 4, 4, 4}, {{"op", "copy"}}}},
                       {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}},
                        {"n_padded_ch_outputs", {{0, 0, 0, 0, 0, 0, 0, 1}}}});
        QV::RuntimeAgentIf* agent = plugin().createRuntimeAgent(model.c_str());
        const nlohmann::json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        CompletionCollector collector;
        std::vector<uint8_t> bytes(48, 9);
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.job = 3;
        info.frame = 5;
        const nlohmann::json params = metisParams(1);
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
        ASSERT_TRUE(collector.waitFor(1));
        plugin().freeRuntimeAgent(agent);
        plugin().cleanupPlugin();
    }
};

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(TracePointsTest, AtFullEveryPointOfAFramesRoadIsRecorded) {
    uint32_t* level = groupLevel();
    ASSERT_NE(level, nullptr);
    *level = 3;
    runOneFrame();
    const std::string trace = flushedTrace();
    *level = 0;

    const struct {
        const char* level;
        const char* name;
    } scopes[] = {
        {"2", "Axelera_Runtime::constructor"},
        {"2", "Axelera_Runtime::initialize"},
        {"2", "Axelera_Runtime::enumerateDevices"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::constructor"},
        {"2", "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync"},
        {"2", "Axelera_Runtime::Axelera_DeviceHandler::modelLoad"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::read_model_params"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::create_output_tensors"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::preprocess"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor"},
        {"2", "Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::inference"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::axelera_inference_call"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::postprocess"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::depad_tensor"},
        {"3", "Axelera_Runtime::Axelera_DeviceHandler::pipelineStop"},
    };
    for (const auto& scope : scopes) {
        // The mark is indented by the scope's nesting depth.
        const std::regex entry("\\[" + std::string(scope.level) + "\\] +/ " + scope.name +
                               "(:|\n)");
        EXPECT_TRUE(std::regex_search(trace, entry)) << "no entry of " << scope.name;
        EXPECT_NE(trace.find(std::string("\\ ") + scope.name), std::string::npos)
            << "no leave of " << scope.name;
    }
    EXPECT_NE(trace.find("Axelera_Runtime::Axelera_DeviceHandler::forwardAsync: job=3, frame=5, "
                         "task_id=0 \n"),
              std::string::npos);
    EXPECT_NE(trace.find("Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread: "
                         "job=3, frame=5, task_id=0 \n"),
              std::string::npos);
    EXPECT_NE(trace.find("Axelera_Runtime::Axelera_DeviceHandler::modelLoad: model -> [0]\n"),
              std::string::npos);
    // Each pipeline thread names the unit it serves as it starts, each scheduling thread as
    // its loop ends.
    for (const char* point : {"inferenceThreadLoop: ", "inferenceLoopCleanup: "}) {
        for (const char* unit : {"unit=0, card=0, core=0\n", "unit=1, card=0, core=1\n",
                                 "unit=2, card=0, core=2\n", "unit=3, card=0, core=3\n"}) {
            EXPECT_NE(trace.find(std::string("[2] - Axelera_Runtime::Axelera_DeviceHandler::") +
                                 point + unit),
                      std::string::npos)
                << point << unit;
        }
    }
    // One stop message per handler: one card, four cores.
    EXPECT_EQ(occurrences(trace,
                          "[2] - Axelera_Runtime::Axelera_DeviceHandler::"
                          "forwardAsyncInfernceThread::poison_pill: poison pill recieved"),
              4u);
}

TEST_F(TracePointsTest, AtBasicTheStopMarkerRecordsNothing) {
    uint32_t* level = groupLevel();
    ASSERT_NE(level, nullptr);
    *level = 1;
    runOneFrame();
    const std::string trace = flushedTrace();
    *level = 0;
    EXPECT_EQ(occurrences(trace, "poison pill recieved"), 0u);
    EXPECT_EQ(occurrences(trace, "Axelera_Runtime::"), 0u);
}

}  // namespace
}  // namespace axelera_test
