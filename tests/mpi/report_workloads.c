/*
 * I/O workloads for the report's page tests, each made to show one problem
 * that the report diagnoses, and one clean job:
 *
 *   report_workloads <workload> <dir>
 *
 *   clean      every process writes 4 blocks of 1 MiB of a shared file
 *              collectively and reads them back collectively
 *   small      every process writes 2000 pieces of 64 bytes of a shared file
 *   random     every process writes its own file of 1500 x 16 KiB in one call
 *              and reads it back in pieces in a shuffled order (run it with
 *              ZEV_ENABLE_IO_TRACE=1: the traces show the offsets)
 *   metadata   every process opens and closes its own file, at least 200 times
 *              and for at least 1.5 s (most of the run, on a fast machine too)
 *   imbalance  on a shared file, process 0 writes 1 MiB pieces for 1.5 s while
 *              the others write one piece each
 *   manyfiles  every process creates 300 files of 100 bytes with stdio
 *
 * Exits with status 1 when a call fails.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIB (1 << 20)

static int rank, nprocs;

static void check(int rc, const char *what)
{
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: %s failed\n", rank, what);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

static MPI_File open_file(MPI_Comm comm, const char *dir, const char *name)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    MPI_File fh;
    check(MPI_File_open(comm, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh), "open");
    return fh;
}

static char *buffer(size_t size)
{
    char *b = malloc(size);
    if (!b) MPI_Abort(MPI_COMM_WORLD, 1);
    memset(b, 'a' + rank % 26, size);
    return b;
}

static void clean(const char *dir)
{
    char *b = buffer(MIB);
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_File fh = open_file(MPI_COMM_WORLD, dir, "clean.dat");
    // Arriving together at each collective call, no process waits in one for
    // the others (which would read as imbalance on a busy machine).
    for (int i = 0; i < 4; i++) {
        MPI_Offset at = ((MPI_Offset)i * nprocs + rank) * MIB;
        MPI_Barrier(MPI_COMM_WORLD);
        check(MPI_File_write_at_all(fh, at, b, MIB, MPI_BYTE, MPI_STATUS_IGNORE), "write");
    }
    for (int i = 0; i < 4; i++) {
        MPI_Offset at = ((MPI_Offset)i * nprocs + rank) * MIB;
        MPI_Barrier(MPI_COMM_WORLD);
        check(MPI_File_read_at_all(fh, at, b, MIB, MPI_BYTE, MPI_STATUS_IGNORE), "read");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    check(MPI_File_close(&fh), "close");
    free(b);
}

static void small(const char *dir)
{
    char piece[64];
    memset(piece, 'x', sizeof(piece));
    MPI_File fh = open_file(MPI_COMM_WORLD, dir, "small.dat");
    for (int i = 0; i < 2000; i++) {
        MPI_Offset at = ((MPI_Offset)i * nprocs + rank) * (MPI_Offset)sizeof(piece);
        check(MPI_File_write_at(fh, at, piece, sizeof(piece), MPI_BYTE, MPI_STATUS_IGNORE),
              "write");
    }
    check(MPI_File_close(&fh), "close");
}

static void random_reads(const char *dir)
{
    enum { PIECE = 16384, PIECES = 1500 };
    char name[64];
    snprintf(name, sizeof(name), "random.%d", rank);
    char *b = buffer((size_t)PIECE * PIECES);
    MPI_File fh = open_file(MPI_COMM_SELF, dir, name);
    check(MPI_File_write_at(fh, 0, b, PIECE * PIECES, MPI_BYTE, MPI_STATUS_IGNORE), "write");
    /* Every piece once, in an order shuffled by a fixed xorshift sequence:
     * no stride repeats and the offset goes forward about half the time. */
    static int order[PIECES];
    for (int i = 0; i < PIECES; i++)
        order[i] = i;
    unsigned long long state = 88172645463325252ULL + (unsigned long long)rank;
    for (int i = PIECES - 1; i > 0; i--) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const int j = (int)(state % (unsigned long long)(i + 1));
        const int t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    for (int i = 0; i < PIECES; i++)
        check(MPI_File_read_at(fh, (MPI_Offset)order[i] * PIECE, b, PIECE, MPI_BYTE,
                               MPI_STATUS_IGNORE),
              "read");
    check(MPI_File_close(&fh), "close");
    free(b);
}

static void metadata(const char *dir)
{
    char name[64];
    snprintf(name, sizeof(name), "meta.%d", rank);
    double start = MPI_Wtime();
    for (int i = 0; i < 200 || MPI_Wtime() - start < 1.5; i++) {
        MPI_File fh = open_file(MPI_COMM_SELF, dir, name);
        check(MPI_File_close(&fh), "close");
    }
}

static void imbalance(const char *dir)
{
    char *b = buffer(MIB);
    MPI_File fh = open_file(MPI_COMM_WORLD, dir, "imbalance.dat");
    MPI_Offset at = (MPI_Offset)rank * 64 * MIB;
    check(MPI_File_write_at(fh, at, b, MIB, MPI_BYTE, MPI_STATUS_IGNORE), "write");
    if (rank == 0) {
        double start = MPI_Wtime();
        for (int i = 1; MPI_Wtime() - start < 1.5; i = (i + 1) % 64)
            check(MPI_File_write_at(fh, (MPI_Offset)i * MIB, b, MIB, MPI_BYTE, MPI_STATUS_IGNORE),
                  "write");
    }
    // The others wait here, outside any I/O call, rather than in the
    // collective close.
    MPI_Barrier(MPI_COMM_WORLD);
    check(MPI_File_close(&fh), "close");
    free(b);
}

static void manyfiles(const char *dir)
{
    char line[100];
    memset(line, 'y', sizeof(line));
    for (int i = 0; i < 300; i++) {
        char path[4096];
        snprintf(path, sizeof(path), "%s/small.%d.%d", dir, rank, i);
        FILE *f = fopen(path, "w");
        if (!f || fwrite(line, 1, sizeof(line), f) != sizeof(line) || fclose(f) != 0) {
            fprintf(stderr, "rank %d: cannot write %s\n", rank, path);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    static const struct {
        const char *name;
        void (*run)(const char *dir);
    } workloads[] = {{"clean", clean},       {"small", small},         {"random", random_reads},
                     {"metadata", metadata}, {"imbalance", imbalance}, {"manyfiles", manyfiles}};
    int found = 0;
    for (size_t i = 0; argc == 3 && i < sizeof(workloads) / sizeof(workloads[0]); i++) {
        if (strcmp(argv[1], workloads[i].name) == 0) {
            workloads[i].run(argv[2]);
            found = 1;
        }
    }
    if (!found && rank == 0) fprintf(stderr, "usage: report_workloads <workload> <dir>\n");
    MPI_Finalize();
    return found ? 0 : 1;
}
