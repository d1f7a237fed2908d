#pragma once
// The frames one submitting host thread may still have outstanding.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace QV::Host {

/// A counting window taken by one submitting thread before each frame and given back by the
/// frame's callback on any thread. Unlike `std::counting_semaphore`, which on this library spins
/// with `sched_yield` before it sleeps and makes a wake-up system call whenever the count leaves
/// zero, a give-back wakes the submitter only when it is asleep waiting for room.
class FrameWindow {
  public:
    explicit FrameWindow(std::ptrdiff_t frames) : room(frames) {}

    FrameWindow(const FrameWindow&) = delete;
    FrameWindow& operator=(const FrameWindow&) = delete;

    /// Takes one frame's room, waiting up to `timeout` for it; false when there was none.
    /// Only one thread takes from a window.
    template <typename Rep, typename Period>
    bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock lock(mutex);
        if (room == 0) {
            waiting = true;
            const bool gotRoom = roomMade.wait_for(lock, timeout, [this] { return room > 0; });
            waiting = false;
            if (!gotRoom) {
                return false;
            }
        }
        --room;
        return true;
    }

    /// Gives one frame's room back. Never throws.
    void release() noexcept {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            ++room;
            wake = waiting;
        }
        if (wake) {
            roomMade.notify_one();
        }
    }

  private:
    std::mutex mutex;
    /// Notified by `release` while the taker waits.
    std::condition_variable roomMade;
    /// Frames that may still be sent; guarded by `mutex`.
    std::ptrdiff_t room;
    /// Whether the taker waits on `roomMade`; guarded by `mutex`.
    bool waiting = false;
};

}  // namespace QV::Host
