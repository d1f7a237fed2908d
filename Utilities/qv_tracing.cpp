#include "qv_tracing.h"

#include "qv_file_utilities.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

namespace QVTrace {

namespace {

constexpr size_t textBufferSize = 2048;

int64_t wallClockNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

uint64_t currentThreadId() noexcept {
    return static_cast<uint64_t>(pthread_self());
}

// The trace file limit follows the free space of the trace folder, so that a nearly full disk
// gets small files.
uint64_t maxFileSizeForTraceFolder() noexcept {
    std::string folder;
    try {
        folder = QV::FileHelper::appdata_qv_dir() + QV::FileHelper::traceFolderName + "/";
    } catch (const std::exception&) {
        return QV::FileHelper::defaultOutputFileSizeLimit;
    }
    return QV::FileHelper::outputFileSizeLimit(folder);
}

}  // namespace

// Holds `textLock` for one text recording. A text whose record was not made (starting the
// worker threw while waiting for space) is taken back out of the ring: only the lock holder moves
// `textWrite`, so restoring it frees exactly that reservation and later texts stay in order.
class TracingFacility::TextRingReservation {
  public:
    explicit TextRingReservation(TracingFacility& owner) : facility(owner) {
        for (;;) {
            uint8_t expected = 0;
            // Acquire: the previous holder's ring writes and `textWrite` update are visible.
            if (facility.textLock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
                return;
            }
            // Spin on a plain read, so that waiting holders do not take the line from the holder.
            while (facility.textLock.load(std::memory_order_relaxed) != 0) {
                spinPause();
            }
        }
    }
    ~TextRingReservation() {
        if (reserved && !committed) {
            facility.textWrite.store(position, std::memory_order_relaxed);
        }
        // Release pairs with the next holder's acquire; no further fence is needed, and a full
        // fence here would cost every text record a pipeline drain.
        facility.textLock.store(0, std::memory_order_release);
    }
    TextRingReservation(const TextRingReservation&) = delete;
    TextRingReservation& operator=(const TextRingReservation&) = delete;

    uint64_t reserve(uint64_t length) {
        // Relaxed: `textWrite` only changes under the lock, whose acquire ordered this read.
        position = facility.textWrite.fetch_add(length, std::memory_order_relaxed);
        reserved = true;
        return position;
    }
    void commit() { committed = true; }

  private:
    TracingFacility& facility;
    uint64_t position = 0;
    bool reserved = false;
    bool committed = false;
};

TracingFacility::TracingFacility(uint64_t recordSlots, uint64_t textBytes, std::ostream* stream)
    : groups{},
      records(new TraceRec[recordSlots < 2 ? 2 : recordSlots]()),
      recordCount(recordSlots < 2 ? 2 : recordSlots),
      recordWrite(0),
      recordRead(0),
      textRing(new char[textBytes < 2 ? 2 : textBytes]()),
      textSize(textBytes < 2 ? 2 : textBytes),
      textWrite(0),
      textRead(0),
      textLock(0),
      clockOffset(0),
      workerRunning(false),
      stopRequested(false),
      flushRequested(false),
      reopenRequested(false),
      maxFileSize(QV::FileHelper::defaultOutputFileSizeLimit),
      out(stream),
      ownStream(stream == nullptr),
      bytesWritten(0),
      retryOpenAfter(0) {
    if (ownStream) {
        out = &ownFile;
        std::string stem;
        QV::FileHelper::module_path(nullptr, &stem);
        fileName = QV::FileHelper::traceFilePrefix + stem + QV::FileHelper::outputFileExtension;
    }
    const int64_t first = wallClockNanoseconds();
    clockOffset = wallClockNanoseconds() - first;
    maxFileSize = maxFileSizeForTraceFolder();
}

TracingFacility::~TracingFacility() {
    if (workerRunning.load(std::memory_order_acquire)) {
        if (recordRead.load(std::memory_order_seq_cst) <
            recordWrite.load(std::memory_order_seq_cst)) {
            flushRequested.store(true, std::memory_order_seq_cst);
            wakeCondition.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            stopRequested.store(true, std::memory_order_seq_cst);
            wakeCondition.notify_all();
        }
        worker.join();
    } else if (recordRead.load(std::memory_order_seq_cst) <
               recordWrite.load(std::memory_order_seq_cst)) {
        stopRequested.store(true, std::memory_order_seq_cst);
        TracingFacility::workerThreadFunc();
    } else if (ownFile.is_open()) {
        // Opened by a worker start whose thread could not be created.
        std::lock_guard<std::mutex> lock(wakeMutex);
        ownStreamClose();
    }
}

void TracingFacility::prepareFork() noexcept {
    // The lock order of the producers: `textLock`, then `wakeMutex`.
    uint8_t expected = 0;
    while (!textLock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        expected = 0;
        spinPause();
    }
    wakeMutex.lock();
    // The child leaves the parent's file to the parent; nothing buffered may be written twice.
    if (out->good()) {
        out->flush();
    }
}

void TracingFacility::afterForkInParent() noexcept {
    wakeMutex.unlock();
    textLock.store(0, std::memory_order_release);
}

void TracingFacility::afterForkInChild() noexcept {
    if (workerRunning.load(std::memory_order_relaxed)) {
        // The thread is not in this process: detaching only marks the copied descriptor.
        worker.detach();
        workerRunning.store(false, std::memory_order_relaxed);
    }
    // The parent's worker may have been waiting on it; a condition with waiters that never
    // leave would block its next notification and its destruction. Nothing waits on it here.
    new (&wakeCondition) std::condition_variable();
    for (uint64_t slot = 0; slot < recordCount; ++slot) {
        std::atomic_ref<TraceType>(records[slot].type)
            .store(TraceType{}, std::memory_order_relaxed);
    }
    textRead.store(textWrite.load(std::memory_order_relaxed), std::memory_order_relaxed);
    recordRead.store(recordWrite.load(std::memory_order_relaxed), std::memory_order_relaxed);
    flushRequested.store(false, std::memory_order_relaxed);
    reopenRequested.store(false, std::memory_order_relaxed);
    if (ownStream && ownFile.is_open()) {
        // Flushed before the fork, so closing this copy writes nothing; the parent keeps its
        // file (and its lock), and the child's next record opens a file of the child's own.
        ownFile.close();
    }
    stats.clear();
    wakeMutex.unlock();
    textLock.store(0, std::memory_order_release);
}

void TracingFacility::ensureThreadRuns() {
    // Acquire: pairs with the store below; a running worker needs nothing else from here.
    if (workerRunning.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    if (ownStream) {
        ownStreamCheckOpen();
    }
    if (workerRunning.load(std::memory_order_relaxed) ||
        stopRequested.load(std::memory_order_seq_cst)) {
        return;
    }
    try {
        worker = std::thread([this] {
            // Linux takes at most 15 characters for a thread name.
            pthread_setname_np(pthread_self(), "QVTraceWorker");
            workerThreadFunc();
        });
    } catch (const std::system_error&) {
        // No thread now: producers write out on their own threads, the next call tries again.
        return;
    }
    workerRunning.store(true, std::memory_order_release);
    // Woken by the worker once it holds the mutex; a late worker is not waited for longer.
    wakeCondition.wait_for(lock, std::chrono::seconds(1));
}

void TracingFacility::recordSlot(TraceType type, const char* name, uint32_t level, const char* text,
                                 uint32_t flags) noexcept {
    // Relaxed: the slot number only has to be unique; the slot is published by `type` below.
    const uint64_t slotNumber = recordWrite.fetch_add(1, std::memory_order_relaxed);
    bool waited = false;
    // Acquire: pairs with the consumer's store of `recordRead` after it released the slot.
    while (slotNumber - recordRead.load(std::memory_order_acquire) >= recordCount - 1) {
        waited = true;
        if (workerRunning.load(std::memory_order_acquire)) {
            wakeCondition.notify_all();
        } else {
            drainOnCallerThread();
        }
        std::this_thread::yield();
    }
    TraceRec& slot = records[slotNumber % recordCount];
    slot.name = name;
    slot.level = level;
    slot.timestamp = wallClockNanoseconds();
    slot.flags = flags | (waited ? FlagWaited : 0u);
    slot.threadId = currentThreadId();
    slot.text = text;
    // Release: the consumer, reading `type` with acquire, sees the complete record.
    std::atomic_ref<TraceType>(slot.type).store(type, std::memory_order_release);
}

void TracingFacility::requestPromptWrite() {
    ensureThreadRuns();
    if (workerRunning.load(std::memory_order_acquire)) {
        flushRequested.store(true, std::memory_order_seq_cst);
        // Blocks until the worker's current pass is done; the worker then waits and is woken.
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakeCondition.notify_all();
    } else {
        flushRequested.store(true, std::memory_order_seq_cst);
        drainOnCallerThread();
    }
}

void TracingFacility::drainOnCallerThread() noexcept {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (!workerRunning.load(std::memory_order_relaxed)) {
        writePendingRecords();
    }
}

void TracingFacility::traceDo(TraceType type, const char* name, uint32_t level, const char* text,
                              uint32_t flags) {
    ensureThreadRuns();
    recordSlot(type, name, level, text, flags);
    if (level != 0 && !groups.immediateFlush) {
        return;
    }
    requestPromptWrite();
}

void TracingFacility::traceVPrintfDo(TraceType type, const char* name, uint32_t level,
                                     const char* format, va_list arguments) {
    char buffer[textBufferSize];
    buffer[textBufferSize - 1] = '\0';
    const int formatted = std::vsnprintf(buffer, textBufferSize, format, arguments);
    if (formatted < 0) {
        traceDo(type, name, level, nullptr, 0);
        return;
    }
    // Bytes with the terminating NUL. Counted up to the first NUL, which is where the consumer
    // ends the text (a "%c" of 0 would otherwise desynchronise the ring), and kept below the
    // ring size so that a small ring can always take it.
    uint64_t length = std::strlen(buffer) + 1;
    if (length > textSize - 1) {
        length = textSize - 1;
        buffer[length - 1] = '\0';
    }
    // A worker start that throws does so here, before anything is reserved.
    ensureThreadRuns();
    {
        TextRingReservation reservation(*this);
        const uint64_t position = reservation.reserve(length);
        uint32_t flags = FlagTextInRing;
        // Acquire: pairs with the consumer's store of `textRead` after it copied the texts out.
        while (position - textRead.load(std::memory_order_acquire) >= textSize - length) {
            ensureThreadRuns();
            if (workerRunning.load(std::memory_order_acquire)) {
                wakeCondition.notify_all();
            } else {
                drainOnCallerThread();
            }
            std::this_thread::yield();
            flags = FlagTextInRing | FlagWaited;
        }
        const uint64_t offset = position % textSize;
        const uint64_t untilEnd = textSize - offset;
        if (length <= untilEnd) {
            std::memcpy(textRing.get() + offset, buffer, length);
        } else {
            std::memcpy(textRing.get() + offset, buffer, untilEnd);
            std::memcpy(textRing.get(), buffer + untilEnd, length - untilEnd);
        }
        recordSlot(type, name, level, textRing.get() + offset, flags);
        reservation.commit();
    }
    if (level != 0 && !groups.immediateFlush) {
        return;
    }
    requestPromptWrite();
}

void TracingFacility::tracePrintfDo(TraceType type, const char* name, uint32_t level,
                                    const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    try {
        traceVPrintfDo(type, name, level, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

Tracer::Tracer(TracingFacility* traceFacility, const uint32_t* groupLevel, const char* name,
               uint32_t level)
    : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(traceFacility) {
    if (passes()) {
        facility->traceDo(TracingFacility::Enter, traceName, traceLevel, nullptr, 0);
    }
}

Tracer::Tracer(TracingFacility* traceFacility, const uint32_t* groupLevel, const char* name,
               uint32_t level, const char* format, ...)
    : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(traceFacility) {
    if (!passes()) {
        return;
    }
    if (format == nullptr) {
        facility->traceDo(TracingFacility::Enter, traceName, traceLevel, nullptr, 0);
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    try {
        facility->traceVPrintfDo(TracingFacility::Enter, traceName, traceLevel, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

void Tracer::enter() {
    facility = ::manageTracingFacility(nullptr);
    facility->traceDo(TracingFacility::Enter, traceName, traceLevel, nullptr, 0);
}

void Tracer::leave() noexcept {
    try {
        if (facility == nullptr) {
            facility = ::manageTracingFacility(nullptr);
        }
        facility->traceDo(TracingFacility::Leave, traceName, traceLevel, nullptr, 0);
    } catch (const std::exception&) {
        // Only a worker start that cannot create the trace folder throws, before anything is
        // reserved: this `Leave` is not recorded. A destructor must not throw, least of all while
        // the stack unwinds from an error report.
    }
}

void traceText(TracingFacility* facility, bool enter, const char* name, uint32_t level,
               const char* format, ...) {
    if (facility == nullptr) {
        facility = ::manageTracingFacility(nullptr);
    }
    va_list arguments;
    va_start(arguments, format);
    try {
        facility->traceVPrintfDo(enter ? TracingFacility::Enter : TracingFacility::Message, name,
                                 level, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

}  // namespace QVTrace

namespace {

QVTrace::TracingFacility& ownFacility();

void ownFacilityPrepareFork() {
    ownFacility().prepareFork();
}
void ownFacilityAfterForkInParent() {
    ownFacility().afterForkInParent();
}
void ownFacilityAfterForkInChild() {
    ownFacility().afterForkInChild();
}

QVTrace::TracingFacility& ownFacility() {
    static QVTrace::TracingFacility facility(10000, 100000, nullptr);
    // Registered once the facility exists; the C library drops the handlers when the library
    // that holds them is unloaded.
    static const bool forkHandled =
        ::pthread_atfork(&ownFacilityPrepareFork, &ownFacilityAfterForkInParent,
                         &ownFacilityAfterForkInChild) == 0;
    (void)forkHandled;
    return facility;
}

// Constant-initialised, so it is usable during the static initialisation of any library.
std::atomic<QVTrace::TracingFacility*> substituteFacility{nullptr};

}  // namespace

extern "C" QVTrace::TracingFacility* manageTracingFacility(QVTrace::TracingFacility* facility) {
    QVTrace::TracingFacility& own = ownFacility();
    QVTrace::TracingFacility* previous = nullptr;
    // Acquire/acq_rel: a host's facility is fully built before the plug-in records into it.
    if (facility == nullptr) {
        previous = substituteFacility.load(std::memory_order_acquire);
    } else if (reinterpret_cast<uintptr_t>(facility) == ~uintptr_t{0}) {
        previous = substituteFacility.exchange(nullptr, std::memory_order_acq_rel);
    } else {
        previous = substituteFacility.exchange(facility, std::memory_order_acq_rel);
    }
    return previous != nullptr ? previous : &own;
}
