/*
 * PnetCDF module: one korvane_pnetcdf_file record per dataset file and
 * process, counting independent and collective opens (a creation is an open)
 * and keeping the first start and last end of the opens and of the closes. No
 * data access is recorded.
 *
 * The module is built only when PnetCDF is found and lives in a library of its
 * own, with a linker options file of its own, so that an application without
 * PnetCDF links exactly as it would without this module.
 *
 * State follows the null module's shape: one state pointer, one recursive
 * mutex, a table by record id that owns the references and one by dataset id
 * that owns nothing. Records live in the core's memory.
 */
#ifndef OMPI_SKIP_MPICXX
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>
#include <pnetcdf.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <type_traits>

#include "korvane-common.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-visibility.h"
#include "korvane.h"

/* Internal consistency checks stay on in every build type: a missing state
 * where the core guarantees one must stop the process, not corrupt a log. */
#undef NDEBUG
#include <assert.h>

namespace
{

constexpr int pnetcdf_rec_len = sizeof(struct korvane_pnetcdf_file);
/* Room for 1024 records. */
constexpr int pnetcdf_requested_mem = 1024 * pnetcdf_rec_len;

struct pnetcdf_file_record_ref {
    struct korvane_pnetcdf_file *file_rec;
};

struct pnetcdf_runtime_state {
    void *rec_id_hash; /* record id -> reference; owns the references */
    void *ncid_hash;   /* dataset id -> reference; owns nothing */
    int file_rec_count;
};

/* Plain data, statically initialised: wrappers may run before main and after
 * shutdown. */
pnetcdf_runtime_state *pnetcdf_runtime = nullptr;
pthread_mutex_t pnetcdf_runtime_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int my_rank = -1;

struct module_lock {
    module_lock() { pthread_mutex_lock(&pnetcdf_runtime_mutex); }
    ~module_lock() { pthread_mutex_unlock(&pnetcdf_runtime_mutex); }
    module_lock(const module_lock &) = delete;
    module_lock &operator=(const module_lock &) = delete;
};

} // namespace

extern "C" {
/* The real library, reached through the linker's wrapping. */
int __real_ncmpi_create(MPI_Comm comm, const char *path, int cmode, MPI_Info info, int *ncidp);
int __real_ncmpi_open(MPI_Comm comm, const char *path, int omode, MPI_Info info, int *ncidp);
int __real_ncmpi_close(int ncid);

KORVANE_EXPORT int __wrap_ncmpi_create(MPI_Comm comm, const char *path, int cmode, MPI_Info info,
                                       int *ncidp);
KORVANE_EXPORT int __wrap_ncmpi_open(MPI_Comm comm, const char *path, int omode, MPI_Info info,
                                     int *ncidp);
KORVANE_EXPORT int __wrap_ncmpi_close(int ncid);

void pnetcdf_mpi_redux(void *pnetcdf_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                       int shared_rec_count);
void pnetcdf_shutdown(void **pnetcdf_buf, int *pnetcdf_buf_sz);
void pnetcdf_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                 MPI_Datatype *datatype);
}

/* The wrappers must keep the exact shape of the functions they replace. */
static_assert(std::is_same<decltype(&ncmpi_create), decltype(&__wrap_ncmpi_create)>::value,
              "ncmpi_create wrapper signature");
static_assert(std::is_same<decltype(&ncmpi_open), decltype(&__wrap_ncmpi_open)>::value,
              "ncmpi_open wrapper signature");
static_assert(std::is_same<decltype(&ncmpi_close), decltype(&__wrap_ncmpi_close)>::value,
              "ncmpi_close wrapper signature");

namespace
{

/* Caller holds the module mutex. On return pnetcdf_runtime is set, or the
 * module stays off and the next call tries again. */
void pnetcdf_runtime_initialize()
{
    int mem = pnetcdf_requested_mem;
    korvane_module_funcs funcs = {pnetcdf_mpi_redux, pnetcdf_shutdown, nullptr};
    korvane_core_register_module(KORVANE_PNETCDF_MOD, funcs, &mem, &my_rank, nullptr);
    if (mem < pnetcdf_rec_len) {
        korvane_core_unregister_module(KORVANE_PNETCDF_MOD);
        return;
    }
    auto *state = static_cast<pnetcdf_runtime_state *>(calloc(1, sizeof(pnetcdf_runtime_state)));
    if (!state) {
        korvane_core_unregister_module(KORVANE_PNETCDF_MOD);
        return;
    }
    pnetcdf_runtime = state;
}

/* Caller holds the module mutex. True when the module may record: the core is
 * active and the module has started. */
bool pnetcdf_ready()
{
    if (korvane_core_disabled_instrumentation()) return false;
    if (!pnetcdf_runtime) pnetcdf_runtime_initialize();
    return pnetcdf_runtime != nullptr;
}

pnetcdf_file_record_ref *pnetcdf_track_new_file_record(korvane_record_id rec_id, const char *path)
{
    auto *ref = static_cast<pnetcdf_file_record_ref *>(calloc(1, sizeof(pnetcdf_file_record_ref)));
    if (!ref) return nullptr;
    if (!korvane_add_record_ref(&pnetcdf_runtime->rec_id_hash, &rec_id, sizeof(rec_id), ref)) {
        free(ref);
        return nullptr;
    }
    auto *rec = static_cast<struct korvane_pnetcdf_file *>(
        korvane_core_register_record(rec_id, path, KORVANE_PNETCDF_MOD, pnetcdf_rec_len, nullptr));
    if (!rec) {
        korvane_delete_record_ref(&pnetcdf_runtime->rec_id_hash, &rec_id, sizeof(rec_id));
        free(ref);
        return nullptr;
    }
    rec->base_rec.id = rec_id;
    rec->base_rec.rank = my_rank;
    ref->file_rec = rec;
    pnetcdf_runtime->file_rec_count++;
    return ref;
}

/* A file-system prefix such as "ufs:" is not part of the file's name. A ':'
 * in the first two characters is kept: it cannot end such a prefix. */
const char *pnetcdf_trim_fs_prefix(const char *path)
{
    if (!path) return path;
    const char *colon = strchr(path, ':');
    if (colon && colon - path >= 2) return colon + 1;
    return path;
}

/* The open step shared by create and open, after a successful real call. */
void pnetcdf_record_open(MPI_Comm comm, const char *path, int ncid, double tm1, double tm2)
{
    path = pnetcdf_trim_fs_prefix(path);
    if (!path) return;

    module_lock lock;
    if (!pnetcdf_ready()) return;

    /* PnetCDF just handed out this id, so a mapping of it that is still here
     * belongs to a dataset that went away without passing our close (an
     * abort). Drop it before anything else, even when this dataset is not
     * recorded: otherwise its close would land in the old dataset's record. */
    korvane_delete_record_ref(&pnetcdf_runtime->ncid_hash, &ncid, sizeof(ncid));

    char *cleaned = korvane_clean_file_path(path);
    const char *newpath = cleaned ? cleaned : path;
    if (!korvane_core_excluded_path(newpath)) {
        korvane_record_id rec_id = korvane_core_gen_record_id(newpath);
        auto *ref = static_cast<pnetcdf_file_record_ref *>(
            korvane_lookup_record_ref(pnetcdf_runtime->rec_id_hash, &rec_id, sizeof(rec_id)));
        if (!ref) ref = pnetcdf_track_new_file_record(rec_id, newpath);
        if (ref) {
            int comm_size = 0;
            PMPI_Comm_size(comm, &comm_size);
            struct korvane_pnetcdf_file *rec = ref->file_rec;
            korvane_first_start(&rec->fcounters[PNETCDF_F_OPEN_START_TIMESTAMP], tm1);
            rec->fcounters[PNETCDF_F_OPEN_END_TIMESTAMP] = tm2;
            if (comm_size == 1)
                rec->counters[PNETCDF_INDEP_OPENS]++;
            else
                rec->counters[PNETCDF_COLL_OPENS]++;
            korvane_add_record_ref(&pnetcdf_runtime->ncid_hash, &ncid, sizeof(ncid), ref);
        }
    }
    free(cleaned);
}

} // namespace

int __wrap_ncmpi_create(MPI_Comm comm, const char *path, int cmode, MPI_Info info, int *ncidp)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_ncmpi_create(comm, path, cmode, info, ncidp);
    double tm2 = korvane_core_wtime();
    if (ret == NC_NOERR && ncidp) pnetcdf_record_open(comm, path, *ncidp, tm1, tm2);
    return ret;
}

int __wrap_ncmpi_open(MPI_Comm comm, const char *path, int omode, MPI_Info info, int *ncidp)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_ncmpi_open(comm, path, omode, info, ncidp);
    double tm2 = korvane_core_wtime();
    if (ret == NC_NOERR && ncidp) pnetcdf_record_open(comm, path, *ncidp, tm1, tm2);
    return ret;
}

int __wrap_ncmpi_close(int ncid)
{
    double tm1 = korvane_core_wtime();
    int ret = __real_ncmpi_close(ncid);
    double tm2 = korvane_core_wtime();

    module_lock lock;
    if (!pnetcdf_ready()) return ret;
    /* Recorded whatever the close returned: the dataset id is gone either way. */
    auto *ref = static_cast<pnetcdf_file_record_ref *>(
        korvane_delete_record_ref(&pnetcdf_runtime->ncid_hash, &ncid, sizeof(ncid)));
    if (ref) {
        struct korvane_pnetcdf_file *rec = ref->file_rec;
        korvane_first_start(&rec->fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP], tm1);
        rec->fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP] = tm2;
    }
    return ret;
}

namespace
{
constexpr int first_start_fields[] = {PNETCDF_F_OPEN_START_TIMESTAMP,
                                      PNETCDF_F_CLOSE_START_TIMESTAMP};
constexpr int last_end_fields[] = {PNETCDF_F_OPEN_END_TIMESTAMP, PNETCDF_F_CLOSE_END_TIMESTAMP};
} // namespace

void pnetcdf_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                 MPI_Datatype * /*datatype*/)
{
    assert(pnetcdf_runtime);
    auto *infile = static_cast<struct korvane_pnetcdf_file *>(infile_v);
    auto *inoutfile = static_cast<struct korvane_pnetcdf_file *>(inoutfile_v);

    for (int i = 0; i < *len; i++, infile++, inoutfile++) {
        struct korvane_pnetcdf_file tmp;
        memset(&tmp, 0, sizeof(tmp));
        tmp.base_rec.id = infile->base_rec.id;
        tmp.base_rec.rank = -1;
        for (int j = PNETCDF_INDEP_OPENS; j <= PNETCDF_COLL_OPENS; j++)
            tmp.counters[j] = infile->counters[j] + inoutfile->counters[j];
        /* First start: the smaller value, a 0 (never happened) losing. */
        for (int j : first_start_fields) {
            double in = infile->fcounters[j], inout = inoutfile->fcounters[j];
            tmp.fcounters[j] = ((in > 0 && in < inout) || inout == 0) ? in : inout;
        }
        for (int j : last_end_fields) {
            double in = infile->fcounters[j], inout = inoutfile->fcounters[j];
            tmp.fcounters[j] = in > inout ? in : inout;
        }
        memcpy(inoutfile, &tmp, sizeof(tmp));
    }
}

/*
 * Collective over mod_comm, entered by every process exactly when the shared
 * list is not empty. The root reduces in place into its own shared records:
 * there is no receive buffer to allocate, so no process can fail alone and
 * leave the others waiting in the reduction.
 */
void pnetcdf_mpi_redux(void *pnetcdf_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                       int shared_rec_count)
{
    module_lock lock;
    assert(pnetcdf_runtime);

    for (int i = 0; i < shared_rec_count; i++) {
        auto *rec_ref = static_cast<pnetcdf_file_record_ref *>(korvane_lookup_record_ref(
            pnetcdf_runtime->rec_id_hash, &shared_recs[i], sizeof(korvane_record_id)));
        assert(rec_ref);
        rec_ref->file_rec->base_rec.rank = -1;
    }

    /* Shared records go last, in id order, the same on every process, so that
     * element i of every process describes the same file. */
    korvane_record_sort(pnetcdf_buf, pnetcdf_runtime->file_rec_count, pnetcdf_rec_len);
    if (shared_rec_count == 0) return;

    auto *shared = static_cast<struct korvane_pnetcdf_file *>(pnetcdf_buf) +
                   (pnetcdf_runtime->file_rec_count - shared_rec_count);

    MPI_Datatype red_type;
    MPI_Op red_op;
    PMPI_Type_contiguous(pnetcdf_rec_len, MPI_BYTE, &red_type);
    PMPI_Type_commit(&red_type);
    PMPI_Op_create(pnetcdf_record_reduction_op, 1, &red_op);

    int rank = 0;
    PMPI_Comm_rank(mod_comm, &rank);
    if (rank == 0) {
        korvane_reduce_in_slices(MPI_IN_PLACE, shared, shared_rec_count, pnetcdf_rec_len, red_type,
                                 red_op, 0, mod_comm);
    } else {
        korvane_reduce_in_slices(shared, nullptr, shared_rec_count, pnetcdf_rec_len, red_type,
                                 red_op, 0, mod_comm);
        /* The shared records lie at the end: they are simply not written. */
        pnetcdf_runtime->file_rec_count -= shared_rec_count;
    }

    PMPI_Type_free(&red_type);
    PMPI_Op_free(&red_op);
}

void pnetcdf_shutdown(void ** /*pnetcdf_buf*/, int *pnetcdf_buf_sz)
{
    module_lock lock;
    assert(pnetcdf_runtime);

    int count = pnetcdf_runtime->file_rec_count;
    korvane_clear_record_refs(&pnetcdf_runtime->ncid_hash, 0);
    korvane_clear_record_refs(&pnetcdf_runtime->rec_id_hash, 1);
    free(pnetcdf_runtime);
    pnetcdf_runtime = nullptr;

    /* The records lie at the start of the slice; the buffer stays as given. */
    *pnetcdf_buf_sz = count * pnetcdf_rec_len;
}
