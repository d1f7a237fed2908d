#pragma once
/// Checks of a Chrome trace-event document against the format timeline viewers read: phases,
/// fields, metadata, time order per track and complete flows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace trace_checks {

/// Adds a test failure for every way `document` breaks the trace-event format:
/// - every event has a non-empty "name", a known "ph" and integer "pid" and "tid"; every event
///   but metadata has a numeric "ts"; "X" has "dur" >= 0; flow events have an "id";
/// - every track that carries events is named by "thread_name" and sorted by
///   "thread_sort_index" metadata, each given once;
/// - on each track the time stamps never go back in file order;
/// - every flow id has exactly one "s" and one "f", the "s" first and the "f" last in time, with
///   one name and category, and every flow event lies inside an "X" slice of its track.
inline void expectValidTraceEvents(const nlohmann::json& document) {
    ASSERT_TRUE(document.is_object());
    ASSERT_TRUE(document.contains("traceEvents") && document.at("traceEvents").is_array());
    const std::set<std::string> phases = {"X", "B", "i", "M", "s", "t", "f"};
    std::map<int, int> names;
    std::map<int, int> sortIndexes;
    std::set<int> usedTracks;
    std::map<int, double> lastTime;
    struct Slice {
        double start;
        double end;
    };
    std::map<int, std::vector<Slice>> slices;
    struct Flow {
        int starts = 0;
        int finishes = 0;
        double startTime = 0.0;
        double finishTime = 0.0;
        std::vector<double> times;
        std::set<std::string> names;
    };
    std::map<long long, Flow> flows;
    std::vector<nlohmann::json> flowEvents;
    for (const auto& event : document.at("traceEvents")) {
        ASSERT_TRUE(event.contains("name") && event.at("name").is_string()) << event.dump();
        EXPECT_FALSE(event.at("name").get<std::string>().empty()) << event.dump();
        ASSERT_TRUE(event.contains("ph") && event.at("ph").is_string()) << event.dump();
        const std::string phase = event.at("ph");
        EXPECT_TRUE(phases.count(phase)) << event.dump();
        ASSERT_TRUE(event.contains("pid") && event.at("pid").is_number_integer()) << event.dump();
        ASSERT_TRUE(event.contains("tid") && event.at("tid").is_number_integer()) << event.dump();
        const int tid = event.at("tid");
        if (phase == "M") {
            const std::string name = event.at("name");
            if (name == "thread_name") {
                EXPECT_TRUE(event.at("args").at("name").is_string()) << event.dump();
                ++names[tid];
            } else if (name == "thread_sort_index") {
                EXPECT_TRUE(event.at("args").at("sort_index").is_number_integer()) << event.dump();
                ++sortIndexes[tid];
            }
            continue;
        }
        ASSERT_TRUE(event.contains("ts") && event.at("ts").is_number()) << event.dump();
        const double ts = event.at("ts");
        usedTracks.insert(tid);
        if (lastTime.count(tid)) {
            EXPECT_GE(ts, lastTime[tid])
                << "time goes back on track " << tid << ": " << event.dump();
        }
        lastTime[tid] = ts;
        if (phase == "X") {
            ASSERT_TRUE(event.contains("dur") && event.at("dur").is_number()) << event.dump();
            EXPECT_GE(event.at("dur").get<double>(), 0.0) << event.dump();
            slices[tid].push_back({ts, ts + event.at("dur").get<double>()});
        }
        if (phase == "s" || phase == "t" || phase == "f") {
            ASSERT_TRUE(event.contains("id") && event.at("id").is_number_integer()) << event.dump();
            Flow& flow = flows[event.at("id").get<long long>()];
            flow.times.push_back(ts);
            flow.names.insert(event.at("name").get<std::string>() + "/" +
                              event.value("cat", std::string()));
            if (phase == "s") {
                ++flow.starts;
                flow.startTime = ts;
            } else if (phase == "f") {
                ++flow.finishes;
                flow.finishTime = ts;
            }
            flowEvents.push_back(event);
        }
    }
    for (const int tid : usedTracks) {
        EXPECT_EQ(names[tid], 1) << "track " << tid << " needs one thread_name";
        EXPECT_EQ(sortIndexes[tid], 1) << "track " << tid << " needs one thread_sort_index";
    }
    for (const auto& [id, flow] : flows) {
        EXPECT_EQ(flow.starts, 1) << "flow " << id;
        EXPECT_EQ(flow.finishes, 1) << "flow " << id;
        EXPECT_EQ(flow.names.size(), 1u) << "flow " << id;
        for (const double time : flow.times) {
            EXPECT_LE(flow.startTime, time) << "flow " << id;
            EXPECT_GE(flow.finishTime, time) << "flow " << id;
        }
    }
    for (const auto& event : flowEvents) {
        const double ts = event.at("ts");
        bool bound = false;
        for (const Slice& slice : slices[event.at("tid").get<int>()]) {
            bound = bound || (slice.start <= ts && ts <= slice.end);
        }
        EXPECT_TRUE(bound) << "flow event outside every slice of its track: " << event.dump();
    }
}

}  // namespace trace_checks
