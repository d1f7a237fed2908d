// The facility's own trace files: name, header, trailer, rotation with backup, and a trace folder
// that disappears under the worker.

#include "trace_test_support.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QVTrace::TracingFacility;
using QVTraceTest::eventually;
using QVTraceTest::readWholeFile;
using QVTraceTest::stateOf;
using QVTraceTest::traceFolder;

std::string traceFilePath(const char* extension = ".txt") {
    std::string stem;
    QV::FileHelper::module_path(nullptr, &stem);
    return traceFolder() + "qv_trace." + stem + extension;
}

const std::string lineFormat =
    "\n\nLine format:\n"
    "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, "
    "usec>\n"
    "* in first position means timing of this trace point is distorted by forced file flush\n\n";

const std::regex startedLine(
    "Started: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n");

// Checks "Started: <ctime>\n" at `at` and returns the position after it.
size_t expectStarted(const std::string& text, size_t at) {
    std::smatch match;
    const std::string rest = text.substr(at);
    EXPECT_TRUE(std::regex_search(rest, match, startedLine, std::regex_constants::match_continuous))
        << rest.substr(0, 80);
    return at + static_cast<size_t>(match.length(0));
}

TEST(TraceFile, HeaderListsEnabledGroupsAndSwitchesAndTheTrailerCloses) {
    static uint32_t detailed = 2;
    static uint32_t off = 0;
    static uint32_t full = 3;
    std::string path;
    {
        auto facility = std::make_unique<TracingFacility>(64, 1024, nullptr);
        facility->traceGroups().registerGroup(&detailed, "Axelera_Runtime");
        facility->traceGroups().registerGroup(&off, "Quiet");
        facility->traceGroups().registerGroup(&full, "Other_Group");
        facility->traceGroups().statsEnabled = true;
        facility->traceGroups().immediateFlush = true;
        { QVTrace::Tracer scope(facility.get(), &detailed, "Axelera_Runtime::op", 2); }
        {
            std::lock_guard<std::mutex> pause(stateOf(*facility).wakeMutex());
            path = stateOf(*facility).fileName();
        }
    }
    EXPECT_EQ(path, traceFilePath());
    const std::string text = readWholeFile(path);
    const std::string dashes = "----------------------------------------\n";
    ASSERT_EQ(text.substr(0, dashes.size()), dashes);
    size_t at = expectStarted(text, dashes.size());
    const std::string groups =
        "Enabled trace groups:\n"
        "  Axelera_Runtime                  = Detailed\n"
        "  Other_Group                      = Full\n"
        "\n"
        "Trace statistics enabled\n"
        "Immediate flush enabled (NOTE: this option degrades performance)\n" +
        lineFormat;
    ASSERT_EQ(text.substr(at, groups.size()), groups);
    at += groups.size();
    const std::regex body(
        "\\[[ 0-9]{6,}\\.\\d{6}\\.\\d :       0\\.0\\] AA \\[2\\] / Axelera_Runtime::op\n"
        "\\[[ 0-9]{6,}\\.\\d{6}\\.\\d : +\\d+\\.\\d\\] AA \\[2\\] \\\\ Axelera_Runtime::op  <-- "
        "\\d+\\.\\d usec\n"
        "\n--------------Statistics--------------\n\n"
        "Axelera_Runtime::op = \\[(\\d+\\.\\d) < \\1/1 < \\1\\] usec\n"
        "\nFinished: .{24}\n\n"
        "\n--------------end of trace--------------\n");
    EXPECT_TRUE(std::regex_match(text.substr(at), body)) << text.substr(at);
}

TEST(TraceFile, WithoutEnabledGroupsTheHeaderSaysNone) {
    std::string path;
    {
        auto facility = std::make_unique<TracingFacility>(64, 1024, nullptr);
        facility->tracePrintfDo(TracingFacility::Message, "M", 0, "x");
        {
            std::lock_guard<std::mutex> pause(stateOf(*facility).wakeMutex());
            path = stateOf(*facility).fileName();
        }
    }
    const std::string text = readWholeFile(path);
    const size_t at = expectStarted(text, 41);
    const std::string expected = "Enabled trace groups:\n  <none>\n\n" + lineFormat;
    EXPECT_EQ(text.substr(at, expected.size()), expected);
}

TEST(TraceFile, NothingIsCreatedBeforeTheFirstRecord) {
    { TracingFacility facility(64, 1024, nullptr); }
    EXPECT_FALSE(fs::exists(traceFilePath()));
}

TEST(TraceFile, ANewRunMovesThePreviousFileToItsBackup) {
    for (const char* text : {"first run", "second run"}) {
        TracingFacility facility(64, 1024, nullptr);
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "%s", text);
    }
    EXPECT_NE(readWholeFile(traceFilePath(".bak")).find("- M: first run\n"), std::string::npos);
    const std::string current = readWholeFile(traceFilePath());
    EXPECT_NE(current.find("- M: second run\n"), std::string::npos);
    EXPECT_EQ(current.find("first run"), std::string::npos);
}

TEST(TraceFile, PassingMaxFileSizeRotatesToAFreshFile) {
    {
        TracingFacility facility(64, 1024, nullptr);
        facility.traceGroups().statsEnabled = true;
        static const uint32_t level = 3;
        { QVTrace::Tracer scope(&facility, &level, "Scope", 0); }
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 2; }));
        {
            // The limit is what the file holds now, so it is passed by the next line and by
            // nothing else: a timed pass that runs before that line is published (it may, on a
            // loaded machine) writes nothing and leaves the file where it is.
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            ASSERT_GT(stateOf(facility).bytesWritten(), 0u);
            stateOf(facility).maxFileSize() = stateOf(facility).bytesWritten();
        }
        // This pass still writes into the first file, then asks for the next one.
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "passes the limit");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 3; }));
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "after rotation");
    }
    const std::string closed = readWholeFile(traceFilePath(".bak"));
    EXPECT_NE(closed.find("\\ Scope  <-- "), std::string::npos);
    EXPECT_NE(closed.find("\n--------------Statistics--------------\n\nScope = ["),
              std::string::npos);
    EXPECT_NE(closed.find("\n--------------end of trace--------------\n"), std::string::npos);
    EXPECT_NE(closed.find("- M: passes the limit\n"), std::string::npos);
    EXPECT_EQ(closed.find("after rotation"), std::string::npos);
    const std::string fresh = readWholeFile(traceFilePath());
    EXPECT_EQ(fresh.rfind("----------------------------------------\nStarted: ", 0), 0u);
    EXPECT_NE(fresh.find("- M: after rotation\n"), std::string::npos);
    EXPECT_EQ(fresh.find("Scope = ["), std::string::npos);
}

// A rotation that falls due waits for the next line: a pass with nothing to write (a timed one, or
// a flush) must not push the file with lines to its backup and leave an empty file behind.
TEST(TraceFile, ADueRotationWaitsForTheNextLine) {
    {
        TracingFacility facility(64, 1024, nullptr);
        stateOf(facility).maxFileSize() =
            1;  // no worker yet: the first line makes the rotation due
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "before rotation");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 1; }));
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            ASSERT_TRUE(stateOf(facility).reopenRequested().load());
            stateOf(facility).flushRequested().store(true);
            stateOf(facility).wakeCondition().notify_all();
        }
        // The worker takes the request at the start of its pass, so once the mutex is free again
        // that pass is over.
        ASSERT_TRUE(eventually([&] { return !stateOf(facility).flushRequested().load(); }));
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            EXPECT_FALSE(fs::exists(traceFilePath(".bak")));
        }
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "after rotation");
    }
    const std::string closed = readWholeFile(traceFilePath(".bak"));
    EXPECT_NE(closed.find("- M: before rotation\n"), std::string::npos);
    EXPECT_EQ(closed.find("after rotation"), std::string::npos);
    const std::string fresh = readWholeFile(traceFilePath());
    EXPECT_NE(fresh.find("- M: after rotation\n"), std::string::npos);
    EXPECT_EQ(fresh.find("before rotation"), std::string::npos);
}

// The data folder is replaced by a file, so the trace folder cannot be made: the worker keeps
// consuming records, and writes again once the folder can be made.
TEST(TraceFile, AFolderErrorOnTheWorkerIsSurvivedAndRetried) {
    const std::string dataFolder = QV::FileHelper::appdata_qv_dir();
    const std::string blocked = dataFolder.substr(0, dataFolder.size() - 1);
    std::string path;
    {
        TracingFacility facility(64, 1024, nullptr);
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "before");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 1; }));
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            stateOf(facility).maxFileSize() = 1;  // the pass after the next reopens
            fs::remove_all(dataFolder);
            std::ofstream(blocked) << "in the way";
        }
        for (int i = 0; i < 3; ++i) {
            facility.tracePrintfDo(TracingFacility::Message, "M", 0, "lost %d", i);
        }
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 4; }));
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            fs::remove(blocked);
            // As if the second before a failed open is tried again had passed.
            stateOf(facility).retryOpenAfter() = 0;
        }
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "after");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 5; }));
        EXPECT_TRUE(stateOf(facility).workerRunning().load());
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            path = stateOf(facility).fileName();
        }
    }
    const std::string text = readWholeFile(path);
    EXPECT_EQ(text.rfind("----------------------------------------\nStarted: ", 0), 0u);
    EXPECT_NE(text.find("- M: after\n"), std::string::npos);
    EXPECT_EQ(text.find("lost"), std::string::npos);
}

// A HOME of its own for the test's lifetime.
struct FreshHome {
    QV::test::TempFolder folder;
    QV::test::ScopedEnv home{"HOME", folder.path()};
};

// Traces a level-0 message into a facility of its own and lets it write out; 0 when the record
// was consumed without anything thrown at the producer.
int traceOneMessage(const char* text) {
    try {
        TracingFacility facility(64, 1024, nullptr);
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "%s", text);
        return eventually([&] { return stateOf(facility).recordRead().load() == 1; }) ? 0 : 2;
    } catch (...) {
        return 1;
    }
}

TEST(TraceFile, WhenEveryNameIsInUseNothingIsTruncatedAndTheProcessSaysSoOnce) {
    const FreshHome home;
    // Before, the plain name was opened anyway and another process's trace was truncated.
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back(
            traceFilePath(i == 0 ? ".txt" : ("." + std::to_string(i) + ".txt").c_str()));
        std::ofstream(names.back()) << "held " << i;
    }
    const QV::test::LockHolder holder(names);
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr(
        [] { return traceOneMessage("first") + traceOneMessage("second"); });
    EXPECT_EQ(run.result, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readWholeFile(names[i]), "held " + std::to_string(i));
    }
    EXPECT_EQ(
        QV::test::occurrences(run.standardError, "Quorvex plug-in: no trace file is written: "), 1u)
        << run.standardError;
    EXPECT_EQ(std::distance(fs::directory_iterator(traceFolder()), fs::directory_iterator()), 100);
}

TEST(TraceFile, ADanglingLinkAtTheTraceNameIsNotFollowed) {
    const FreshHome home;
    const std::string target = QV::FileHelper::appdata_qv_dir() + "created-through-the-link";
    fs::create_symlink(target, traceFilePath());
    EXPECT_EQ(traceOneMessage("kept"), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(traceFilePath()));
    EXPECT_NE(readWholeFile(traceFilePath(".1.txt")).find("- M: kept\n"), std::string::npos);

    // With every numbered name held by other processes, the link is still not written through.
    std::vector<std::string> numbered;
    for (int i = 1; i < 100; ++i) {
        numbered.push_back(traceFilePath(("." + std::to_string(i) + ".txt").c_str()));
        std::ofstream(numbered.back()) << "held";
    }
    const QV::test::LockHolder holder(numbered);
    EXPECT_EQ(traceOneMessage("lost"), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(traceFilePath()));
}

// With a trace folder that is refused, every pass with work (with immediate flush or level-0
// records, every record) would repeat the folder checks and the open: a failed open is tried
// again only once its second has passed. The second is the facility's clock; the test moves the
// retry time instead of waiting.
TEST(TraceFile, AFailedOpenIsTriedAgainOnlyOnceItsSecondHasPassed) {
    const FreshHome home;
    const std::string data = QV::FileHelper::appdata_qv_dir();
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    std::string path;
    {
        TracingFacility facility(64, 1024, nullptr);
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "refused");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 1; }));
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            EXPECT_GT(stateOf(facility).retryOpenAfter(), 0) << "a failed open sets its retry";
            ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
            // The folder is fine again, and the second after the failure lasts an hour.
            stateOf(facility).retryOpenAfter() += int64_t{3600} * 1'000'000'000;
        }
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "within the second");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 2; }));
        EXPECT_FALSE(fs::exists(data + QV::FileHelper::traceFolderName))
            << "an open was tried within the second";
        {
            std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
            stateOf(facility).retryOpenAfter() = 0;
        }
        facility.tracePrintfDo(TracingFacility::Message, "M", 0, "after the second");
        ASSERT_TRUE(eventually([&] { return stateOf(facility).recordRead().load() == 3; }));
        std::lock_guard<std::mutex> pause(stateOf(facility).wakeMutex());
        path = stateOf(facility).fileName();
    }
    const std::string text = readWholeFile(path);
    EXPECT_NE(text.find("- M: after the second\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("within the second"), std::string::npos) << text;
}

TEST(TraceFile, ADataFolderOthersMayWriteGetsNoTraceFileAndTracingGoesOn) {
    const FreshHome home;
    const std::string data = QV::FileHelper::appdata_qv_dir();
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr(
        [] { return traceOneMessage("first") + traceOneMessage("second"); });
    ::chmod(data.c_str(), 0755);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(fs::is_empty(data));
    EXPECT_EQ(QV::test::occurrences(run.standardError, "can be written by other users (mode 0777)"),
              1u)
        << run.standardError;
}

}  // namespace
