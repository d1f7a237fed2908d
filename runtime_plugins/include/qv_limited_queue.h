#pragma once
/// The blocking double-ended queue that passes tasks between threads, and the ticket lock that
/// serves its users strictly in arrival order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QV {

namespace detail {

/// Tells the processor that the thread is spinning.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Blocks while `word` holds `expected` (or until a spurious return); the caller re-tests.
inline void futexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

/// Like `futexWait`, returning after `timeout` at the latest.
inline void futexWaitFor(std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::nanoseconds timeout) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>((timeout - seconds).count());
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative,
            nullptr, 0);
}

/// Wakes one thread blocked in `futexWait` on the word at `address`. Only the address goes to
/// the kernel, which reads no memory for a wake: the word may already have been destroyed.
inline void futexWake(const void* address) noexcept {
    syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace detail

/// A ticket lock: threads own it strictly in the order in which they asked for it. Meets the
/// BasicLockable requirements, so it serves as the lock of `std::unique_lock` and of
/// `std::condition_variable_any`; a thread that waits on such a condition gives the lock up and,
/// when woken, takes a new ticket, so it rejoins at the back of the line.
///
/// Who wakes whom: the holders of the `awakeDepth` tickets after the one being served wait awake
/// for a while; every other waiting thread registers a record of its own (ticket and wake word,
/// on its stack) under `mutex` and sleeps on that word. `unlock` serves the next ticket and, only
/// when some thread has registered or is registering, wakes the records of the ticket now served
/// and of the one `awakeDepth` after it. A sleeping thread is woken once, when its ticket comes
/// within `awakeDepth` of the served one (rarely: when it is served), and then waits awake: one
/// wake-up per hand-over, none when nobody sleeps. Waking a holder several critical sections
/// ahead of its turn lets it be running by then: a woken thread takes far longer to get a
/// processor than a critical section of the queue lasts, and a lock that waits for that on
/// every hand-over serves all its threads at the pace of the scheduler.
///
/// Memory orders: `nowServing` and `waiting` are accessed sequentially consistent where a
/// hand-over is decided (Dekker-style: a registering thread counts itself in `waiting`, then
/// re-reads `nowServing`; `unlock` advances `nowServing`, then reads `waiting`; at least one of
/// them sees the other's write, so either the thread finds its turn itself or `unlock` finds
/// its record). The release store of a record's wake word pairs with the owner's acquire load.
///
/// Lifetime: the next owner may destroy the lock as soon as it has it. An `unlock` still
/// running after the hand-over became visible is counted in `unlocking`, and the destructor
/// waits for that count to fall to 0; `unlock` touches nothing of the lock after decrementing
/// it, and of the woken record only its address (for the kernel's wake).
class FairLock {
  public:
    /// A free lock whose first ticket is `firstTicket` (0 in the system; tests start elsewhere
    /// to cross the 32-bit boundary).
    explicit FairLock(uint64_t firstTicket = 0) noexcept
        : nextTicket(firstTicket), nowServing(firstTicket) {}
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    /// Waits until no `unlock` touches the lock any more. No thread may own or wait for it.
    ~FairLock() {
        while (unlocking.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
    }

    /// Takes a ticket and blocks until it is served. Only the holder of the next ticket to be
    /// served waits awake (briefly); the others sleep until the `unlock` that makes them next
    /// wakes them. Throws `std::system_error` when the internal mutex fails.
    void lock() {
        // Tickets only need to be unique and follow the modification order of `nextTicket`,
        // which every atomic read-modify-write respects.
        const uint64_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
        for (;;) {
            // A turn a few critical sections away is waited for awake: the hand-over then needs
            // no wake-up, and the lock does not stand idle while a woken thread gets to run.
            for (int spin = 0; spin < spinLimit; ++spin) {
                const uint64_t served = nowServing.load(std::memory_order_acquire);
                if (served == ticket) {
                    return;
                }
                if (ticket - served > awakeDepth) {
                    break;
                }
                if (spin < pauseLimit) {
                    detail::cpuRelax();
                } else {
                    std::this_thread::yield();
                }
            }
            Waiter self;
            self.ticket = ticket;
            {
                std::lock_guard<std::mutex> guard(mutex);
                waiting.fetch_add(1, std::memory_order_seq_cst);
                const uint64_t served = nowServing.load(std::memory_order_seq_cst);
                if (served == ticket) {
                    waiting.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
                self.next = waiters;
                waiters = &self;
                sleeps.fetch_add(1, std::memory_order_relaxed);
            }
            // Woken when this ticket is next or served; the unlocker unlinks the record before
            // it stores the word.
            while (self.woken.load(std::memory_order_acquire) == 0) {
                detail::futexWait(self.woken, 0);
            }
        }
    }

    /// Takes the lock only when it is free and nobody waits for it: the next ticket is then the
    /// one served, so ticket order is kept. Never blocks.
    bool try_lock() noexcept {
        uint64_t served = nowServing.load(std::memory_order_seq_cst);
        return nextTicket.compare_exchange_strong(served, served + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed);
    }

    /// Serves the next ticket and wakes the sleeping holders of that ticket and of the one
    /// `awakeDepth` after it: each sleeping thread is woken once, normally one per hand-over,
    /// when its turn comes near. Must be called by the owner; blocks at most for the internal
    /// mutex.
    void unlock() {
        unlocking.fetch_add(1, std::memory_order_seq_cst);
        // Only the owner writes `nowServing`.
        const uint64_t next = nowServing.load(std::memory_order_relaxed) + 1;
        nowServing.store(next, std::memory_order_seq_cst);
        if (waiting.load(std::memory_order_seq_cst) != 0) {
            Waiter* woken[2] = {nullptr, nullptr};
            size_t wokenCount = 0;
            {
                std::lock_guard<std::mutex> guard(mutex);
                for (Waiter** link = &waiters; *link != nullptr && wokenCount < 2;) {
                    Waiter* waiter = *link;
                    const uint64_t ahead = waiter->ticket - next;
                    if (ahead == 0 || ahead == awakeDepth) {
                        *link = waiter->next;
                        woken[wokenCount++] = waiter;
                        waiting.fetch_sub(1, std::memory_order_relaxed);
                    } else {
                        link = &waiter->next;
                    }
                }
            }
            // A holder not found has not registered yet and finds its turn near itself.
            for (size_t i = 0; i < wokenCount; ++i) {
                handOverWakeUps.fetch_add(1, std::memory_order_relaxed);
                std::atomic<uint32_t>& word = woken[i]->woken;
                word.store(1, std::memory_order_release);
                // From here on the record may be gone; the wake needs only its address.
                detail::futexWake(&word);
            }
        }
        unlocking.fetch_sub(1, std::memory_order_release);
    }

    /// Number of the next ticket to hand out. A snapshot for tests and diagnostics.
    uint64_t ticketsIssued() const noexcept { return nextTicket.load(std::memory_order_acquire); }
    /// The ticket whose holder may own the lock. A snapshot for tests and diagnostics.
    uint64_t ticketServed() const noexcept { return nowServing.load(std::memory_order_acquire); }
    /// Threads registered (or registering) to sleep until their turn. A snapshot for tests.
    uint64_t sleepers() const noexcept { return waiting.load(std::memory_order_acquire); }
    /// Wake-ups `unlock` has issued so far, one per hand-over to a sleeping thread. For tests.
    uint64_t wakeUpsIssued() const noexcept {
        return handOverWakeUps.load(std::memory_order_relaxed);
    }
    /// Times a thread has gone to sleep waiting for its turn so far. For tests.
    uint64_t sleepsBegun() const noexcept { return sleeps.load(std::memory_order_relaxed); }

  private:
    /// How many tickets after the served one wait awake.
    static constexpr uint64_t awakeDepth = 4;
    /// Tests of `nowServing` by an awake holder before it goes to sleep: it sleeps again only
    /// when the critical sections ahead of it run long.
    static constexpr int spinLimit = 1200;
    /// The first tests only pause the processor; the later ones yield it between tests, so
    /// that on a machine with more runnable threads than processors the waiting holders do not
    /// keep the owner from running.
    static constexpr int pauseLimit = 200;

    /// One sleeping thread, on its own stack; linked into `waiters` under `mutex`.
    struct Waiter {
        uint64_t ticket = 0;
        /// 0 while asleep; set to 1 (release) by the `unlock` that serves `ticket`.
        std::atomic<uint32_t> woken{0};
        Waiter* next = nullptr;
    };

    std::mutex mutex;
    /// Sleeping threads, any order. Guarded by `mutex`.
    Waiter* waiters = nullptr;
    /// Grows by one per `lock`; read without `mutex`.
    std::atomic<uint64_t> nextTicket;
    /// Grows by one per `unlock`, written only by the owner.
    std::atomic<uint64_t> nowServing;
    /// Threads counted in before their last test of `nowServing`, not yet unlinked.
    std::atomic<uint64_t> waiting{0};
    /// `unlock` calls that may still touch the lock.
    std::atomic<uint32_t> unlocking{0};
    std::atomic<uint64_t> handOverWakeUps{0};
    std::atomic<uint64_t> sleeps{0};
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

/// The word a thread that handed an operation to the queue's lock owner waits on.
struct WakeSlot {
    /// Values of `word`. Waiting: `asleep` (possibly still spinning) or `inKernel` (blocked in
    /// the kernel, so whoever changes the word must wake it). Done: `woken` (choose again),
    /// `delivered` (element appended, or taken into `out`), `refused` (queue stopped) or
    /// `failed` (an exception: an append's is rethrown, a chooser's is met again on the
    /// consumer's own thread).
    static constexpr uint32_t asleep = 0;
    static constexpr uint32_t woken = 1;
    static constexpr uint32_t delivered = 2;
    static constexpr uint32_t refused = 3;
    static constexpr uint32_t failed = 4;
    static constexpr uint32_t inKernel = 5;
    std::atomic<uint32_t> word{asleep};
};

}  // namespace detail

/// Told of every element a `LimitedQueue` accepts or gives up, under the queue's lock, with the
/// element's stamp (the queue's own count of accepted elements, strictly growing along the
/// queue). Consumers that choose among all elements keep an index of their own this way.
template <typename T>
class QueueObserver {
  public:
    virtual ~QueueObserver() = default;
    /// `element` now sits at the back.
    virtual void appended(const T& element, uint64_t stamp) = 0;
    /// `element` is about to leave the queue.
    virtual void removed(const T& element, uint64_t stamp) = 0;
};

/// What a choosing consumer sees under the queue's lock: the elements front first, their stamps
/// (same order, strictly growing) and the queue's observer slot, which the consumer may fill.
/// An observer put into the slot must first be told of every element already queued.
template <typename T>
struct QueueView {
    const std::deque<T>& items;
    const std::deque<uint64_t>& stamps;
    std::unique_ptr<QueueObserver<T>>& observer;

    /// Position of the element stamped `stamp`, or `items.size()` when none is.
    size_t positionOf(uint64_t stamp) const {
        const auto found = std::lower_bound(stamps.begin(), stamps.end(), stamp);
        return found != stamps.end() && *found == stamp
                   ? static_cast<size_t>(found - stamps.begin())
                   : items.size();
    }
};

/// A consumer of `LimitedQueue::takeChosen`: chooses among all queued elements and tells the
/// queue which appended elements it may want while it sleeps.
template <typename T>
class QueueChooser {
  public:
    /// How much a sleeping consumer wants an appended element.
    enum class Want { no, yes, preferred };

    virtual ~QueueChooser() = default;
    /// Position of the chosen element, or any position past the end for none. Under the lock.
    /// Must choose some element whenever the queue holds one that `wants` would not answer
    /// `no` for: a consumer that chose nothing sleeps until an append it wants.
    virtual size_t choose(const QueueView<T>& view) = 0;
    /// Whether `appended` may now be chosen by this consumer, which found nothing before it
    /// slept. Under the lock, while the consumer sleeps, so it may read the consumer's state.
    virtual Want wants(const T& appended) const = 0;
    /// True: woken by every append and every removal, whatever `wants` says.
    virtual bool wakeOnEveryChange() const { return false; }
    /// True: whenever `takeChosen` hands this consumer an element, its thread calls
    /// `takeChosen` again once done with it, or `leaveChosen` when it will not, before the
    /// chooser goes. While it is between the two, an append it will want may be left to it
    /// instead of waking a sleeping consumer (see `LimitedQueue`).
    virtual bool comesBack() const { return false; }
    /// For a consumer that `comesBack`, while it is between takes: how much it will want
    /// `element` when it next chooses. Under the lock on any thread, while the consumer's own
    /// thread is busy with the element it took: reads only what does not change between takes
    /// and what its own choices recorded under the lock. Not `no` for what `wants` would want
    /// from it once it sleeps again.
    virtual Want wantsOnReturn(const T& element) const {
        static_cast<void>(element);
        return Want::no;
    }

  private:
    template <typename, typename>
    friend class LimitedQueue;
    /// Whether the queue counts this consumer as between takes. Written under the queue's lock;
    /// read without it by the consumer's own thread in `leaveChosen`, which it happens after.
    std::atomic<bool> betweenTakes{false};
};

/// A blocking double-ended queue with an optional size limit, time-outs, predicate-guarded
/// removal from the front and a one-way stop.
///
/// Contract:
/// - Any number of producers (`emplace_back`) and consumers (`pop_front`, `front`,
///   `takeSelected`, `takeChosen`) may use one queue at once; every operation runs under `lock`,
///   whose owners follow its ticket order.
/// - Two operations need not wait in that line: an append to an unbounded queue and the choice
///   of a `takeChosen` consumer. Their threads hand them in as requests (on their own stacks);
///   whoever holds the lock performs every request handed in, in the order of submission, when
///   it takes the lock and again before it lets go, and a thread that finds the lock free
///   performs them itself. A request is performed exactly as its thread would perform it
///   holding the lock at that moment, and its thread waits (briefly awake, then asleep) until
///   it is done. So a queue under heavy use is not held up by handing its lock from thread to
///   thread: one owner performs the operations of many. No request is left behind: a thread
///   hands its request in before it tests the lock, and an owner looks for requests after it
///   lets go (both sequentially consistent), so either the thread finds the lock free or the
///   owner finds the request; the one unlock that does not look (inside a wait on `changed`)
///   is covered by the waiting thread itself, which looks every millisecond until it is served.
/// - Time-outs are double milliseconds: negative (or not a number) waits without limit, 0 does
///   not wait, a positive value waits until wall-clock now + the value cut to whole
///   microseconds. Time-outs and stops are told by a false result only; nothing reports them as
///   errors.
/// - Producers block only on a full queue without `dropOldest`; consumers block while the queue
///   offers them nothing. Producers and the consumers of `pop_front`, `front` and `takeSelected`
///   are woken by `changed`, which is notified (all waiters, after the lock is released) after
///   every append, every removal and on `stop`, whenever somebody waits on it.
/// - Consumers of `takeChosen` sleep on a wake word of their own instead. An append wakes at
///   most one of them among those that want the new element (one that prefers it first), plus
///   every one that asks to be woken on every change; a removal wakes only the latter; `stop`
///   and the destructor wake all. The one sleeper an append wakes has its choice made by the
///   appender, in the same lock hold, exactly as it would make it itself holding the lock next;
///   the chosen element is moved into its `out` and it returns without taking the lock. No
///   wake-up is lost: a consumer is registered as sleeping in the same lock hold in which it
///   chose nothing, so every later append sees it; a woken consumer always chooses again before
///   it sleeps again; and one that took (or was handed) an element returns to its caller, which
///   calls again and so chooses before sleeping. An append that finds no sleeper wanting it
///   wakes nobody: every awake consumer will still choose under the lock after it.
/// - An append also wakes nobody when a consumer between takes will take the element: one whose
///   chooser `comesBack`, that was handed an element and has not chosen again yet, that will
///   want the new one (preferring it, when the sleeper it would wake prefers it) and that has
///   no other element left to it. The element is left to that consumer, which chooses right
///   after the element it holds; a consumer between takes is never left more than one. When it
///   chooses and the element left to it is still queued, it is placed again as if appended
///   then: left to another consumer between takes, or handed to a sleeper that wants it (a
///   chain wake-up). So no element waits while a sleeper wants it unless a consumer that will
///   choose again is bound to it; the argument is at `place`.
/// - `stop` is one-way: afterwards `emplace_back` fails, every waiting operation returns false,
///   and only the first, non-waiting test of `pop_front` and `front` still hands out an accepted
///   front element. Elements left in a stopped queue are released, uncompleted, by the
///   destructor.
///
/// Lock is the lock type (`FairLock` in the system); T must be movable.
template <typename T, typename Lock>
class LimitedQueue {
  protected:
    class QueueLock;
    struct Request;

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
        std::vector<detail::WakeSlot*> woken;
        {
            std::lock_guard<QueueLock> guard(queueLock);
            released.swap(items);
            stamps.clear();
            observer.reset();
            forgetReturners();
            wakeAll(woken);
            changed.notify_all();
        }
        signal(woken);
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
        if (capacity == 0) {
            // An unbounded queue never makes its producer wait for room: the append goes to
            // the lock's owner when there is one.
            return appendThroughOwner(sequenceOut, std::forward<Args>(args)...);
        }
        std::unique_lock<QueueLock> guard(queueLock);
        if (stopped.load(std::memory_order_seq_cst)) {
            return false;
        }
        std::vector<detail::WakeSlot*> woken;
        if (capacity != 0 && items.size() >= capacity) {
            if (dropOldest) {
                appendElement(std::forward<Args>(args)...);
                // Released after the unlock, like every element the queue gives up.
                [[maybe_unused]] T dropped = removeAt(0, woken);
                std::vector<T> displaced;
                wakeForAppended(woken, displaced);
                // The front changed: consumers whose predicate refused the old front re-test.
                unlockAndWake(guard, woken);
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
        appendElement(std::forward<Args>(args)...);
        if (sequenceOut != nullptr) {
            *sequenceOut = sequence;
        }
        ++sequence;
        // Whatever a receiving consumer's `out` held is released after the unlock.
        std::vector<T> displaced;
        wakeForAppended(woken, displaced);
        unlockAndWake(guard, woken);
        return true;
    }

    /// Moves the front element into `out` once `predicate` accepts it and returns true. Only the
    /// front element is offered; elements behind a refused one wait. A stopped queue still hands
    /// out an accepted front element at the first, non-waiting test; after that, a stop makes it
    /// return false. Returns false when nothing was accepted within `timeoutMs`. Blocks until an
    /// element arrives or leaves, the queue is stopped or the time-out passes. An empty
    /// `predicate` raises `std::bad_function_call` once the queue holds an element.
    bool pop_front(T& out, double timeoutMs, Predicate predicate = acceptAll) {
        std::unique_lock<QueueLock> guard(queueLock);
        if (!awaitAcceptedFront(guard, timeoutMs, predicate)) {
            return false;
        }
        // Whatever `out` held is released outside the lock.
        takeAt(guard, 0, out);
        return true;
    }

    /// Waits like `pop_front` until `predicate` accepts the front element, then points `out` at
    /// it and returns true; the element stays in the queue. On a stop or a time-out `out` becomes
    /// null and the result is false. The pointer stays valid while the element is at the front:
    /// only the queue's one consumer may use this, and nobody may remove elements from the
    /// middle of the queue meanwhile.
    bool front(T*& out, double timeoutMs, Predicate predicate = acceptAll) {
        std::unique_lock<QueueLock> guard(queueLock);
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
    /// `out`, and the result is true. While nothing is chosen the call waits on `changed` for
    /// the next change and asks again. Returns false, taking nothing, once the queue is stopped.
    /// Blocks until something is chosen or the queue is stopped; exceptions from `choose` leave
    /// with the lock released.
    template <typename Chooser>
    bool takeSelected(T& out, Chooser&& choose) {
        std::unique_lock<QueueLock> guard(queueLock);
        for (;;) {
            if (stopped.load(std::memory_order_seq_cst)) {
                return false;
            }
            const size_t position = choose(std::as_const(items));
            if (position < items.size()) {
                takeAt(guard, position, out);
                return true;
            }
            waitForChange(guard);
        }
    }

    /// Like `takeSelected`, for a consumer that says which appended elements it may want: while
    /// `chooser` chooses nothing, the call sleeps until an append it may want (see the contract
    /// above), a stop, or any change if it asks for that; then it chooses again. The choice is
    /// made under the lock, by this thread or by the lock's owner on its behalf (so `chooser`
    /// may read this consumer's state, which does not change meanwhile). The chooser must
    /// outlive the call. Returns false, taking nothing, once the queue is stopped. Exceptions
    /// from the chooser leave from this thread, with the lock released.
    bool takeChosen(T& out, QueueChooser<T>& chooser) {
        Request request;
        request.take = true;
        request.chooser = &chooser;
        request.out = &out;
        for (;;) {
            submit(request);
            uint32_t word = awaitOwner(request);
            while (word == detail::WakeSlot::failed) {
                word = chooseOnThisThread(request);
            }
            if (word == detail::WakeSlot::delivered) {
                return true;
            }
            if (word == detail::WakeSlot::refused || stopped.load(std::memory_order_seq_cst)) {
                return false;
            }
            // Woken to choose again.
            request.reset();
        }
    }

    /// Marks the queue stopped for good and wakes every waiter. Blocks only for the lock.
    void stop() {
        std::vector<detail::WakeSlot*> woken;
        {
            std::lock_guard<QueueLock> guard(queueLock);
            stopped.store(true, std::memory_order_seq_cst);
            forgetReturners();
            wakeAll(woken);
            changed.notify_all();
        }
        signal(woken);
    }

    /// Number of elements queued now. Blocks only for the lock.
    size_t size() {
        std::lock_guard<QueueLock> guard(queueLock);
        return items.size();
    }

    /// Whether `stop` has been called.
    bool isStopped() const noexcept { return stopped.load(std::memory_order_seq_cst); }

    /// Consumers of `takeChosen` sleeping now. Blocks only for the lock. For tests.
    size_t sleepingChoosers() {
        std::lock_guard<QueueLock> guard(queueLock);
        return sleepers.size();
    }

    /// Whether requests wait to be performed by the lock's owner. A snapshot for tests.
    bool requestsWaiting() const noexcept {
        return inbox.load(std::memory_order_acquire) != nullptr;
    }

    /// Wake-ups issued so far to sleeping consumers of `takeChosen`, chain wake-ups included.
    /// For tests.
    uint64_t chooserWakeUps() const noexcept {
        return chooserWakeUpsIssued.load(std::memory_order_relaxed);
    }

    /// Of `chooserWakeUps`, those issued for an element left to a consumer between takes that
    /// chose another one (or left). For tests.
    uint64_t chainWakeUps() const noexcept {
        return chainWakeUpsIssued.load(std::memory_order_relaxed);
    }

    /// Elements left so far to a consumer between takes instead of waking a sleeper. For tests.
    uint64_t elementsLeftToReturners() const noexcept {
        return elementsLeft.load(std::memory_order_relaxed);
    }

    /// Consumers of `takeChosen` between takes now (whose choosers `comesBack`), and how many
    /// of them have an element left to them. Blocks only for the lock. For tests.
    std::pair<size_t, size_t> choosersBetweenTakes() {
        std::lock_guard<QueueLock> guard(queueLock);
        return {returners.size(), promisesHeld};
    }

    /// Tells the queue that the consumer whose chooser is `chooser` will not call `takeChosen`
    /// again, or not soon (it may still, later: it is then between takes again once handed its
    /// next element), and places the element left to it, if any, elsewhere. A consumer whose
    /// chooser `comesBack` calls this before the chooser goes unless `takeChosen` returned
    /// false. Called on the consumer's own thread; blocks only for the lock, and takes it only
    /// when the consumer is between takes.
    void leaveChosen(QueueChooser<T>& chooser) {
        if (!chooser.betweenTakes.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard<QueueLock> guard(queueLock);
        placeAgain(takeReturner(chooser));
    }

  protected:
    static bool acceptAll(const T&) { return true; }

    /// One consumer of `takeChosen` asleep on `slot`.
    struct Sleeper {
        QueueChooser<T>* chooser;
        detail::WakeSlot* slot;
        /// Where an element chosen for it by an appender goes.
        T* out;
        /// Its chooser's `wakeOnEveryChange`.
        bool everyChange;
    };

    /// Waits on `changed` until `ready()` holds or `limit` passes; returns `ready()` as last
    /// tested. Wake-ups before the deadline re-test without moving it.
    template <typename Ready>
    bool waitUntil(std::unique_lock<QueueLock>& guard, const detail::WaitLimit& limit,
                   Ready ready) {
        bool expired = limit.none;
        while (!ready()) {
            if (expired) {
                return false;
            }
            if (limit.unlimited) {
                waitForChange(guard);
            } else {
                expired = waitForChange(guard, &limit.deadline) == std::cv_status::timeout;
            }
        }
        return true;
    }

    /// True when the front element is accepted and may be taken, following the waiting rules of
    /// `pop_front`.
    bool awaitAcceptedFront(std::unique_lock<QueueLock>& guard, double timeoutMs,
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

    /// Appends under the lock and tells the observer.
    template <typename... Args>
    void appendElement(Args&&... args) {
        items.emplace_back(std::forward<Args>(args)...);
        stamps.push_back(nextStamp++);
        if (observer) {
            tellObserver([&] { observer->appended(items.back(), stamps.back()); });
        }
    }

    /// After an append, under the lock: places the element at the back (see `place`) and wakes
    /// every sleeper that wants every change, through `woken`. What receiving consumers' `out`
    /// held goes to `displaced`.
    void wakeForAppended(std::vector<detail::WakeSlot*>& woken, std::vector<T>& displaced) {
        if (sleepers.empty()) {
            return;
        }
        place(items.size() - 1, false, woken, displaced);
        wakeEveryChangeSleepers(woken);
    }

    /// Sees to the queued element at `position`, under the lock, so that no sleeper that wants
    /// it sleeps on while nobody is bound to choose it. It is left to a consumer between takes
    /// that will prefer it; else, when no sleeper wants it, nothing is done; else it is left to
    /// a consumer between takes that will want it, unless the sleeper picked (one that prefers
    /// it, else the one asleep longest) prefers it; else that sleeper has its choice made and
    /// handed to it now. A woken sleeper that chose another element (one left to a consumer
    /// between takes: the only kind a sleeper may want besides this one) is between takes itself
    /// now, so the element is placed again, counting on any such consumer that will want it;
    /// only when none will is another sleeper woken. `chained` counts the wake-ups as chain
    /// wake-ups. What receivers' `out` held goes to `displaced`.
    ///
    /// No lost wake-up. Whenever the lock is let go, every queued element that a sleeper (one
    /// not woken at every change) wants is left to a consumer between takes:
    /// - A consumer falls asleep only in a hold in which it chose nothing, so (by the contract
    ///   of `choose`) it wants no queued element then.
    /// - An appended element is placed here: afterwards it is taken, left to a consumer between
    ///   takes, or wanted by no sleeper. (A chooser that fails is woken and chooses again on its
    ///   own thread, as it always was.) Each round takes one sleeper out, so placing ends.
    /// - A removal only ends what was owed to the removed element, and drops what was left for
    ///   it (`removeAt`), which frees the consumer it was left to.
    /// - What a sleeper wants does not change while it sleeps, nor what a consumer between
    ///   takes will want (contract of `wantsOnReturn`), nor does a consumer stop being between
    ///   takes but under the lock: when its next choice is served (`serve`), when it leaves
    ///   (`leaveChosen`) or at a stop. In the first two cases the element left to it, when
    ///   still queued, is placed again in the same hold (`placeAgain`), which restores the rule
    ///   for it; a stop wakes every sleeper.
    /// A consumer between takes does come back (contract of `comesBack`), so an element left
    /// to it is chosen by it or placed again; and since each is left at most one element, an
    /// element waits for at most the one element that consumer holds.
    void place(size_t position, bool chained, std::vector<detail::WakeSlot*>& woken,
               std::vector<T>& displaced) {
        const uint64_t stamp = stamps[position];
        // After a woken sleeper chose another element, any consumer between takes that will
        // want this one is bound to it, whether it prefers it or not.
        bool preferenceKept = true;
        for (;;) {
            // A consumer between takes that prefers the element serves it as well as any
            // sleeper could, and asking it costs less than asking every sleeper.
            if (leaveToReturner(stamp, preferenceKept)) {
                return;
            }
            // Among equals the one asleep longest: a consumer that fell asleep just now has
            // usually just handed a task on and is still busy with it (for a core handler: its
            // core still runs a frame), so the element would wait behind that task.
            const T& element = items[position];
            size_t chosen = sleepers.size();
            bool preferred = false;
            for (size_t i = 0; i < sleepers.size(); ++i) {
                if (sleepers[i].everyChange) {
                    continue;
                }
                const auto want = sleepers[i].chooser->wants(element);
                if (want == QueueChooser<T>::Want::preferred) {
                    chosen = i;
                    preferred = true;
                    break;
                }
                if (want == QueueChooser<T>::Want::yes && chosen == sleepers.size()) {
                    chosen = i;
                }
            }
            if (chosen == sleepers.size() ||
                (!preferred && preferenceKept && leaveToReturner(stamp, false))) {
                return;
            }
            // Out of the list before it chooses: the removal may wake other sleepers.
            const Sleeper sleeper = sleepers[chosen];
            sleepers.erase(sleepers.begin() + static_cast<std::ptrdiff_t>(chosen));
            if (chained) {
                chainWakeUpsIssued.fetch_add(1, std::memory_order_relaxed);
            }
            if (!deliver(sleeper, woken, displaced)) {
                // Left to fail on its own thread, where its exception may end its consumer:
                // the element goes on to the next consumer that wants it, else nobody might
                // ever be woken for it.
                chooserWakeUpsIssued.fetch_add(1, std::memory_order_relaxed);
                setWord(*sleeper.slot, detail::WakeSlot::woken, woken);
                continue;
            }
            position = QueueView<T>{items, stamps, observer}.positionOf(stamp);
            if (position == items.size()) {
                return;
            }
            chained = true;
            preferenceKept = false;
        }
    }

    /// Leaves the element stamped `stamp` to a consumer between takes that has none left to it
    /// and will want it (prefer it, if `preferredOnly`). Under the lock.
    bool leaveToReturner(uint64_t stamp, bool preferredOnly) {
        if (promisesHeld == returners.size()) {
            return false;
        }
        const T& element = items[QueueView<T>{items, stamps, observer}.positionOf(stamp)];
        for (Returner& returner : returners) {
            if (returner.promise != noPromise) {
                continue;
            }
            const auto want = returner.chooser->wantsOnReturn(element);
            if (want == QueueChooser<T>::Want::preferred ||
                (want == QueueChooser<T>::Want::yes && !preferredOnly)) {
                returner.promise = stamp;
                ++promisesHeld;
                elementsLeft.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    /// Counts the consumer whose choice is `chooser` as between takes when it comes back. Under
    /// the lock, when it has just been handed an element.
    void becomeReturner(QueueChooser<T>* chooser) {
        if (chooser->comesBack()) {
            returners.push_back(Returner{chooser, noPromise});
            chooser->betweenTakes.store(true, std::memory_order_release);
        }
    }

    /// Ends the time between takes of the consumer choosing with `chooser`, if it is between
    /// takes; returns the stamp of the element left to it (`noPromise` for none). Under the
    /// lock.
    uint64_t takeReturner(const QueueChooser<T>& chooser) {
        for (size_t i = 0; i < returners.size(); ++i) {
            if (returners[i].chooser == &chooser) {
                const uint64_t promise = returners[i].promise;
                if (promise != noPromise) {
                    --promisesHeld;
                }
                returners[i].chooser->betweenTakes.store(false, std::memory_order_release);
                returners[i] = returners.back();
                returners.pop_back();
                return promise;
            }
        }
        return noPromise;
    }

    /// Places the element stamped `promise`, left to a consumer that has now chosen (or left),
    /// again when it is still queued. Under the lock.
    void placeAgain(uint64_t promise) {
        if (promise == noPromise || sleepers.empty()) {
            return;
        }
        const size_t position = QueueView<T>{items, stamps, observer}.positionOf(promise);
        if (position < items.size()) {
            place(position, true, pendingWakes, pendingReleases);
        }
    }

    /// At a stop or the destruction: nobody is between takes any more. Under the lock.
    void forgetReturners() {
        // Their `betweenTakes` stays set: a later `leaveChosen` then finds nothing to place, and
        // the choosers are not touched here, where some may be gone already.
        returners.clear();
        promisesHeld = 0;
    }

    /// Keeps what `out` holds for release outside the lock, unless it holds nothing to release
    /// (a null pointer).
    static void keepForRelease(T& out, std::vector<T>& released) {
        if constexpr (std::is_constructible_v<bool, const T&>) {
            if (!static_cast<bool>(out)) {
                return;
            }
        }
        released.push_back(std::move(out));
    }

    /// Lets `sleeper`'s chooser choose now and, when it chooses an element, moves that into
    /// the sleeper's `out` (what `out` held into `displaced`), marks its slot delivered, adds it
    /// to `woken` and counts it between takes. `sleeper` is out of `sleepers` already. A
    /// failing chooser is left to fail on its own thread: false, as for choosing nothing.
    bool deliver(const Sleeper& sleeper, std::vector<detail::WakeSlot*>& woken,
                 std::vector<T>& displaced) {
        size_t position = items.size();
        try {
            position = sleeper.chooser->choose(QueueView<T>{items, stamps, observer});
        } catch (...) {
            return false;
        }
        if (position >= items.size()) {
            return false;
        }
        keepForRelease(*sleeper.out, displaced);
        *sleeper.out = removeAt(position, woken);
        chooserWakeUpsIssued.fetch_add(1, std::memory_order_relaxed);
        // Counted between takes before its word changes: from then on its thread may run on,
        // and `leaveChosen` must find it counted.
        becomeReturner(sleeper.chooser);
        setWord(*sleeper.slot, detail::WakeSlot::delivered, woken);
        return true;
    }

    /// Removes the element at `position` under the lock, telling the observer, drops what was
    /// left of it to a consumer between takes and picks the sleepers that want every change
    /// into `woken`.
    T removeAt(size_t position, std::vector<detail::WakeSlot*>& woken) {
        const auto chosen = items.begin() + static_cast<std::ptrdiff_t>(position);
        if (observer) {
            tellObserver([&] { observer->removed(*chosen, stamps[position]); });
        }
        if (promisesHeld != 0) {
            for (Returner& returner : returners) {
                if (returner.promise == stamps[position]) {
                    returner.promise = noPromise;
                    --promisesHeld;
                    break;
                }
            }
        }
        T taken = std::move(*chosen);
        // The deque shifts the shorter side.
        items.erase(chosen);
        stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(position));
        wakeEveryChangeSleepers(woken);
        return taken;
    }

    /// Removes the element at `position` into `out`, releases the lock and wakes whom the
    /// removal concerns.
    void takeAt(std::unique_lock<QueueLock>& guard, size_t position, T& out) {
        std::vector<detail::WakeSlot*> woken;
        T taken = removeAt(position, woken);
        unlockAndWake(guard, woken);
        out = std::move(taken);
    }

    /// After a change of `items`: releases the lock, then wakes the consumers in `woken` and,
    /// when somebody waits on it, everyone waiting on `changed`.
    void unlockAndWake(std::unique_lock<QueueLock>& guard,
                       const std::vector<detail::WakeSlot*>& woken) {
        const bool notify = changedWaiters != 0;
        guard.unlock();
        signal(woken);
        if (notify) {
            changed.notify_all();
        }
    }

    /// Runs `tell` on the observer; an observer that fails is dropped, since it no longer
    /// matches `items`: its consumer builds a new one from the queue at its next choice.
    template <typename Tell>
    void tellObserver(Tell tell) noexcept {
        try {
            tell();
        } catch (...) {
            observer.reset();
        }
    }

    /// Unlinks the sleepers for which `pick(index)` holds, marks their slots and adds them to
    /// `woken`. Under the lock.
    template <typename Pick>
    void wakeWhere(std::vector<detail::WakeSlot*>& woken, Pick pick) {
        size_t kept = 0;
        for (size_t i = 0; i < sleepers.size(); ++i) {
            if (pick(i)) {
                everyChangeSleepers -= sleepers[i].everyChange ? size_t{1} : size_t{0};
                chooserWakeUpsIssued.fetch_add(1, std::memory_order_relaxed);
                setWord(*sleepers[i].slot, detail::WakeSlot::woken, woken);
            } else {
                sleepers[kept++] = sleepers[i];
            }
        }
        sleepers.resize(kept);
    }

    /// The sleepers that want every change, after a change. Under the lock.
    void wakeEveryChangeSleepers(std::vector<detail::WakeSlot*>& woken) {
        if (everyChangeSleepers != 0) {
            wakeWhere(woken, [&](size_t i) { return sleepers[i].everyChange; });
        }
    }

    /// Registers the consumer of a take request that chose nothing as asleep. Under the lock.
    void addSleeper(Request& request) {
        const bool everyChange = request.chooser->wakeOnEveryChange();
        sleepers.push_back(Sleeper{request.chooser, &request.slot, request.out, everyChange});
        everyChangeSleepers += everyChange ? size_t{1} : size_t{0};
    }

    /// Every sleeper, for `stop` and the destructor. Under the lock.
    void wakeAll(std::vector<detail::WakeSlot*>& woken) {
        wakeWhere(woken, [](size_t) { return true; });
    }

    /// Ends the wait of the thread waiting on `slot` with `value`; a thread blocked in the
    /// kernel is added to `woken`, to be woken after the lock is released. Under the lock. The
    /// waiting thread may leave as soon as the word changes, so nothing of the slot is touched
    /// after the exchange.
    static void setWord(detail::WakeSlot& slot, uint32_t value,
                        std::vector<detail::WakeSlot*>& woken) {
        if (slot.word.exchange(value, std::memory_order_acq_rel) == detail::WakeSlot::inKernel) {
            woken.push_back(&slot);
        }
    }

    /// Wakes the threads blocked on `woken`, after the lock is released. Only the slot's address
    /// goes to the kernel, which reads no memory for a wake: the slot may be gone already.
    static void signal(const std::vector<detail::WakeSlot*>& woken) noexcept {
        for (detail::WakeSlot* slot : woken) {
            detail::futexWake(&slot->word);
        }
    }

    /// An operation handed to the lock's owner: an append to an unbounded queue, or a choice of
    /// a `takeChosen` consumer. On the stack of the thread that waits for it.
    struct Request {
        /// Link of `inbox`, newest first.
        Request* next = nullptr;
        /// What the requester waits on.
        detail::WakeSlot slot;
        /// Set (release) once an owner has dealt with the request, before `slot` changes; a
        /// served take that chose nothing sleeps in `sleepers`.
        std::atomic<bool> served{false};
        bool take = false;
        // An append: constructs the element at the back of `items` from `arguments`.
        void (*emplace)(LimitedQueue&, void*) = nullptr;
        void* arguments = nullptr;
        uint64_t* sequenceOut = nullptr;
        std::exception_ptr failure;
        // A take.
        QueueChooser<T>* chooser = nullptr;
        T* out = nullptr;

        /// Ready to be submitted again.
        void reset() noexcept {
            next = nullptr;
            slot.word.store(detail::WakeSlot::asleep, std::memory_order_relaxed);
            served.store(false, std::memory_order_relaxed);
        }
    };

    /// The queue's lock as its operations hold it: whoever takes it first performs the requests
    /// handed in meanwhile, and whoever releases it performs those handed in while it held it.
    /// So a request whose submitter found the lock taken is performed by the owner, in the order
    /// of submission, before the owner lets go.
    class QueueLock {
      public:
        explicit QueueLock(LimitedQueue& owner) : queue(owner) {}
        void lock() {
            queue.lock.lock();
            queue.serveRequests();
        }
        void unlock() { queue.release(); }

      private:
        LimitedQueue& queue;
    };

    /// Hands `request` in; performs it (and everything handed in before it) at once when the
    /// lock is free.
    void submit(Request& request) {
        Request* head = inbox.load(std::memory_order_relaxed);
        do {
            request.next = head;
        } while (!inbox.compare_exchange_weak(head, &request, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
        // Sequentially consistent against `release`: either this finds the lock free, or its
        // owner finds the request after letting go.
        if (lock.try_lock()) {
            release();
        }
    }

    /// Waits until `request` is done and returns its word. A request not yet served is looked
    /// after every millisecond, in case its owner let go in a way that leaves requests behind
    /// (a `changed` waiter's unlock); a served take that chose nothing sleeps until woken.
    uint32_t awaitOwner(Request& request) {
        std::atomic<uint32_t>& word = request.slot.word;
        for (int spin = 0; spin < requestSpinLimit; ++spin) {
            const uint32_t value = word.load(std::memory_order_acquire);
            if (value != detail::WakeSlot::asleep) {
                return value;
            }
            if (request.served.load(std::memory_order_acquire)) {
                break;
            }
            detail::cpuRelax();
        }
        for (;;) {
            uint32_t value = detail::WakeSlot::asleep;
            if (!word.compare_exchange_strong(value, detail::WakeSlot::inKernel,
                                              std::memory_order_acq_rel) &&
                value != detail::WakeSlot::inKernel) {
                return value;
            }
            if (request.served.load(std::memory_order_acquire)) {
                detail::futexWait(word, detail::WakeSlot::inKernel);
            } else {
                detail::futexWaitFor(word, detail::WakeSlot::inKernel,
                                     std::chrono::milliseconds(1));
                if (word.load(std::memory_order_acquire) == detail::WakeSlot::inKernel &&
                    lock.try_lock()) {
                    release();
                }
            }
            value = word.load(std::memory_order_acquire);
            if (value != detail::WakeSlot::asleep && value != detail::WakeSlot::inKernel) {
                return value;
            }
        }
    }

    /// After a chooser failed on the owner's thread: chooses on the consumer's own thread under
    /// the lock, so that its exception leaves from there. Takes the choice, or sleeps like a
    /// served request that chose nothing; returns the request's word.
    uint32_t chooseOnThisThread(Request& request) {
        std::unique_lock<QueueLock> guard(queueLock);
        if (stopped.load(std::memory_order_seq_cst)) {
            return detail::WakeSlot::refused;
        }
        // Not between takes any more (`serve` ended that before the chooser failed there).
        const size_t position = request.chooser->choose(QueueView<T>{items, stamps, observer});
        if (position < items.size()) {
            becomeReturner(request.chooser);
            takeAt(guard, position, *request.out);
            return detail::WakeSlot::delivered;
        }
        request.reset();
        request.served.store(true, std::memory_order_relaxed);
        addSleeper(request);
        guard.unlock();
        return awaitOwner(request);
    }

    /// Appends through a request: performed by this thread when the lock is free, else by its
    /// owner. Returns like `emplace_back`.
    template <typename... Args>
    bool appendThroughOwner(uint64_t* sequenceOut, Args&&... args) {
        if (stopped.load(std::memory_order_seq_cst)) {
            return false;
        }
        auto arguments = std::forward_as_tuple(std::forward<Args>(args)...);
        using Arguments = decltype(arguments);
        Request request;
        request.arguments = &arguments;
        request.sequenceOut = sequenceOut;
        request.emplace = [](LimitedQueue& queue, void* context) {
            std::apply(
                [&queue](auto&&... values) {
                    queue.appendElement(std::forward<decltype(values)>(values)...);
                },
                std::move(*static_cast<Arguments*>(context)));
        };
        submit(request);
        const uint32_t word = awaitOwner(request);
        if (word == detail::WakeSlot::failed) {
            std::rethrow_exception(request.failure);
        }
        return word == detail::WakeSlot::delivered;
    }

    /// Performs every request handed in, in the order of submission. Under the lock.
    void serveRequests() {
        Request* newestFirst = inbox.exchange(nullptr, std::memory_order_acq_rel);
        if (newestFirst == nullptr) {
            return;
        }
        Request* oldestFirst = nullptr;
        while (newestFirst != nullptr) {
            Request* next = newestFirst->next;
            newestFirst->next = oldestFirst;
            oldestFirst = newestFirst;
            newestFirst = next;
        }
        while (oldestFirst != nullptr) {
            // Read before the request is done: its thread may leave at once.
            Request* next = oldestFirst->next;
            serve(*oldestFirst);
            oldestFirst = next;
        }
    }

    /// Performs one request under the lock, exactly as its thread would holding the lock.
    void serve(Request& request) {
        if (stopped.load(std::memory_order_seq_cst)) {
            finish(request, detail::WakeSlot::refused);
            return;
        }
        if (!request.take) {
            try {
                request.emplace(*this, request.arguments);
            } catch (...) {
                request.failure = std::current_exception();
                finish(request, detail::WakeSlot::failed);
                return;
            }
            if (request.sequenceOut != nullptr) {
                *request.sequenceOut = sequence;
            }
            ++sequence;
            wakeForAppended(pendingWakes, pendingReleases);
            servedChanges = true;
            finish(request, detail::WakeSlot::delivered);
            return;
        }
        // Its time between takes ends with this choice; what was left to it and is still
        // queued afterwards is placed again.
        const uint64_t promise = returners.empty() ? noPromise : takeReturner(*request.chooser);
        serveChoice(request);
        placeAgain(promise);
    }

    /// Performs the choice of a take request under the lock.
    void serveChoice(Request& request) {
        size_t position = items.size();
        try {
            position = request.chooser->choose(QueueView<T>{items, stamps, observer});
        } catch (...) {
            finish(request, detail::WakeSlot::failed);
            return;
        }
        if (position >= items.size()) {
            // Asleep until an append it wants (or a stop) wakes it, as if it had chosen nothing
            // holding the lock itself.
            request.served.store(true, std::memory_order_release);
            addSleeper(request);
            return;
        }
        // Whatever `out` held is released outside the lock.
        keepForRelease(*request.out, pendingReleases);
        *request.out = removeAt(position, pendingWakes);
        becomeReturner(request.chooser);
        servedChanges = true;
        finish(request, detail::WakeSlot::delivered);
    }

    void finish(Request& request, uint32_t value) {
        request.served.store(true, std::memory_order_release);
        setWord(request.slot, value, pendingWakes);
    }

    /// Lets go of the lock: performs what was handed in, releases the lock, then wakes whom the
    /// hold concerns and releases what it gave up. Requests handed in after the last look are
    /// taken care of by taking the lock again while it is free.
    void release() {
        if (unlockForWait) {
            // Inside `changed`'s wait, whose own mutex is held: nothing may notify it here. The
            // requests handed in meanwhile wait for the next owner (or look after themselves).
            unlockForWait = false;
            lock.unlock();
            return;
        }
        do {
            serveRequests();
            std::vector<detail::WakeSlot*> woken;
            woken.swap(pendingWakes);
            std::vector<T> released;
            released.swap(pendingReleases);
            const bool notify = servedChanges && changedWaiters != 0;
            servedChanges = false;
            lock.unlock();
            signal(woken);
            if (notify) {
                changed.notify_all();
            }
            // `released` goes here, outside the lock.
        } while (inbox.load(std::memory_order_seq_cst) != nullptr && lock.try_lock());
    }

    /// Waits on `changed` (until `deadline` if given) with the lock given up meanwhile; first
    /// tells the other waiters of changes made by requests performed in this hold.
    std::cv_status waitForChange(std::unique_lock<QueueLock>& guard,
                                 const std::chrono::system_clock::time_point* deadline = nullptr) {
        if (servedChanges && changedWaiters != 0) {
            changed.notify_all();
        }
        servedChanges = false;
        ++changedWaiters;
        unlockForWait = true;
        std::cv_status status = std::cv_status::no_timeout;
        if (deadline == nullptr) {
            changed.wait(guard);
        } else {
            status = changed.wait_until(guard, *deadline);
        }
        --changedWaiters;
        return status;
    }

    /// Oldest first. Guarded by `lock`.
    std::deque<T> items;
    /// The stamp of each element of `items`, same order, strictly growing. Guarded by `lock`.
    std::deque<uint64_t> stamps;
    /// Stamp of the next element accepted (also dropped-for elements). Guarded by `lock`.
    uint64_t nextStamp = 0;
    /// Told of every change of `items` while set; set by a `takeChosen` consumer. Guarded by
    /// `lock`.
    std::unique_ptr<QueueObserver<T>> observer;
    /// Largest number of elements; 0 means unbounded. Fixed at construction.
    const uint64_t capacity;
    /// Number given to the next element appended normally. Guarded by `lock`.
    uint64_t sequence = 0;
    /// Fixed at construction.
    const bool dropOldest;
    Lock lock;
    QueueLock queueLock{*this};
    /// Requests handed in and not yet performed, newest first.
    std::atomic<Request*> inbox{nullptr};
    /// Threads to wake and elements to release once the lock is let go. Guarded by `lock`.
    std::vector<detail::WakeSlot*> pendingWakes;
    std::vector<T> pendingReleases;
    /// Whether requests performed in this hold changed `items`. Guarded by `lock`.
    bool servedChanges = false;
    /// Threads waiting on `changed`. Guarded by `lock`.
    size_t changedWaiters = 0;
    /// Set just before `changed`'s wait lets go of the lock. Guarded by `lock`.
    bool unlockForWait = false;
    /// How often a requester tests its word before it blocks in the kernel. Only a request not
    /// yet served spins (a served take that chose nothing sleeps at once), and its owner is at
    /// work on the requests ahead of it: blocking then costs the owner a wake-up and the
    /// requester a trip through the scheduler, which under four producers and 64 consumers took
    /// more than the longer wait awake.
    static constexpr int requestSpinLimit = 1000;
    /// Notified (all waiters) after every change of `items` and on `stop`, when someone waits on
    /// it; waited on with the lock by everyone except the consumers of `takeChosen`.
    std::condition_variable_any changed;
    /// Consumers of `takeChosen` asleep, in the order they fell asleep. Guarded by `lock`.
    std::vector<Sleeper> sleepers;
    /// Of `sleepers`, those woken by every change. Guarded by `lock`.
    size_t everyChangeSleepers = 0;
    /// One consumer of `takeChosen` between takes: handed an element, not choosing again yet,
    /// with a chooser that `comesBack`; and the element left to it, if any.
    struct Returner {
        QueueChooser<T>* chooser;
        /// Stamp of the element left to it, or `noPromise`.
        uint64_t promise;
    };
    /// No stamp: stamps count up from 0 and never get here.
    static constexpr uint64_t noPromise = ~uint64_t{0};
    /// Consumers between takes, any order. Guarded by `lock`.
    ///
    /// Invariant, whenever the lock is free: until the queue stops, a chooser is in `returners`
    /// (and its `betweenTakes` is set) exactly when its consumer was handed an element by a
    /// choice, the chooser then said it `comesBack`, and since then no choice of its next
    /// request was made and it has not left. So it is in `returners` at most once and never
    /// while in `sleepers` (a consumer sleeps only after a choice, in the hold that made it),
    /// and the `place` argument may count on it to choose again. Every path in and out keeps
    /// it:
    /// - Handed an element: by the choice of its request, whoever performs it (`serveChoice`,
    ///   the requester or the lock's owner; also `chooseOnThisThread` after a failed choice),
    ///   or by an appender as a sleeper (`deliver`). Each counts it (`becomeReturner`) in the
    ///   hold of the choice, before its word says `delivered`, so its thread, which may run on
    ///   at once, finds `betweenTakes` set when it leaves without the lock.
    /// - Its next choice: `serve` ends its time between takes (`takeReturner`) before the
    ///   chooser runs, whatever the choice then does (take, sleep, fail: after a failure it
    ///   chooses again on its own thread as a consumer not between takes), and places the
    ///   element left to it again (`placeAgain`) in the same hold.
    /// - Leaving (`leaveChosen`, also a handler that declines tasks between takes, whose
    ///   chooser no longer `comesBack` from its next choice on): under the lock, and places the
    ///   element left to it again.
    /// - `stop` and the destructor forget every consumer between takes (every sleeper is woken
    ///   then, so nothing waits for them); `takeChosen` has no time-out.
    std::vector<Returner> returners;
    /// Of `returners`, those with an element left to them. Guarded by `lock`.
    size_t promisesHeld = 0;
    std::atomic<uint64_t> chooserWakeUpsIssued{0};
    std::atomic<uint64_t> chainWakeUpsIssued{0};
    std::atomic<uint64_t> elementsLeft{0};
    /// Set once by `stop`; every decision that depends on it is taken under `lock`.
    std::atomic<bool> stopped{false};
};

}  // namespace QV
