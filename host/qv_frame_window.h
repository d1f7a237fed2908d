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
/// zero, a give-back wakes the submitter only when it is asleep waiting for room, and a
/// submitter whose window is full can leave its next frames to their callbacks.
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
            waitingForRoom = true;
            const bool gotRoom = roomMade.wait_for(lock, timeout, [this] { return room > 0; });
            waitingForRoom = false;
            if (!gotRoom) {
                return false;
            }
        }
        --room;
        return true;
    }

    /// Gives one frame's room back. Never throws.
    void release() noexcept {
        release([] { return false; });
    }

    /// Gives one frame's room back; while the window hands off (`handOffWhileFull`), calls
    /// `sendNext` instead, which sends the taker's next frame on that room and returns true, or
    /// returns false when there is none to send (the room is then given back and the hand-off
    /// ends). `sendNext` must not throw. A frame called back on a thread that is sending for a
    /// window ends the hand-off instead: sending from there would nest without bound when a
    /// plug-in calls back before its submission returns.
    template <typename SendNext>
    void release(SendNext&& sendNext) noexcept {
        std::unique_lock lock(mutex);
        if (handingOff && !insideSend) {
            ++sending;
            lock.unlock();
            insideSend = true;
            const bool sent = sendNext();
            insideSend = false;
            lock.lock();
            --sending;
            if (!sent) {
                handingOff = false;
                ++room;
            }
        } else {
            handingOff = false;
            ++room;
        }
        const bool wake = waitingForRoom || (waitingForHandOff && !handingOff && sending == 0);
        lock.unlock();
        if (wake) {
            roomMade.notify_one();
        }
    }

    /// When the window is full, lets the callbacks of its frames send the taker's next frames
    /// in its place, each on the room its frame gives back, and waits until that hand-off ends:
    /// a `sendNext` had nothing to send, or `shouldEnd()` (asked every `poll`) said so, and no
    /// callback is still sending. True once it has ended; false at once when there was room.
    /// Waking the taker for every frame that comes back cost two system calls and two thread
    /// switches per frame, about a tenth of a frame's processor time; with the hand-off a
    /// saturated window wakes nobody. Only the taker calls this.
    template <typename Rep, typename Period, typename ShouldEnd>
    bool handOffWhileFull(const std::chrono::duration<Rep, Period>& poll, ShouldEnd&& shouldEnd) {
        std::unique_lock lock(mutex);
        if (room != 0) {
            return false;
        }
        handingOff = true;
        waitingForHandOff = true;
        while (handingOff || sending != 0) {
            roomMade.wait_for(lock, poll);
            if (handingOff && shouldEnd()) {
                handingOff = false;
            }
        }
        waitingForHandOff = false;
        return true;
    }

    /// Whether callbacks send the taker's frames now. A snapshot for tests.
    bool handingOffNow() {
        std::lock_guard lock(mutex);
        return handingOff;
    }

  private:
    std::mutex mutex;
    /// Notified by `release` while the taker waits.
    std::condition_variable roomMade;
    /// Frames that may still be sent; guarded by `mutex`.
    std::ptrdiff_t room;
    /// Whether callbacks send the taker's frames; guarded by `mutex`.
    bool handingOff = false;
    /// Callbacks sending a frame now; guarded by `mutex`.
    int sending = 0;
    /// Whether the taker waits on `roomMade` for room, or for the hand-off to end; guarded by
    /// `mutex`.
    bool waitingForRoom = false;
    bool waitingForHandOff = false;
    /// Whether this thread is sending a frame for a window.
    static inline thread_local bool insideSend = false;
};

}  // namespace QV::Host
