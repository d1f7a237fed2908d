// Error reports from many threads at once: every report raises its own text, and the collection
// ends with the newest 101 whole records.
#include "qv_error_handling.h"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads with 50 reports each make 400, far more than the collection holds, so old records
// are being dropped while other threads add new ones.
TEST(ErrorReportThreadsTest, ConcurrentReportsEachRaiseAndTheCollectionStaysBounded) {
    constexpr int kThreads = 8;
    constexpr int kReports = 50;
    QV::ErrorHandling::ErrorCollection* collection = QV::ErrorHandling::get_error_collection();
    {
        std::lock_guard<std::mutex> guard(collection->mutex);
        collection->records.clear();
        collection->highestType = 0;
    }

    // Holds the threads back until all have arrived, so that their reports overlap. The count must
    // equal the number of threads started, or the wait never ends.
    std::barrier start(kThreads);
    // Each thread counts in its own element, so no lock is needed; the counts are read only after
    // the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kReports; ++r) {
                const std::string message =
                    "thread " + std::to_string(t) + " report " + std::to_string(r);
                // Even reports are errors (2) and odd ones warnings (0), so the highest type must
                // end at 2 whatever the order.
                const QV::ErrorType type =
                    r % 2 == 0 ? QV::ErrorType::Error : QV::ErrorType::Warning;
                try {
                    QV::ErrorHandling::errorAdd("t.cpp", "1", "void worker()", type,
                                                QV::QVErrorID::ErrExecution, message,
                                                std::string());
                } catch (const QV::QVException& error) {
                    const std::string prefix =
                        type == QV::ErrorType::Error ? "[ERROR]" : "[WARNING]";
                    if (error.message !=
                        prefix + "Execution failed\n" + message + "\nt.cpp: 1 [worker]\n") {
                        ++mismatches[static_cast<size_t>(t)];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
    }
    std::lock_guard<std::mutex> guard(collection->mutex);
    EXPECT_EQ(collection->records.size(), 101U);
    EXPECT_EQ(collection->highestType, 2);
    // Which reports survive depends on scheduling, so only the parts common to all of them are
    // checked.
    for (const QV::ErrorHandling::ErrorRecord& record : collection->records) {
        EXPECT_EQ(record.id, QV::QVErrorID::ErrExecution);
        EXPECT_NE(record.message.find("Execution failed\nthread "), std::string::npos);
    }
}

}  // namespace
