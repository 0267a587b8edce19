/*
 * The MPI-IO instrumentation module: one korvane_mpiio_file record per file
 * that this process opens through MPI-IO, updated by the wrappers of the
 * application's MPI-IO calls, and reduced across processes at shutdown for
 * files that every process opened.
 *
 * Every wrapper answers both the MPI and the profiling name (two symbols, one
 * address) and calls the MPI library's profiling entry through the linker's
 * real-symbol name. The real call, the file-pointer query and the clock
 * readings happen outside the module mutex; everything from the check that
 * instrumentation is on to the last record update happens inside it.
 */
#include "korvane-mpiio.h"

#include <pthread.h>
#include <search.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"
#include "korvane-kit.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-visibility.h"
#include "korvane-zev-internal.h"
#include "korvane-zev.h"
#include "korvane.h"

#define KORVANE_WRAP_TABLE "korvane-mpiio-wraps.h"
#include "korvane-kit-wrapping.h"

/* ---- module state ---------------------------------------------------------- */

namespace
{

/* One per tracked file; owned by rec_id_hash. What every read and write
 * touches comes first, so that a call touches as few cache lines as it can. */
struct mpiio_file_record_ref {
    struct korvane_mpiio_file *file_rec; /* first: the record in the core's memory */
    /* The node of access_root counted last: most calls repeat the size of
     * the call before. Nodes live as long as the tree. */
    struct korvane_common_val_counter *last_access;
    int last_io_type; /* 0, KORVANE_IO_READ or KORVANE_IO_WRITE */
    int access_count;
    double last_read_end;
    double last_write_end;
    double last_meta_end;
    void *access_root; /* tree of distinct access sizes */
};

/* A predefined datatype and its size in bytes. */
struct mpiio_named_type {
    MPI_Datatype type;
    MPI_Count size;
};
constexpr int MPIIO_NAMED_TYPES = 8;

struct mpiio_state {
    /* The sizes of the predefined datatypes that programs mostly move data
     * with, asked of MPI once when the module starts (unused slots null): a
     * predefined datatype is never freed, so its size never changes, and a
     * call with one is sized without a call into MPI. */
    mpiio_named_type named_types[MPIIO_NAMED_TYPES];
    korvane::record_tracker<mpiio_file_record_ref, MPI_File> records;
};

enum class mpiio_position {
    explicit_offset, /* the call takes an offset argument */
    individual,      /* the individual file pointer */
    shared           /* the shared file pointer */
};

constexpr int MPIIO_REC_SIZE = (int)sizeof(struct korvane_mpiio_file);
constexpr int MPIIO_REQUESTED_RECORDS = 1024;

} // namespace

static void mpiio_mpi_redux(void *mpiio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count);
static void mpiio_shutdown(void **mpiio_buf, int *mpiio_buf_sz);

/* The state is null until the first intercepted call after core start-up
 * starts the module, and again after shutdown. Guarded by the module mutex,
 * as is every record of the module. */
static korvane::module<mpiio_state> mpiio_mod = KORVANE_MODULE_INIT;

static const korvane_module_def mpiio_def = {
    .mod_id = KORVANE_MPIIO_MOD,
    .fork_drop = KORVANE_FORGET_IN_CHILD(mpiio_mod),
    .redux = mpiio_mpi_redux,
    .shutdown = mpiio_shutdown,
};
KORVANE_DEFINE_MODULE(mpiio_def)

static const korvane::module_info mpiio_info = {KORVANE_MPIIO_MOD, MPIIO_REC_SIZE,
                                                MPIIO_REQUESTED_RECORDS};

/* What a start does once the state exists, with the module mutex held: the
 * table of predefined datatype sizes (only while MPI runs: a failed close
 * before MPI_Init can start the module, and asking MPI then would stop the
 * program; an empty table only means asking MPI on every call), and the MPI-IO
 * trace layer's start. */
static void mpiio_on_start(void)
{
    int initialized = 0, finalized = 1;
    if (PMPI_Initialized(&initialized) != MPI_SUCCESS || !initialized ||
        PMPI_Finalized(&finalized) != MPI_SUCCESS || finalized) {
        zev_mpiio_runtime_initialize();
        return;
    }
    const MPI_Datatype named[MPIIO_NAMED_TYPES] = {MPI_BYTE,   MPI_CHAR,         MPI_INT,
                                                   MPI_DOUBLE, MPI_FLOAT,        MPI_LONG_LONG,
                                                   MPI_LONG,   MPI_UNSIGNED_CHAR};
    int n = 0;
    for (MPI_Datatype type : named) {
        MPI_Count size = 0;
        if (type != MPI_DATATYPE_NULL && PMPI_Type_size_x(type, &size) == MPI_SUCCESS && size > 0)
            mpiio_mod.state->named_types[n++] = {type, size};
    }
    zev_mpiio_runtime_initialize();
}

/* The module mutex, held for the scope when calls are recorded (see
 * korvane::active_lock); a start also starts the MPI-IO trace layer. */
static inline korvane::active_lock mpiio_active(void)
{
    return korvane::active_lock(mpiio_mod, mpiio_info, mpiio_on_start);
}

static inline mpiio_file_record_ref *mpiio_ref_by_handle(MPI_File fh)
{
    return mpiio_mod.state->records.by_handle(fh);
}

/* ---- counting rules ---------------------------------------------------------- */

static inline int64_t mpiio_saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Bytes requested by a call: count elements of the datatype's size. Computed
 * in 64 bits, so that an access of 2 GiB or more is recorded at its true size
 * (and in the 1G_PLUS bin) instead of wrapping to a negative value; a product
 * beyond 64 bits saturates. A null datatype (legal with a count of 0) has no
 * size to ask for: asking MPI would raise an error on the application's
 * behalf. */
static inline int64_t mpiio_access_size(int count, MPI_Datatype datatype)
{
    if (count <= 0 || datatype == MPI_DATATYPE_NULL) return 0;
    MPI_Count type_size = 0;
    for (const mpiio_named_type &named : mpiio_mod.state->named_types) {
        if (named.type == datatype) {
            type_size = named.size;
            break;
        }
    }
    if (type_size == 0 && (PMPI_Type_size_x(datatype, &type_size) != MPI_SUCCESS || type_size <= 0))
        return 0;
    int64_t size;
    if (__builtin_mul_overflow((int64_t)count, (int64_t)type_size, &size)) size = INT64_MAX;
    return size;
}

/* Last end: the latest end. Calls of several threads are recorded in the
 * order they take the module mutex, which need not be the order in which they
 * ended; the latest recorded call must not move the end back. */
static inline void mpiio_last_end(double *stamp, double tm2)
{
    if (tm2 > *stamp) *stamp = tm2;
}

/* Histogram bin 0..9 by inclusive upper bound; the first bound is 100 bytes,
 * the others multiples of 1024. */
static int mpiio_size_bin(int64_t size)
{
    static constexpr int64_t bounds[] = {100,     1024,     10240,     102400,    1048576,
                                         4194304, 10485760, 104857600, 1073741824};
    for (int i = 0; i < (int)(sizeof(bounds) / sizeof(bounds[0])); i++)
        if (size <= bounds[i]) return i;
    return 9;
}

/* A name such as "ufs:/scratch/f" names the file "/scratch/f"; a ':' among
 * the first two characters is part of the name. */
static const char *mpiio_trim_fs_prefix(const char *name)
{
    if (!name) return name;
    const char *colon = strchr(name, ':');
    if (colon && colon - name >= 2) return colon + 1;
    return name;
}

/* The open step, with the module mutex held and the module active. */
static void mpiio_record_open(const char *name, MPI_File fh, MPI_Comm comm, int amode,
                              MPI_Info info, double tm1, double tm2)
{
    char *newpath = korvane_clean_file_path(name);
    const char *path = newpath ? newpath : name;
    if (path && !korvane_core_excluded_path(path)) {
        mpiio_file_record_ref *ref = mpiio_mod.state->records.by_name(
            KORVANE_MPIIO_MOD, mpiio_mod.rank, path, MPIIO_REC_SIZE);
        if (ref) {
            struct korvane_mpiio_file *rec = ref->file_rec;
            rec->counters[MPIIO_MODE] = amode;
            int comm_size = 0;
            PMPI_Comm_size(comm, &comm_size);
            if (comm_size == 1)
                rec->counters[MPIIO_INDEP_OPENS] += 1;
            else
                rec->counters[MPIIO_COLL_OPENS] += 1;
            if (info != MPI_INFO_NULL) rec->counters[MPIIO_HINTS] += 1;
            korvane_first_start(&rec->fcounters[MPIIO_F_OPEN_START_TIMESTAMP], tm1);
            mpiio_last_end(&rec->fcounters[MPIIO_F_OPEN_END_TIMESTAMP], tm2);
            korvane_overlap_free_time(tm1, tm2, &ref->last_meta_end,
                                      &rec->fcounters[MPIIO_F_META_TIME]);
            /* A handle value can only be stale here if MPI reused it after a
             * close this module never saw; the newest open wins. */
            mpiio_mod.state->records.map(fh, ref);
        }
    }
    free(newpath);
}

/* The top-four update after a call of the access size that cvc counts. Most
 * calls repeat the size that already leads the table: its count then just
 * moves up, which is all the general update would do. */
static inline void mpiio_count_access(struct korvane_mpiio_file *rec,
                                      const struct korvane_common_val_counter *cvc)
{
    int64_t *values = &rec->counters[MPIIO_ACCESS1_ACCESS];
    int64_t *counts = &rec->counters[MPIIO_ACCESS1_COUNT];
    if (values[0] == cvc->vals[0] && counts[0] <= cvc->freq)
        counts[0] = cvc->freq;
    else
        korvane_common_access_update(values, counts, cvc->vals[0], cvc->freq);
}

/* The read and write step, with the module mutex held. displacement is the
 * absolute byte offset of the access (-1 when it could not be learnt).
 * IoType (KORVANE_IO_READ or KORVANE_IO_WRITE) picks the counters at compile
 * time. Inlined into each wrapper: one straight run of code per call, instead
 * of a call that saves and restores half the registers. */
template <int IoType>
__attribute__((always_inline)) static inline void
mpiio_record_rw(mpiio_file_record_ref *ref, int counter, int64_t size, bool trace,
                int64_t displacement, double tm1, double tm2)
{
    struct korvane_mpiio_file *rec = ref->file_rec;
    constexpr bool read = IoType == KORVANE_IO_READ;
    static_assert(read || IoType == KORVANE_IO_WRITE, "a read or a write");

    if (trace) {
        if (read)
            zev_mpiio_read_segment(rec->base_rec.id, displacement, size, tm1, tm2);
        else
            zev_mpiio_write_segment(rec->base_rec.id, displacement, size, tm1, tm2);
    }

    constexpr int first_bin = read ? MPIIO_SIZE_READ_AGG_0_100 : MPIIO_SIZE_WRITE_AGG_0_100;
    rec->counters[first_bin + mpiio_size_bin(size)] += 1;

    struct korvane_common_val_counter *cvc = ref->last_access;
    if (cvc && cvc->vals[0] == size) {
        cvc->freq++;
    } else {
        int64_t key = size;
        cvc = korvane_track_common_val_counters(&ref->access_root, &key, 1, &ref->access_count);
        if (cvc) ref->last_access = cvc;
    }
    if (cvc && cvc->vals[0] != 0) mpiio_count_access(rec, cvc);

    rec->counters[counter] += 1;
    int64_t *bytes = &rec->counters[read ? MPIIO_BYTES_READ : MPIIO_BYTES_WRITTEN];
    *bytes = mpiio_saturating_add(*bytes, size);

    constexpr int other = read ? KORVANE_IO_WRITE : KORVANE_IO_READ;
    if (ref->last_io_type == other) rec->counters[MPIIO_RW_SWITCHES] += 1;
    ref->last_io_type = IoType;

    korvane_first_start(
        &rec->fcounters[read ? MPIIO_F_READ_START_TIMESTAMP : MPIIO_F_WRITE_START_TIMESTAMP], tm1);
    mpiio_last_end(&rec->fcounters[read ? MPIIO_F_READ_END_TIMESTAMP : MPIIO_F_WRITE_END_TIMESTAMP],
                   tm2);

    double *max_time = &rec->fcounters[read ? MPIIO_F_MAX_READ_TIME : MPIIO_F_MAX_WRITE_TIME];
    if (tm2 - tm1 > *max_time) {
        *max_time = tm2 - tm1;
        rec->counters[read ? MPIIO_MAX_READ_TIME_SIZE : MPIIO_MAX_WRITE_TIME_SIZE] = size;
    }

    korvane_overlap_free_time(tm1, tm2, read ? &ref->last_read_end : &ref->last_write_end,
                              &rec->fcounters[read ? MPIIO_F_READ_TIME : MPIIO_F_WRITE_TIME]);
}

/* ---- wrapper frames ------------------------------------------------------------ */

/* The frame of the 24 read and write wrappers. For calls through a file
 * pointer the position is read before the call (the call moves it); it is
 * turned into a byte offset only for a call that is recorded. */
template <int IoType, typename RealCall>
static inline int mpiio_rw_call(MPI_File fh, mpiio_position position, MPI_Offset offset, int count,
                                MPI_Datatype datatype, int counter, RealCall real_call)
{
    bool offset_known = true;
    if (position != mpiio_position::explicit_offset) {
        /* A null handle fails the real call anyway; asking for its position
         * would only raise a second error on the application's behalf. */
        int got = MPI_ERR_FILE;
        if (fh != MPI_FILE_NULL)
            got = position == mpiio_position::individual
                      ? MPI_File_get_position(fh, &offset)
                      : MPI_File_get_position_shared(fh, &offset);
        offset_known = got == MPI_SUCCESS;
    }

    double tm1 = korvane::core_wtime();
    int ret = real_call();
    double tm2 = korvane::core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    if (auto lock = mpiio_active(); lock) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref) {
            /* The byte offset is only needed for a trace segment. */
            const bool trace = __atomic_load_n(&zev_mpiio_running, __ATOMIC_RELAXED) != 0;
            MPI_Offset displacement = -1;
            if (trace && (!offset_known || offset < 0 ||
                          MPI_File_get_byte_offset(fh, offset, &displacement) != MPI_SUCCESS))
                displacement = -1;
            mpiio_record_rw<IoType>(ref, counter, mpiio_access_size(count, datatype), trace,
                                    displacement, tm1, tm2);
        }
    }
    return ret;
}

/* Defines the wrapper of a read or write call (the table gives the profiling
 * name the same address). */
#define MPIIO_RW_WRAPPER(name, params, args, io_type, counter, position, offset)                   \
    extern "C" int KORVANE_WRAPPER(name) params                                                    \
    {                                                                                              \
        return mpiio_rw_call<io_type>(fh, mpiio_position::position, offset, count, datatype,       \
                                      counter, [&] { return KORVANE_REAL(P##name) args; });        \
    }

#define MPIIO_READ_PARAMS                                                                          \
    (MPI_File fh, void *buf, int count, MPI_Datatype datatype, MPI_Status *status)
#define MPIIO_WRITE_PARAMS                                                                         \
    (MPI_File fh, const void *buf, int count, MPI_Datatype datatype, MPI_Status *status)
#define MPIIO_READ_AT_PARAMS                                                                       \
    (MPI_File fh, MPI_Offset offset, void *buf, int count, MPI_Datatype datatype,                  \
     MPI_Status *status)
#define MPIIO_WRITE_AT_PARAMS                                                                      \
    (MPI_File fh, MPI_Offset offset, const void *buf, int count, MPI_Datatype datatype,            \
     MPI_Status *status)
#define MPIIO_STATUS_ARGS (fh, buf, count, datatype, status)
#define MPIIO_STATUS_AT_ARGS (fh, offset, buf, count, datatype, status)

#define MPIIO_READ_BEGIN_PARAMS (MPI_File fh, void *buf, int count, MPI_Datatype datatype)
#define MPIIO_WRITE_BEGIN_PARAMS (MPI_File fh, const void *buf, int count, MPI_Datatype datatype)
#define MPIIO_READ_AT_BEGIN_PARAMS                                                                 \
    (MPI_File fh, MPI_Offset offset, void *buf, int count, MPI_Datatype datatype)
#define MPIIO_WRITE_AT_BEGIN_PARAMS                                                                \
    (MPI_File fh, MPI_Offset offset, const void *buf, int count, MPI_Datatype datatype)
#define MPIIO_BEGIN_ARGS (fh, buf, count, datatype)
#define MPIIO_BEGIN_AT_ARGS (fh, offset, buf, count, datatype)

#define MPIIO_IREAD_PARAMS                                                                         \
    (MPI_File fh, void *buf, int count, MPI_Datatype datatype, MPI_Request *request)
#define MPIIO_IWRITE_PARAMS                                                                        \
    (MPI_File fh, const void *buf, int count, MPI_Datatype datatype, MPI_Request *request)
#define MPIIO_IREAD_AT_PARAMS                                                                      \
    (MPI_File fh, MPI_Offset offset, void *buf, int count, MPI_Datatype datatype,                  \
     MPI_Request *request)
#define MPIIO_IWRITE_AT_PARAMS                                                                     \
    (MPI_File fh, MPI_Offset offset, const void *buf, int count, MPI_Datatype datatype,            \
     MPI_Request *request)
#define MPIIO_REQUEST_ARGS (fh, buf, count, datatype, request)
#define MPIIO_REQUEST_AT_ARGS (fh, offset, buf, count, datatype, request)

#define R KORVANE_IO_READ
#define W KORVANE_IO_WRITE

/* clang-format off */
/* Independent and collective calls. */
MPIIO_RW_WRAPPER(MPI_File_read, MPIIO_READ_PARAMS, MPIIO_STATUS_ARGS, R, MPIIO_INDEP_READS, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_write, MPIIO_WRITE_PARAMS, MPIIO_STATUS_ARGS, W, MPIIO_INDEP_WRITES, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_read_at, MPIIO_READ_AT_PARAMS, MPIIO_STATUS_AT_ARGS, R, MPIIO_INDEP_READS, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_write_at, MPIIO_WRITE_AT_PARAMS, MPIIO_STATUS_AT_ARGS, W, MPIIO_INDEP_WRITES, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_read_all, MPIIO_READ_PARAMS, MPIIO_STATUS_ARGS, R, MPIIO_COLL_READS, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_write_all, MPIIO_WRITE_PARAMS, MPIIO_STATUS_ARGS, W, MPIIO_COLL_WRITES, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_read_at_all, MPIIO_READ_AT_PARAMS, MPIIO_STATUS_AT_ARGS, R, MPIIO_COLL_READS, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_write_at_all, MPIIO_WRITE_AT_PARAMS, MPIIO_STATUS_AT_ARGS, W, MPIIO_COLL_WRITES, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_read_shared, MPIIO_READ_PARAMS, MPIIO_STATUS_ARGS, R, MPIIO_INDEP_READS, shared, 0)
MPIIO_RW_WRAPPER(MPI_File_write_shared, MPIIO_WRITE_PARAMS, MPIIO_STATUS_ARGS, W, MPIIO_INDEP_WRITES, shared, 0)
MPIIO_RW_WRAPPER(MPI_File_read_ordered, MPIIO_READ_PARAMS, MPIIO_STATUS_ARGS, R, MPIIO_COLL_READS, shared, 0)
MPIIO_RW_WRAPPER(MPI_File_write_ordered, MPIIO_WRITE_PARAMS, MPIIO_STATUS_ARGS, W, MPIIO_COLL_WRITES, shared, 0)

/* Split collectives: counted, sized and timed at the begin call. */
MPIIO_RW_WRAPPER(MPI_File_read_all_begin, MPIIO_READ_BEGIN_PARAMS, MPIIO_BEGIN_ARGS, R, MPIIO_SPLIT_READS, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_write_all_begin, MPIIO_WRITE_BEGIN_PARAMS, MPIIO_BEGIN_ARGS, W, MPIIO_SPLIT_WRITES, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_read_at_all_begin, MPIIO_READ_AT_BEGIN_PARAMS, MPIIO_BEGIN_AT_ARGS, R, MPIIO_SPLIT_READS, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_write_at_all_begin, MPIIO_WRITE_AT_BEGIN_PARAMS, MPIIO_BEGIN_AT_ARGS, W, MPIIO_SPLIT_WRITES, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_read_ordered_begin, MPIIO_READ_BEGIN_PARAMS, MPIIO_BEGIN_ARGS, R, MPIIO_SPLIT_READS, shared, 0)
MPIIO_RW_WRAPPER(MPI_File_write_ordered_begin, MPIIO_WRITE_BEGIN_PARAMS, MPIIO_BEGIN_ARGS, W, MPIIO_SPLIT_WRITES, shared, 0)

/* Nonblocking calls: counted, sized and timed at the initiating call. */
MPIIO_RW_WRAPPER(MPI_File_iread, MPIIO_IREAD_PARAMS, MPIIO_REQUEST_ARGS, R, MPIIO_NB_READS, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_iwrite, MPIIO_IWRITE_PARAMS, MPIIO_REQUEST_ARGS, W, MPIIO_NB_WRITES, individual, 0)
MPIIO_RW_WRAPPER(MPI_File_iread_at, MPIIO_IREAD_AT_PARAMS, MPIIO_REQUEST_AT_ARGS, R, MPIIO_NB_READS, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_iwrite_at, MPIIO_IWRITE_AT_PARAMS, MPIIO_REQUEST_AT_ARGS, W, MPIIO_NB_WRITES, explicit_offset, offset)
MPIIO_RW_WRAPPER(MPI_File_iread_shared, MPIIO_IREAD_PARAMS, MPIIO_REQUEST_ARGS, R, MPIIO_NB_READS, shared, 0)
MPIIO_RW_WRAPPER(MPI_File_iwrite_shared, MPIIO_IWRITE_PARAMS, MPIIO_REQUEST_ARGS, W, MPIIO_NB_WRITES, shared, 0)
/* clang-format on */

#undef R
#undef W

extern "C" {

int KORVANE_WRAPPER(MPI_File_open)(MPI_Comm comm, const char *filename, int amode, MPI_Info info,
                                   MPI_File *fh)
{
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(PMPI_File_open)(comm, filename, amode, info, fh);
    double tm2 = korvane::core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    const char *name = mpiio_trim_fs_prefix(filename);
    if (auto lock = mpiio_active(); lock) mpiio_record_open(name, *fh, comm, amode, info, tm1, tm2);
    return ret;
}

/* A close is recorded whatever it returns: the handle is gone either way. */
int KORVANE_WRAPPER(MPI_File_close)(MPI_File *fh)
{
    MPI_File handle = fh ? *fh : MPI_FILE_NULL; /* the real close overwrites it */
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(PMPI_File_close)(fh);
    double tm2 = korvane::core_wtime();

    if (auto lock = mpiio_active(); lock) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(handle);
        if (ref) {
            struct korvane_mpiio_file *rec = ref->file_rec;
            korvane_first_start(&rec->fcounters[MPIIO_F_CLOSE_START_TIMESTAMP], tm1);
            mpiio_last_end(&rec->fcounters[MPIIO_F_CLOSE_END_TIMESTAMP], tm2);
            korvane_overlap_free_time(tm1, tm2, &ref->last_meta_end,
                                      &rec->fcounters[MPIIO_F_META_TIME]);
            mpiio_mod.state->records.unmap(handle);
        }
    }
    return ret;
}

/* A sync is write time, but moves no timestamp. */
int KORVANE_WRAPPER(MPI_File_sync)(MPI_File fh)
{
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(PMPI_File_sync)(fh);
    double tm2 = korvane::core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    if (auto lock = mpiio_active(); lock) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref) {
            ref->file_rec->counters[MPIIO_SYNCS] += 1;
            korvane_overlap_free_time(tm1, tm2, &ref->last_write_end,
                                      &ref->file_rec->fcounters[MPIIO_F_WRITE_TIME]);
        }
    }
    return ret;
}

/* Only a view set with hints counts as metadata time. */
int KORVANE_WRAPPER(MPI_File_set_view)(MPI_File fh, MPI_Offset disp, MPI_Datatype etype,
                                       MPI_Datatype filetype, const char *datarep, MPI_Info info)
{
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(PMPI_File_set_view)(fh, disp, etype, filetype, datarep, info);
    double tm2 = korvane::core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    if (auto lock = mpiio_active(); lock) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref) {
            ref->file_rec->counters[MPIIO_VIEWS] += 1;
            if (info != MPI_INFO_NULL) {
                ref->file_rec->counters[MPIIO_HINTS] += 1;
                korvane_overlap_free_time(tm1, tm2, &ref->last_meta_end,
                                          &ref->file_rec->fcounters[MPIIO_F_META_TIME]);
            }
        }
    }
    return ret;
}
} /* extern "C" */

/* ---- reduction and shutdown ------------------------------------------------------ */

/* How the copies of a file that every process opened reduce to one record:
 * the registry's MPI-IO rules (korvane-kinds.h). */
extern "C" const korvane_record_layout mpiio_record_layout =
    KORVANE_KIND_LAYOUT(korvane_mpiio_file, korvane::kinds::mpiio);

extern "C" void mpiio_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                          MPI_Datatype *)
{
    for (int i = 0; i < *len; i++)
        korvane_reduce_record(&mpiio_record_layout,
                              static_cast<const korvane_mpiio_file *>(infile_v) + i,
                              static_cast<korvane_mpiio_file *>(inoutfile_v) + i);
}

static void mpiio_mpi_redux(void *mpiio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count)
{
    korvane::reduce_module(mpiio_mod, mpiio_record_layout, mpiio_buf, mod_comm, shared_recs,
                           shared_rec_count);
}

/* The per-file tree of access sizes goes with the reference. */
static void mpiio_release_ref(mpiio_file_record_ref *ref)
{
    tdestroy(ref->access_root, free);
    ref->access_root = nullptr;
    ref->access_count = 0;
    ref->last_access = nullptr;
}

/* Hands the core the number of record bytes to write; the records stay in
 * the core's memory. The module is inactive afterwards. */
static void mpiio_shutdown(void **, int *mpiio_buf_sz)
{
    korvane::shutdown_module(mpiio_mod, MPIIO_REC_SIZE, mpiio_buf_sz, mpiio_release_ref);
}

/* ---- synthetic records of the shutdown benchmark ------------------------------- */

extern "C" int korvane_mpiio_bench_restart(void)
{
    korvane::scoped_lock lock(mpiio_mod.mutex);
    /* The state of an earlier core holds references into memory that is
     * gone: drop it and start again with the core now active. */
    if (mpiio_mod.state) {
        mpiio_mod.state->records.each(mpiio_release_ref);
        mpiio_mod.state->records.clear();
        free(mpiio_mod.state);
        mpiio_mod.state = nullptr;
    }
    if (!korvane::ensure_started(mpiio_mod, mpiio_info, mpiio_on_start)) return -1;
    return mpiio_mod.rank;
}

extern "C" void korvane_mpiio_bench_file(const char *name, intptr_t handle, MPI_Comm comm,
                                         int shared, int64_t offset, int64_t size)
{
    korvane::scoped_lock lock(mpiio_mod.mutex);
    if (!mpiio_mod.state) return;
    const MPI_File fh = (MPI_File)handle;
    mpiio_record_open(name, fh, comm, 2, MPI_INFO_NULL, 0.0, 1.0);
    if (mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh))
        mpiio_record_rw<KORVANE_IO_WRITE>(ref, shared ? MPIIO_COLL_WRITES : MPIIO_INDEP_WRITES,
                                          size, true, offset, 1.0, 2.0);
}
