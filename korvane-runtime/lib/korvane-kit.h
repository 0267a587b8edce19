/*
 * The module kit: the parts every instrumentation module is built from.
 *
 *   KORVANE_CHECK(cond)       an internal invariant, checked in every build
 *   korvane::scoped_lock      holds a mutex for one scope
 *   korvane::module<State>    the module's plain, statically initialised
 *                             globals: state pointer, mutex, rank, generation
 *   korvane::active_lock      the module mutex, taken only when calls are to
 *                             be recorded (the module started if need be)
 *   korvane::record_tracker   handle -> record, name -> record, record
 *                             creation through the core, the reference tables
 *   KORVANE_REAL(name)        the real function, in either binding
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

#include <type_traits>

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

/* The core's table of a forked child's steps (korvane-core.h). */
extern "C" int korvane_core_add_fork_hook(void (*drop)(int child_records), void (*resume)(void));

namespace korvane
{

/* ---- the scoped lock ---------------------------------------------------------- */
class scoped_lock
{
  public:
    explicit scoped_lock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~scoped_lock() { pthread_mutex_unlock(&mutex_); }
    scoped_lock(const scoped_lock &) = delete;
    scoped_lock &operator=(const scoped_lock &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

/* ---- a module's globals ------------------------------------------------------
 * Define one per module, constant-initialised so that wrappers work before
 * main and after shutdown:
 *
 *     korvane::module<null_state> null_mod = KORVANE_MODULE_INIT;
 *
 * state is null until the first recorded call after core start-up (start()
 * creates it) and again after shutdown; it and every record are guarded by
 * mutex (recursive). generation grows with every start, so that a wrapper that
 * let go of the mutex around its real call can tell whether references it
 * took before are still alive. */
template <typename State> struct module {
    State *state;
    pthread_mutex_t mutex;
    int rank;
    unsigned generation;
};
#define KORVANE_MODULE_INIT                                                                        \
    {                                                                                              \
        nullptr, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, -1, 0                                     \
    }

/* ---- a forked child ----------------------------------------------------------
 * A copy of the process made by fork has one thread: the parent's others are
 * gone, and any runtime lock one of them held at that instant is held for
 * good. In the child, before anything else runs, every lock of the runtime is
 * put back to its initial state (never taken) and the state it guarded is
 * dropped; its memory stays with the child, since freeing it could walk
 * structures another thread was in the middle of changing.
 *
 * Puts a module mutex back to its initial, unlocked state. Returns whether it
 * was free at the fork, i.e. whether what it guards is whole and may be read.
 * Only for a forked child that runs no other thread yet. */
inline bool reset_lock_in_child(pthread_mutex_t &mutex)
{
    /* Held by a thread that is not in the child (the forking thread has a
     * new id there too), a recursive mutex refuses the try. */
    const bool was_free = pthread_mutex_trylock(&mutex) == 0;
    const pthread_mutex_t initial = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    mutex = initial;
    return was_free;
}

/* The module as it is before its first start: the lock reset, the parent's
 * state dropped (not freed), the generation moved on so that nothing taken
 * from the old state is trusted. Returns whether the state was whole at the
 * fork (see reset_lock_in_child); the caller may read the dropped state,
 * given as *old_state, only then. */
template <typename State>
inline bool forget_in_child(module<State> &mod, State **old_state = nullptr)
{
    const bool whole = reset_lock_in_child(mod.mutex);
    if (old_state) *old_state = mod.state;
    mod.state = nullptr;
    mod.generation++;
    return whole;
}

/* Registers, when the library loads, forget_in_child(mod) as the module's
 * step in a forked child. A module with more to do registers its own. */
#define KORVANE_FORGET_IN_CHILD(mod)                                                               \
    __attribute__((constructor)) static void korvane_fork_hook_##mod(void)                         \
    {                                                                                              \
        korvane_core_add_fork_hook([](int) { korvane::forget_in_child(mod); }, nullptr);           \
    }

/* What a module tells the kit to start it. */
struct module_info {
    korvane_module_id mod_id;
    korvane_module_funcs funcs;
    int rec_size;          /* bytes per record */
    int requested_records; /* record memory asked of the core */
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
        pthread_mutex_lock(&mutex_);
        active_ = !korvane_core_disabled_instrumentation() && ensure_started(mod, info, on_start);
    }
    ~active_lock() { pthread_mutex_unlock(&mutex_); }
    explicit operator bool() const { return active_; }
    active_lock(const active_lock &) = delete;
    active_lock &operator=(const active_lock &) = delete;

  private:
    pthread_mutex_t &mutex_;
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
