/*
 * An MPI application whose reads and writes the tracing runtime records, with
 * every kind of offset the MPI-IO layer reports.
 *
 *   zev_trace <dir> [--many N] [--alternate N] [--posix N]
 *
 * Every process r, with D = 65536 + 4096 * r:
 *   on <dir>/trace.dat, opened on MPI_COMM_WORLD:
 *     MPI_File_write_at   offset 1000r, 100 bytes      write (1000r, 100)
 *     MPI_File_seek 1000r + 200; MPI_File_write 50     write (1000r + 200, 50)
 *     MPI_File_read_at    offset 1000r, 10 bytes       read  (1000r, 10)
 *     MPI_File_set_view   displacement D, bytes
 *     MPI_File_write      20 bytes                     write (D, 20)
 *     MPI_File_write_at   view offset 10, 30 bytes     write (D + 10, 30)
 *     MPI_File_read       5 bytes                      read  (D + 20, 5)
 *   on <dir>/self.<r>, opened on MPI_COMM_SELF:
 *     MPI_File_write_shared 30 bytes, twice            write (0, 30), write (30, 30)
 *     MPI_File_read_at    offset 0, 60 bytes           read  (0, 60)
 * then the calls of the options:
 *   --many N   N one-byte MPI_File_write_at calls at offsets 0 .. N-1 on
 *              <dir>/many.<r> (MPI_COMM_SELF)
 *   --alternate N
 *              N rounds, each a write_at of 1 byte at offset i on
 *              <dir>/alt_a.<r> and then one of 2 bytes at offset 10 i on
 *              <dir>/alt_b.<r> (both MPI_COMM_SELF, both open throughout)
 *   --posix N  stand in for a POSIX instrumentation module: start the POSIX
 *              trace layer and report N writes of 8 bytes at offsets 8i for
 *              record id 1000 + r, with start 1 + i and end 1.5 + i
 * Every process prints "rank <r> of <n> done"; a failed MPI call ends it with
 * status 3.
 */
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The tracing runtime's interface for instrumentation modules. */
typedef uint64_t korvane_record_id;
void zev_posix_runtime_initialize(void);
void zev_posix_write(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                     double end_time);

static int rank;

static void check(int rc, const char *what)
{
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: %s failed (%d)\n", rank, what, rc);
        exit(3);
    }
}

int main(int argc, char **argv)
{
    long many = 0, alternate = 0, posix = 0;
    int nprocs;
    char path[4096], buf[128];
    MPI_File fh;
    MPI_Status st;

    if (argc < 2) {
        fprintf(stderr, "usage: zev_trace <dir> [--many N] [--alternate N] [--posix N]\n");
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--many") == 0) many = atol(argv[i + 1]);
        if (strcmp(argv[i], "--alternate") == 0) alternate = atol(argv[i + 1]);
        if (strcmp(argv[i], "--posix") == 0) posix = atol(argv[i + 1]);
    }
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    memset(buf, 'a' + rank, sizeof(buf));

    const MPI_Offset base = 1000 * (MPI_Offset)rank, disp = 65536 + 4096 * (MPI_Offset)rank;
    snprintf(path, sizeof(path), "%s/trace.dat", argv[1]);
    check(MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh),
          "open trace.dat");
    check(MPI_File_write_at(fh, base, buf, 100, MPI_BYTE, &st), "write_at");
    check(MPI_File_seek(fh, base + 200, MPI_SEEK_SET), "seek");
    check(MPI_File_write(fh, buf, 50, MPI_BYTE, &st), "write");
    check(MPI_File_read_at(fh, base, buf, 10, MPI_BYTE, &st), "read_at");
    check(MPI_File_set_view(fh, disp, MPI_BYTE, MPI_BYTE, "native", MPI_INFO_NULL), "set_view");
    check(MPI_File_write(fh, buf, 20, MPI_BYTE, &st), "write in view");
    check(MPI_File_write_at(fh, 10, buf, 30, MPI_BYTE, &st), "write_at in view");
    check(MPI_File_read(fh, buf, 5, MPI_BYTE, &st), "read in view");
    check(MPI_File_close(&fh), "close trace.dat");

    snprintf(path, sizeof(path), "%s/self.%d", argv[1], rank);
    check(MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh),
          "open self");
    check(MPI_File_write_shared(fh, buf, 30, MPI_BYTE, &st), "write_shared");
    check(MPI_File_write_shared(fh, buf, 30, MPI_BYTE, &st), "write_shared");
    check(MPI_File_read_at(fh, 0, buf, 60, MPI_BYTE, &st), "read_at self");
    check(MPI_File_close(&fh), "close self");

    if (many > 0) {
        snprintf(path, sizeof(path), "%s/many.%d", argv[1], rank);
        check(MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                            &fh),
              "open many");
        for (long i = 0; i < many; i++)
            check(MPI_File_write_at(fh, i, buf, 1, MPI_BYTE, &st), "write_at many");
        check(MPI_File_close(&fh), "close many");
    }

    if (alternate > 0) {
        MPI_File fa, fb;
        snprintf(path, sizeof(path), "%s/alt_a.%d", argv[1], rank);
        check(MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                            &fa),
              "open alt_a");
        snprintf(path, sizeof(path), "%s/alt_b.%d", argv[1], rank);
        check(MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                            &fb),
              "open alt_b");
        for (long i = 0; i < alternate; i++) {
            check(MPI_File_write_at(fa, i, buf, 1, MPI_BYTE, &st), "write_at alt_a");
            check(MPI_File_write_at(fb, 10 * i, buf, 2, MPI_BYTE, &st), "write_at alt_b");
        }
        check(MPI_File_close(&fa), "close alt_a");
        check(MPI_File_close(&fb), "close alt_b");
    }

    if (posix > 0) {
        zev_posix_runtime_initialize();
        for (long i = 0; i < posix; i++)
            zev_posix_write(1000 + (korvane_record_id)rank, 8 * i, 8, 1.0 + i, 1.5 + i);
    }

    printf("rank %d of %d done\n", rank, nprocs);
    MPI_Finalize();
    return 0;
}
