/*
 * The null module: the smallest complete instrumentation module and the
 * template for the others. It intercepts one made-up library function,
 *
 *     int foo(const char *name, int arg);   (negative on failure)
 *
 * keeps one record per name, and hands its records to the core at shutdown.
 * Every module has this shape, built from the kit (korvane-kit.h):
 *
 *   - a wrap table (korvane-null-wraps.h), one row per wrapped function;
 *   - a record layout, which says how copies of a record that several
 *     processes keep are reduced (this module has no reduction: its records
 *     are never shared, so it gives the core no reduction callback);
 *   - a state holding a record_tracker named `records`, in a
 *     korvane::module with the module mutex, started by the first recorded
 *     call after core start-up;
 *   - its definition (korvane_module_def, registered once with
 *     KORVANE_DEFINE_MODULE): what the core calls (reduce, shutdown,
 *     release, process log, a forked child's drop) and what it answers for
 *     other modules; and its record memory request, in module_info;
 *   - wrappers: clock, real call, clock outside every lock, then the
 *     module's active_lock and the record update.
 */
#include <stdlib.h>
#include <string.h>

#include "korvane-kit.h"
#include "korvane-null-log-format.h"

/* foo is not part of the runtime and no header declares it: its type is
 * given here, and the wrap table is checked against it. */
extern "C" int foo(const char *name, int arg);

#define KORVANE_WRAP_TABLE "korvane-null-wraps.h"
#include "korvane-kit-wrapping.h"

namespace
{

constexpr int NULL_REC_SIZE = (int)sizeof(korvane_null_record);

struct null_record_ref {
    korvane_null_record *rec;
};

struct null_state {
    korvane::record_tracker<null_record_ref> records;
};

korvane::module<null_state> null_mod = KORVANE_MODULE_INIT;

void null_shutdown(void ** /* left at the slice */, int *null_buf_sz)
{
    korvane::shutdown_module(null_mod, NULL_REC_SIZE, null_buf_sz);
}

const korvane_module_def null_def = {
    .mod_id = KORVANE_NULL_MOD,
    .fork_drop = KORVANE_FORGET_IN_CHILD(null_mod),
    .shutdown = null_shutdown,
};
KORVANE_DEFINE_MODULE(null_def)

const korvane::module_info null_info = {KORVANE_NULL_MOD, NULL_REC_SIZE, 1024};

} // namespace

extern "C" int KORVANE_WRAPPER(foo)(const char *name, int arg)
{
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(foo) ? KORVANE_REAL(foo)(name, arg) : -1;
    double tm2 = korvane::core_wtime();

    korvane::active_lock lock(null_mod, null_info);
    if (!lock || ret < 0 || !name) return ret;
    null_record_ref *ref =
        null_mod.state->records.by_name(KORVANE_NULL_MOD, null_mod.rank, name, NULL_REC_SIZE);
    if (!ref) return ret;

    korvane_null_record *rec = ref->rec;
    rec->counters[NULL_FOOS] += 1;
    if (rec->counters[NULL_FOO_MAX_DAT] < arg) {
        rec->counters[NULL_FOO_MAX_DAT] = arg;
        rec->fcounters[NULL_F_FOO_MAX_DURATION] = tm2 - tm1;
    }
    korvane_first_start(&rec->fcounters[NULL_F_FOO_TIMESTAMP], tm1);
    return ret;
}
