// The texts of the back end's trace points that hosts parse back: the model-load text is written
// by the plug-in's format and read back by the trace export's one reader.
#include "axelera_trace_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

std::string modelLoadText(const char* model, int card) {
    char buffer[128];
    const int length =
        std::snprintf(buffer, sizeof buffer, AXELERA_MODEL_LOAD_TRACE_FORMAT, model, card);
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

TEST(AxeleraTraceText, ReadsTheCardOfAWrittenModelLoad) {
    const struct {
        const char* model;
        int card;
        const char* text;
    } cases[] = {
        {"yolo", 0, "yolo -> [0]"},
        {"resnet50", 15, "resnet50 -> [15]"},
        // A model stem may hold the marker itself: the card is the last one.
        {"odd -> [7]", 3, "odd -> [7] -> [3]"},
        {"", 2, " -> [2]"},
    };
    for (const auto& c : cases) {
        const std::string written = modelLoadText(c.model, c.card);
        EXPECT_EQ(written, c.text);
        EXPECT_EQ(AxeleraTraceText::cardOfModelLoad(written), std::optional<int64_t>(c.card))
            << written;
    }
}

TEST(AxeleraTraceText, FindsNoCardInOtherTexts) {
    const char* const texts[] = {
        "",           "yolo",        "yolo -> []", "yolo -> [x]",
        "yolo -> [3", "yolo -> [3)", "yolo-> [3]", "yolo -> [99999999999999999999]",
    };
    for (const char* text : texts) {
        EXPECT_EQ(AxeleraTraceText::cardOfModelLoad(text), std::nullopt) << text;
    }
}

}  // namespace
