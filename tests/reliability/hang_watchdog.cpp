/*
 * Runs one thread that samples the progress counter about once a second and ends the process when
 * the count has stood still for longer than the limit. The counter is read without a lock, while
 * the stop flag and its wake-up share the mutex. A normal end goes through the destructor, which
 * raises the flag and joins the thread. A hang goes through the report and the abort, which do not
 * return.
 */
#include "hang_watchdog.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace reliability {

namespace {

std::string firstLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Name, scheduler state and kernel wait channel of every thread: enough to see who waits where
// even without a debugger.
std::string threadStates() {
    std::ostringstream text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::filesystem::path task = entry.path();
        const std::string stat = firstLine(task / "stat");
        // The thread name stands in parentheses and may itself contain spaces or ')', so the last
        // ')' is the one that ends it. In "12 (a) b) S 1" the state "S" lies two characters after
        // it.
        const size_t close = stat.rfind(')');
        const std::string state =
            close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        text << "  thread " << task.filename().string() << " '" << firstLine(task / "comm")
             << "' state " << state << " wchan " << firstLine(task / "wchan") << '\n';
    }
    return text.str();
}

}  // namespace

HangWatchdog::HangWatchdog(std::chrono::seconds hangLimit, std::function<std::string()> describeRun)
    : limit(hangLimit), describe(std::move(describeRun)), watcher([this] { watch(); }) {}

HangWatchdog::~HangWatchdog() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    stopRequested.notify_all();
    watcher.join();
}

void HangWatchdog::watch() {
    uint64_t seen = ticks.load(std::memory_order_relaxed);
    auto lastChange = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // A spurious or early wake-up does no harm, since the elapsed time is taken from the clock
        // and not from the number of waits.
        stopRequested.wait_for(lock, std::chrono::seconds(1));
        const uint64_t now = ticks.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (!stopping && std::chrono::steady_clock::now() - lastChange > limit) {
            // The report can take long, so a destructor running meanwhile gets the mutex and then
            // waits in its join.
            lock.unlock();
            fire();
        }
    }
}

void HangWatchdog::fire() {
    std::cerr << "\n*** HANG: no progress for " << limit.count() << " s\n"
              << describe() << "\nThreads:\n"
              << threadStates() << std::flush;
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        // Yama's ptrace scope would otherwise keep a child from attaching to its parent.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // gdb's output joins the report on standard error, and the empty input keeps it from
        // waiting at a prompt.
        const std::string command = "/usr/bin/gdb -batch -nx -p " + std::to_string(::getpid()) +
                                    " -ex 'thread apply all bt' 1>&2 </dev/null";
        std::cerr << "gdb backtrace of every thread:\n" << std::flush;
        if (std::system(command.c_str()) != 0) {
            std::cerr << "(gdb could not attach)\n";
        }
    } else {
        std::cerr << "(gdb is not installed: no backtraces)\n";
    }
    std::cerr << "*** aborting the hung run\n" << std::flush;
    std::abort();
}

}  // namespace reliability
