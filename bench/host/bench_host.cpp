// Costs of the reference host: fitting an image to the model input (beside copying a frame of
// that size) and exporting trace lines to Chrome trace events (beside only reading the lines).

#include "qv_image_input.h"
#include "qv_trace_export.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QV::Host::fitImage;
using QV::Host::ImageFit;
using QV::Host::RgbImage;

// Three bytes per pixel, so the frame holds 640 * 480 * 3 = 921,600 bytes. Width and height must
// be changed together with that product.
RgbImage cameraFrame() {
    RgbImage image{640, 480, QV::Host::randomBytes(640 * 480 * 3, 1)};
    return image;
}

// The lower bound for BM_FitImage: it moves the 224 * 224 * 3 = 150,528 bytes of one fitted image,
// with both buffers allocated before timing.
void BM_CopyModelFrame(benchmark::State& state) {
    const std::vector<uint8_t> source = QV::Host::randomBytes(224 * 224 * 3, 2);
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // The target is never read, so without these two calls the compiler could drop the copy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyModelFrame);

void BM_FitImage(benchmark::State& state) {
    const RgbImage image = cameraFrame();
    const auto fit = static_cast<ImageFit>(state.range(0));
    for (auto _ : state) {
        // Built and destroyed within the timed loop, so the cost of the result's storage counts
        // here, unlike in the copy baseline.
        RgbImage fitted = fitImage(image, 224, 224, fit);
        benchmark::DoNotOptimize(fitted.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
    // The last branch takes every other value, so a further fit mode needs a branch of its own or
    // it is labelled as a crop.
    state.SetLabel(fit == ImageFit::Bilinear  ? "bilinear 640x480 to 224x224"
                   : fit == ImageFit::Nearest ? "nearest 640x480 to 224x224"
                                              : "crop 640x480 to 224x224");
}
BENCHMARK(BM_FitImage)
    ->Arg(static_cast<int>(ImageFit::Bilinear))
    ->Arg(static_cast<int>(ImageFit::Nearest))
    ->Arg(static_cast<int>(ImageFit::CenterCrop));

/// Trace text of `scopes` scopes on four threads, each with one nested scope and a message, in
/// the facility's line format.
std::string traceText(int scopes) {
    std::string text;
    char line[256];
    const char* threads[] = {"AA", "AB", "AC", "AD"};
    long long time = 1'000'000'000;
    auto add = [&](const char* thread, int depth, char mark, const char* name, bool leave) {
        // Time is in nanoseconds and moves before printing: the first line has 1,000,001,500,
        // printed as second 1 and 000001.5 microseconds.
        time += 1500;
        const char markText[2] = {mark, 0};
        int length =
            std::snprintf(line, sizeof line, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
                          '[', time / 1000000000, static_cast<double>(time % 1000000000) / 1000.0,
                          1.5, thread, 2u, "", depth + 1, markText, name, "", "");
        if (leave) {
            // Starts on the newline just written, at length - 1, so that the duration ends the
            // same line. The names used here keep the line well below 256 bytes, which this index
            // relies on.
            std::snprintf(line + length - 1, sizeof line - static_cast<size_t>(length) + 1,
                          "  <-- %.1f usec\n", 3.0);
        }
        text += line;
    };
    // A scope closes on its thread before the next begins, and gives five lines; the item counts
    // below multiply by that 5.
    for (int scope = 0; scope < scopes; ++scope) {
        const char* thread = threads[scope % 4];
        add(thread, 0, '/', "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync", false);
        add(thread, 1, '/', "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor", false);
        add(thread, 1, '\\', "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor", true);
        add(thread, 1, '-', "Axelera_Runtime::Axelera_DeviceHandler::queued", false);
        add(thread, 0, '\\', "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync", true);
    }
    return text;
}

constexpr int kTraceScopes = 20000;  // 100,000 lines

void BM_ReadTraceLines(benchmark::State& state) {
    const std::string text = traceText(kTraceScopes);
    for (auto _ : state) {
        // Copies the text in each iteration, as the export benchmark does, so the two figures
        // differ by the export alone.
        std::istringstream input(text);
        std::string line;
        size_t count = 0;
        while (std::getline(input, line)) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * kTraceScopes * 5);
}
BENCHMARK(BM_ReadTraceLines)->Unit(benchmark::kMillisecond);

void BM_ExportTraceLines(benchmark::State& state) {
    const std::string text = traceText(kTraceScopes);
    for (auto _ : state) {
        std::istringstream input(text);
        // A new stream per iteration keeps the output from piling up; its growth is part of the
        // measured cost.
        std::ostringstream output;
        const auto summary = QV::Host::writeChromeTrace(input, "bench", output);
        benchmark::DoNotOptimize(summary.slices);
    }
    state.SetItemsProcessed(state.iterations() * kTraceScopes * 5);
}
BENCHMARK(BM_ExportTraceLines)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
