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
#include "korvane-mpiio-log-format.h"
#include "korvane-visibility.h"
#include "korvane-zev-internal.h"
#include "korvane-zev.h"
#include "korvane.h"

/* ---- module state ---------------------------------------------------------- */

namespace
{

/* One per tracked file; owned by rec_id_hash. */
struct mpiio_file_record_ref {
    struct korvane_mpiio_file *file_rec; /* in the core's record memory */
    int last_io_type;                    /* 0, KORVANE_IO_READ or KORVANE_IO_WRITE */
    double last_meta_end;
    double last_read_end;
    double last_write_end;
    void *access_root; /* tree of distinct access sizes */
    int access_count;
    /* The node of access_root counted last: most calls repeat the size of
     * the call before. Nodes live as long as the tree. */
    struct korvane_common_val_counter *last_access;
};

struct mpiio_runtime_state {
    void *rec_id_hash; /* record id -> reference; owns the references */
    void *fh_hash;     /* MPI_File value -> the same reference; owns nothing */
    int file_rec_count;
    /* The handle found last and its reference: most calls in a row go to one
     * file. Forgotten whenever fh_hash changes. */
    MPI_File last_fh;
    mpiio_file_record_ref *last_ref;
};

enum class mpiio_position {
    explicit_offset, /* the call takes an offset argument */
    individual,      /* the individual file pointer */
    shared           /* the shared file pointer */
};

constexpr int MPIIO_REC_SIZE = (int)sizeof(struct korvane_mpiio_file);
constexpr int MPIIO_REQUESTED_RECORDS = 1024;

} // namespace

/* Null until the first intercepted call after core start-up registers the
 * module, and again after shutdown. Guarded by mpiio_runtime_mutex, as is
 * every record of the module. */
static mpiio_runtime_state *mpiio_runtime = nullptr;
static pthread_mutex_t mpiio_runtime_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int my_rank = -1;

/* The callbacks run only while the module is registered; a missing state or
 * record there is a programming error that must not pass silently even in an
 * optimised build. */
#define MPIIO_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            korvane_core_fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__,          \
                                 __LINE__, __func__, #cond);                                       \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

static void mpiio_runtime_initialize(void);

static inline void mpiio_lock(void)
{
    pthread_mutex_lock(&mpiio_runtime_mutex);
}
static inline void mpiio_unlock(void)
{
    pthread_mutex_unlock(&mpiio_runtime_mutex);
}

/* With the module mutex held: true when calls are to be recorded, starting
 * the module on the first call that finds the core active. */
static bool mpiio_instrumenting(void)
{
    if (korvane_core_disabled_instrumentation()) return false;
    if (!mpiio_runtime) mpiio_runtime_initialize();
    return mpiio_runtime != nullptr;
}

static mpiio_file_record_ref *mpiio_ref_by_handle(MPI_File fh)
{
    if (mpiio_runtime->last_ref && mpiio_runtime->last_fh == fh) return mpiio_runtime->last_ref;
    auto *ref = static_cast<mpiio_file_record_ref *>(
        korvane_lookup_record_ref(mpiio_runtime->fh_hash, &fh, sizeof(fh)));
    if (ref) {
        mpiio_runtime->last_fh = fh;
        mpiio_runtime->last_ref = ref;
    }
    return ref;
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
static int64_t mpiio_access_size(int count, MPI_Datatype datatype)
{
    if (count <= 0 || datatype == MPI_DATATYPE_NULL) return 0;
    MPI_Count type_size = 0;
    if (PMPI_Type_size_x(datatype, &type_size) != MPI_SUCCESS || type_size <= 0) return 0;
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

/* Record creation: the reference, its rec_id_hash entry and the record in the
 * core's memory, or nothing at all. */
static mpiio_file_record_ref *mpiio_track_new_file_record(korvane_record_id rec_id,
                                                          const char *path)
{
    auto *ref = static_cast<mpiio_file_record_ref *>(calloc(1, sizeof(mpiio_file_record_ref)));
    if (!ref) return nullptr;
    if (!korvane_add_record_ref(&mpiio_runtime->rec_id_hash, &rec_id, sizeof(rec_id), ref)) {
        free(ref);
        return nullptr;
    }
    auto *rec = static_cast<struct korvane_mpiio_file *>(
        korvane_core_register_record(rec_id, path, KORVANE_MPIIO_MOD, MPIIO_REC_SIZE, nullptr));
    if (!rec) {
        korvane_delete_record_ref(&mpiio_runtime->rec_id_hash, &rec_id, sizeof(rec_id));
        free(ref);
        return nullptr;
    }
    rec->base_rec.id = rec_id;
    rec->base_rec.rank = my_rank;
    ref->file_rec = rec;
    mpiio_runtime->file_rec_count++;
    return ref;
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
        korvane_record_id rec_id = korvane_core_gen_record_id(path);
        auto *ref = static_cast<mpiio_file_record_ref *>(
            korvane_lookup_record_ref(mpiio_runtime->rec_id_hash, &rec_id, sizeof(rec_id)));
        if (!ref) ref = mpiio_track_new_file_record(rec_id, path);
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
            mpiio_runtime->last_ref = nullptr;
            korvane_delete_record_ref(&mpiio_runtime->fh_hash, &fh, sizeof(fh));
            korvane_add_record_ref(&mpiio_runtime->fh_hash, &fh, sizeof(fh), ref);
        }
    }
    free(newpath);
}

/* The read and write step, with the module mutex held. displacement is the
 * absolute byte offset of the access (-1 when it could not be learnt). */
static void mpiio_record_rw(mpiio_file_record_ref *ref, int io_type, int counter, int64_t size,
                            bool trace, int64_t displacement, double tm1, double tm2)
{
    struct korvane_mpiio_file *rec = ref->file_rec;
    const bool read = io_type == KORVANE_IO_READ;

    if (trace) {
        if (read)
            zev_mpiio_read(rec->base_rec.id, displacement, size, tm1, tm2);
        else
            zev_mpiio_write(rec->base_rec.id, displacement, size, tm1, tm2);
    }

    const int first_bin = read ? MPIIO_SIZE_READ_AGG_0_100 : MPIIO_SIZE_WRITE_AGG_0_100;
    rec->counters[first_bin + mpiio_size_bin(size)] += 1;

    struct korvane_common_val_counter *cvc = ref->last_access;
    if (cvc && cvc->vals[0] == size) {
        cvc->freq++;
    } else {
        int64_t key = size;
        cvc = korvane_track_common_val_counters(&ref->access_root, &key, 1, &ref->access_count);
        if (cvc) ref->last_access = cvc;
    }
    if (cvc && cvc->vals[0] != 0)
        korvane_common_access_update(&rec->counters[MPIIO_ACCESS1_ACCESS],
                                     &rec->counters[MPIIO_ACCESS1_COUNT], cvc->vals[0], cvc->freq);

    rec->counters[counter] += 1;
    int64_t *bytes = &rec->counters[read ? MPIIO_BYTES_READ : MPIIO_BYTES_WRITTEN];
    *bytes = mpiio_saturating_add(*bytes, size);

    const int other = read ? KORVANE_IO_WRITE : KORVANE_IO_READ;
    if (ref->last_io_type == other) rec->counters[MPIIO_RW_SWITCHES] += 1;
    ref->last_io_type = io_type;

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
template <typename RealCall>
static inline int mpiio_rw_call(MPI_File fh, mpiio_position position, MPI_Offset offset, int count,
                                MPI_Datatype datatype, int io_type, int counter, RealCall real_call)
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

    double tm1 = korvane_core_wtime();
    int ret = real_call();
    double tm2 = korvane_core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    mpiio_lock();
    if (mpiio_instrumenting()) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref) {
            /* The byte offset is only needed for a trace segment. */
            const bool trace = __atomic_load_n(&zev_mpiio_running, __ATOMIC_RELAXED) != 0;
            MPI_Offset displacement = -1;
            if (trace && (!offset_known || offset < 0 ||
                          MPI_File_get_byte_offset(fh, offset, &displacement) != MPI_SUCCESS))
                displacement = -1;
            mpiio_record_rw(ref, io_type, counter, mpiio_access_size(count, datatype), trace,
                            displacement, tm1, tm2);
        }
    }
    mpiio_unlock();
    return ret;
}

/* Declares the real profiling entry, defines the wrapper of the MPI name and
 * gives the profiling name the same address. */
#define MPIIO_RW_WRAPPER(name, params, args, io_type, counter, position, offset)                   \
    extern "C" int __real_P##name params;                                                          \
    extern "C" KORVANE_EXPORT int __wrap_##name params                                             \
    {                                                                                              \
        return mpiio_rw_call(fh, mpiio_position::position, offset, count, datatype, io_type,       \
                             counter, [&] { return __real_P##name args; });                        \
    }                                                                                              \
    extern "C" KORVANE_EXPORT int __wrap_P##name params __attribute__((alias("__wrap_" #name)));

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
int __real_PMPI_File_open(MPI_Comm comm, const char *filename, int amode, MPI_Info info,
                          MPI_File *fh);
int __real_PMPI_File_close(MPI_File *fh);
int __real_PMPI_File_sync(MPI_File fh);
int __real_PMPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype,
                              MPI_Datatype filetype, const char *datarep, MPI_Info info);

KORVANE_EXPORT int __wrap_MPI_File_open(MPI_Comm comm, const char *filename, int amode,
                                        MPI_Info info, MPI_File *fh)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_PMPI_File_open(comm, filename, amode, info, fh);
    double tm2 = korvane_core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    const char *name = mpiio_trim_fs_prefix(filename);
    mpiio_lock();
    if (mpiio_instrumenting()) mpiio_record_open(name, *fh, comm, amode, info, tm1, tm2);
    mpiio_unlock();
    return ret;
}
KORVANE_EXPORT int __wrap_PMPI_File_open(MPI_Comm comm, const char *filename, int amode,
                                         MPI_Info info, MPI_File *fh)
    __attribute__((alias("__wrap_MPI_File_open")));

/* A close is recorded whatever it returns: the handle is gone either way. */
KORVANE_EXPORT int __wrap_MPI_File_close(MPI_File *fh)
{
    MPI_File handle = fh ? *fh : MPI_FILE_NULL; /* the real close overwrites it */
    double tm1 = korvane_core_wtime();
    int ret = __real_PMPI_File_close(fh);
    double tm2 = korvane_core_wtime();

    mpiio_lock();
    if (mpiio_instrumenting()) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(handle);
        if (ref) {
            struct korvane_mpiio_file *rec = ref->file_rec;
            korvane_first_start(&rec->fcounters[MPIIO_F_CLOSE_START_TIMESTAMP], tm1);
            mpiio_last_end(&rec->fcounters[MPIIO_F_CLOSE_END_TIMESTAMP], tm2);
            korvane_overlap_free_time(tm1, tm2, &ref->last_meta_end,
                                      &rec->fcounters[MPIIO_F_META_TIME]);
            mpiio_runtime->last_ref = nullptr;
            korvane_delete_record_ref(&mpiio_runtime->fh_hash, &handle, sizeof(handle));
        }
    }
    mpiio_unlock();
    return ret;
}
KORVANE_EXPORT int __wrap_PMPI_File_close(MPI_File *fh)
    __attribute__((alias("__wrap_MPI_File_close")));

/* A sync is write time, but moves no timestamp. */
KORVANE_EXPORT int __wrap_MPI_File_sync(MPI_File fh)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_PMPI_File_sync(fh);
    double tm2 = korvane_core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    mpiio_lock();
    if (mpiio_instrumenting()) {
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref) {
            ref->file_rec->counters[MPIIO_SYNCS] += 1;
            korvane_overlap_free_time(tm1, tm2, &ref->last_write_end,
                                      &ref->file_rec->fcounters[MPIIO_F_WRITE_TIME]);
        }
    }
    mpiio_unlock();
    return ret;
}
KORVANE_EXPORT int __wrap_PMPI_File_sync(MPI_File fh)
    __attribute__((alias("__wrap_MPI_File_sync")));

/* Only a view set with hints counts as metadata time. */
KORVANE_EXPORT int __wrap_MPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype,
                                            MPI_Datatype filetype, const char *datarep,
                                            MPI_Info info)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_PMPI_File_set_view(fh, disp, etype, filetype, datarep, info);
    double tm2 = korvane_core_wtime();
    if (ret != MPI_SUCCESS) return ret;

    mpiio_lock();
    if (mpiio_instrumenting()) {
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
    mpiio_unlock();
    return ret;
}
KORVANE_EXPORT int __wrap_PMPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype,
                                             MPI_Datatype filetype, const char *datarep,
                                             MPI_Info info)
    __attribute__((alias("__wrap_MPI_File_set_view")));
} /* extern "C" */

/* ---- start-up and teardown ------------------------------------------------------- */

static void mpiio_mpi_redux(void *mpiio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count);
static void mpiio_shutdown(void **mpiio_buf, int *mpiio_buf_sz);

/* With the module mutex held. On any failure the module stays inactive and
 * the next intercepted call tries again. */
static void mpiio_runtime_initialize(void)
{
    int buf_size = MPIIO_REQUESTED_RECORDS * MPIIO_REC_SIZE;
    korvane_module_funcs funcs = {mpiio_mpi_redux, mpiio_shutdown, nullptr};
    korvane_core_register_module(KORVANE_MPIIO_MOD, funcs, &buf_size, &my_rank, nullptr);
    if (buf_size < MPIIO_REC_SIZE) {
        korvane_core_unregister_module(KORVANE_MPIIO_MOD);
        return;
    }
    mpiio_runtime = static_cast<mpiio_runtime_state *>(calloc(1, sizeof(mpiio_runtime_state)));
    if (!mpiio_runtime) {
        korvane_core_unregister_module(KORVANE_MPIIO_MOD);
        return;
    }
    zev_mpiio_runtime_initialize();
}

static void mpiio_cleanup_runtime(void)
{
    korvane_clear_record_refs(&mpiio_runtime->fh_hash, 0);
    korvane_clear_record_refs(&mpiio_runtime->rec_id_hash, 1);
    free(mpiio_runtime);
    mpiio_runtime = nullptr;
}

static void mpiio_finalize_file_records(void *rec_ref_p, void *)
{
    auto *ref = static_cast<mpiio_file_record_ref *>(rec_ref_p);
    tdestroy(ref->access_root, free);
    ref->access_root = nullptr;
    ref->access_count = 0;
}

/* ---- shared-record reduction ----------------------------------------------------- */

static inline double mpiio_rec_time(const struct korvane_mpiio_file *rec)
{
    return rec->fcounters[MPIIO_F_READ_TIME] + rec->fcounters[MPIIO_F_WRITE_TIME] +
           rec->fcounters[MPIIO_F_META_TIME];
}

static inline int64_t mpiio_rec_bytes(const struct korvane_mpiio_file *rec)
{
    return mpiio_saturating_add(rec->counters[MPIIO_BYTES_READ],
                                rec->counters[MPIIO_BYTES_WRITTEN]);
}

/* The top-four update in adding mode: a value already in the slots brings its
 * count along before the candidate is placed. */
static void mpiio_access_add(int64_t *V, int64_t *C, int64_t v, int64_t c)
{
    for (int i = 0; i < 4; i++) {
        if (V[i] == v) {
            c += C[i];
            break;
        }
    }
    korvane_common_access_update(V, C, v, (int32_t)c);
}

/* Merges the four most common access sizes of two records into out. */
static void mpiio_merge_access(const struct korvane_mpiio_file *in,
                               const struct korvane_mpiio_file *inout,
                               struct korvane_mpiio_file *out)
{
    int64_t in_v[4], in_c[4], io_v[4], io_c[4];
    for (int i = 0; i < 4; i++) {
        in_v[i] = in->counters[MPIIO_ACCESS1_ACCESS + i];
        in_c[i] = in->counters[MPIIO_ACCESS1_COUNT + i];
        io_v[i] = inout->counters[MPIIO_ACCESS1_ACCESS + i];
        io_c[i] = inout->counters[MPIIO_ACCESS1_COUNT + i];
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
    int64_t *V = &out->counters[MPIIO_ACCESS1_ACCESS];
    int64_t *C = &out->counters[MPIIO_ACCESS1_COUNT];
    for (int i = 0; i < 4; i++)
        V[i] = C[i] = 0;
    for (int j = 0; j < 4; j++)
        if (in_v[j] != 0) mpiio_access_add(V, C, in_v[j], in_c[j]);
    for (int k = 0; k < 4; k++)
        if (io_v[k] != 0) mpiio_access_add(V, C, io_v[k], io_c[k]);
}

static void mpiio_reduce_one(const struct korvane_mpiio_file *in, struct korvane_mpiio_file *inout)
{
    struct korvane_mpiio_file tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.base_rec.id = in->base_rec.id;
    tmp.base_rec.rank = -1;

    for (int i = MPIIO_INDEP_OPENS; i <= MPIIO_VIEWS; i++)
        tmp.counters[i] = in->counters[i] + inout->counters[i];
    tmp.counters[MPIIO_MODE] = in->counters[MPIIO_MODE];
    static constexpr int summed_totals[] = {MPIIO_BYTES_READ, MPIIO_BYTES_WRITTEN,
                                            MPIIO_RW_SWITCHES};
    for (int i : summed_totals)
        tmp.counters[i] = mpiio_saturating_add(in->counters[i], inout->counters[i]);
    for (int i = MPIIO_SIZE_READ_AGG_0_100; i <= MPIIO_SIZE_WRITE_AGG_1G_PLUS; i++)
        tmp.counters[i] = in->counters[i] + inout->counters[i];
    mpiio_merge_access(in, inout, &tmp);

    for (int i = MPIIO_F_OPEN_START_TIMESTAMP; i <= MPIIO_F_CLOSE_START_TIMESTAMP; i++) {
        double a = in->fcounters[i], b = inout->fcounters[i];
        tmp.fcounters[i] = ((a > 0 && a < b) || b == 0) ? a : b;
    }
    for (int i = MPIIO_F_OPEN_END_TIMESTAMP; i <= MPIIO_F_CLOSE_END_TIMESTAMP; i++)
        tmp.fcounters[i] =
            in->fcounters[i] > inout->fcounters[i] ? in->fcounters[i] : inout->fcounters[i];
    for (int i = MPIIO_F_READ_TIME; i <= MPIIO_F_META_TIME; i++)
        tmp.fcounters[i] = in->fcounters[i] + inout->fcounters[i];

    const struct {
        int time, size;
    } slowest_calls[] = {{MPIIO_F_MAX_READ_TIME, MPIIO_MAX_READ_TIME_SIZE},
                         {MPIIO_F_MAX_WRITE_TIME, MPIIO_MAX_WRITE_TIME_SIZE}};
    for (const auto &s : slowest_calls) {
        const struct korvane_mpiio_file *src =
            in->fcounters[s.time] > inout->fcounters[s.time] ? in : inout;
        tmp.fcounters[s.time] = src->fcounters[s.time];
        tmp.counters[s.size] = src->counters[s.size];
    }

    const struct korvane_mpiio_file *fastest =
        in->fcounters[MPIIO_F_FASTEST_RANK_TIME] < inout->fcounters[MPIIO_F_FASTEST_RANK_TIME]
            ? in
            : inout;
    tmp.counters[MPIIO_FASTEST_RANK] = fastest->counters[MPIIO_FASTEST_RANK];
    tmp.counters[MPIIO_FASTEST_RANK_BYTES] = fastest->counters[MPIIO_FASTEST_RANK_BYTES];
    tmp.fcounters[MPIIO_F_FASTEST_RANK_TIME] = fastest->fcounters[MPIIO_F_FASTEST_RANK_TIME];

    const struct korvane_mpiio_file *slowest =
        in->fcounters[MPIIO_F_SLOWEST_RANK_TIME] > inout->fcounters[MPIIO_F_SLOWEST_RANK_TIME]
            ? in
            : inout;
    tmp.counters[MPIIO_SLOWEST_RANK] = slowest->counters[MPIIO_SLOWEST_RANK];
    tmp.counters[MPIIO_SLOWEST_RANK_BYTES] = slowest->counters[MPIIO_SLOWEST_RANK_BYTES];
    tmp.fcounters[MPIIO_F_SLOWEST_RANK_TIME] = slowest->fcounters[MPIIO_F_SLOWEST_RANK_TIME];

    /* The variances stay 0 here: the variance step fills them on rank 0. */
    memcpy(inout, &tmp, sizeof(tmp));
}

extern "C" void mpiio_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                          MPI_Datatype *)
{
    const auto *in = static_cast<const struct korvane_mpiio_file *>(infile_v);
    auto *inout = static_cast<struct korvane_mpiio_file *>(inoutfile_v);
    for (int i = 0; i < *len; i++)
        mpiio_reduce_one(&in[i], &inout[i]);
}

/* Each process's own values of the variance inputs of its shared records,
 * taken before the record reduction overwrites rank 0's copies. */
static void mpiio_variance_inputs(const struct korvane_mpiio_file *own, int shared_rec_count,
                                  korvane_variance_dt *var_time, korvane_variance_dt *var_bytes)
{
    for (int i = 0; i < shared_rec_count; i++) {
        var_time[i] = korvane_variance_dt{1.0, mpiio_rec_time(&own[i]), 0.0};
        var_bytes[i] = korvane_variance_dt{1.0,
                                           (double)own[i].counters[MPIIO_BYTES_READ] +
                                               (double)own[i].counters[MPIIO_BYTES_WRITTEN],
                                           0.0};
    }
}

/* Variance across processes of the time and the bytes of every shared file,
 * from every process's own values (var_time, var_bytes), stored in the
 * reduced records outrec_array on rank 0. The caller provides the arrays
 * (var_recv on rank 0 only) so that every allocation is agreed on before the
 * first collective call. */
static void mpiio_shared_record_variance(MPI_Comm mod_comm, int comm_rank,
                                         struct korvane_mpiio_file *outrec_array,
                                         int shared_rec_count, korvane_variance_dt *var_time,
                                         korvane_variance_dt *var_bytes,
                                         korvane_variance_dt *var_recv)
{
    MPI_Datatype var_dt;
    MPI_Op var_op;
    PMPI_Type_contiguous(sizeof(korvane_variance_dt), MPI_BYTE, &var_dt);
    PMPI_Type_commit(&var_dt);
    PMPI_Op_create(korvane_variance_reduce, 1, &var_op);

    korvane_reduce_in_slices(var_time, var_recv, shared_rec_count, (int)sizeof(korvane_variance_dt),
                             var_dt, var_op, 0, mod_comm);
    if (comm_rank == 0)
        for (int i = 0; i < shared_rec_count; i++)
            outrec_array[i].fcounters[MPIIO_F_VARIANCE_RANK_TIME] = var_recv[i].S / var_recv[i].n;

    korvane_reduce_in_slices(var_bytes, var_recv, shared_rec_count,
                             (int)sizeof(korvane_variance_dt), var_dt, var_op, 0, mod_comm);
    if (comm_rank == 0)
        for (int i = 0; i < shared_rec_count; i++)
            outrec_array[i].fcounters[MPIIO_F_VARIANCE_RANK_BYTES] = var_recv[i].S / var_recv[i].n;

    PMPI_Op_free(&var_op);
    PMPI_Type_free(&var_dt);
}

/* Collective over mod_comm; every process passes the same ids. Shared records
 * end as one record per file on rank 0 (rank -1); the other processes stop
 * counting their copies. */
static void mpiio_mpi_redux(void *mpiio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count)
{
    mpiio_lock();
    MPIIO_CHECK(mpiio_runtime);
    const int mpiio_rec_count = mpiio_runtime->file_rec_count;
    auto *recs = static_cast<struct korvane_mpiio_file *>(mpiio_buf);
    int comm_rank = 0;
    PMPI_Comm_rank(mod_comm, &comm_rank);

    /* Every buffer is allocated, and the allocation agreed on by all
     * processes, before any record changes: a process that ran out of memory
     * must not leave the others waiting in a reduction it never enters. When
     * any process fails, every process keeps its own records. */
    /* Rank 0 reduces into its own copies of the shared records (they are
     * the ones written), so no process needs room for a second set of
     * records; the variance inputs are taken from the copies before that. */
    korvane_variance_dt *var_time = nullptr, *var_bytes = nullptr, *var_recv = nullptr;
    if (shared_rec_count > 0) {
        int ok = 1;
        var_time = static_cast<korvane_variance_dt *>(
            calloc(shared_rec_count, sizeof(korvane_variance_dt)));
        var_bytes = static_cast<korvane_variance_dt *>(
            calloc(shared_rec_count, sizeof(korvane_variance_dt)));
        if (!var_time || !var_bytes) ok = 0;
        if (comm_rank == 0) {
            var_recv = static_cast<korvane_variance_dt *>(
                calloc(shared_rec_count, sizeof(korvane_variance_dt)));
            if (!var_recv) ok = 0;
        }
        int all_ok = 0;
        PMPI_Allreduce(&ok, &all_ok, 1, MPI_INT, MPI_MIN, mod_comm);
        if (!all_ok) {
            free(var_time);
            free(var_bytes);
            free(var_recv);
            mpiio_unlock();
            return;
        }
    }

    for (int i = 0; i < shared_rec_count; i++) {
        auto *ref = static_cast<mpiio_file_record_ref *>(korvane_lookup_record_ref(
            mpiio_runtime->rec_id_hash, &shared_recs[i], sizeof(korvane_record_id)));
        MPIIO_CHECK(ref);
        struct korvane_mpiio_file *rec = ref->file_rec;
        const int64_t bytes = mpiio_rec_bytes(rec);
        const double time = mpiio_rec_time(rec);
        rec->counters[MPIIO_FASTEST_RANK] = rec->base_rec.rank;
        rec->counters[MPIIO_FASTEST_RANK_BYTES] = bytes;
        rec->fcounters[MPIIO_F_FASTEST_RANK_TIME] = time;
        rec->counters[MPIIO_SLOWEST_RANK] = rec->base_rec.rank;
        rec->counters[MPIIO_SLOWEST_RANK_BYTES] = bytes;
        rec->fcounters[MPIIO_F_SLOWEST_RANK_TIME] = time;
        rec->base_rec.rank = -1;
    }

    /* Shared records (rank -1) move to the end in record-id order, the same
     * order on every process, so element i names the same file everywhere. */
    korvane_record_sort(mpiio_buf, mpiio_rec_count, MPIIO_REC_SIZE);
    if (shared_rec_count == 0) {
        mpiio_unlock();
        return;
    }

    struct korvane_mpiio_file *shared = &recs[mpiio_rec_count - shared_rec_count];
    mpiio_variance_inputs(shared, shared_rec_count, var_time, var_bytes);
    MPI_Datatype red_dt;
    MPI_Op red_op;
    PMPI_Type_contiguous(MPIIO_REC_SIZE, MPI_BYTE, &red_dt);
    PMPI_Type_commit(&red_dt);
    PMPI_Op_create(mpiio_record_reduction_op, 1, &red_op);
    if (comm_rank == 0)
        korvane_reduce_in_slices(MPI_IN_PLACE, shared, shared_rec_count, MPIIO_REC_SIZE, red_dt,
                                 red_op, 0, mod_comm);
    else
        korvane_reduce_in_slices(shared, nullptr, shared_rec_count, MPIIO_REC_SIZE, red_dt, red_op,
                                 0, mod_comm);

    mpiio_shared_record_variance(mod_comm, comm_rank, shared, shared_rec_count, var_time, var_bytes,
                                 var_recv);

    /* The shared records lie at the end: the other processes simply do not
     * write their copies. */
    if (comm_rank != 0) mpiio_runtime->file_rec_count -= shared_rec_count;

    free(var_time);
    free(var_bytes);
    free(var_recv);
    PMPI_Op_free(&red_op);
    PMPI_Type_free(&red_dt);
    mpiio_unlock();
}

/* Hands the core the number of record bytes to write; the records stay in
 * the core's memory. The module is inactive afterwards. */
static void mpiio_shutdown(void **, int *mpiio_buf_sz)
{
    mpiio_lock();
    MPIIO_CHECK(mpiio_runtime);
    const int mpiio_rec_count = mpiio_runtime->file_rec_count;
    korvane_iter_record_refs(mpiio_runtime->rec_id_hash, mpiio_finalize_file_records, nullptr);
    mpiio_cleanup_runtime();
    *mpiio_buf_sz = mpiio_rec_count * MPIIO_REC_SIZE;
    mpiio_unlock();
}

/* ---- shutdown benchmark records ------------------------------------------------- */

/* The records of one test case of the core's shutdown benchmark, made by the
 * open and write steps that real calls go through, on fake handles: handle i
 * has the value i and is never given to MPI. Offsets and sizes are
 * pseudo-random but the same for a rank in every run; the trace segments
 * carry the offsets as given. Called with the core active, before the
 * benchmark shuts it down. */
extern "C" KORVANE_EXPORT void korvane_mpiio_shutdown_bench_setup(int test_case)
{
    if (test_case < 1 || test_case > 4) {
        korvane_core_fprintf(stderr, "Error: invalid Korvane benchmark test case.\n");
        return;
    }
    constexpr int kMaxFiles = 1024;
    constexpr int kPatterns = 32;
    const bool many = test_case >= 3;
    const bool shared = test_case == 2 || test_case == 4;
    const int files = many ? kMaxFiles : 1;
    const MPI_Comm comm = shared ? MPI_COMM_WORLD : MPI_COMM_SELF;
    const int counter = shared ? MPIIO_COLL_WRITES : MPIIO_INDEP_WRITES;

    mpiio_lock();
    /* The state of an earlier core holds references into memory that is
     * gone: drop it and start again with the core now active. */
    if (mpiio_runtime) {
        korvane_iter_record_refs(mpiio_runtime->rec_id_hash, mpiio_finalize_file_records, nullptr);
        mpiio_cleanup_runtime();
    }
    mpiio_runtime_initialize();
    if (!mpiio_runtime) {
        mpiio_unlock();
        return;
    }

    int64_t offset_array[kPatterns], size_array[kPatterns];
    srand((unsigned)my_rank);
    for (int i = 0; i < kPatterns; i++) {
        offset_array[i] = rand();
        size_array[i] = rand();
    }

    char filepath[256];
    for (int i = 0; i < files; i++) {
        if (test_case == 1)
            snprintf(filepath, sizeof(filepath), "fpp-0_rank-%d", my_rank);
        else if (test_case == 3)
            snprintf(filepath, sizeof(filepath), "fpp-%d_rank-%d", i, my_rank);
        else
            snprintf(filepath, sizeof(filepath), "shared-%d", i);
        const MPI_File fh = (MPI_File)(intptr_t)i;
        mpiio_record_open(filepath, fh, comm, 2, MPI_INFO_NULL, 0.0, 1.0);
        mpiio_file_record_ref *ref = mpiio_ref_by_handle(fh);
        if (ref)
            mpiio_record_rw(ref, KORVANE_IO_WRITE, counter, size_array[i % kPatterns], true,
                            offset_array[i % kPatterns], 1.0, 2.0);
    }
    mpiio_unlock();
}
