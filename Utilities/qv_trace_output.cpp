// The consumer side of the tracing facility: the worker routine, trace lines, JSON lines,
// statistics and the own trace files with their header, trailer and rotation.

#include "qv_tracing.h"

#include "qv_file_utilities.h"
#include "qv_trace_ini.h"
#include "qv_trace_json.h"
#include "qv_trace_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

namespace QVTrace {

namespace {

constexpr size_t lineBufferSize = 2048;
constexpr size_t maxTextLength = lineBufferSize - 1;

std::atomic<bool> saidNoTraceName{false};
std::atomic<bool> saidTraceLost{false};

/// How long a trace file that could not be opened is not tried again.
constexpr int64_t openRetryNanoseconds = 1'000'000'000;

int64_t steadyNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether `text` is one JSON document. The check keeps its nesting on the heap: without memory
// the text counts as plain text.
bool acceptsAsJson(const char* text, size_t length) noexcept {
    try {
        return nlohmann::json::accept(text, text + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string ctimeText() {
    const std::time_t now = std::time(nullptr);
    char text[64] = {};
    if (ctime_r(&now, text) == nullptr) {
        text[0] = '\0';
    }
    return text;
}

}  // namespace

void TracingFacility::workerThreadFunc() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCondition.notify_all();
    threadStates.clear();
    bytesWritten = 0;
    for (;;) {
        if (!stopRequested.load(std::memory_order_seq_cst)) {
            // Woken by level-0 and immediate-flush records, full rings and the stop; otherwise
            // once a second.
            wakeCondition.wait_for(lock, std::chrono::seconds(1));
        }
        const bool pending = recordRead.load(std::memory_order_seq_cst) <
                             recordWrite.load(std::memory_order_seq_cst);
        if (pending || reopenRequested.load(std::memory_order_seq_cst) ||
            flushRequested.load(std::memory_order_seq_cst)) {
            writePendingRecords();
            if (stopRequested.load(std::memory_order_seq_cst)) {
                break;
            }
        } else if (stopRequested.load(std::memory_order_seq_cst)) {
            break;
        }
    }
    ownStreamClose();
    threadStates.clear();
}

void TracingFacility::writePendingRecords() noexcept {
    // Taken before the end of the batch is read: a flush request always covers the record it
    // was made for (that record was reserved before the request was stored). A request stored
    // after this point stays set for the pass its producer then wakes.
    const bool flushWanted = flushRequested.exchange(false, std::memory_order_seq_cst);
    const uint64_t end = recordWrite.load(std::memory_order_seq_cst);
    // A pass with nothing to write opens no new file, even when a rotation is due: that would
    // only push the last file with lines to its backup name and leave an empty file, and a
    // second such pass would push that empty file over the backup. The rotation waits for the
    // next line.
    const bool nothingToWrite = end == recordRead.load(std::memory_order_relaxed);
    if (ownStream && !nothingToWrite &&
        (!ownFile.is_open() || reopenRequested.load(std::memory_order_seq_cst))) {
        try {
            ownStreamCheckOpen();
        } catch (const std::exception&) {
            // The trace folder cannot be made now (removed, or a file in its way). Trace output
            // reports no errors: the lines of this pass are skipped, their records consumed, and
            // a pass with work a second later tries again under a newly chosen name.
            ownFile.setstate(std::ios::failbit);
            reopenRequested.store(false, std::memory_order_seq_cst);
            retryOpenAfter = steadyNanoseconds() + openRetryNanoseconds;
        }
    }

    uint64_t newRecordRead = 0;
    uint64_t newTextRead = 0;
    formatBatch(end, newRecordRead, newTextRead);
    if (flushWanted && out->good()) {
        out->flush();
    }
    if (ownStream && ownFile.is_open() && !ownFile.good()) {
        // A write failed (a full disk, a file-size limit): the file stays as it is, and what
        // follows is lost until the next file; said once, since nothing else would tell.
        try {
            QV::FileHelper::sayOnce(saidTraceLost, "trace data is lost from here on: writing " +
                                                       fileName + " failed (is the disk full?)");
        } catch (const std::exception&) {
            // No memory for the text: the loss goes unsaid, as it would without this line.
        }
    }
    if (ownStream && bytesWritten > maxFileSize) {
        reopenRequested.store(true, std::memory_order_seq_cst);
        bytesWritten = 0;
    }
    // Text first: a producer that sees the new `recordRead` must also find the text space free.
    textRead.store(newTextRead, std::memory_order_seq_cst);
    recordRead.store(newRecordRead, std::memory_order_seq_cst);
}

TracingFacility::ThreadState& TracingFacility::threadStateOf(uint64_t threadId) {
    const auto [entry, inserted] = threadStates.try_emplace(threadId);
    if (inserted) {
        const size_t ordinal = threadStates.size() - 1;
        entry->second.name[0] = static_cast<char>('A' + (ordinal / 26) % 26);
        entry->second.name[1] = static_cast<char>('A' + ordinal % 26);
        entry->second.name[2] = '\0';
        entry->second.lastTimestamp = -1;
    }
    return entry->second;
}

void TracingFacility::formatBatch(uint64_t end, uint64_t& newRecordRead,
                                  uint64_t& newTextRead) noexcept {
    uint64_t slotNumber = recordRead.load(std::memory_order_relaxed);
    uint64_t textPosition = textRead.load(std::memory_order_relaxed);
    const char* const ringBegin = textRing.get();
    const char* const ringEnd = ringBegin + textSize;
    char text[lineBufferSize];
    // Map entries keep their address while others are added.
    ThreadState* cachedThread = nullptr;
    uint64_t cachedThreadId = 0;
    for (; slotNumber < end; ++slotNumber) {
        TraceRec& slot = records[slotNumber % recordCount];
        // Acquire: pairs with the producer's release store of `type`.
        const TraceType type =
            std::atomic_ref<TraceType>(slot.type).load(std::memory_order_acquire);
        if (type == 0) {
            // Reserved but not filled yet: taken up again on the next pass.
            break;
        }
        TraceRec record = slot;
        record.type = type;
        const char* recordText = record.text;
        size_t textLength = 0;
        if ((record.flags & FlagTextInRing) == 0) {
            textLength = recordText != nullptr ? std::strlen(recordText) : 0;
        } else {
            if (record.text >= ringBegin && record.text < ringEnd) {
                const size_t untilEnd = static_cast<size_t>(ringEnd - record.text);
                const void* nul = std::memchr(record.text, '\0', untilEnd);
                if (nul != nullptr) {
                    textLength = static_cast<size_t>(static_cast<const char*>(nul) - record.text);
                    std::memcpy(text, record.text, std::min(textLength, maxTextLength));
                } else {
                    const void* wrappedNul = std::memchr(ringBegin, '\0', textSize);
                    const size_t wrapped =
                        wrappedNul != nullptr
                            ? static_cast<size_t>(static_cast<const char*>(wrappedNul) - ringBegin)
                            : 0;
                    textLength = untilEnd + wrapped;
                    const size_t first = std::min(untilEnd, maxTextLength);
                    std::memcpy(text, record.text, first);
                    std::memcpy(text + first, ringBegin, std::min(wrapped, maxTextLength - first));
                }
            }
            text[std::min(textLength, maxTextLength)] = '\0';
            textPosition += textLength + 1;
            recordText = text;
            textLength = std::min(textLength, maxTextLength);
        }

        // Runs of records from one thread are the rule: skip the map lookup for them.
        ThreadState* state = cachedThread;
        if (state == nullptr || cachedThreadId != record.threadId) {
            try {
                state = &threadStateOf(record.threadId);
                cachedThread = state;
                cachedThreadId = record.threadId;
            } catch (const std::bad_alloc&) {
                // No memory for a new thread's state: its records go out under "??", without
                // their nesting. Used only under `wakeMutex`, like the states.
                static ThreadState unknownThread{{'?', '?', '\0'}, {}, -1};
                unknownThread.openScopes.clear();
                state = &unknownThread;
                cachedThread = nullptr;
            }
        }
        ThreadState& thread = *state;
        const int64_t delta =
            thread.lastTimestamp == -1 ? 0 : record.timestamp - thread.lastTimestamp;
        thread.lastTimestamp = record.timestamp;
        int depth = static_cast<int>(thread.openScopes.size());
        bool unmatched = false;
        int64_t duration = 0;
        if (type == Enter) {
            try {
                thread.openScopes.push_back(record);
            } catch (const std::bad_alloc&) {
                // No memory for one more open scope: its `Leave` will show as unmatched.
            }
        } else if (type == Leave) {
            const TraceRec* top = thread.openScopes.empty() ? nullptr : &thread.openScopes.back();
            if (top != nullptr && top->threadId == record.threadId &&
                (top->name == record.name || std::strcmp(top->name, record.name) == 0)) {
                duration = record.timestamp - top->timestamp;
                thread.openScopes.pop_back();
                depth -= 1;
                if (groups.statsEnabled) {
                    try {
                        const auto [entry, inserted] = stats.try_emplace(
                            record.name, TraceStats{duration, duration, duration, 1});
                        if (!inserted) {
                            TraceStats& known = entry->second;
                            known.total += duration;
                            known.min = std::min(known.min, duration);
                            known.max = std::max(known.max, duration);
                            known.count += 1;
                        }
                    } catch (const std::bad_alloc&) {
                        // No memory for a new trace point's entry: left out of the statistics.
                    }
                }
            } else {
                unmatched = true;
                depth = -1;
            }
        }
        if (out->good()) {
            writeRecordLine(record, recordText, thread, depth, unmatched, duration, delta);
        }
        if (groups.toStdout) {
            writeJsonLine(record, recordText, textLength, thread, duration);
        }
        // Release: the slot is free again once `recordRead` passes it.
        std::atomic_ref<TraceType>(slot.type).store(TraceType{}, std::memory_order_release);
    }
    if (groups.toStdout) {
        std::fflush(stdout);
    }
    newRecordRead = slotNumber;
    newTextRead = textPosition;
}

void TracingFacility::writeRecordLine(const TraceRec& record, const char* text, ThreadState& thread,
                                      int depth, bool unmatched, int64_t duration,
                                      int64_t delta) noexcept {
    const TraceLineKind kind = record.type == Enter   ? TraceLineKind::Enter
                               : record.type != Leave ? TraceLineKind::Message
                               : unmatched            ? TraceLineKind::UnmatchedLeave
                                                      : TraceLineKind::Leave;
    char line[traceLineBufferSize];
    const size_t written =
        formatTraceLine({kind, (record.flags & FlagWaited) != 0, record.timestamp, delta,
                         thread.name, record.level, depth, record.name, text, duration},
                        line);
    out->write(line, static_cast<std::streamsize>(written));
    bytesWritten += written;
}

void TracingFacility::writeJsonLine(const TraceRec& record, const char* text, size_t textLength,
                                    const ThreadState& thread, int64_t duration) noexcept {
    // The object takes at most 2047 characters, then the newline. Every value is complete:
    // names and texts are escaped, and one that does not fit is replaced by "...too long".
    char line[lineBufferSize + 1];
    const int64_t microseconds = (clockOffset + record.timestamp) / 1000;
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    const int fraction = static_cast<int>(microseconds % 1000000);
    std::tm utc{};
    char dateTime[40] = {};
    if (gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(dateTime, sizeof dateTime, "%FT%T", &utc);
    }
    const char* levelWord = record.level == 0 ? "ERROR" : record.level == 3 ? "DEBUG" : "INFO";
    int head = std::snprintf(line, sizeof line,
                             "{\"@timestamp\":\"%s.%06dZ\",\"level\":\"%s\",\"thread\":\"%s\","
                             "\"message\":\"",
                             dateTime, fraction, levelWord, thread.name);
    if (head < 0) {
        return;
    }
    size_t n = static_cast<size_t>(head);
    // Room left for the name: the closing quote and comma, a duration member and the "}".
    constexpr size_t tailReserve = 48;
    const size_t nameRoom = maxTextLength - n - tailReserve;
    const size_t nameLength = jsonEscape(record.name, std::strlen(record.name), line + n, nameRoom);
    if (nameLength == jsonDoesNotFit) {
        std::memcpy(line + n, "...too long", 11);
        n += 11;
    } else {
        n += nameLength;
    }
    line[n++] = '"';
    line[n++] = ',';
    if (record.type == Leave) {
        const int member = std::snprintf(line + n, sizeof line - n, "\"duration_us\":%.1f,",
                                         static_cast<double>(duration) / 1000.0);
        if (member < 0 || static_cast<size_t>(member) >= sizeof line - n) {
            return;
        }
        n += static_cast<size_t>(member);
    }
    auto append = [&](const char* piece, size_t pieceLength) {
        std::memcpy(line + n, piece, pieceLength);
        n += pieceLength;
    };
    if (n <= 2015) {
        const bool hasText = text != nullptr && textLength > 0;
        if (!hasText) {
            append("\"body\":{}}", 10);
        } else if (text[0] == '{' && text[textLength - 1] == '}' &&
                   acceptsAsJson(text, textLength)) {
            if (textLength + n < 2017) {
                append("\"body\":", 7);
                // A newline inside an object is whitespace; the line must not break.
                for (size_t i = 0; i < textLength; ++i) {
                    line[n++] = text[i] == '\n' ? ' ' : text[i];
                }
                append("}", 1);
            } else {
                append("\"details\":\"...too long\"}", 24);
            }
        } else {
            append("\"details\":\"", 11);
            // At most 2016 characters of head and escaped text together.
            const size_t room = 2016 - (n - 11);
            const size_t escaped = jsonEscape(text, textLength, line + n, room);
            if (escaped == jsonDoesNotFit) {
                append("...too long", 11);
            } else {
                n += escaped;
            }
            append("\"}", 2);
        }
    } else {
        // The head's closing comma closes the object.
        line[n - 1] = '}';
    }
    line[n++] = '\n';
    std::fwrite(line, 1, n, stdout);
}

void TracingFacility::writeHeader() {
    std::ostream& stream = *out;
    stream << "----------------------------------------\n";
    stream << "Started: " << ctimeText() << "\n";
    stream << "Enabled trace groups:\n";
    bool listed = false;
    for (uint64_t i = 0; i < groups.groupCount; ++i) {
        const TraceGroupsRegistry::GroupEntry& group = groups.groupEntries[i];
        const uint32_t level = __atomic_load_n(group.level, __ATOMIC_RELAXED);
        if (level == 0) {
            continue;
        }
        char entry[lineBufferSize];
        const int length =
            std::snprintf(entry, sizeof entry, "  %-32s = %s\n", group.name, traceLevelName(level));
        if (length > 0) {
            stream.write(entry, std::min<std::streamsize>(length, maxTextLength));
        }
        listed = true;
    }
    stream << (listed ? "\n" : "  <none>\n\n");
    if (groups.statsEnabled) {
        stream << "Trace statistics enabled\n";
    }
    if (groups.immediateFlush) {
        stream << "Immediate flush enabled (NOTE: this option degrades performance)\n";
    }
    stream << "\n\nLine format:\n"
           << "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- "
              "<duration, usec>\n"
           << "* in first position means timing of this trace point is distorted by forced file "
              "flush\n\n";
}

void TracingFacility::ownStreamCheckOpen() {
    if (!ownStream) {
        return;
    }
    if (ownFile.is_open() && !reopenRequested.load(std::memory_order_seq_cst)) {
        return;
    }
    if (!ownFile.is_open() && retryOpenAfter != 0 && steadyNanoseconds() < retryOpenAfter) {
        // The last open failed a moment ago: the folder checks and the open are not repeated for
        // every pass (with immediate flush, every record).
        ownFile.setstate(std::ios::failbit);
        reopenRequested.store(false, std::memory_order_seq_cst);
        return;
    }
    if (ownFile.is_open()) {
        ownStreamClose();
    }
    std::string chosen;
    std::string problem;
    try {
        // Created exclusively and locked at once; never a name that is in use.
        chosen = QV::FileHelper::openNextOutputFile(QV::FileHelper::traces_dir(), fileName, ownFile,
                                                    &problem);
    } catch (const std::exception&) {
        // The trace folder cannot be made or is refused (said once by the folder check). Trace
        // output reports no errors; the next pass with work tries again.
        ownFile.setstate(std::ios::failbit);
    }
    if (!problem.empty()) {
        QV::FileHelper::sayOnce(saidNoTraceName, "no trace file is written: " + problem);
    }
    if (!chosen.empty()) {
        fileName = chosen;
    }
    if (ownFile.is_open() && ownFile.good()) {
        writeHeader();
        retryOpenAfter = 0;
    } else {
        retryOpenAfter = steadyNanoseconds() + openRetryNanoseconds;
    }
    reopenRequested.store(false, std::memory_order_seq_cst);
}

void TracingFacility::ownStreamClose() {
    if (out->good() && groups.statsEnabled) {
        std::ostream& stream = *out;
        stream << "\n--------------Statistics--------------\n\n";
        for (const auto& [name, entry] : stats) {
            char line[lineBufferSize];
            const double average =
                static_cast<double>(entry.total) / static_cast<double>(entry.count) / 1000.0;
            const int length =
                std::snprintf(line, sizeof line, "%s = [%.1f < %.1f/%llu < %.1f] usec\n", name,
                              static_cast<double>(entry.min) / 1000.0, average,
                              static_cast<unsigned long long>(entry.count),
                              static_cast<double>(entry.max) / 1000.0);
            if (length > 0) {
                stream.write(line, std::min<std::streamsize>(length, maxTextLength));
            }
        }
    }
    stats.clear();
    if (ownFile.is_open()) {
        if (ownFile.good()) {
            ownFile << "\nFinished: " << ctimeText() << "\n"
                    << "\n--------------end of trace--------------\n";
        }
        // A failing close sets the stream's fail state.
        ownFile.close();
    } else if (!ownStream) {
        out->flush();
    }
}

}  // namespace QVTrace
