/*
 * mpiio_shared <dir>: files that several processes open together.
 *
 *   shared    opened by every process through the world communicator.
 *             Process r writes (r + 1) * 1000 bytes collectively at
 *             r * 8192, then 4096 bytes twice independently at 65536 +
 *             r * 8192, then reads its first piece back collectively and
 *             checks it; closes.
 *   partial   opened by every process but the last (nothing with one
 *             process); each writes 100 bytes at r * 100; closes.
 *
 * Rank 0 prints the access mode of both files, "amode create-rdwr <value>".
 * Exits with status 1 when any result differs from what MPI promises.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int rank, nprocs, failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "rank %d: %s:%d: check failed: %s\n", rank, __FILE__, __LINE__,        \
                    #cond);                                                                        \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static void shared_file(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/shared", dir);
    const int mine = (rank + 1) * 1000;
    char *buf = malloc(mine), *back = malloc(mine), block[4096];
    for (int i = 0; i < mine; i++)
        buf[i] = (char)(rank + i);
    memset(block, rank, sizeof(block));

    MPI_File fh;
    CHECK(MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL,
                        &fh) == MPI_SUCCESS);
    CHECK(MPI_File_write_at_all(fh, (MPI_Offset)rank * 8192, buf, mine, MPI_BYTE,
                                MPI_STATUS_IGNORE) == MPI_SUCCESS);
    for (int i = 0; i < 2; i++)
        CHECK(MPI_File_write_at(fh, 65536 + (MPI_Offset)rank * 8192, block, 4096, MPI_BYTE,
                                MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_read_at_all(fh, (MPI_Offset)rank * 8192, back, mine, MPI_BYTE,
                               MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(memcmp(buf, back, mine) == 0);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    free(buf);
    free(back);
}

static void partial_file(const char *dir)
{
    if (nprocs < 2) return;
    MPI_Comm comm;
    const int member = rank < nprocs - 1;
    MPI_Comm_split(MPI_COMM_WORLD, member ? 0 : MPI_UNDEFINED, rank, &comm);
    if (!member) return;

    char path[4096], buf[100];
    snprintf(path, sizeof(path), "%s/partial", dir);
    memset(buf, rank, sizeof(buf));
    MPI_File fh;
    CHECK(MPI_File_open(comm, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh) ==
          MPI_SUCCESS);
    CHECK(MPI_File_write_at(fh, (MPI_Offset)rank * 100, buf, 100, MPI_BYTE, MPI_STATUS_IGNORE) ==
          MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    MPI_Comm_free(&comm);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        fprintf(stderr, "usage: mpiio_shared <dir>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    if (rank == 0) {
        printf("amode create-rdwr %d\n", MPI_MODE_CREATE | MPI_MODE_RDWR);
        fflush(stdout);
    }
    shared_file(argv[1]);
    partial_file(argv[1]);

    int all_failures = 0;
    MPI_Allreduce(&failures, &all_failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    return all_failures == 0 ? 0 : 1;
}
