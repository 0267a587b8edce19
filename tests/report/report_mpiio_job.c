/*
 * report_mpiio_job <dir>: a small MPI-IO job for the report's page tests,
 * built twice from this source: linked with the runtime (report_mpiio_job)
 * and without it (report_mpiio_job_plain, for korvane-run to preload).
 *
 * On one shared file, <dir>/shared.dat, every process
 *   - writes BLOCKS blocks of BLOCK bytes collectively (MPI_File_write_at_all,
 *     the processes' blocks interleaved),
 *   - writes one piece of PIECE bytes independently (MPI_File_write_at,
 *     beyond the collective part),
 *   - reads both back the same way and checks them.
 * Every process moves BLOCKS * BLOCK + PIECE bytes each way: 1.5 MiB, so 6 MiB
 * each way with 4 processes. Exits with status 1 when a call fails or the
 * data read back differs.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BLOCK = 256 * 1024, BLOCKS = 4, PIECE = 512 * 1024 };

static int rank, nprocs;

static void check(int rc, const char *what)
{
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: %s failed\n", rank, what);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

static void check_data(const char *b, size_t size, char expected, const char *what)
{
    for (size_t i = 0; i < size; i++) {
        if (b[i] != expected) {
            fprintf(stderr, "rank %d: %s read back other data\n", rank, what);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        if (rank == 0) fprintf(stderr, "usage: report_mpiio_job <dir>\n");
        MPI_Finalize();
        return 1;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/shared.dat", argv[1]);
    char *b = malloc(PIECE > BLOCK ? PIECE : BLOCK);
    if (!b) MPI_Abort(MPI_COMM_WORLD, 1);
    const char mine = (char)('a' + rank % 26);

    MPI_File fh;
    check(MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh),
          "open");
    const MPI_Offset piece_at = (MPI_Offset)BLOCKS * nprocs * BLOCK + (MPI_Offset)rank * PIECE;
    memset(b, mine, PIECE > BLOCK ? PIECE : BLOCK);
    for (int i = 0; i < BLOCKS; i++) {
        MPI_Offset at = ((MPI_Offset)i * nprocs + rank) * BLOCK;
        check(MPI_File_write_at_all(fh, at, b, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE), "write_at_all");
    }
    check(MPI_File_write_at(fh, piece_at, b, PIECE, MPI_BYTE, MPI_STATUS_IGNORE), "write_at");
    check(MPI_File_sync(fh), "sync");
    MPI_Barrier(MPI_COMM_WORLD);
    for (int i = 0; i < BLOCKS; i++) {
        MPI_Offset at = ((MPI_Offset)i * nprocs + rank) * BLOCK;
        memset(b, 0, BLOCK);
        check(MPI_File_read_at_all(fh, at, b, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE), "read_at_all");
        check_data(b, BLOCK, mine, "read_at_all");
    }
    memset(b, 0, PIECE);
    check(MPI_File_read_at(fh, piece_at, b, PIECE, MPI_BYTE, MPI_STATUS_IGNORE), "read_at");
    check_data(b, PIECE, mine, "read_at");
    check(MPI_File_close(&fh), "close");
    free(b);
    MPI_Finalize();
    return 0;
}
