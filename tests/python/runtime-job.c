/*
 * A small instrumented MPI job whose log the Python tests read: every process
 * writes its blocks of one shared file with collective MPI-IO, reads back its
 * neighbour's block independently, and writes a file of its own through a C
 * stream. Run as: mpiexec -n N runtime-job DIR (with ZEV_ENABLE_IO_TRACE set,
 * the log also holds the trace segments).
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK 4096
#define STEPS 3

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        if (rank == 0) fprintf(stderr, "usage: runtime-job DIR\n");
        MPI_Finalize();
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/shared.dat", argv[1]);
    char block[BLOCK], back[BLOCK];
    memset(block, 'a' + rank % 26, sizeof block);

    MPI_File fh;
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh) !=
        MPI_SUCCESS)
        MPI_Abort(MPI_COMM_WORLD, 1);
    for (int step = 0; step < STEPS; step++) {
        MPI_Offset at = ((MPI_Offset)step * nprocs + rank) * BLOCK;
        MPI_File_write_at_all(fh, at, block, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_File_read_at(fh, (MPI_Offset)((rank + 1) % nprocs) * BLOCK, back, BLOCK, MPI_BYTE,
                     MPI_STATUS_IGNORE);
    MPI_File_close(&fh);

    snprintf(path, sizeof path, "%s/rank%d.txt", argv[1], rank);
    FILE *f = fopen(path, "w");
    if (!f) MPI_Abort(MPI_COMM_WORLD, 1);
    for (int i = 0; i < 100; i++)
        fprintf(f, "rank %d line %d\n", rank, i);
    fclose(f);

    int ok = back[0] == 'a' + (rank + 1) % nprocs % 26;
    MPI_Finalize();
    return ok ? 0 : 1;
}
