// The back end's trace points as a host's facility takes them from the plug-in: names, levels
// and texts of one frame's road, and the pipeline's stop message only at level Detailed.

#include "plugin_host_fixture.h"

#include "qv_error_handling.h"
#include "qv_tracing.h"

#include <dlfcn.h>

#include <memory>
#include <regex>
#include <sstream>

namespace axelera_test {
namespace {

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// While alive, the plug-in records into a facility of this test (handed over through the
// plug-in's `manageTracingFacility`, as a tracing host does), whose worker writes the trace lines
// into a string.
class PluginTraceCapture {
  public:
    PluginTraceCapture()
        : manage(reinterpret_cast<decltype(&manageTracingFacility)>(
              dlsym(plugin().handle, "manageTracingFacility"))),
          facility(std::make_unique<QVTrace::TracingFacility>(4096, 65536, &lines)) {
        if (manage != nullptr) {
            manage(facility.get());
        }
    }
    ~PluginTraceCapture() { release(); }
    PluginTraceCapture(const PluginTraceCapture&) = delete;
    PluginTraceCapture& operator=(const PluginTraceCapture&) = delete;

    bool active() const { return manage != nullptr; }

    /// Every line recorded so far. The caller has ended the plug-in's threads (`cleanupPlugin`);
    /// the plug-in gets its own facility back, and this one writes out what it holds and stops.
    std::string text() {
        release();
        return lines.str();
    }

  private:
    void release() {
        if (facility != nullptr) {
            if (manage != nullptr) {
                manage(reinterpret_cast<QVTrace::TracingFacility*>(~uintptr_t{0}));
            }
            facility.reset();
        }
    }

    decltype(&manageTracingFacility) manage;
    std::ostringstream lines;
    std::unique_ptr<QVTrace::TracingFacility> facility;
};

class TracePointsTest : public PluginTest {
  protected:
    uint32_t* groupLevel() {
        return static_cast<uint32_t*>(dlsym(plugin().handle, "__qv_trace_Axelera_Runtime"));
    }

    // The trace of one frame's road at `level`, from the runtime's start to its cleanup, after
    // the trace of a level-0 error report, which every trace holds whatever the level.
    std::string traceOfOneFrame(uint32_t level) {
        uint32_t* variable = groupLevel();
        EXPECT_NE(variable, nullptr);
        PluginTraceCapture capture;
        EXPECT_TRUE(capture.active());
        if (variable == nullptr || !capture.active()) {
            return {};
        }
        *variable = level;
        EXPECT_THROW(plugin().getDeviceStatus("flush-marker"), QV::QVException);
        runOneFrame();
        *variable = 0;
        const std::string trace = capture.text();
        // Indented by the scopes open around it at the higher levels.
        const std::regex marker(
            "\\[0\\] +- Incorrect value of parameter: Unrecognized device type flush-marker \\(");
        EXPECT_TRUE(std::regex_search(trace, marker)) << trace;
        return trace;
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

TEST_F(TracePointsTest, AtFullEveryPointOfAFramesRoadIsRecorded) {
    const std::string trace = traceOfOneFrame(3);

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
    const std::string trace = traceOfOneFrame(1);
    EXPECT_EQ(occurrences(trace, "poison pill recieved"), 0u);
    EXPECT_EQ(occurrences(trace, "Axelera_Runtime::"), 0u);
}

}  // namespace
}  // namespace axelera_test
