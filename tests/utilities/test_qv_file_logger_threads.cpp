// Log entries from many threads at once, starting before the log is open: the file is opened once
// and no two entries interleave.
#include "qv_file_logger.h"

#include "qv_file_utilities.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FileLoggerThreadsTest, ConcurrentEntriesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    // Tells this run's entries from those of earlier repetitions in the same process.
    static int run = 0;
    const std::string tag = "logger-thread-run" + std::to_string(++run) + " ";
    std::barrier start(kThreads);
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Entries of different lengths, so that a torn write would show in the lines.
            const std::string padding(static_cast<size_t>(t) * 37, static_cast<char>('a' + t));
            start.arrive_and_wait();
            for (int e = 0; e < kEntries; ++e) {
                if (!QV::FileLogger::get_FileLogger()->_log("%s%d entry %d %s\n", tag.c_str(), t, e,
                                                            padding.c_str())) {
                    ++refused[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::string stem;
    QV::FileHelper::module_path(nullptr, &stem, false);
    const std::optional<std::string> log =
        QV::test::readFile(QV::FileHelper::appdata_qv_dir() + "traces/qv_log." + stem + ".txt");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->rfind("Started: ", 0), 0U);

    std::vector<int> nextEntry(kThreads, 0);
    int startedLines = 0;
    std::istringstream lines(*log);
    const std::regex entryLine(tag + R"(([0-9]+) entry ([0-9]+) ([a-z]*))");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Started: ", 0) == 0) {
            ++startedLines;
        }
        if (line.find(tag) == std::string::npos) {
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, entryLine)) << "torn entry: " << line;
        const auto t = static_cast<size_t>(std::stoi(match[1]));
        ASSERT_LT(t, static_cast<size_t>(kThreads));
        EXPECT_EQ(std::stoi(match[2]), nextEntry[t]) << line;
        EXPECT_EQ(match[3].length(), static_cast<std::ptrdiff_t>(t * 37)) << line;
        nextEntry[t] = std::stoi(match[2]) + 1;
    }
    EXPECT_EQ(startedLines, 1);  // one open, however many threads raced to the first entry
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(refused[static_cast<size_t>(t)], 0);
        EXPECT_EQ(nextEntry[static_cast<size_t>(t)], kEntries) << "thread " << t;
    }
}

}  // namespace
