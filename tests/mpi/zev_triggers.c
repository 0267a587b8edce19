/*
 * zev_triggers <plain|posix>: an application whose traces the triggers of
 * ZEV_TRIGGER_CONF_PATH select. It works in its current directory; <r> is the
 * process's rank.
 *
 * plain: MPI-IO only.
 *   ".//shared.h5"   opened on MPI_COMM_WORLD; 100 bytes written at 100 r
 *   "data.<r>"       opened on MPI_COMM_SELF; 10 bytes written at 0
 *   "notes.<r>.txt"  opened on MPI_COMM_SELF; 10 bytes written at 0
 *
 * posix: a stand-in instrumentation module (below) keeps POSIX records
 * under a module id of its own (the runtime's POSIX module is defined
 * already), starts the POSIX trace layer and reports, for each file, POSIX
 * counters and segments as a POSIX module would; some files also get one
 * MPI-IO write of 10 bytes at 0 (opened on MPI_COMM_SELF). Its definition
 * answers the dynamic filter's question about a file's accesses, and its
 * shutdown callback runs the filter, before the core shuts the trace layers
 * down (its id is below theirs). File alignment is 4096 bytes; 1 MiB accesses are aligned
 * unless said otherwise.
 *   file         POSIX accesses                                   MPI-IO
 *   half.<r>     10 reads of 4 KiB, 10 reads of 1 MiB              a write
 *   most.<r>     11 reads of 4 KiB, 10 reads of 1 MiB              a write
 *   big.<r>.h5   4 reads of 1 MiB                                  a write
 *   unal1.<r>    4 writes of 1 MiB, 1 of them unaligned            -
 *   unal2.<r>    4 writes of 1 MiB, 2 of them unaligned            -
 *   empty.<r>    a traced read its counters do not show (0 / 0)   -
 *   mpiio.<r>    -                                                 a write
 *
 * Every process prints "rank <r> done"; a failed call ends it with status 3.
 *
 * korvane-test: calls-runtime
 */
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"
#include "korvane-posix-log-format.h"
#include "korvane-zev.h"
#include "korvane.h"

static int rank;

static void fail(const char *what)
{
    fprintf(stderr, "rank %d: %s failed\n", rank, what);
    exit(3);
}

static void mpiio_write(MPI_Comm comm, const char *name, MPI_Offset offset, int count)
{
    char buf[128];
    MPI_File fh;
    MPI_Status st;
    memset(buf, 'a' + rank, sizeof(buf));
    if (MPI_File_open(comm, name, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh) !=
            MPI_SUCCESS ||
        MPI_File_write_at(fh, offset, buf, count, MPI_BYTE, &st) != MPI_SUCCESS ||
        MPI_File_close(&fh) != MPI_SUCCESS)
        fail(name);
}

/* ---- the stand-in POSIX module ------------------------------------------ */

#define PSX_MAX_FILES 8
#define PSX_FILE_ALIGNMENT 4096

struct psx_file {
    korvane_record_id id;
    struct korvane_posix_file *rec; /* in the core's record memory */
};

static struct psx_file psx_files[PSX_MAX_FILES];
static int psx_file_count;
static int psx_rank = -1;

/* The stand-in's module id: one that no module of the runtime defines. */
#define PSX_MOD KORVANE_BGQ_MOD

/* What the dynamic filter asks for (through the kit): the mix of a traced
 * file's accesses, from its POSIX counters. */
static int psx_access_mix(korvane_record_id id, struct korvane_access_mix *mix)
{
    for (int i = 0; i < psx_file_count; i++) {
        if (psx_files[i].id != id) continue;
        const int64_t *c = psx_files[i].rec->counters;
        mix->accesses = c[POSIX_READS] + c[POSIX_WRITES];
        mix->small = c[POSIX_SIZE_READ_0_100] + c[POSIX_SIZE_READ_100_1K] +
                     c[POSIX_SIZE_READ_1K_10K] + c[POSIX_SIZE_WRITE_0_100] +
                     c[POSIX_SIZE_WRITE_100_1K] + c[POSIX_SIZE_WRITE_1K_10K];
        mix->unaligned = c[POSIX_FILE_NOT_ALIGNED];
        return 0;
    }
    return -1;
}

/* The end of the run for the module: its records are written as they are. */
static void psx_shutdown(void **buf, int *buf_sz)
{
    (void)buf;
    (void)buf_sz;
    zev_posix_filter_dynamic_traces();
}

static const struct korvane_module_def psx_def = {
    .mod_id = PSX_MOD,
    .shutdown = psx_shutdown,
    .access_mix = psx_access_mix,
};

static void psx_start(void)
{
    int size = PSX_MAX_FILES * (int)sizeof(struct korvane_posix_file);
    if (korvane_core_define_module(&psx_def) != 0) fail("module definition");
    korvane_core_register_module(PSX_MOD, &size, &psx_rank, NULL);
    if (size < PSX_MAX_FILES * (int)sizeof(struct korvane_posix_file)) fail("POSIX registration");
    zev_posix_runtime_initialize();
}

/* Registers the file under its cleaned absolute path, as every module does. */
static struct psx_file *psx_open(const char *name)
{
    if (psx_file_count == PSX_MAX_FILES) fail("POSIX open");
    char *path = korvane_clean_file_path(name);
    if (path == NULL) fail("path cleaning");
    struct psx_file *f = &psx_files[psx_file_count++];
    f->id = korvane_core_gen_record_id(path);
    f->rec = korvane_core_register_record(f->id, path, PSX_MOD,
                                          (int)sizeof(struct korvane_posix_file), NULL);
    free(path);
    if (f->rec == NULL) fail("POSIX record");
    f->rec->base_rec.id = f->id;
    f->rec->base_rec.rank = psx_rank;
    f->rec->counters[POSIX_OPENS] += 1;
    f->rec->counters[POSIX_FILE_ALIGNMENT] = PSX_FILE_ALIGNMENT;
    return f;
}

static int psx_size_bin(int64_t size)
{
    static const int64_t bounds[] = {100,     1024,     10240,     102400,    1048576,
                                     4194304, 10485760, 104857600, 1073741824};
    for (int i = 0; i < (int)(sizeof(bounds) / sizeof(bounds[0])); i++)
        if (size <= bounds[i]) return i;
    return 9;
}

/* One read or write: counted in the file's record (unless `counted` is 0)
 * and handed to the POSIX trace layer. */
static void psx_access(struct psx_file *f, int is_write, int64_t offset, int64_t length,
                       int counted)
{
    const double start = korvane_core_wtime();
    const double end = korvane_core_wtime();
    if (counted) {
        int64_t *c = f->rec->counters;
        c[is_write ? POSIX_WRITES : POSIX_READS] += 1;
        c[(is_write ? POSIX_SIZE_WRITE_0_100 : POSIX_SIZE_READ_0_100) + psx_size_bin(length)] += 1;
        c[is_write ? POSIX_BYTES_WRITTEN : POSIX_BYTES_READ] += length;
        if (offset % PSX_FILE_ALIGNMENT != 0) c[POSIX_FILE_NOT_ALIGNED] += 1;
    }
    if (is_write)
        zev_posix_write(f->id, offset, length, start, end);
    else
        zev_posix_read(f->id, offset, length, start, end);
}

/* ---- the two scenarios -------------------------------------------------- */

static void plain(void)
{
    char name[64];
    mpiio_write(MPI_COMM_WORLD, ".//shared.h5", 100 * (MPI_Offset)rank, 100);
    snprintf(name, sizeof(name), "data.%d", rank);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);
    snprintf(name, sizeof(name), "notes.%d.txt", rank);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);
}

static void reads(struct psx_file *f, int count, int64_t size)
{
    for (int i = 0; i < count; i++)
        psx_access(f, 0, (int64_t)i * 1048576, size, 1);
}

/* Four 1 MiB writes, the first `unaligned` of them 1 byte off alignment. */
static void writes(struct psx_file *f, int unaligned)
{
    for (int i = 0; i < 4; i++)
        psx_access(f, 1, (int64_t)i * 1048576 + (i < unaligned ? 1 : 0), 1048576, 1);
}

static void posix(void)
{
    char name[64];
    psx_start();

    snprintf(name, sizeof(name), "half.%d", rank);
    struct psx_file *f = psx_open(name);
    reads(f, 10, 4096);
    reads(f, 10, 1048576);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);

    snprintf(name, sizeof(name), "most.%d", rank);
    f = psx_open(name);
    reads(f, 11, 4096);
    reads(f, 10, 1048576);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);

    snprintf(name, sizeof(name), "big.%d.h5", rank);
    reads(psx_open(name), 4, 1048576);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);

    snprintf(name, sizeof(name), "unal1.%d", rank);
    writes(psx_open(name), 1);
    snprintf(name, sizeof(name), "unal2.%d", rank);
    writes(psx_open(name), 2);

    snprintf(name, sizeof(name), "empty.%d", rank);
    psx_access(psx_open(name), 0, 0, 512, 0);

    snprintf(name, sizeof(name), "mpiio.%d", rank);
    mpiio_write(MPI_COMM_SELF, name, 0, 10);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc != 2 || (strcmp(argv[1], "plain") != 0 && strcmp(argv[1], "posix") != 0)) {
        fprintf(stderr, "usage: zev_triggers <plain|posix>\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    if (strcmp(argv[1], "plain") == 0)
        plain();
    else
        posix();
    printf("rank %d done\n", rank);
    MPI_Finalize();
    return 0;
}
