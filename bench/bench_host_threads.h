#pragma once
// Host threads for the benchmarks: each submits its share of the frames and keeps a bounded
// window of them in flight, as a host with a fixed number of frame buffers does.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace QVBench {

/// Frames in flight, bounded by `window`, as a host with a fixed number of frame buffers.
class InFlight {
  public:
    explicit InFlight(int64_t window) : limit(window) {}

    /// Blocks while `limit` frames are in flight, then counts one more.
    void enter() {
        std::unique_lock<std::mutex> guard(mutex);
        room.wait(guard, [this] { return count < limit; });
        ++count;
    }
    /// Counts one frame out; called from the completing thread. Notifies under the lock: once
    /// the count reaches 0, `drain` may return and its host destroy the window as soon as the
    /// lock is free, so a notification after unlocking could reach a destroyed condition.
    void leave() {
        std::lock_guard<std::mutex> guard(mutex);
        --count;
        room.notify_one();
    }
    /// Blocks until no frame is in flight.
    void drain() {
        std::unique_lock<std::mutex> guard(mutex);
        room.wait(guard, [this] { return count == 0; });
    }

  private:
    const int64_t limit;
    std::mutex mutex;
    /// Notified after every `leave`.
    std::condition_variable room;
    /// Guarded by `mutex`.
    int64_t count = 0;
};

/// Submits `frames` frames from `hosts` threads at once, each keeping at most `window` of its own
/// in flight: thread `host` submits frames host, host + hosts, host + 2 hosts, ... through
/// `submit(host, frame, done)`, which arranges for `done()` to be called once, on any thread, when
/// the frame is back. Returns when every frame has come back.
template <typename Submit>
void fromHosts(int64_t hosts, int64_t frames, int64_t window, Submit submit) {
    std::vector<std::thread> threads;
    for (int64_t host = 0; host < hosts; ++host) {
        threads.emplace_back([&, host] {
            InFlight inFlight(window);
            for (int64_t frame = host; frame < frames; frame += hosts) {
                inFlight.enter();
                submit(host, frame, [&inFlight] { inFlight.leave(); });
            }
            inFlight.drain();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace QVBench
