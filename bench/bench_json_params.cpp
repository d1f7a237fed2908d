// The copy of a frame's model parameters that every task keeps (`ModelParams`), which first checks
// the document's nesting, beside the JSON library's plain copy of the same document, for the
// parameters a host sends with every frame and for a larger document.

#include "qv_json_helpers.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

// The "DEVICE" section a frame carries, alone (0) or with 64 host sections of 8 entries beside it.
json parameters(int hostSections) {
    json document = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 15}}}}};
    for (int i = 0; i < hostSections; ++i) {
        json section = json::array();
        for (int k = 0; k < 8; ++k) {
            section.push_back({{"name", "entry" + std::to_string(k)}, {"values", {1, 2, 3, 4}}});
        }
        document["HOST" + std::to_string(i)] = section;
    }
    return document;
}

void BM_PlainCopy(benchmark::State& state) {
    const json document = parameters(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json copy = document;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_CheckedCopy(benchmark::State& state) {
    const json document = parameters(static_cast<int>(state.range(0)));
    const QV::ModelParamsReadAccess view(&document);
    for (auto _ : state) {
        const QV::ModelParams<QV::ModelParamsReadAccess, false> copy(view);
        benchmark::DoNotOptimize(copy.document);
    }
}

BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(64);
BENCHMARK(BM_CheckedCopy)->Arg(0)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
