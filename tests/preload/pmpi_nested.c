/*
 * pmpi_nested <dir>: every process writes 8 bytes five times to a file of its
 * own, <dir>/nested.<rank>, through the MPI library behind pmpi_layer.c.
 * Prints "ok" (rank 0) when every call succeeded and the file holds the data.
 */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

#define WRITES 5

int main(int argc, char **argv)
{
    int rank, failures = 0, all = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc != 2) {
        fprintf(stderr, "usage: pmpi_nested <dir>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/nested.%d", argv[1], rank);
    MPI_File fh;
    if (MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh) !=
        MPI_SUCCESS) {
        fprintf(stderr, "rank %d: cannot open %s\n", rank, path);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    const char data[8] = "abcdefg";
    for (int i = 0; i < WRITES; i++)
        failures +=
            MPI_File_write_at(fh, 8 * i, data, 8, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS;
    char back[8 * WRITES];
    failures +=
        MPI_File_read_at(fh, 0, back, 8 * WRITES, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS;
    for (int i = 0; i < WRITES; i++)
        failures += memcmp(back + 8 * i, data, 8) != 0;
    MPI_File_close(&fh);
    MPI_Allreduce(&failures, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0 && all == 0) printf("ok\n");
    MPI_Finalize();
    return all != 0;
}
