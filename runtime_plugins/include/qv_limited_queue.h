#pragma once
/// The framework's generic blocking double-ended queue, and the ticket lock that serves its users
/// strictly in arrival order.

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

/// A ticket lock: threads own it strictly in the order in which they took their tickets. Meets
/// the BasicLockable requirements, so it serves as the lock of `std::unique_lock` and of
/// `std::condition_variable_any`; a thread that waits on such a condition gives the lock up and,
/// when woken, takes a new ticket, so it rejoins at the back of the line.
///
/// Who wakes whom: a thread whose ticket is not yet served sleeps on a condition variable of its
/// own (a record on its stack, listed under `mutex`); `unlock` serves the next ticket and wakes
/// that ticket's holder alone, if it sleeps already. A holder that has not reached `mutex` yet
/// finds its turn itself when it does. So a hand-over wakes at most one thread, and only the one
/// that runs next.
///
/// Memory orders: both counters are read and written under `mutex` wherever a hand-over is
/// decided, which orders one owner's critical section before the next; the atomic loads outside
/// it (`ticketsIssued`, `ticketServed`) are snapshots.
class FairLock {
  public:
    /// A free lock whose first ticket is `firstTicket` (0 in the system; tests start elsewhere
    /// to cross the 32-bit boundary).
    explicit FairLock(uint64_t firstTicket = 0) noexcept
        : nextTicket(firstTicket), nowServing(firstTicket) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    /// Takes a ticket and blocks until it is served; woken by the `unlock` that serves it.
    /// Throws `std::system_error` when the internal mutex fails.
    void lock() {
        // Tickets only need to be unique and follow the modification order of `nextTicket`.
        const uint64_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> guard(mutex);
        if (nowServing.load(std::memory_order_relaxed) == ticket) {
            return;
        }
        Waiter self;
        self.ticket = ticket;
        self.next = waiters;
        waiters = &self;
        self.turn.wait(guard, [&] { return nowServing.load(std::memory_order_relaxed) == ticket; });
        for (Waiter** link = &waiters; *link != nullptr; link = &(*link)->next) {
            if (*link == &self) {
                *link = self.next;
                break;
            }
        }
    }

    /// Serves the next ticket and wakes its holder when it sleeps. Must be called by the owner;
    /// blocks only for the internal mutex.
    void unlock() {
        // The notification happens under `mutex`, so the woken record (on its owner's stack)
        // cannot be gone before it: its owner must take `mutex` to return.
        std::lock_guard<std::mutex> guard(mutex);
        const uint64_t next = nowServing.load(std::memory_order_relaxed) + 1;
        nowServing.store(next, std::memory_order_release);
        for (Waiter* waiter = waiters; waiter != nullptr; waiter = waiter->next) {
            if (waiter->ticket == next) {
                waiter->turn.notify_one();
                break;
            }
        }
    }

    /// Number of the next ticket to hand out. A snapshot for tests and diagnostics.
    uint64_t ticketsIssued() const noexcept { return nextTicket.load(std::memory_order_acquire); }
    /// The ticket whose holder may own the lock. A snapshot for tests and diagnostics.
    uint64_t ticketServed() const noexcept { return nowServing.load(std::memory_order_acquire); }

  private:
    /// One thread waiting for its turn, on its own stack; linked into `waiters` under `mutex`.
    struct Waiter {
        uint64_t ticket = 0;
        std::condition_variable turn;
        Waiter* next = nullptr;
    };

    std::mutex mutex;
    /// Threads waiting for their turn, any order. Guarded by `mutex`.
    Waiter* waiters = nullptr;
    /// Grows by one per `lock`.
    std::atomic<uint64_t> nextTicket;
    /// Grows by one per `unlock`; written only under `mutex`.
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
/// - Any number of producers (`emplace_back`) and consumers (`pop_front`, `front`) may use one
///   queue at once; every operation runs under `lock`, whose owners follow its ticket order.
/// - Time-outs are double milliseconds: negative (or not a number) waits without limit, 0 does
///   not wait, a positive value waits until wall-clock now + the value cut to whole
///   microseconds. Time-outs and stops are told by a false result only.
/// - Producers block only on a full queue without `dropOldest`; consumers block while the front
///   element is missing or refused. Both are woken by `changed`, which is notified (all
///   waiters, after the lock is released) after every append, every removal (a drop for a new
///   element included) and on `stop`; every waiter re-tests its own condition.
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
    /// Returns false when the queue is stopped or stays full past `timeoutMs`. A full queue with
    /// `dropOldest` drops its front element, appends the new one and returns false without
    /// numbering it. Blocks only on a full queue without `dropOldest`, until a consumer makes
    /// room, the queue is stopped or the time-out passes.
    template <typename... Args>
    bool emplace_back(double timeoutMs, uint64_t* sequenceOut, Args&&... args) {
        [[maybe_unused]] T dropped{};
        {
            std::unique_lock<Lock> guard(lock);
            if (stopped.load(std::memory_order_seq_cst)) {
                return false;
            }
            if (capacity != 0 && items.size() >= capacity) {
                if (dropOldest) {
                    // Released after the unlock, like every element the queue gives up.
                    dropped = std::move(items.front());
                    items.pop_front();
                    items.emplace_back(std::forward<Args>(args)...);
                    guard.unlock();
                    // The front changed: a consumer whose predicate refused the old front must
                    // test the new one, or it would wait although it could take it.
                    changed.notify_all();
                    return false;
                }
                const bool room =
                    waitUntil(guard, detail::WaitLimit::fromMilliseconds(timeoutMs), [this] {
                        return stopped.load(std::memory_order_seq_cst) || items.size() < capacity;
                    });
                if (!room || stopped.load(std::memory_order_seq_cst)) {
                    return false;
                }
            }
            items.emplace_back(std::forward<Args>(args)...);
            if (sequenceOut != nullptr) {
                *sequenceOut = sequence;
            }
            ++sequence;
        }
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
        [[maybe_unused]] T previous;
        {
            std::unique_lock<Lock> guard(lock);
            if (!awaitAcceptedFront(guard, timeoutMs, predicate)) {
                return false;
            }
            // Whatever `out` held is released outside the lock.
            previous = std::exchange(out, std::move(items.front()));
            items.pop_front();
        }
        changed.notify_all();
        return true;
    }

    /// Waits like `pop_front` until `predicate` accepts the front element, then points `out` at
    /// it and returns true; the element stays in the queue. On a stop or a time-out `out` becomes
    /// null and the result is false. The pointer stays valid while the element is at the front:
    /// only the queue's one consumer may use this.
    bool front(T*& out, double timeoutMs, Predicate predicate = acceptAll) {
        std::unique_lock<Lock> guard(lock);
        if (!awaitAcceptedFront(guard, timeoutMs, predicate)) {
            out = nullptr;
            return false;
        }
        out = &items.front();
        return true;
    }

    /// Marks the queue stopped for good and wakes every waiter. Blocks only for the lock.
    void stop() {
        {
            std::lock_guard<Lock> guard(lock);
            stopped.store(true, std::memory_order_seq_cst);
        }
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
        if (limit.none) {
            return ready();
        }
        if (limit.unlimited) {
            changed.wait(guard, ready);
            return true;
        }
        return changed.wait_until(guard, limit.deadline, ready);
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

    /// Elements, front = oldest. Guarded by `lock`.
    std::deque<T> items;
    /// Largest number of elements; 0 means unbounded.
    const uint64_t capacity;
    /// Number given to the next element accepted by `emplace_back`. Guarded by `lock`.
    uint64_t sequence = 0;
    /// What a full queue does with a new element: drop the front one, or make the producer wait.
    const bool dropOldest;
    Lock lock;
    /// Notified (all waiters, after `lock` is released) after every append that returns true,
    /// every removal, on `stop` and on destruction.
    std::condition_variable_any changed;
    /// Set once by `stop`, never cleared; every decision on it is taken under `lock`.
    std::atomic<bool> stopped{false};
};

}  // namespace QV
