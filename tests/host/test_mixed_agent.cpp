// One stream of frames for several models: the order of their frames, and the agent that hands
// each frame to its model with that model's inputs and parameters and counts its results.

#include "qv_mixed_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QV::BasicTensorVector;
using QV::ModelParamsReadAccess;
using QV::RuntimeAgentIf;
using QV::Host::MixedAgent;
using QV::Host::MixedModel;
using QV::Host::mixSchedule;

// Checks how frames are shared out among several models and how each reaches its own model.
// mixSchedule turns shares into a repeating pattern of model indexes, and MixedAgent follows that
// pattern, passing each frame to the agent of the model whose turn it is. RecordingAgent stands at
// the receiving end: it notes what arrived and calls back before forwardAsync returns, so after
// submit() the recorded frames and the reports are complete and no test has to wait.
TEST(MixSchedule, SpreadsEachModelsShareOverThePattern) {
    EXPECT_EQ(mixSchedule({1}), (std::vector<uint32_t>{0}));
    EXPECT_EQ(mixSchedule({1, 1}), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(mixSchedule({3, 1}), (std::vector<uint32_t>{0, 0, 1, 0}));
    EXPECT_EQ(mixSchedule({1, 2}), (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(mixSchedule({2, 1, 1}), (std::vector<uint32_t>{0, 1, 2, 0}));
    for (const std::vector<uint32_t>& shares :
         {std::vector<uint32_t>{7, 5}, {1, 9, 4}, {1000, 1}}) {
        const std::vector<uint32_t> pattern = mixSchedule(shares);
        // The pattern has one entry per unit of share, so {7, 5} gives 12. Starting from size_t{0}
        // makes the sum a size_t as well.
        ASSERT_EQ(pattern.size(), std::accumulate(shares.begin(), shares.end(), size_t{0}));
        for (uint32_t model = 0; model < shares.size(); ++model) {
            EXPECT_EQ(std::count(pattern.begin(), pattern.end(), model), shares[model]);
        }
    }
}

TEST(MixSchedule, RefusesSharesThatMakeNoPattern) {
    // No model at all, a model that would never get a turn, and shares adding up to 1000001
    // entries.
    for (const std::vector<uint32_t>& shares :
         {std::vector<uint32_t>{}, {1, 0}, {600000, 400001}}) {
        EXPECT_THROW(mixSchedule(shares), std::invalid_argument) << shares.size();
    }
}

/// An agent that records what it is given and calls back at once on the submitting thread,
/// failing the frames whose number is in `failFrames`.
class RecordingAgent : public RuntimeAgentIf {
  public:
    // Shapes and parameters are copied because the originals belong to the caller. `data` keeps
    // bare addresses, which the tests compare to see whether two frames used the same buffer; they
    // are not read through.
    struct Submission {
        int32_t frame = 0;
        int32_t job = 0;
        std::vector<const void*> data;
        std::vector<std::vector<size_t>> shapes;
        bool external = false;
        nlohmann::json params;
    };

    void Configure(const ModelParamsReadAccess&) override {}

    // Records first and calls back last, since the callback takes `info` over. A frame fails by
    // carrying an error message; its job, frame and task numbers give the reports something to
    // replace.
    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                      const ModelParamsReadAccess& params, CompletionCallback callback) override {
        Submission submission;
        submission.frame = info.frame;
        submission.job = info.job;
        submission.params = *params.document;
        // Ends up true if there is at least one input and every input is external.
        submission.external = !inputs.empty();
        for (const QV::BasicTensor& tensor : inputs) {
            submission.data.push_back(tensor.data);
            submission.shapes.emplace_back(tensor.shape.begin(), tensor.shape.end());
            submission.external = submission.external && tensor.external;
        }
        submissions.push_back(submission);
        if (failFrames.count(info.frame) != 0) {
            info.errorMessage =
                "Axelera runtime error: no luck for task = [job=" + std::to_string(info.job) +
                ", frame=" + std::to_string(info.frame) + ", task_id=7]";
        }
        callback(TensorContainer{}, std::move(info));
    }

    std::vector<Submission> submissions;
    std::set<int32_t> failFrames;
};

class MixedAgentTest : public ::testing::Test {
  protected:
    // Builds a model with `frames` inputs of one tensor each, filled with the input's number.
    // Shape {1, 2, 2, 3} makes 12 bytes per tensor. The entry keeps a pointer to `agent`, which
    // must therefore outlive it.
    MixedModel model(RecordingAgent& agent, std::vector<uint64_t> shape, size_t frames,
                     uint64_t mask) {
        MixedModel entry;
        entry.agent = &agent;
        entry.inputShapes = {shape};
        for (size_t frame = 0; frame < frames; ++frame) {
            entry.inputs.push_back({std::vector<uint8_t>(
                QV::Host::elementCount(entry.inputShapes[0]), static_cast<uint8_t>(frame))});
        }
        // The braces nest to an object whose DEVICE is an array holding one object.
        entry.params = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", mask}}}}};
        return entry;
    }

    /// Submits frames 0 … `frames` − 1 as the frame runner does, each with the runner's own
    /// (here empty) inputs; returns how often the runner's callback was called.
    static size_t submit(MixedAgent& agent, int32_t frames) {
        size_t called = 0;
        // Names another device than the models do, so parameters taken from the runner by mistake
        // would show up in the recorded submissions.
        const nlohmann::json runnerParams = {{"DEVICE", {{{"DeviceType", "CPU"}}}}};
        for (int32_t frame = 0; frame < frames; ++frame) {
            RuntimeAgentIf::TaskInfo info;
            info.frame = frame;
            info.job = 0;
            agent.forwardAsync(BasicTensorVector{}, std::move(info),
                               ModelParamsReadAccess{&runnerParams},
                               [&called](RuntimeAgentIf::TensorContainer&&,
                                         RuntimeAgentIf::TaskInfo&&) { ++called; });
        }
        return called;
    }

    RecordingAgent classifier;
    RecordingAgent detector;
};

TEST_F(MixedAgentTest, EachFrameGoesToItsModelWithThatModelsInputsAndParameters) {
    // Shares {3, 1} give the pattern 0, 0, 1, 0. Over 8 frames it runs twice, so the detector gets
    // frames 2 and 6 and the classifier the other six.
    MixedAgent agent(
        {model(classifier, {1, 2, 2, 3}, 2, 0x3), model(detector, {1, 4, 4, 3}, 3, 0xc)},
        mixSchedule({3, 1}));
    ASSERT_EQ(submit(agent, 8), 8u);

    ASSERT_EQ(classifier.submissions.size(), 6u);
    ASSERT_EQ(detector.submissions.size(), 2u);
    const std::vector<int32_t> classifierFrames = {0, 1, 3, 4, 5, 7};
    const nlohmann::json classifierParams = {
        {"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 0x3}}}}};
    for (size_t index = 0; index < classifierFrames.size(); ++index) {
        const RecordingAgent::Submission& seen = classifier.submissions[index];
        EXPECT_EQ(seen.frame, classifierFrames[index]);
        EXPECT_EQ(seen.job, 0);
        EXPECT_TRUE(seen.external);
        EXPECT_EQ(seen.shapes, (std::vector<std::vector<size_t>>{{1, 2, 2, 3}}));
        EXPECT_EQ(seen.params, classifierParams);
    }
    // Frame f of the stream uses its model's input f mod that model's input count.
    EXPECT_EQ(classifier.submissions[0].data, classifier.submissions[3].data) << "frames 0, 4";
    EXPECT_NE(classifier.submissions[0].data, classifier.submissions[1].data) << "frames 0, 1";
    EXPECT_EQ(detector.submissions[0].frame, 2);
    EXPECT_EQ(detector.submissions[1].frame, 6);
    // The runner submitted job 0; the agent sees its model's index in the list as the job.
    EXPECT_EQ(detector.submissions[0].job, 1);
    EXPECT_EQ(detector.submissions[0].shapes, (std::vector<std::vector<size_t>>{{1, 4, 4, 3}}));
    EXPECT_EQ(detector.submissions[0].params.at("DEVICE").at(0).at("DeviceMask"), 0xc);
    EXPECT_NE(detector.submissions[0].data, detector.submissions[1].data) << "inputs 2 and 0";
}

TEST_F(MixedAgentTest, CountsEachModelsSuccessesFailuresAndLatencies) {
    // The pattern 0, 1 sends even frames to the classifier and odd ones to the detector, so each
    // failing frame is listed with the agent that receives it.
    detector.failFrames = {1, 5};
    classifier.failFrames = {4};
    MixedAgent agent({model(classifier, {1, 1, 1, 3}, 1, 1), model(detector, {1, 1, 1, 3}, 1, 2)},
                     mixSchedule({1, 1}));
    ASSERT_EQ(submit(agent, 10), 10u);
    const auto reports = agent.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].submitted, 5u);
    EXPECT_EQ(reports[0].succeeded, 4u);
    EXPECT_EQ(reports[0].failed, 1u);
    // Latency is counted for the 4 successes and not for the failed frame.
    EXPECT_EQ(reports[0].latency.count, 4u);
    EXPECT_EQ(reports[1].submitted, 5u);
    EXPECT_EQ(reports[1].succeeded, 3u);
    EXPECT_EQ(reports[1].failed, 2u);
    // Two failures of one kind count as one text.
    const std::map<std::string, uint64_t> errors = {
        {"Axelera runtime error: no luck for task = [job=*, frame=*, task_id=*]", 2}};
    // Frames 1 and 5 fail with different numbers in their text. With the numbers replaced by *,
    // both fall on one key with a count of 2.
    EXPECT_EQ(reports[1].errors, errors);
}

TEST_F(MixedAgentTest, RefusesModelsItCannotSendFramesOf) {
    MixedModel noAgent = model(classifier, {1, 1, 1, 3}, 1, 1);
    noAgent.agent = nullptr;
    MixedModel noInputs = model(classifier, {1, 1, 1, 3}, 1, 1);
    noInputs.inputs.clear();
    MixedModel wrongSize = model(classifier, {1, 1, 1, 3}, 1, 1);
    // The shape asks for 3 elements and the buffer now has 4.
    wrongSize.inputs[0][0].push_back(0);
    EXPECT_THROW(MixedAgent({noAgent}, {0}), std::invalid_argument);
    EXPECT_THROW(MixedAgent({noInputs}, {0}), std::invalid_argument);
    EXPECT_THROW(MixedAgent({wrongSize}, {0}), std::invalid_argument);
    // The pattern names model 1, but the list ends at model 0.
    EXPECT_THROW(MixedAgent({model(classifier, {1, 1, 1, 3}, 1, 1)}, {0, 1}),
                 std::invalid_argument);
    EXPECT_THROW(MixedAgent({}, {0}), std::invalid_argument);
}

}  // namespace
