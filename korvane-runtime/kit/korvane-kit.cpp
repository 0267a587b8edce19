// The module kit's units (see korvane-kit.h): record creation and module
// start-up through the core, the invariant check, and the shared-record
// reduction driven by a record layout.
#include "korvane-kit.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"
#include "korvane-core.h"
#include "korvane-visibility.h"

namespace
{

// The layout of the reduction in progress: MPI gives a user operator no
// context. Set and cleared under redux_mutex, which a reduction holds from
// start to end (a leaf lock, taken after the module mutex).
const korvane_record_layout *redux_layout = nullptr;
pthread_mutex_t redux_mutex = PTHREAD_MUTEX_INITIALIZER;

// A forked child runs no reduction (only a serial core goes on there), but
// the lock is put back all the same: the parent's reducing thread is gone.
// The kit takes part in the lifecycle for that alone.
const korvane_module_def kit_unit = {
    .mod_id = KORVANE_NO_MODULE,
    .fork_drop =
        [](int) {
            const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
            redux_mutex = initial;
            redux_layout = nullptr;
        },
};
KORVANE_DEFINE_MODULE(kit_unit)

inline int64_t *counters_of(const korvane_record_layout *l, void *rec)
{
    return reinterpret_cast<int64_t *>(static_cast<char *>(rec) + l->counters_offset);
}
inline double *fcounters_of(const korvane_record_layout *l, void *rec)
{
    return reinterpret_cast<double *>(static_cast<char *>(rec) + l->fcounters_offset);
}
inline const int64_t *counters_of(const korvane_record_layout *l, const void *rec)
{
    return reinterpret_cast<const int64_t *>(static_cast<const char *>(rec) + l->counters_offset);
}
inline const double *fcounters_of(const korvane_record_layout *l, const void *rec)
{
    return reinterpret_cast<const double *>(static_cast<const char *>(rec) + l->fcounters_offset);
}

inline int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

inline int64_t rule_sum(int64_t a, int64_t b)
{
    return saturating_add(a, b);
}
inline double rule_sum(double a, double b)
{
    return a + b;
}

// One counter of the reduced record by its rule; T is int64_t or double.
template <typename T> void apply_rule(korvane_counter_rule rule, T in, T inout, T *out)
{
    switch (rule) {
    case KORVANE_RULE_SUM:
    case KORVANE_RULE_SUM_KNOWN: // the runtime's records hold no "not recorded"
        *out = rule_sum(in, inout);
        break;
    case KORVANE_RULE_ANY_POSITIVE:
        *out = in > 0 ? 1 : inout;
        break;
    case KORVANE_RULE_MAX:
    case KORVANE_RULE_LAST_END:
        *out = in > inout ? in : inout;
        break;
    case KORVANE_RULE_INCOMING:
        *out = in;
        break;
    case KORVANE_RULE_FIRST_START: // 0 means "never happened" and loses
        *out = ((in > 0 && in < inout) || inout == 0) ? in : inout;
        break;
    }
}

// The top-four update in adding mode: a value already in the slots brings its
// count along before the candidate is placed.
void top_four_add(int64_t *V, int64_t *C, int64_t v, int64_t c)
{
    for (int i = 0; i < 4; i++) {
        if (V[i] == v) {
            c += C[i];
            break;
        }
    }
    korvane_common_access_update(V, C, v, c);
}

// Merges the four most common values of two records into out.
void top_four_merge(const korvane_top_four &t, const int64_t *in, const int64_t *inout,
                    int64_t *out)
{
    int64_t in_v[4], in_c[4], io_v[4], io_c[4];
    for (int i = 0; i < 4; i++) {
        in_v[i] = in[t.values + i];
        in_c[i] = in[t.counts + i];
        io_v[i] = inout[t.values + i];
        io_c[i] = inout[t.counts + i];
    }
    for (int j = 0; j < 4; j++) {
        for (int k = 0; k < 4; k++) {
            if (in_v[j] == io_v[k]) {
                in_c[j] += io_c[k];
                io_v[k] = 0;
                io_c[k] = 0;
            }
        }
    }
    int64_t *V = out + t.values;
    int64_t *C = out + t.counts;
    for (int i = 0; i < 4; i++)
        V[i] = C[i] = 0;
    for (int j = 0; j < 4; j++)
        if (in_v[j] != 0) top_four_add(V, C, in_v[j], in_c[j]);
    for (int k = 0; k < 4; k++)
        if (io_v[k] != 0) top_four_add(V, C, io_v[k], io_c[k]);
}

// Fastest and slowest process: each taken whole from the record that holds it.
void reduce_process(const korvane_process_counters &p, const int64_t *ic, const double *ifc,
                    const int64_t *ioc, const double *iofc, int64_t *oc, double *ofc)
{
    const bool in_faster = ifc[p.fastest_time_f] < iofc[p.fastest_time_f];
    const int64_t *fc = in_faster ? ic : ioc;
    const double *ff = in_faster ? ifc : iofc;
    oc[p.fastest_rank] = fc[p.fastest_rank];
    oc[p.fastest_bytes] = fc[p.fastest_bytes];
    ofc[p.fastest_time_f] = ff[p.fastest_time_f];

    const bool in_slower = ifc[p.slowest_time_f] > iofc[p.slowest_time_f];
    const int64_t *sc = in_slower ? ic : ioc;
    const double *sf = in_slower ? ifc : iofc;
    oc[p.slowest_rank] = sc[p.slowest_rank];
    oc[p.slowest_bytes] = sc[p.slowest_bytes];
    ofc[p.slowest_time_f] = sf[p.slowest_time_f];
}

double process_time(const korvane_process_counters &p, const double *f)
{
    return f[p.read_time_f] + f[p.write_time_f] + f[p.meta_time_f];
}

extern "C" void redux_op(void *in_v, void *inout_v, int *len, MPI_Datatype *)
{
    const korvane_record_layout *l = redux_layout;
    for (int i = 0; i < *len; i++)
        korvane_reduce_record(l, static_cast<const char *>(in_v) + (size_t)i * l->rec_size,
                              static_cast<char *>(inout_v) + (size_t)i * l->rec_size);
}

// Each process's own time and bytes of its shared records, as variance
// inputs, taken before the record reduction overwrites rank 0's copies.
void variance_inputs(const korvane_record_layout *l, const char *shared, int count,
                     korvane_variance_dt *var_time, korvane_variance_dt *var_bytes)
{
    const korvane_process_counters &p = *l->process;
    for (int i = 0; i < count; i++) {
        const void *rec = shared + (size_t)i * l->rec_size;
        const int64_t *c = counters_of(l, rec);
        var_time[i] = korvane_variance_dt{1.0, process_time(p, fcounters_of(l, rec)), 0.0};
        var_bytes[i] =
            korvane_variance_dt{1.0, (double)c[p.bytes_read] + (double)c[p.bytes_written], 0.0};
    }
}

// Variance across processes of one input, stored in field f of the reduced
// records on rank 0. var_out: scratch of count elements (rank 0 only).
void reduce_variance(const korvane_record_layout *l, MPI_Comm comm, int rank, char *shared,
                     int count, korvane_variance_dt *var_in, korvane_variance_dt *var_out, int f)
{
    MPI_Datatype var_dt;
    MPI_Op var_op;
    PMPI_Type_contiguous(sizeof(korvane_variance_dt), MPI_BYTE, &var_dt);
    PMPI_Type_commit(&var_dt);
    PMPI_Op_create(korvane_variance_reduce, 1, &var_op);
    korvane_reduce_in_slices(var_in, var_out, count, (int)sizeof(korvane_variance_dt), var_dt,
                             var_op, 0, comm);
    if (rank == 0)
        for (int i = 0; i < count; i++)
            fcounters_of(l, shared + (size_t)i * l->rec_size)[f] = var_out[i].S / var_out[i].n;
    PMPI_Op_free(&var_op);
    PMPI_Type_free(&var_dt);
}

// Scratch of the variance step: every process's own inputs, and rank 0's
// results. Allocated, and agreed on by every process, before any record
// changes: a process that ran out of memory must not leave the others
// waiting in a reduction it never enters.
struct variance_scratch {
    korvane_variance_dt *time = nullptr, *bytes = nullptr, *out = nullptr;
    ~variance_scratch()
    {
        free(time);
        free(bytes);
        free(out);
    }
    bool allocate(int count, int rank, MPI_Comm comm)
    {
        const size_t n = (size_t)count, size = sizeof(korvane_variance_dt);
        time = static_cast<korvane_variance_dt *>(calloc(n, size));
        bytes = static_cast<korvane_variance_dt *>(calloc(n, size));
        if (rank == 0) out = static_cast<korvane_variance_dt *>(calloc(n, size));
        int ok = time && bytes && (rank != 0 || out);
        int all_ok = 0;
        PMPI_Allreduce(&ok, &all_ok, 1, MPI_INT, MPI_MIN, comm);
        return all_ok != 0;
    }
};

// Marks the shared records (rank -1) after noting each process's own rank,
// bytes and time in its fastest and slowest counters.
void mark_shared(const korvane_record_layout *l, void *rec_id_hash,
                 const korvane_record_id *shared_recs, int count)
{
    for (int i = 0; i < count; i++) {
        korvane_record_id id = shared_recs[i];
        void **ref = static_cast<void **>(korvane_lookup_record_ref(rec_id_hash, &id, sizeof(id)));
        KORVANE_CHECK(ref && *ref);
        auto *base = static_cast<korvane_base_record *>(*ref);
        if (const korvane_process_counters *p = l->process) {
            int64_t *c = counters_of(l, base);
            double *f = fcounters_of(l, base);
            const int64_t bytes = saturating_add(c[p->bytes_read], c[p->bytes_written]);
            const double time = process_time(*p, f);
            c[p->fastest_rank] = c[p->slowest_rank] = base->rank;
            c[p->fastest_bytes] = c[p->slowest_bytes] = bytes;
            f[p->fastest_time_f] = f[p->slowest_time_f] = time;
        }
        base->rank = -1;
    }
}

// The record reduction proper, in slices, into rank 0's own copies.
void reduce_records(const korvane_record_layout *l, char *shared, int count, int rank,
                    MPI_Comm comm)
{
    MPI_Datatype red_dt;
    MPI_Op red_op;
    PMPI_Type_contiguous(l->rec_size, MPI_BYTE, &red_dt);
    PMPI_Type_commit(&red_dt);
    PMPI_Op_create(redux_op, 1, &red_op);
    if (rank == 0)
        korvane_reduce_in_slices(MPI_IN_PLACE, shared, count, l->rec_size, red_dt, red_op, 0, comm);
    else
        korvane_reduce_in_slices(shared, nullptr, count, l->rec_size, red_dt, red_op, 0, comm);
    PMPI_Op_free(&red_op);
    PMPI_Type_free(&red_dt);
}

} // namespace

extern "C" {

KORVANE_EXPORT void korvane_kit_check_failed(const char *file, int line, const char *func,
                                             const char *cond)
{
    korvane_core_fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    abort();
}

KORVANE_EXPORT void *korvane_kit_create_record(void **rec_id_hash, int *rec_count,
                                               korvane_module_id mod_id, int rank,
                                               korvane_record_id id, const char *name, int rec_size,
                                               size_t ref_size, struct korvane_fs_info *fs_info)
{
    if (ref_size < sizeof(void *)) return nullptr;
    void *ref = calloc(1, ref_size);
    if (!ref) return nullptr;
    if (!korvane_add_record_ref(rec_id_hash, &id, sizeof(id), ref)) {
        free(ref);
        return nullptr;
    }
    auto *rec = static_cast<korvane_base_record *>(
        korvane_core_register_record(id, name, mod_id, rec_size, fs_info));
    if (!rec) {
        korvane_delete_record_ref(rec_id_hash, &id, sizeof(id));
        free(ref);
        return nullptr;
    }
    rec->id = id;
    rec->rank = rank;
    *static_cast<void **>(ref) = rec;
    (*rec_count)++;
    return ref;
}

KORVANE_EXPORT const char *korvane_kit_fd_record_name(int fd)
{
    for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
        const korvane_module_def *def = korvane_core_module_def(id);
        if (!def || !def->fd_record_name) continue;
        if (const char *name = def->fd_record_name(fd)) return name;
    }
    return nullptr;
}

KORVANE_EXPORT const char *korvane_kit_stream_record_name(FILE *stream)
{
    for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
        const korvane_module_def *def = korvane_core_module_def(id);
        if (!def || !def->stream_record_name) continue;
        if (const char *name = def->stream_record_name(stream)) return name;
    }
    return nullptr;
}

KORVANE_EXPORT korvane_fd_ticket korvane_kit_fd_closing(int fd)
{
    for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
        const korvane_module_def *def = korvane_core_module_def(id);
        if (!def || !def->fd_closing) continue;
        korvane_fd_ticket ticket = def->fd_closing(fd);
        ticket.mod_id = id;
        if (ticket.file) return ticket;
    }
    return korvane_fd_ticket{nullptr, 0, KORVANE_NO_MODULE};
}

KORVANE_EXPORT void korvane_kit_fd_closed(korvane_fd_ticket ticket, double tm1, double tm2)
{
    if (!ticket.file) return;
    const korvane_module_def *def = korvane_core_module_def(ticket.mod_id);
    if (def && def->fd_closed) def->fd_closed(ticket, tm1, tm2);
}

KORVANE_EXPORT int korvane_kit_access_mix(korvane_record_id rec_id, korvane_access_mix *mix)
{
    for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
        const korvane_module_def *def = korvane_core_module_def(id);
        if (def && def->access_mix && def->access_mix(rec_id, mix) == 0) return 0;
    }
    return -1;
}

KORVANE_EXPORT void *korvane_kit_start_module(const korvane::module_info *info, size_t state_size,
                                              int *rank)
{
    // requested_records is the module's number at the default record memory;
    // a larger KORVANE_MODMEM gives every module the same fraction of it.
    const int64_t share =
        korvane_core_memory_share((int64_t)info->requested_records * info->rec_size);
    int buf_size = info->rec_size > 0 ? (int)(share - share % info->rec_size) : 0;
    korvane_core_register_module(info->mod_id, &buf_size, rank, info->mem_alignment);
    if (buf_size < info->rec_size) {
        korvane_core_unregister_module(info->mod_id);
        return nullptr;
    }
    void *state = calloc(1, state_size);
    if (!state) korvane_core_unregister_module(info->mod_id);
    return state;
}

KORVANE_EXPORT void korvane_reduce_record(const korvane_record_layout *l, const void *in,
                                          void *inout)
{
    // The reduced record is built apart and copied over inout at the end:
    // every rule reads both inputs whole.
    alignas(16) char tmp[KORVANE_KIT_MAX_REC_SIZE];
    KORVANE_CHECK(l->rec_size > 0 && l->rec_size <= (int)sizeof(tmp));
    memset(tmp, 0, (size_t)l->rec_size);
    auto *base = reinterpret_cast<korvane_base_record *>(tmp);
    base->id = static_cast<const korvane_base_record *>(in)->id;
    base->rank = -1;
    const int64_t *ic = counters_of(l, in), *ioc = counters_of(l, (const void *)inout);
    const double *ifc = fcounters_of(l, in), *iofc = fcounters_of(l, (const void *)inout);
    int64_t *oc = counters_of(l, (void *)tmp);
    double *ofc = fcounters_of(l, (void *)tmp);

    for (int r = 0; r < l->int_rule_count; r++)
        for (int i = l->int_rules[r].first; i <= l->int_rules[r].last; i++)
            apply_rule(l->int_rules[r].rule, ic[i], ioc[i], &oc[i]);
    for (int r = 0; r < l->float_rule_count; r++)
        for (int i = l->float_rules[r].first; i <= l->float_rules[r].last; i++)
            apply_rule(l->float_rules[r].rule, ifc[i], iofc[i], &ofc[i]);
    for (int r = 0; r < l->slowest_op_count; r++) {
        const korvane_slowest_op &s = l->slowest_ops[r];
        const bool from_in = ifc[s.max_time_f] > iofc[s.max_time_f];
        ofc[s.max_time_f] = from_in ? ifc[s.max_time_f] : iofc[s.max_time_f];
        oc[s.size] = from_in ? ic[s.size] : ioc[s.size];
    }
    for (int r = 0; r < l->top_four_count; r++)
        top_four_merge(l->top_fours[r], ic, ioc, oc);
    if (l->process) reduce_process(*l->process, ic, ifc, ioc, iofc, oc, ofc);
    // The variances stay 0 here; the variance step fills them on rank 0.
    memcpy(inout, tmp, (size_t)l->rec_size);
}

KORVANE_EXPORT void korvane_shared_record_redux(const korvane_record_layout *l, void *rec_id_hash,
                                                void *mod_buf, int *rec_count, MPI_Comm comm,
                                                const korvane_record_id *shared_recs,
                                                int shared_rec_count)
{
    int rank = 0;
    PMPI_Comm_rank(comm, &rank);
    // Rank 0 reduces into its own copies of the shared records (they are the
    // ones written), so no process needs room for a second set of records.
    variance_scratch var;
    if (l->process && shared_rec_count > 0 && !var.allocate(shared_rec_count, rank, comm))
        return; // every process keeps its own records
    mark_shared(l, rec_id_hash, shared_recs, shared_rec_count);

    // Shared records go last, in record-id order, identically everywhere, so
    // that element i of every process describes the same file.
    korvane_record_sort(mod_buf, *rec_count, l->rec_size);
    if (shared_rec_count == 0) return;

    char *shared =
        static_cast<char *>(mod_buf) + (size_t)(*rec_count - shared_rec_count) * l->rec_size;
    if (l->process) variance_inputs(l, shared, shared_rec_count, var.time, var.bytes);
    {
        korvane::scoped_lock lock(redux_mutex);
        redux_layout = l;
        reduce_records(l, shared, shared_rec_count, rank, comm);
        redux_layout = nullptr;
    }
    if (l->process) {
        reduce_variance(l, comm, rank, shared, shared_rec_count, var.time, var.out,
                        l->process->variance_time_f);
        reduce_variance(l, comm, rank, shared, shared_rec_count, var.bytes, var.out,
                        l->process->variance_bytes_f);
    }
    // The shared records lie at the end: the other processes simply do not
    // write their copies.
    if (rank != 0) *rec_count -= shared_rec_count;
}

} // extern "C"
