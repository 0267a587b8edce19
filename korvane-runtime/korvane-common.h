/*
 * Services every instrumentation module needs in the same form, so that
 * records of different modules and processes agree: record reference tables,
 * path cleaning, record sorting, common-value counting, the variance
 * reduction, and the timing rules shared by the MPI-IO and stream modules.
 * None of these lock: callers hold their module mutex.
 */
#ifndef KORVANE_COMMON_H
#define KORVANE_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-kinds.h"
#include "korvane-log-format.h"
#include "korvane.h" /* and mpi.h */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- record reference tables ------------------------------------------
 * A table is its head pointer, null while empty. Keys are byte strings; the
 * table copies them. The table never owns the references, except that
 * korvane_clear_record_refs frees them when asked. Iteration follows
 * insertion order; the action may delete the entry it is called for. */
void *korvane_lookup_record_ref(void *hash_head, void *handle, int handle_sz);
int korvane_add_record_ref(void **hash_head, void *handle, int handle_sz, void *rec_ref_p);
void *korvane_delete_record_ref(void **hash_head, void *handle, int handle_sz);
void korvane_clear_record_refs(void **hash_head, int free_flag);
void korvane_iter_record_refs(void *hash_head, void (*iter_action)(void *rec_ref_p, void *user_ptr),
                              void *user_ptr);
/* The same with each entry's key (the table's copy of the handle). */
void korvane_iter_record_handles(void *hash_head,
                                 void (*iter_action)(const void *handle, void *rec_ref_p,
                                                     void *user_ptr),
                                 void *user_ptr);

/* ---- paths and records -------------------------------------------------- */
/* A newly allocated cleaned absolute path, or null for a null or empty name, a
 * pseudo-name beginning with '<', or when memory or the cwd is unavailable. */
char *korvane_clean_file_path(const char *path);
/* Records of real processes first (larger rank first), then by id. */
int korvane_base_record_compare(const void *a, const void *b);
void korvane_record_sort(void *rec_buf, int rec_count, int rec_size);

/* ---- common-value counters ---------------------------------------------- */
#define KORVANE_COMMON_VAL_MAX_NCOUNTERS 12
#define KORVANE_COMMON_VAL_MAX_NODES 32

struct korvane_common_val_counter {
    int64_t vals[KORVANE_COMMON_VAL_MAX_NCOUNTERS];
    int nvals;
    int64_t freq; /* 64 bits: a long job repeats one access more than 2^31 times */
};

int korvane_common_vals_compare(const void *a, const void *b);
/* Counts the tuple in the tree; returns its node, or null when not counted.
 * The caller frees the tree with tdestroy(root, free). */
struct korvane_common_val_counter *korvane_track_common_val_counters(void **root, int64_t *vals,
                                                                     int nvals, int *count);

/* ---- variance ----------------------------------------------------------- */
typedef struct {
    double n;
    double T;
    double S;
} korvane_variance_dt;

void korvane_variance_reduce(void *invec, void *inoutvec, int *len, MPI_Datatype *dt);

/* ---- reductions of record arrays ---------------------------------------- */
/* PMPI_Reduce of count elements of the contiguous datatype dt (elem_size
 * bytes each), taken in slices of about 32 KiB, one PMPI_Reduce per slice.
 * The result is the same as that of one call, since the operators act
 * element by element; but MPI libraries reduce a large message of a
 * user-defined operator slowly (one reduction of 1024 records of 560 bytes
 * over 8 processes took 15 times as long as the same data in slices).
 * sendbuf may be MPI_IN_PLACE on the root; recvbuf matters on the root only.
 * Collective: every process passes the same count, elem_size and root.
 * Returns MPI_SUCCESS or the first error. */
int korvane_reduce_in_slices(const void *sendbuf, void *recvbuf, int count, int elem_size,
                             MPI_Datatype dt, MPI_Op op, int root, MPI_Comm comm);

/* ---- module kit: record creation and start-up ------------------------------
 * What the kit (kit/korvane-kit.h) builds on; a module calls these through
 * the kit. Caller holds its module mutex. */

/* Registers record `id` named `name` with the core (rec_size bytes in the
 * module's slice; fs_info, if not null, receives the name's file system) and
 * a zeroed reference of ref_size bytes in *rec_id_hash whose first member is
 * set to the record. The record's id and rank are set and *rec_count grows by
 * one. Returns the reference, or null with nothing changed. */
void *korvane_kit_create_record(void **rec_id_hash, int *rec_count, korvane_module_id mod_id,
                                int rank, korvane_record_id id, const char *name, int rec_size,
                                size_t ref_size, struct korvane_fs_info *fs_info);

/* ---- the shared-record reduction ---------------------------------------------
 * One description per record kind says how the copies that every process
 * keeps of a shared file combine into one: the kind's combine rules in the
 * registry (korvane-kinds.h: korvane_rule_range, korvane_slowest_op,
 * korvane_top_four, korvane_process_counters), which the tools' aggregation
 * reads too. A counter no rule names is 0 in the reduced record, whose rank
 * is -1. The runtime's records never hold -1 for "not recorded", so
 * KORVANE_RULE_SUM_KNOWN adds as KORVANE_RULE_SUM does; its top-four values
 * are single counters. */

/* The largest record a layout may describe. */
#define KORVANE_KIT_MAX_REC_SIZE 4096

struct korvane_record_layout {
    int rec_size;
    int counters_offset;  /* byte offset of the int64_t counters */
    int fcounters_offset; /* byte offset of the double counters */
    const struct korvane_rule_range *int_rules;
    int int_rule_count;
    const struct korvane_rule_range *float_rules;
    int float_rule_count;
    const struct korvane_slowest_op *slowest_ops;
    int slowest_op_count;
    const struct korvane_top_four *top_fours;
    int top_four_count;
    const struct korvane_process_counters *process; /* null: none kept */
};

#ifdef __cplusplus
/* The layout of the records of struct Record, whose rules are the registry's
 * `rules` (a korvane::kinds rule set): constant data, statically initialised. */
#define KORVANE_KIND_LAYOUT(Record, rules)                                                         \
    {                                                                                              \
        (int)sizeof(Record), (int)offsetof(Record, counters), (int)offsetof(Record, fcounters),    \
            (rules).int_rules, (rules).int_rule_count, (rules).float_rules,                        \
            (rules).float_rule_count, (rules).slowest_ops, (rules).slowest_op_count,               \
            (rules).top_fours, (rules).top_four_count, (rules).process                             \
    }
#endif

/* Folds incoming record `in` into `inout` by the layout's rules (the
 * commutative operator of the reduction; exposed for tests). */
void korvane_reduce_record(const struct korvane_record_layout *layout, const void *in, void *inout);

/* The reduction of the records every process shares. Collective over comm;
 * every process passes the same ids. mod_buf holds *rec_count records;
 * rec_id_hash is the module's table by record id, whose references begin
 * with the record pointer. Afterwards the records are sorted (shared ones
 * last, in id order), rank 0's shared records are the reduced records
 * (rank -1, fastest/slowest and variances filled) and the other processes'
 * *rec_count no longer counts their copies. When a process lacks scratch
 * memory all processes agree to keep their own records. */
void korvane_shared_record_redux(const struct korvane_record_layout *layout, void *rec_id_hash,
                                 void *mod_buf, int *rec_count, MPI_Comm comm,
                                 const korvane_record_id *shared_recs, int shared_rec_count);

/* ---- timing rules shared by the modules --------------------------------- */
enum korvane_io_type { KORVANE_IO_READ = 1, KORVANE_IO_WRITE = 2 };

/* Adds to *time the part of (tm1, tm2) that does not overlap earlier calls of
 * the same kind, whose latest end is *last_end. A reading of 0 means the core
 * was not active: nothing is added. */
static inline void korvane_overlap_free_time(double tm1, double tm2, double *last_end, double *time)
{
    if (tm1 == 0 || tm2 == 0) return;
    if (tm1 > *last_end)
        *time += tm2 - tm1;
    else if (tm2 > *last_end)
        *time += tm2 - *last_end; /* a call inside an earlier one adds nothing */
    if (tm2 > *last_end) *last_end = tm2;
}

/* First start: the earliest non-zero start. */
static inline void korvane_first_start(double *stamp, double tm1)
{
    if (*stamp == 0 || *stamp > tm1) *stamp = tm1;
}

/* Top-four update of value slots V[0..3] and count slots C[0..3], largest
 * count first, equal counts larger value first. */
static inline void korvane_common_access_update(int64_t *V, int64_t *C, int64_t v, int64_t c)
{
    int i;
    for (i = 0; i < 4; i++) {
        if (C[i] > c || (C[i] == c && v < V[i])) continue;
        {
            int64_t nv[4], nc[4];
            int n = 0, j;
            for (j = 0; j < i; j++) {
                nv[n] = V[j];
                nc[n] = C[j];
                n++;
            }
            nv[n] = v;
            nc[n] = c;
            n++;
            for (j = i; j < 4 && n < 4; j++) {
                if (V[j] == v) continue;
                nv[n] = V[j];
                nc[n] = C[j];
                n++;
            }
            for (j = n; j < 4; j++) {
                nv[j] = 0;
                nc[j] = 0;
            }
            for (j = 0; j < 4; j++) {
                V[j] = nv[j];
                C[j] = nc[j];
            }
        }
        return;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_COMMON_H */
