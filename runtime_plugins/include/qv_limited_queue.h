#pragma once
/// The blocking double-ended queue that passes tasks between threads, and the ticket lock that
/// serves its users strictly in arrival order.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace QV {

/// A ticket lock: threads own it strictly in the order in which they asked for it. Meets the
/// BasicLockable requirements, so it serves as the lock of `std::unique_lock` and of
/// `std::condition_variable_any`; a thread that waits on such a condition gives the lock up and,
/// when woken, takes a new ticket, so it rejoins at the back of the line.
///
/// Every `unlock` wakes all threads waiting for a turn and each re-tests whether its ticket is
/// being served: with n waiters one hand-over costs n wake-ups.
class FairLock {
  public:
    /// A free lock whose first ticket is `firstTicket` (0 in the system; tests start elsewhere
    /// to cross the 32-bit boundary).
    explicit FairLock(uint64_t firstTicket = 0) noexcept
        : nextTicket(firstTicket), nowServing(firstTicket) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    /// Takes a ticket and blocks until it is served; woken by every `unlock`. Throws
    /// `std::system_error` when the internal mutex fails.
    void lock() {
        // Tickets only need to be unique and follow the modification order of `nextTicket`,
        // which every atomic read-modify-write respects; the hand-over itself is synchronised
        // by `mutex`.
        const uint64_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> guard(mutex);
        while (nowServing.load(std::memory_order_acquire) != ticket) {
            turnChanged.wait(guard);
        }
    }

    /// Serves the next ticket and wakes every thread waiting for its turn. Must be called by the
    /// owner; blocks at most for the internal mutex.
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex);
        // Release pairs with the acquire loads in `lock` and in `ticketServed`.
        nowServing.fetch_add(1, std::memory_order_release);
        // Notified under the mutex: the next owner may destroy the lock as soon as it has it.
        turnChanged.notify_all();
    }

    /// Number of the next ticket to hand out. A snapshot for tests and diagnostics.
    uint64_t ticketsIssued() const noexcept { return nextTicket.load(std::memory_order_acquire); }
    /// The ticket whose holder may own the lock. A snapshot for tests and diagnostics.
    uint64_t ticketServed() const noexcept { return nowServing.load(std::memory_order_acquire); }

  private:
    std::mutex mutex;
    /// Notified (all) after every change of `nowServing`.
    std::condition_variable turnChanged;
    /// Grows by one per `lock`; read without `mutex`.
    std::atomic<uint64_t> nextTicket;
    /// Grows by one per `unlock`; written under `mutex`.
    std::atomic<uint64_t> nowServing;
};

namespace detail {

/// How long a waiting queue operation may wait, from a time-out in double milliseconds.
struct WaitLimit {
    /// 0: no waiting at all.
    bool none = false;
    /// Negative or not a number: no limit.
    bool unlimited = false;
    /// Positive: wall-clock deadline, now + the time-out cut to whole microseconds.
    std::chrono::system_clock::time_point deadline;

    static WaitLimit fromMilliseconds(double timeoutMs) {
        WaitLimit limit;
        // About 31 years: anything longer waits without limit, which also keeps the deadline
        // inside the clock's range (and the conversion below defined).
        constexpr double longestWaitUs = 1e15;
        if (std::isnan(timeoutMs) || timeoutMs < 0.0 || timeoutMs * 1000.0 >= longestWaitUs) {
            limit.unlimited = true;
        } else if (timeoutMs == 0.0) {
            limit.none = true;
        } else {
            limit.deadline = std::chrono::system_clock::now() +
                             std::chrono::microseconds(static_cast<int64_t>(timeoutMs * 1000.0));
        }
        return limit;
    }
};

}  // namespace detail

/// A blocking double-ended queue with an optional size limit, time-outs, predicate-guarded
/// removal from the front and a one-way stop.
///
/// Contract:
/// - Any number of producers (`emplace_back`) and consumers (`pop_front`, `front`,
///   `takeSelected`) may use one queue at once; every operation runs under `lock`, and threads
///   are served in the lock's ticket order.
/// - Time-outs are double milliseconds: negative (or not a number) waits without limit, 0 does
///   not wait, a positive value waits until wall-clock now + the value cut to whole
///   microseconds. Time-outs and stops are told by a false result only; nothing reports them as
///   errors.
/// - Producers block only on a full queue without `dropOldest`; consumers block while the queue
///   offers them nothing. Both are woken by `changed`, which is notified (all waiters, after the
///   lock is released) after every append, every removal and on `stop`.
/// - `stop` is one-way: afterwards `emplace_back` fails, every waiting operation returns false,
///   and only the first, non-waiting test of `pop_front` and `front` still hands out an accepted
///   front element. Elements left in a stopped queue are released, uncompleted, by the
///   destructor.
///
/// Lock is the lock type (`FairLock` in the system); T must be movable.
template <typename T, typename Lock>
class LimitedQueue {
  public:
    /// Predicate offered the front element; the default accepts every element.
    using Predicate = std::function<bool(const T&)>;

    /// An empty, open queue holding at most `maxSize` elements (0: unbounded). A full queue with
    /// `dropOldestWhenFull` drops its front element for a new one instead of making the producer
    /// wait.
    LimitedQueue(uint64_t maxSize, bool dropOldestWhenFull)
        : capacity(maxSize), dropOldest(dropOldestWhenFull) {}

    LimitedQueue(const LimitedQueue&) = delete;
    LimitedQueue& operator=(const LimitedQueue&) = delete;

    /// Releases every element still queued and wakes every waiter. No thread may still be using
    /// the queue when it is destroyed.
    virtual ~LimitedQueue() {
        std::deque<T> released;
        {
            std::lock_guard<Lock> guard(lock);
            released.swap(items);
            changed.notify_all();
        }
        // `released` goes last, outside the lock: element destructors may take other locks.
    }

    /// Appends an element constructed from `args`. Returns true when it was appended normally:
    /// then `*sequenceOut` (if not null) receives the element's sequence number (0, 1, 2, ...).
    /// Returns false, leaving `args` untouched, when the queue is stopped or stays full past
    /// `timeoutMs`. A full queue with `dropOldest` drops its front element, appends the new one
    /// and returns false without numbering it. Blocks only on a full queue without `dropOldest`,
    /// until a consumer makes room, the queue is stopped or the time-out passes.
    template <typename... Args>
    bool emplace_back(double timeoutMs, uint64_t* sequenceOut, Args&&... args) {
        std::unique_lock<Lock> guard(lock);
        if (stopped.load(std::memory_order_seq_cst)) {
            return false;
        }
        if (capacity != 0 && items.size() >= capacity) {
            if (dropOldest) {
                items.emplace_back(std::forward<Args>(args)...);
                // Released after the unlock, like every element the queue gives up.
                [[maybe_unused]] T dropped = std::move(items.front());
                items.pop_front();
                guard.unlock();
                // The front changed: consumers whose predicate refused the old front re-test.
                changed.notify_all();
                return false;
            }
            const auto hasRoom = [this] {
                return stopped.load(std::memory_order_seq_cst) || items.size() < capacity;
            };
            waitUntil(guard, detail::WaitLimit::fromMilliseconds(timeoutMs), hasRoom);
            if (stopped.load(std::memory_order_seq_cst) || items.size() >= capacity) {
                return false;
            }
        }
        items.emplace_back(std::forward<Args>(args)...);
        if (sequenceOut != nullptr) {
            *sequenceOut = sequence;
        }
        ++sequence;
        guard.unlock();
        changed.notify_all();
        return true;
    }

    /// Moves the front element into `out` once `predicate` accepts it and returns true. Only the
    /// front element is offered; elements behind a refused one wait. A stopped queue still hands
    /// out an accepted front element at the first, non-waiting test; after that, a stop makes it
    /// return false. Returns false when nothing was accepted within `timeoutMs`. Blocks until an
    /// element arrives or leaves, the queue is stopped or the time-out passes. An empty
    /// `predicate` raises `std::bad_function_call` once the queue holds an element.
    bool pop_front(T& out, double timeoutMs, Predicate predicate = acceptAll) {
        std::unique_lock<Lock> guard(lock);
        if (!awaitAcceptedFront(guard, timeoutMs, predicate)) {
            return false;
        }
        T taken = std::move(items.front());
        items.pop_front();
        guard.unlock();
        changed.notify_all();
        // Whatever `out` held is released here, outside the lock.
        out = std::move(taken);
        return true;
    }

    /// Waits like `pop_front` until `predicate` accepts the front element, then points `out` at
    /// it and returns true; the element stays in the queue. On a stop or a time-out `out` becomes
    /// null and the result is false. The pointer stays valid while the element is at the front:
    /// only the queue's one consumer may use this, and nobody may remove elements from the
    /// middle of the queue meanwhile.
    bool front(T*& out, double timeoutMs, Predicate predicate = acceptAll) {
        std::unique_lock<Lock> guard(lock);
        if (!awaitAcceptedFront(guard, timeoutMs, predicate)) {
            out = nullptr;
            return false;
        }
        out = &items.front();
        return true;
    }

    /// Hands one element to a consumer that chooses among all queued elements: `choose` gets the
    /// elements (front first) under the lock and returns the position of its choice, or any
    /// position past the end for none. The chosen element is removed in place and moved into
    /// `out`, and the result is true. While nothing is chosen the call waits for the next change
    /// and asks again. Returns false, taking nothing, once the queue is stopped. Blocks until
    /// something is chosen or the queue is stopped; exceptions from `choose` leave with the lock
    /// released.
    template <typename Chooser>
    bool takeSelected(T& out, Chooser&& choose) {
        std::unique_lock<Lock> guard(lock);
        for (;;) {
            if (stopped.load(std::memory_order_seq_cst)) {
                return false;
            }
            const size_t position = choose(std::as_const(items));
            if (position < items.size()) {
                const auto chosen = items.begin() + static_cast<std::ptrdiff_t>(position);
                T taken = std::move(*chosen);
                // The deque shifts the shorter side.
                items.erase(chosen);
                guard.unlock();
                changed.notify_all();
                out = std::move(taken);
                return true;
            }
            changed.wait(guard);
        }
    }

    /// Marks the queue stopped for good and wakes every waiter. Blocks only for the lock.
    void stop() {
        std::lock_guard<Lock> guard(lock);
        stopped.store(true, std::memory_order_seq_cst);
        changed.notify_all();
    }

    /// Number of elements queued now. Blocks only for the lock.
    size_t size() {
        std::lock_guard<Lock> guard(lock);
        return items.size();
    }

    /// Whether `stop` has been called.
    bool isStopped() const noexcept { return stopped.load(std::memory_order_seq_cst); }

  protected:
    static bool acceptAll(const T&) { return true; }

    /// Waits on `changed` until `ready()` holds or `limit` passes; returns `ready()` as last
    /// tested. Wake-ups before the deadline re-test without moving it.
    template <typename Ready>
    bool waitUntil(std::unique_lock<Lock>& guard, const detail::WaitLimit& limit, Ready ready) {
        bool expired = limit.none;
        while (!ready()) {
            if (expired) {
                return false;
            }
            if (limit.unlimited) {
                changed.wait(guard);
            } else {
                expired = changed.wait_until(guard, limit.deadline) == std::cv_status::timeout;
            }
        }
        return true;
    }

    /// True when the front element is accepted and may be taken, following the waiting rules of
    /// `pop_front`.
    bool awaitAcceptedFront(std::unique_lock<Lock>& guard, double timeoutMs,
                            const Predicate& predicate) {
        if (!items.empty() && predicate(items.front())) {
            return true;
        }
        const detail::WaitLimit limit = detail::WaitLimit::fromMilliseconds(timeoutMs);
        if (limit.none) {
            return false;
        }
        bool accepted = false;
        waitUntil(guard, limit, [&] {
            accepted = !items.empty() && predicate(items.front());
            return accepted || stopped.load(std::memory_order_seq_cst);
        });
        return accepted && !stopped.load(std::memory_order_seq_cst);
    }

    /// Oldest first. Guarded by `lock`.
    std::deque<T> items;
    /// Largest number of elements; 0 means unbounded. Fixed at construction.
    const uint64_t capacity;
    /// Number given to the next element appended normally. Guarded by `lock`.
    uint64_t sequence = 0;
    /// Fixed at construction.
    const bool dropOldest;
    Lock lock;
    /// Notified (all waiters) after every change of `items` and on `stop`; waited on with `lock`.
    std::condition_variable_any changed;
    /// Set once by `stop`; every decision that depends on it is taken under `lock`.
    std::atomic<bool> stopped{false};
};

}  // namespace QV
