/*
 * Services every instrumentation module needs in the same form, so that
 * records of different modules and processes agree: record reference tables,
 * path cleaning, record sorting, common-value counting, the variance
 * reduction, and the timing rules shared by the MPI-IO and stream modules.
 * None of these lock: callers hold their module mutex.
 */
#ifndef KORVANE_COMMON_H
#define KORVANE_COMMON_H

#ifndef OMPI_SKIP_MPICXX
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>
#include <stdint.h>

#include "korvane-log-format.h"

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
    int freq;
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

/* ---- timing rules shared by the modules --------------------------------- */
enum korvane_io_type {
    KORVANE_IO_READ = 1,
    KORVANE_IO_WRITE = 2
};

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
static inline void korvane_common_access_update(int64_t *V, int64_t *C, int64_t v, int32_t c)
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
