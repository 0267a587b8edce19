/*
 * A small MPI application, instrumented by linking alone:
 *
 *     mpicc -o korvane-example korvane-example.c foo.c $(korvane-config --ldflags)
 *     KORVANE_LOG_DIR=logs mpiexec -n 4 ./korvane-example DIR
 *
 * Every process calls foo (defined in foo.c), all processes write one shared
 * file DIR/example.dat with MPI-IO (each its own block, collectively) and read
 * back their neighbour's block, each keeps a small checkpoint of its own with
 * plain POSIX calls (open, write, fsync, lseek, read, close), and each prints a
 * line with stdio. Exits with status 1 when the data read back is wrong.
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BLOCK 65536

int foo(const char *name, int arg);

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        if (rank == 0) fprintf(stderr, "usage: korvane-example DIR\n");
        MPI_Finalize();
        return 2;
    }

    char path[4096];
    snprintf(path, sizeof(path), "%s/example.dat", argv[1]);
    foo(path, rank);
    foo("example-step", 1);

    char *block = malloc(BLOCK);
    char *back = malloc(BLOCK);
    if (!block || !back) MPI_Abort(MPI_COMM_WORLD, 1);
    memset(block, 'a' + rank % 26, BLOCK);

    MPI_File fh;
    int rc =
        MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh);
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: cannot open %s\n", rank, path);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_File_write_at_all(fh, (MPI_Offset)rank * BLOCK, block, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE);
    MPI_File_sync(fh);
    MPI_Barrier(MPI_COMM_WORLD);
    int neighbour = (rank + 1) % nprocs;
    MPI_File_read_at(fh, (MPI_Offset)neighbour * BLOCK, back, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE);
    MPI_File_close(&fh);
    foo("example-step", 2);

    int ok = 1;
    for (int i = 0; i < BLOCK; i++)
        if (back[i] != 'a' + neighbour % 26) ok = 0;

    /* A per-process checkpoint in 4 KiB pieces, synced, then read back. */
    char checkpoint[4096];
    snprintf(checkpoint, sizeof(checkpoint), "%s/checkpoint.%d", argv[1], rank);
    int fd = open(checkpoint, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) {
        fprintf(stderr, "rank %d: cannot open %s\n", rank, checkpoint);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    for (int off = 0; off < BLOCK; off += 4096)
        if (write(fd, block + off, 4096) != 4096) ok = 0;
    fsync(fd);
    lseek(fd, 0, SEEK_SET);
    for (int off = 0; off < BLOCK; off += 4096)
        if (read(fd, back + off, 4096) != 4096 || memcmp(back + off, block + off, 4096)) ok = 0;
    close(fd);
    printf("rank %d of %d: wrote %d bytes, read rank %d's block back %s\n", rank, nprocs, BLOCK,
           neighbour, ok ? "intact" : "CORRUPTED");
    fflush(stdout);
    free(block);
    free(back);
    MPI_Finalize();
    return ok ? 0 : 1;
}
