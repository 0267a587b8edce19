/*
 * The module kit: the parts every instrumentation module is built from.
 *
 *   KORVANE_CHECK(cond)       an internal invariant, checked in every build
 *   korvane::module_mutex     the module lock: cheap, re-entrant per thread
 *   korvane::scoped_lock      holds a lock for one scope
 *   korvane::core_active, core_wtime
 *                             the core's state and clock, inline
 *   korvane::module<State>    the module's plain, statically initialised
 *                             globals: state pointer, mutex, rank, generation
 *   korvane::active_lock      the module mutex, taken only when calls are to
 *                             be recorded (the module started if need be)
 *   korvane::record_tracker   handle -> record, name -> record, record
 *                             creation through the core, the reference tables
 *   KORVANE_REAL(name)        the real function, in either binding
 *   KORVANE_DEFINE_MODULE(def) registers the module's definition (korvane.h)
 *   korvane_kit_fd_*, korvane_kit_stream_record_name, korvane_kit_access_mix
 *                             what one module asks of another: the kit
 *                             relays it to whichever module's definition
 *                             answers, so that no module calls another
 *
 * The shared-record reduction (korvane_shared_record_redux) and its record
 * layout description are C and live in korvane-common.h; the wrap tables and
 * their expansion in korvane-kit-wrapping.h. C++ only, not installed.
 *
 * Lock order, as everywhere in the runtime: module mutex, then tracing mutex,
 * then core mutex. The real call and the clock readings happen outside every
 * lock: a wrapper reads the clock, makes the real call, reads the clock, and
 * only then takes its active_lock.
 */
#ifndef KORVANE_KIT_H
#define KORVANE_KIT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KORVANE_HAVE_SINGLE_THREADED 1
#else
#define KORVANE_HAVE_SINGLE_THREADED 0
#endif

#include "korvane-clock.h"
#include "korvane-common.h"
#include "korvane-visibility.h"
#include "korvane.h"

/* ---- invariants -------------------------------------------------------------
 * A state or record the core guarantees but that is missing is a programming
 * error: stop the process rather than write a wrong log, in every build type. */
extern "C" void korvane_kit_check_failed(const char *file, int line, const char *func,
                                         const char *cond) __attribute__((noreturn, cold));
#define KORVANE_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (__builtin_expect(!(cond), 0))                                                          \
            korvane_kit_check_failed(__FILE__, __LINE__, __func__, #cond);                         \
    } while (0)

/* The core's published state (korvane-core.cpp): null while instrumentation
 * is off. */
struct korvane_core_runtime;
extern std::atomic<korvane_core_runtime *> korvane_core;

/* ---- what modules ask of each other ---------------------------------------------
 * A module never calls another: it asks the kit, which asks the definitions
 * that answer (korvane.h), in module-id order, the first answer winning. Call
 * them with no module lock held: the answering module takes its own. */
extern "C" {
/* The record name an open descriptor leads to, or null (no module tracks
 * it). The name is the core's and lives as long as the session. */
const char *korvane_kit_fd_record_name(int fd);
/* The record name of an open stream, or null. */
const char *korvane_kit_stream_record_name(FILE *stream);
/* A descriptor that the C library is about to close out of the modules'
 * sight (a stream's): it leads nowhere from now on. The ticket goes to
 * korvane_kit_fd_closed after the close, with the close's clock readings,
 * or nowhere when the close did not happen. */
korvane_fd_ticket korvane_kit_fd_closing(int fd);
void korvane_kit_fd_closed(korvane_fd_ticket ticket, double tm1, double tm2);
/* The mix of a file's plain reads and writes from the first module that
 * knows the record; 0, or -1 when none does. */
int korvane_kit_access_mix(korvane_record_id rec_id, korvane_access_mix *mix);
}

namespace korvane
{

/* ---- the module lock -----------------------------------------------------------
 * Every intercepted call that is recorded takes its module's lock once, so it
 * must cost as little as the hardware allows: one atomic exchange to take it
 * and a plain release store to let it go (a pthread mutex pays a second atomic
 * operation to let go, and a recursive one more bookkeeping besides).
 *
 * Re-entrant per thread, as a module calls into itself now and then (a stream
 * opened on a descriptor asks the descriptor's module under its own lock, a
 * record's creation may come back through an intercepted call). The holder is
 * told by its thread pointer; `owner` is written only by the holder, so a
 * thread that reads its own pointer there holds the lock.
 *
 * A process that never started a second thread (most serial programs) does
 * without the atomic operation altogether.
 *
 * A waiter spins briefly and then yields the processor until the holder lets
 * go: holders keep the lock for a few hundred instructions of bookkeeping, never
 * across a real call. Constant-initialised (all zero), so it works before main
 * and after shutdown. */
class module_mutex
{
  public:
    void lock()
    {
        const uintptr_t self = thread_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            depth_++;
            return;
        }
        if (single_threaded())
            word_.store(1, std::memory_order_relaxed); /* nobody to exclude or wait for */
        else if (__builtin_expect(word_.exchange(1, std::memory_order_acquire) != 0, 0))
            wait();
        /* The depth first: a signal handler of this thread that comes in
         * between and finds itself the owner must not let go of the lock. */
        depth_ = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        owner_.store(self, std::memory_order_relaxed);
    }
    /* Takes the lock only if that needs no wait (re-entering included); true
     * when the caller now holds it. For a caller that may not wait, such as a
     * signal handler that must not wait for the thread it interrupted. */
    bool try_lock()
    {
        const uintptr_t self = thread_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            depth_++;
            return true;
        }
        if (single_threaded()) {
            if (word_.load(std::memory_order_relaxed) != 0) return false;
            word_.store(1, std::memory_order_relaxed);
        } else if (word_.exchange(1, std::memory_order_acquire) != 0) {
            return false;
        }
        depth_ = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        owner_.store(self, std::memory_order_relaxed);
        return true;
    }
    void unlock()
    {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        word_.store(0, std::memory_order_release);
    }
    /* In a process copy made by fork: whoever held the lock in the parent does
     * not exist here. Only for a copy's single thread, before any other use.
     * Returns whether the lock was free at the fork, i.e. whether what it
     * guards was left whole and may be read. */
    bool reset_after_fork()
    {
        const bool was_free = word_.load(std::memory_order_relaxed) == 0;
        owner_.store(0, std::memory_order_relaxed);
        depth_ = 0;
        word_.store(0, std::memory_order_release);
        return was_free;
    }
    /* Whether the calling thread holds the lock (for checks and tests). */
    bool held_by_caller() const { return owner_.load(std::memory_order_relaxed) == thread_id(); }

  private:
    friend class module_gate;
    static uintptr_t thread_id()
    {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
        return (uintptr_t)__builtin_thread_pointer();
#else
        return (uintptr_t)pthread_self();
#endif
    }
    /* While a process has only ever had one thread, the C library says so;
     * the flag turns false before a second thread starts, never while this
     * thread holds the lock. */
    static bool single_threaded()
    {
#if KORVANE_HAVE_SINGLE_THREADED
        return __libc_single_threaded != 0;
#else
        return false;
#endif
    }
    KORVANE_EXPORT void wait(); /* exported for the modules built outside the library */

    std::atomic<int> word_{0};
    std::atomic<uintptr_t> owner_{0};
    int depth_ = 0; /* the holder's nesting; touched only by the holder */
};

/* ---- the scoped lock ---------------------------------------------------------- */
inline void lock_mutex(pthread_mutex_t &mutex) { pthread_mutex_lock(&mutex); }
inline void unlock_mutex(pthread_mutex_t &mutex) { pthread_mutex_unlock(&mutex); }
inline void lock_mutex(module_mutex &mutex) { mutex.lock(); }
inline void unlock_mutex(module_mutex &mutex) { mutex.unlock(); }

template <typename Mutex> class scoped_lock
{
  public:
    explicit scoped_lock(Mutex &mutex) : mutex_(mutex) { lock_mutex(mutex_); }
    ~scoped_lock() { unlock_mutex(mutex_); }
    scoped_lock(const scoped_lock &) = delete;
    scoped_lock &operator=(const scoped_lock &) = delete;

  private:
    Mutex &mutex_;
};

/* ---- the module gate ------------------------------------------------------------
 * Lets a module's calls on different files run side by side. Each such call
 * enters the gate shared and then locks only its file; whatever changes what
 * those calls reach (the state, a descriptor table, the descriptions, the
 * records as a whole) takes the module mutex and closes the gate, which waits
 * until no call is inside and keeps new ones out until it opens again.
 *
 * A call inside announces itself in one of kit_gate_stripes counters, each on
 * a cache line of its own; a thread keeps its stripe, so that threads working
 * on separate files touch no line in common (a single counter would be
 * written by every call of every thread). Closing sets the flag first, then
 * waits for every stripe to drain: a call that came in after it sees the
 * flag and steps back out until the gate opens (both sides are sequentially
 * consistent, so one of them always sees the other).
 *
 * Re-entry, for a module's calls into itself and signal handlers:
 *  - a thread that holds the gate closed passes its shared entry freely;
 *  - a thread inside the gate can close it only if it already holds it
 *    closed: waiting for the calls inside would wait for itself, and taking
 *    the mutex could wait for a thread that waits for this one. lock() then
 *    refuses, and the caller records nothing;
 *  - a thread inside the gate that enters again (a signal handler) takes a
 *    file's lock only when that needs no wait (see record_guard).
 * A process that never started a second thread does without the atomic
 * operations, as module_mutex does.
 *
 * Constant-initialised (all zero). */
constexpr int kit_gate_stripes = 16;

/* Shared entries of the calling thread, in any gate. */
extern __thread int kit_gate_depth __attribute__((tls_model("initial-exec")));
/* The calling thread's stripe plus one, 0 until it has one. */
extern __thread unsigned char kit_gate_stripe __attribute__((tls_model("initial-exec")));

class module_gate
{
  public:
    /* A shared entry for one scope; never fails. Cheap: one atomic addition
     * on the thread's own stripe and one load of the flag. */
    class shared
    {
      public:
        shared(module_gate &gate, const module_mutex &mutex) : stripe_(nullptr)
        {
            kit_gate_depth++;
            if (module_mutex::single_threaded()) return; /* nobody to wait for or exclude */
            stripe_ = &gate.stripes_[stripe_index()].inside;
            stripe_->fetch_add(1, std::memory_order_seq_cst);
            if (__builtin_expect(gate.closed_.load(std::memory_order_seq_cst) != 0, 0) &&
                !mutex.held_by_caller())
                gate.wait_open(*stripe_);
        }
        ~shared()
        {
            if (stripe_) stripe_->fetch_sub(1, std::memory_order_release);
            kit_gate_depth--;
        }
        shared(const shared &) = delete;
        shared &operator=(const shared &) = delete;

        /* Whether the process had one thread at the entry. */
        bool alone() const { return stripe_ == nullptr; }

      private:
        std::atomic<int> *stripe_; /* null: the process had one thread */
    };

    /* Takes the module mutex and closes the gate; false (nothing taken) when
     * the caller is inside the gate without holding it closed. Re-entrant for
     * the thread that holds it. */
    bool lock(module_mutex &mutex)
    {
        if (!mutex.held_by_caller() && kit_gate_depth > 0) return false;
        mutex.lock();
        if (closed_depth_++ == 0) close();
        return true;
    }
    void unlock(module_mutex &mutex)
    {
        if (--closed_depth_ == 0) closed_.store(0, std::memory_order_release);
        mutex.unlock();
    }

    /* A record's own lock: one int of the module's per-record state (zero:
     * free), taken by a call inside the gate for the record it changes, and
     * held for that scope. A call holds at most one, and never closes the
     * gate while it does; so a call waits only for calls that wait for
     * nothing. In a process with one thread it is not taken (nobody to
     * exclude); a thread inside the gate more than once (a signal handler)
     * only takes a free one, since the holder may be the call it
     * interrupted. Test with `if (!guard) ...`: false means not held, and
     * nothing is to be recorded. */
    class record_guard
    {
      public:
        record_guard(const shared &inside, int &word) : word_(nullptr), held_(true)
        {
            if (inside.alone()) return;
            if (__builtin_expect(__atomic_exchange_n(&word, 1, __ATOMIC_ACQUIRE) != 0, 0)) {
                if (kit_gate_depth > 1)
                    held_ = false;
                else
                    wait_record(word);
            }
            if (held_) word_ = &word;
        }
        ~record_guard()
        {
            if (word_) __atomic_store_n(word_, 0, __ATOMIC_RELEASE);
        }
        explicit operator bool() const { return held_; }
        record_guard(const record_guard &) = delete;
        record_guard &operator=(const record_guard &) = delete;

      private:
        int *word_;
        bool held_;
    };

    /* In a process copy made by fork, for its single thread (see
     * module_mutex::reset_after_fork). Returns whether no call was inside at
     * the fork and the gate was open, i.e. whether what it guards is whole. */
    bool reset_after_fork()
    {
        bool whole = closed_.load(std::memory_order_relaxed) == 0;
        for (auto &stripe : stripes_) {
            whole = whole && stripe.inside.load(std::memory_order_relaxed) == 0;
            stripe.inside.store(0, std::memory_order_relaxed);
        }
        closed_.store(0, std::memory_order_relaxed);
        closed_depth_ = 0;
        kit_gate_depth = 0;
        return whole;
    }

  private:
    struct alignas(64) stripe {
        std::atomic<int> inside;
    };

    static unsigned stripe_index()
    {
        if (__builtin_expect(kit_gate_stripe == 0, 0)) assign_stripe();
        return kit_gate_stripe - 1u;
    }
    KORVANE_EXPORT static void assign_stripe();
    /* Sets the flag and waits for the stripes to drain. */
    KORVANE_EXPORT void close();
    /* Steps out of the gate until it opens, then in again. */
    KORVANE_EXPORT void wait_open(std::atomic<int> &mine);
    /* Spins, then yields, until the record's lock is had. */
    KORVANE_EXPORT static void wait_record(int &word);

    stripe stripes_[kit_gate_stripes];
    std::atomic<int> closed_{0};
    int closed_depth_ = 0; /* the mutex holder's nesting; touched only by it */
};

/* ---- the core, as the wrappers see it ------------------------------------------
 * Inline forms of korvane_core_disabled_instrumentation and korvane_core_wtime
 * for the runtime's own modules: every intercepted call asks both, and a call
 * into the library's exported functions costs more than the answer. */
#if KORVANE_MODULE_OUTSIDE_RUNTIME
/* A module built into the application (PnetCDF) sees only what the library
 * exports. */
inline bool core_active(void) { return !korvane_core_disabled_instrumentation(); }
inline double core_wtime(void) { return korvane_core_wtime(); }
#else
inline bool core_active(void)
{
    return korvane_core.load(std::memory_order_acquire) != nullptr;
}

inline double core_wtime(void)
{
    return core_active() ? korvane_clock_since_origin() : 0.0;
}
#endif

/* ---- a module's globals ------------------------------------------------------
 * Define one per module, constant-initialised so that wrappers work before
 * main and after shutdown:
 *
 *     korvane::module<null_state> null_mod = KORVANE_MODULE_INIT;
 *
 * state is null until the first recorded call after core start-up (start()
 * creates it) and again after shutdown; it and every record are guarded by
 * mutex (re-entrant). generation grows with every start, so that a wrapper that
 * let go of the mutex around its real call can tell whether references it
 * took before are still alive. */
template <typename State> struct module {
    State *state;
    module_mutex mutex;
    int rank;
    unsigned generation;
};
#define KORVANE_MODULE_INIT                                                                        \
    {                                                                                              \
        nullptr, {}, -1, 0                                                                         \
    }

/* ---- a forked child ----------------------------------------------------------
 * A copy of the process made by fork has one thread: the parent's others are
 * gone, and any runtime lock one of them held at that instant is held for
 * good. In the child, before anything else runs, every lock of the runtime is
 * put back to its initial state (never taken) and the state it guarded is
 * dropped; its memory stays with the child, since freeing it could walk
 * structures another thread was in the middle of changing.
 *
 * forget_in_child: the module as it is before its first start, the lock
 * reset, the parent's state dropped (not freed), the generation moved on so
 * that nothing taken from the old state is trusted. Returns whether the state
 * was whole at the fork (module_mutex::reset_after_fork); the caller may read
 * the dropped state, given as *old_state, only then. */
template <typename State>
inline bool forget_in_child(module<State> &mod, State **old_state = nullptr)
{
    const bool whole = mod.mutex.reset_after_fork();
    if (old_state) *old_state = mod.state;
    mod.state = nullptr;
    mod.generation++;
    return whole;
}

/* A definition's fork_drop for a module with nothing more to do than
 * forget_in_child(mod):  .fork_drop = KORVANE_FORGET_IN_CHILD(mod). */
#define KORVANE_FORGET_IN_CHILD(mod) [](int) { korvane::forget_in_child(mod); }

/* Registers the module's definition (a static constant korvane_module_def)
 * when the library loads, ahead of any constructor that may start a core. */
#define KORVANE_DEFINE_MODULE(def)                                                                 \
    __attribute__((constructor(101))) static void korvane_define_##def(void)                       \
    {                                                                                              \
        korvane_core_define_module(&def);                                                          \
    }

/* What a module tells the kit to start it. */
struct module_info {
    korvane_module_id mod_id;     /* the core calls the definition of this id */
    int rec_size;                 /* bytes per record */
    int requested_records;        /* records asked of the core at the default record
                                   * memory; KORVANE_MODMEM scales them */
    int *mem_alignment = nullptr; /* if not null, receives KORVANE_MEMALIGN's alignment */
};

/* Registers the module with the core and allocates its zeroed state of
 * state_size bytes; null (the module unregistered again) when the core grants
 * less than one record or memory is short. *rank receives the process rank.
 * Caller holds the module mutex. */
extern "C" void *korvane_kit_start_module(const module_info *info, size_t state_size, int *rank);

/* Starts the module (with the mutex held) unless it is running. on_start, if
 * given, runs after the state exists (the stream module tracks the standard
 * streams there). */
template <typename State>
inline bool ensure_started(module<State> &mod, const module_info &info,
                           void (*on_start)(void) = nullptr)
{
    if (mod.state) return true;
    mod.state = static_cast<State *>(korvane_kit_start_module(&info, sizeof(State), &mod.rank));
    if (!mod.state) return false;
    mod.generation++;
    if (on_start) on_start();
    return true;
}

/* The module mutex, held for one scope only when calls are to be recorded:
 * instrumentation is on and the module runs (started here on the first call
 * that finds the core active). Test with `if (!lock) return ret;`; the mutex
 * is released at the end of the scope either way. */
class active_lock
{
  public:
    template <typename State>
    active_lock(module<State> &mod, const module_info &info, void (*on_start)(void) = nullptr)
        : mutex_(mod.mutex)
    {
        mutex_.lock();
        active_ = core_active() && ensure_started(mod, info, on_start);
    }
    ~active_lock() { mutex_.unlock(); }
    explicit operator bool() const { return active_; }
    active_lock(const active_lock &) = delete;
    active_lock &operator=(const active_lock &) = delete;

  private:
    module_mutex &mutex_;
    bool active_;
};

/* ---- record tracking ----------------------------------------------------------
 * The records of one module. Ref is the module's per-record reference; its
 * first member must be the pointer to the record in the core's memory
 * (`Record *rec`), the rest is the module's per-file state (offsets, last
 * ends), zeroed at creation. Handle is the value applications name an open
 * file by (FILE *, MPI_File, an int id); trackers without handles use void *.
 *
 * Two tables: by record id (owns the references) and by handle (owns
 * nothing). The last handle and the last name looked up are remembered,
 * since programs mostly call on one file many times in a row. Plain data:
 * lives zeroed inside the module's state. Caller holds the module mutex. */
constexpr size_t kit_last_name_max = 256;

template <typename Ref, typename Handle = void *> struct record_tracker {
    void *rec_id_hash; /* record id -> Ref; owns the references */
    void *handle_hash; /* Handle -> Ref; owns nothing */
    int rec_count;
    Handle last_handle;
    Ref *last_handle_ref;
    Ref *last_name_ref;
    char last_name[kit_last_name_max];

    static_assert(std::is_trivially_copyable<Handle>::value, "handles are plain values");

    /* The reference of a record id, or null. */
    Ref *by_id(korvane_record_id id)
    {
        return static_cast<Ref *>(korvane_lookup_record_ref(rec_id_hash, &id, sizeof(id)));
    }

    /* The reference of the record named `name` (created through the core,
     * with its id and rank set, when new), or null when it cannot be made.
     * fs_info, if given, receives the file system of the name. */
    Ref *by_name(korvane_module_id mod_id, int rank, const char *name, int rec_size,
                 korvane_fs_info *fs_info = nullptr)
    {
        if (last_name_ref && strcmp(name, last_name) == 0) return last_name_ref;
        Ref *ref = create(mod_id, rank, korvane_core_gen_record_id(name), name, rec_size, fs_info);
        if (!ref) return nullptr;
        const size_t len = strlen(name);
        if (len < kit_last_name_max) {
            memcpy(last_name, name, len + 1);
            last_name_ref = ref;
        } else {
            last_name_ref = nullptr;
        }
        return ref;
    }

    /* The reference of record id `id` named `name`, created when new. */
    Ref *create(korvane_module_id mod_id, int rank, korvane_record_id id, const char *name,
                int rec_size, korvane_fs_info *fs_info = nullptr)
    {
        if (Ref *ref = by_id(id)) return ref;
        return static_cast<Ref *>(korvane_kit_create_record(
            &rec_id_hash, &rec_count, mod_id, rank, id, name, rec_size, sizeof(Ref), fs_info));
    }

    /* The reference an open handle leads to, or null. */
    Ref *by_handle(Handle handle)
    {
        if (last_handle_ref && memcmp(&last_handle, &handle, sizeof(Handle)) == 0)
            return last_handle_ref;
        auto *ref =
            static_cast<Ref *>(korvane_lookup_record_ref(handle_hash, &handle, sizeof(Handle)));
        if (ref) {
            last_handle = handle;
            last_handle_ref = ref;
        }
        return ref;
    }

    /* A handle leads to at most one record: whatever it led to before (a
     * value reused after a close we never saw) no longer applies. */
    void map(Handle handle, Ref *ref)
    {
        unmap(handle);
        korvane_add_record_ref(&handle_hash, &handle, sizeof(Handle), ref);
    }

    /* Forgets the handle; returns the reference it led to, or null. */
    Ref *unmap(Handle handle)
    {
        last_handle_ref = nullptr;
        return static_cast<Ref *>(korvane_delete_record_ref(&handle_hash, &handle, sizeof(Handle)));
    }

    /* Calls fn(ref) for every record, in creation order. */
    template <typename Fn> void each(Fn fn)
    {
        korvane_iter_record_refs(
            rec_id_hash,
            [](void *ref, void *user) { (*static_cast<Fn *>(user))(static_cast<Ref *>(ref)); },
            &fn);
    }

    /* Drops both tables and frees every reference. */
    void clear()
    {
        last_handle_ref = nullptr;
        last_name_ref = nullptr;
        korvane_clear_record_refs(&handle_hash, 0);
        korvane_clear_record_refs(&rec_id_hash, 1);
    }
};

/* ---- shutdown and reduction callbacks ------------------------------------------
 * The core calls them with no module lock held; these helpers take it. */

/* The shutdown callback's work: calls before(ref) for every record (to free
 * per-file state), drops the tables and the state, and reports the bytes of
 * the records, which lie at the start of the module's slice. */
template <typename State, typename Before>
inline void shutdown_module(module<State> &mod, int rec_size, int *buf_sz, Before before)
{
    scoped_lock lock(mod.mutex);
    KORVANE_CHECK(mod.state);
    const int count = mod.state->records.rec_count;
    mod.state->records.each(before);
    mod.state->records.clear();
    free(mod.state);
    mod.state = nullptr;
    *buf_sz = count * rec_size;
}

template <typename State> inline void shutdown_module(module<State> &mod, int rec_size, int *buf_sz)
{
    shutdown_module(mod, rec_size, buf_sz, [](void *) {});
}

/* The reduction callback's work: korvane_shared_record_redux over the
 * module's records with its layout. */
template <typename State>
inline void reduce_module(module<State> &mod, const korvane_record_layout &layout, void *buf,
                          MPI_Comm comm, korvane_record_id *shared_recs, int shared_rec_count)
{
    scoped_lock lock(mod.mutex);
    KORVANE_CHECK(mod.state);
    korvane_shared_record_redux(&layout, mod.state->records.rec_id_hash, buf,
                                &mod.state->records.rec_count, comm, shared_recs, shared_rec_count);
}

/* ---- compile-time type check of a wrapper ----------------------------------------
 * The C library declares many functions noexcept in C++; that is no part of
 * the C type the application calls through. */
template <typename T> struct c_function_type {
    using type = T;
};
template <typename R, typename... A> struct c_function_type<R (*)(A...) noexcept> {
    using type = R (*)(A...);
};
template <typename R, typename... A> struct c_function_type<R (*)(A..., ...) noexcept> {
    using type = R (*)(A..., ...);
};

} // namespace korvane

#endif /* KORVANE_KIT_H */
