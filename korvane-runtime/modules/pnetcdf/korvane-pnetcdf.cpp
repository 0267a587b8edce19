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
 * Built on the kit like the null module: a record tracker keyed by dataset
 * id in the module's state, the kit's locks, and the kit's reduction driven
 * by the record layout. Records live in the core's memory.
 */
#include "korvane-common.h" /* first: mpi.h without its C++ bindings */

#include <pnetcdf.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-kit.h"
#include "korvane-pnetcdf-log-format.h"

#define KORVANE_WRAP_TABLE "korvane-pnetcdf-wraps.h"
#include "korvane-kit-wrapping.h"

/* The record operator, which a test drives directly with crafted records. */
extern "C" void pnetcdf_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                            MPI_Datatype *datatype);

namespace
{

constexpr int PNETCDF_REC_SIZE = sizeof(struct korvane_pnetcdf_file);

struct pnetcdf_file_record_ref {
    struct korvane_pnetcdf_file *file_rec; /* first: the record in the core's memory */
};

struct pnetcdf_state {
    korvane::record_tracker<pnetcdf_file_record_ref, int> records; /* by dataset id */
};

void pnetcdf_mpi_redux(void *pnetcdf_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                       int shared_rec_count);
void pnetcdf_shutdown(void **pnetcdf_buf, int *pnetcdf_buf_sz);

/* Plain data, statically initialised: wrappers may run before main and after
 * shutdown. */
korvane::module<pnetcdf_state> pnetcdf_mod = KORVANE_MODULE_INIT;

const korvane_module_def pnetcdf_def = {
    .mod_id = KORVANE_PNETCDF_MOD,
    .fork_drop = KORVANE_FORGET_IN_CHILD(pnetcdf_mod),
    .redux = pnetcdf_mpi_redux,
    .shutdown = pnetcdf_shutdown,
};
KORVANE_DEFINE_MODULE(pnetcdf_def)

const korvane::module_info pnetcdf_info = {KORVANE_PNETCDF_MOD, PNETCDF_REC_SIZE, 1024};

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

    korvane::active_lock lock(pnetcdf_mod, pnetcdf_info);
    if (!lock) return;
    auto &records = pnetcdf_mod.state->records;

    /* PnetCDF just handed out this id, so a mapping of it that is still here
     * belongs to a dataset that went away without passing our close (an
     * abort). Drop it before anything else, even when this dataset is not
     * recorded: otherwise its close would land in the old dataset's record. */
    records.unmap(ncid);

    char *cleaned = korvane_clean_file_path(path);
    const char *newpath = cleaned ? cleaned : path;
    if (!korvane_core_excluded_path(newpath)) {
        pnetcdf_file_record_ref *ref =
            records.by_name(KORVANE_PNETCDF_MOD, pnetcdf_mod.rank, newpath, PNETCDF_REC_SIZE);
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
            records.map(ncid, ref);
        }
    }
    free(cleaned);
}

} // namespace

/* Create and open: the real call between two clock readings, then the open
 * step for a dataset that was made. */
template <typename Real>
static int pnetcdf_open_frame(MPI_Comm comm, const char *path, int *ncidp, Real real)
{
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret == NC_NOERR && ncidp) pnetcdf_record_open(comm, path, *ncidp, tm1, tm2);
    return ret;
}

extern "C" int KORVANE_WRAPPER(ncmpi_create)(MPI_Comm comm, const char *path, int cmode,
                                             MPI_Info info, int *ncidp)
{
    return pnetcdf_open_frame(comm, path, ncidp, [&] {
        return KORVANE_REAL(ncmpi_create)(comm, path, cmode, info, ncidp);
    });
}

extern "C" int KORVANE_WRAPPER(ncmpi_open)(MPI_Comm comm, const char *path, int omode,
                                           MPI_Info info, int *ncidp)
{
    return pnetcdf_open_frame(comm, path, ncidp, [&] {
        return KORVANE_REAL(ncmpi_open)(comm, path, omode, info, ncidp);
    });
}

extern "C" int KORVANE_WRAPPER(ncmpi_close)(int ncid)
{
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(ncmpi_close)(ncid);
    double tm2 = korvane::core_wtime();

    korvane::active_lock lock(pnetcdf_mod, pnetcdf_info);
    if (!lock) return ret;
    /* Recorded whatever the close returned: the dataset id is gone either way. */
    if (pnetcdf_file_record_ref *ref = pnetcdf_mod.state->records.unmap(ncid)) {
        struct korvane_pnetcdf_file *rec = ref->file_rec;
        korvane_first_start(&rec->fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP], tm1);
        rec->fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP] = tm2;
    }
    return ret;
}

/* How the copies of a dataset that every process opened reduce to one
 * record: the registry's PnetCDF rules (korvane-kinds.h). */
extern "C" const korvane_record_layout pnetcdf_record_layout =
    KORVANE_KIND_LAYOUT(korvane_pnetcdf_file, korvane::kinds::pnetcdf);

void pnetcdf_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                 MPI_Datatype * /*datatype*/)
{
    for (int i = 0; i < *len; i++)
        korvane_reduce_record(&pnetcdf_record_layout,
                              static_cast<const korvane_pnetcdf_file *>(infile_v) + i,
                              static_cast<korvane_pnetcdf_file *>(inoutfile_v) + i);
}

namespace
{

/* Collective over mod_comm. No scratch memory is needed (no variances), so
 * no process can fail alone and leave the others waiting in the reduction. */
void pnetcdf_mpi_redux(void *pnetcdf_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                       int shared_rec_count)
{
    korvane::reduce_module(pnetcdf_mod, pnetcdf_record_layout, pnetcdf_buf, mod_comm, shared_recs,
                           shared_rec_count);
}

/* The records lie at the start of the slice; the buffer stays as given. */
void pnetcdf_shutdown(void ** /*pnetcdf_buf*/, int *pnetcdf_buf_sz)
{
    korvane::shutdown_module(pnetcdf_mod, PNETCDF_REC_SIZE, pnetcdf_buf_sz);
}

} // namespace
