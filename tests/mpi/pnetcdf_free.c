/*
 * A program that never calls PnetCDF, linked with the normal link line (no
 * --pnetcdf): it must link and run without the PnetCDF library and leave a
 * log without PnetCDF records.
 */
#include <mpi.h>

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
