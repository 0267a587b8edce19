/*
 * The null module: the smallest complete instrumentation module and the
 * template for the others. It intercepts one made-up library function,
 *
 *     int foo(const char *name, int arg);   (negative on failure)
 *
 * keeps one record per name, and hands its records to the core at shutdown.
 * Its shape is every module's shape: one state pointer that is null until the
 * first intercepted call after core start-up registers the module, one
 * recursive mutex, a reference table by record id that owns the references,
 * and callbacks for the core's shutdown (this module has no reduction).
 *
 * Locking: null_runtime_mutex guards the state and every record; the real
 * call and the clock readings happen outside it, and the core's functions are
 * called with it held (module mutex first, core mutex second).
 */
#include <assert.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"
#include "korvane-null-log-format.h"
#include "korvane-visibility.h"
#include "korvane.h"

/* foo is not part of the runtime: a program that never defines it still links
 * (the reference is weak), and then nobody can call the wrapper either. */
extern "C" int __real_foo(const char *name, int arg) __attribute__((weak));

namespace
{

struct null_record_ref {
    korvane_null_record *record_p;
};

/* Names up to this length are remembered for the next call. */
constexpr size_t NULL_LAST_NAME_MAX = 256;

struct null_runtime_state {
    void *rec_id_hash; /* record id -> null_record_ref, owns the references */
    int rec_count;
    /* The name recorded last and its reference (null when none): most calls
     * in a row name the same file, and comparing the name costs less than
     * hashing it and looking the hash up. */
    null_record_ref *last_ref;
    char last_name[NULL_LAST_NAME_MAX];
};

null_runtime_state *null_runtime = nullptr;
pthread_mutex_t null_runtime_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int my_rank = -1;

/* Holds the module mutex for one scope. */
struct null_lock {
    null_lock() { pthread_mutex_lock(&null_runtime_mutex); }
    ~null_lock() { pthread_mutex_unlock(&null_runtime_mutex); }
    null_lock(const null_lock &) = delete;
    null_lock &operator=(const null_lock &) = delete;
};

/* Hands the records, which lie contiguously at the start of the module's
 * slice in creation order, to the core and drops the module's state. */
void null_shutdown(void ** /* null_buf: left at the slice */, int *null_buf_sz)
{
    null_lock lock;
    assert(null_runtime);
    if (!null_runtime) {
        /* Unreachable while the core keeps its contract: a registered module
         * has its state. Write nothing rather than guess. */
        *null_buf_sz = 0;
        return;
    }
    *null_buf_sz = null_runtime->rec_count * (int)sizeof(korvane_null_record);
    korvane_clear_record_refs(&null_runtime->rec_id_hash, 1);
    free(null_runtime);
    null_runtime = nullptr;
}

void null_runtime_initialize()
{
    korvane_module_funcs funcs = {nullptr, null_shutdown};
    int buf_size = 1024 * (int)sizeof(korvane_null_record);
    korvane_core_register_module(KORVANE_NULL_MOD, funcs, &buf_size, &my_rank, nullptr);
    if (buf_size < (int)sizeof(korvane_null_record)) {
        korvane_core_unregister_module(KORVANE_NULL_MOD);
        return;
    }
    null_runtime = (null_runtime_state *)calloc(1, sizeof(null_runtime_state));
    if (!null_runtime) korvane_core_unregister_module(KORVANE_NULL_MOD);
}

null_record_ref *null_track_new_record(korvane_record_id rec_id, const char *name)
{
    null_record_ref *ref = (null_record_ref *)calloc(1, sizeof(null_record_ref));
    if (!ref) return nullptr;
    if (!korvane_add_record_ref(&null_runtime->rec_id_hash, &rec_id, sizeof(rec_id), ref)) {
        free(ref);
        return nullptr;
    }
    korvane_null_record *rec = (korvane_null_record *)korvane_core_register_record(
        rec_id, name, KORVANE_NULL_MOD, sizeof(korvane_null_record), nullptr);
    if (!rec) {
        korvane_delete_record_ref(&null_runtime->rec_id_hash, &rec_id, sizeof(rec_id));
        free(ref);
        return nullptr;
    }
    rec->base_rec.id = rec_id;
    rec->base_rec.rank = my_rank;
    ref->record_p = rec;
    null_runtime->rec_count++;
    return ref;
}

} // namespace

extern "C" KORVANE_EXPORT int __wrap_foo(const char *name, int arg)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_foo ? __real_foo(name, arg) : -1;
    double tm2 = korvane_core_wtime();

    null_lock lock;
    if (korvane_core_disabled_instrumentation()) return ret;
    if (!null_runtime) null_runtime_initialize();
    if (!null_runtime) return ret;
    if (ret < 0 || !name) return ret;

    null_record_ref *ref = null_runtime->last_ref;
    if (!ref || strcmp(name, null_runtime->last_name) != 0) {
        korvane_record_id rec_id = korvane_core_gen_record_id(name);
        ref = (null_record_ref *)korvane_lookup_record_ref(null_runtime->rec_id_hash, &rec_id,
                                                           sizeof(rec_id));
        if (!ref) ref = null_track_new_record(rec_id, name);
        if (!ref) return ret;
        const size_t len = strlen(name);
        if (len < NULL_LAST_NAME_MAX) {
            memcpy(null_runtime->last_name, name, len + 1);
            null_runtime->last_ref = ref;
        } else {
            null_runtime->last_ref = nullptr;
        }
    }

    korvane_null_record *rec = ref->record_p;
    rec->counters[NULL_FOOS] += 1;
    if (rec->counters[NULL_FOO_MAX_DAT] < arg) {
        rec->counters[NULL_FOO_MAX_DAT] = arg;
        rec->fcounters[NULL_F_FOO_MAX_DURATION] = tm2 - tm1;
    }
    if (rec->fcounters[NULL_F_FOO_TIMESTAMP] == 0 || rec->fcounters[NULL_F_FOO_TIMESTAMP] > tm1)
        rec->fcounters[NULL_F_FOO_TIMESTAMP] = tm1;
    return ret;
}
