/*
 * Creates, defines, writes, closes and reopens real netCDF datasets through
 * PnetCDF, in every way the PnetCDF records distinguish. Usage:
 *
 *     pnetcdf_datasets DIR
 *
 * Every process takes part. Datasets made under DIR (N = number of processes):
 *
 *   shared.nc    created through the world communicator, written, closed,
 *                reopened, read back and verified, closed;
 *   rank<R>.nc   created and written by process R alone (one-process
 *                communicator); pair<R>.nc created beside it; rank<R>.nc
 *                closed, pair<R>.nc closed, then rank<R>.nc's id closed
 *                once more;
 *   mixed.nc     created by process 0 alone, then opened through the world
 *                communicator by all;
 *   ufs.nc       created through the name "ufs:DIR/ufs.nc" (needs an MPI-IO
 *                layer that understands file-system prefixes);
 *   aborted.nc   created by process 0 alone; then every process opens it
 *                alone; process 0 closes it, the others abort it, so that
 *                only process 0 ever closes this dataset;
 *   abandoned<R>.nc   created and written by process R alone, then aborted;
 *   excluded/hidden.nc   created and closed through the world communicator
 *                (the test excludes DIR/excluded/ from instrumentation). PnetCDF
 *                hands out the ids of aborted datasets again, so this close
 *                uses an id that last belonged to an aborted dataset.
 *
 * Also: closes of ids that were never handed out, an open of a missing file,
 * a create that must not clobber an existing file and an open of a file that
 * is not netCDF (DIR/plain.txt, written by process 0). Each PnetCDF result is
 * checked; any surprise ends the job with status 1. The datasets' contents
 * depend only on N, so two runs with the same N write identical files; the
 * build also makes a copy without Korvane to compare them with
 * (korvane-test: plain-twin).
 */
#include <fcntl.h>
#include <mpi.h>
#include <pnetcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PER_RANK 4

static int rank, nprocs;

static void check(int got, int want, const char *what)
{
    if (got != want) {
        fprintf(stderr, "rank %d: %s returned %d (%s), expected %d\n", rank, what, got,
                ncmpi_strerror(got), want);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

static void path_of(char *buf, size_t sz, const char *dir, const char *name)
{
    if ((size_t)snprintf(buf, sz, "%s/%s", dir, name) >= sz) {
        fprintf(stderr, "path too long\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

/* Defines one dimension of len values and an int variable over it. */
static int define(int ncid, MPI_Offset len)
{
    int dimid, varid;
    check(ncmpi_put_att_text(ncid, NC_GLOBAL, "title", 16, "korvane fixture"), NC_NOERR, "put_att");
    check(ncmpi_def_dim(ncid, "x", len, &dimid), NC_NOERR, "def_dim");
    check(ncmpi_def_var(ncid, "v", NC_INT, 1, &dimid, &varid), NC_NOERR, "def_var");
    check(ncmpi_enddef(ncid), NC_NOERR, "enddef");
    return varid;
}

static void write_slice(int ncid, int varid, int owner, MPI_Offset first)
{
    int vals[PER_RANK];
    MPI_Offset start = first, count = PER_RANK;
    for (int i = 0; i < PER_RANK; i++)
        vals[i] = owner * 100 + i;
    check(ncmpi_put_vara_int_all(ncid, varid, &start, &count, vals), NC_NOERR, "put_vara");
}

static void shared_dataset(const char *dir)
{
    char path[4096];
    int ncid, varid;
    path_of(path, sizeof path, dir, "shared.nc");
    check(ncmpi_create(MPI_COMM_WORLD, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
          "create shared");
    varid = define(ncid, (MPI_Offset)PER_RANK * nprocs);
    write_slice(ncid, varid, rank, (MPI_Offset)PER_RANK * rank);
    check(ncmpi_close(ncid), NC_NOERR, "close shared");

    check(ncmpi_open(MPI_COMM_WORLD, path, NC_NOWRITE, MPI_INFO_NULL, &ncid), NC_NOERR,
          "reopen shared");
    check(ncmpi_inq_varid(ncid, "v", &varid), NC_NOERR, "inq_varid");
    {
        int *all = malloc(sizeof(int) * PER_RANK * nprocs);
        MPI_Offset start = 0, count = (MPI_Offset)PER_RANK * nprocs;
        if (!all) MPI_Abort(MPI_COMM_WORLD, 1);
        check(ncmpi_get_vara_int_all(ncid, varid, &start, &count, all), NC_NOERR, "get_vara");
        for (int i = 0; i < PER_RANK * nprocs; i++)
            if (all[i] != (i / PER_RANK) * 100 + i % PER_RANK) {
                fprintf(stderr, "rank %d: shared.nc value %d is %d\n", rank, i, all[i]);
                MPI_Abort(MPI_COMM_WORLD, 1);
            }
        free(all);
    }
    check(ncmpi_close(ncid), NC_NOERR, "close reopened shared");
}

static void own_dataset(const char *dir)
{
    char name[64], path[4096];
    int ncid, pair_ncid, varid;
    snprintf(name, sizeof name, "rank%d.nc", rank);
    path_of(path, sizeof path, dir, name);
    check(ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
          "create own");
    varid = define(ncid, PER_RANK);
    write_slice(ncid, varid, rank, 0);

    snprintf(name, sizeof name, "pair%d.nc", rank);
    path_of(path, sizeof path, dir, name);
    check(ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &pair_ncid), NC_NOERR,
          "create pair");
    define(pair_ncid, 1);

    check(ncmpi_close(ncid), NC_NOERR, "close own");
    check(ncmpi_close(pair_ncid), NC_NOERR, "close pair");
    /* The id is unknown now, to PnetCDF and to the module alike. */
    check(ncmpi_close(ncid), NC_EBADID, "second close of own");
}

/* Made by process 0 alone: the others wait until it exists. */
static void create_alone(const char *path)
{
    if (rank == 0) {
        int ncid, varid;
        check(ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
              "create alone");
        varid = define(ncid, PER_RANK);
        write_slice(ncid, varid, 0, 0);
        check(ncmpi_close(ncid), NC_NOERR, "close alone");
    }
    MPI_Barrier(MPI_COMM_WORLD);
}

static void mixed_dataset(const char *dir)
{
    char path[4096];
    int ncid;
    path_of(path, sizeof path, dir, "mixed.nc");
    create_alone(path);
    check(ncmpi_open(MPI_COMM_WORLD, path, NC_NOWRITE, MPI_INFO_NULL, &ncid), NC_NOERR,
          "open mixed");
    check(ncmpi_close(ncid), NC_NOERR, "close mixed");
}

static void ufs_dataset(const char *dir)
{
    char path[4096];
    int ncid;
    if ((size_t)snprintf(path, sizeof path, "ufs:%s/ufs.nc", dir) >= sizeof path)
        MPI_Abort(MPI_COMM_WORLD, 1);
    check(ncmpi_create(MPI_COMM_WORLD, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
          "create ufs:");
    define(ncid, PER_RANK);
    check(ncmpi_close(ncid), NC_NOERR, "close ufs:");
}

static void aborted_dataset(const char *dir)
{
    char path[4096];
    int ncid;
    path_of(path, sizeof path, dir, "aborted.nc");
    create_alone(path);
    check(ncmpi_open(MPI_COMM_SELF, path, NC_NOWRITE, MPI_INFO_NULL, &ncid), NC_NOERR,
          "open aborted alone");
    if (rank == 0)
        check(ncmpi_close(ncid), NC_NOERR, "close aborted");
    else
        check(ncmpi_abort(ncid), NC_NOERR, "abort");
    MPI_Barrier(MPI_COMM_WORLD);
}

static void abandoned_dataset(const char *dir)
{
    char name[64], path[4096];
    int ncid, varid;
    snprintf(name, sizeof name, "abandoned%d.nc", rank);
    path_of(path, sizeof path, dir, name);
    check(ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
          "create abandoned");
    varid = define(ncid, PER_RANK);
    write_slice(ncid, varid, rank, 0);
    check(ncmpi_abort(ncid), NC_NOERR, "abort abandoned");
}

static void excluded_dataset(const char *dir)
{
    char path[4096];
    int ncid;
    path_of(path, sizeof path, dir, "excluded");
    if (rank == 0) mkdir(path, 0755);
    MPI_Barrier(MPI_COMM_WORLD);
    path_of(path, sizeof path, dir, "excluded/hidden.nc");
    check(ncmpi_create(MPI_COMM_WORLD, path, NC_CLOBBER, MPI_INFO_NULL, &ncid), NC_NOERR,
          "create excluded");
    define(ncid, PER_RANK);
    /* A successful close of a dataset the module never saw. */
    check(ncmpi_close(ncid), NC_NOERR, "close excluded");
}

static void failures(const char *dir)
{
    char path[4096];
    int ncid;
    check(ncmpi_close(-1), NC_EBADID, "close of id -1");
    check(ncmpi_close(4242), NC_EBADID, "close of id 4242");

    path_of(path, sizeof path, dir, "missing.nc");
    if (ncmpi_open(MPI_COMM_WORLD, path, NC_NOWRITE, MPI_INFO_NULL, &ncid) == NC_NOERR) {
        fprintf(stderr, "rank %d: open of a missing file succeeded\n", rank);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }

    path_of(path, sizeof path, dir, "plain.txt");
    if (rank == 0) {
        static const char text[] = "this is not a netCDF file\n";
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text, sizeof text - 1) != (ssize_t)(sizeof text - 1))
            MPI_Abort(MPI_COMM_WORLD, 1);
        close(fd);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    check(ncmpi_create(MPI_COMM_WORLD, path, NC_NOCLOBBER, MPI_INFO_NULL, &ncid), NC_EEXIST,
          "create without clobber");
    check(ncmpi_open(MPI_COMM_WORLD, path, NC_NOWRITE, MPI_INFO_NULL, &ncid), NC_ENOTNC,
          "open of a plain file");
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        if (rank == 0) fprintf(stderr, "usage: %s DIR\n", argv[0]);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    const char *dir = argv[1];

    shared_dataset(dir);
    own_dataset(dir);
    mixed_dataset(dir);
    ufs_dataset(dir);
    aborted_dataset(dir);
    abandoned_dataset(dir);
    excluded_dataset(dir);
    failures(dir);

    MPI_Finalize();
    return 0;
}
