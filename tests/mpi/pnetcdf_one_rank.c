/*
 * Only process 0 uses PnetCDF: it creates, writes and closes DIR/solo.nc
 * through a one-process communicator; the other processes never call
 * PnetCDF, so their PnetCDF module never starts. Shutdown must then reduce
 * nothing (no process may wait in a reduction that the others skip) and keep
 * process 0's record as its own. Usage: pnetcdf_one_rank DIR
 */
#include <mpi.h>
#include <pnetcdf.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    int rank;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc != 2) {
        if (rank == 0) fprintf(stderr, "usage: %s DIR\n", argv[0]);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    if (rank == 0) {
        char path[4096];
        int ncid, dimid, varid, vals[3] = {1, 2, 3};
        MPI_Offset start = 0, count = 3;
        snprintf(path, sizeof path, "%s/solo.nc", argv[1]);
        if (ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &ncid) != NC_NOERR ||
            ncmpi_def_dim(ncid, "x", 3, &dimid) != NC_NOERR ||
            ncmpi_def_var(ncid, "v", NC_INT, 1, &dimid, &varid) != NC_NOERR ||
            ncmpi_enddef(ncid) != NC_NOERR ||
            ncmpi_put_vara_int_all(ncid, varid, &start, &count, vals) != NC_NOERR ||
            ncmpi_close(ncid) != NC_NOERR) {
            fprintf(stderr, "PnetCDF failed on %s\n", path);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
    MPI_Finalize();
    return 0;
}
