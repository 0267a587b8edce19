/*
 * mpiio_calls <dir>: every instrumented MPI-IO call, each on a file of its
 * own so that its record shows exactly what one call counts, then the cases
 * that need several calls on one file (very large accesses, the four most
 * common access sizes, read/write switches, two handles on one file, views,
 * sync, failed calls). Every process works on files of its own
 * ("<name>.<rank>"), opened through MPI_COMM_SELF.
 *
 * Rank 0 prints the access modes it uses, "amode <name> <value>", for the
 * test to compare with the records.
 *
 * The program checks its own results (return codes, data read back, data
 * found in the files) and exits with status 1 on any difference, so that a
 * run under the runtime also shows that the application's results are
 * unchanged.
 *
 * With --no-injection as second argument the failing sync and close are left
 * out: they rely on the runtime reaching the MPI library through this
 * program's PMPI_File_sync and PMPI_File_close, which only a program linked
 * with the runtime does (a preloaded runtime comes after the program).
 *
 * korvane-test: plain-twin
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mpiio_cases.h"

/* Access mode of every file opened for one call. */
#define MPIIO_CASE_AMODE (MPI_MODE_CREATE | MPI_MODE_RDWR)

static int rank;
static const char *dir;
static int inject_failures = 1;
static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "rank %d: %s:%d: check failed: %s\n", rank, __FILE__, __LINE__,        \
                    #cond);                                                                        \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* ---- fault injection: a close or sync that reports failure ----------------
 * The runtime reaches the MPI library through PMPI_File_close and
 * PMPI_File_sync; defining them here puts this program between the two. A
 * failing close still closes the file, as a close that fails late would. */
static int fail_next_close, fail_next_sync;

int PMPI_File_close(MPI_File *fh)
{
    int (*real)(MPI_File *) = (int (*)(MPI_File *))dlsym(RTLD_NEXT, "PMPI_File_close");
    int rc = real(fh);
    if (fail_next_close) {
        fail_next_close = 0;
        return MPI_ERR_OTHER;
    }
    return rc;
}

int PMPI_File_sync(MPI_File fh)
{
    int (*real)(MPI_File) = (int (*)(MPI_File))dlsym(RTLD_NEXT, "PMPI_File_sync");
    if (fail_next_sync) {
        fail_next_sync = 0;
        return MPI_ERR_OTHER;
    }
    return real(fh);
}

/* ---- helpers ------------------------------------------------------------- */

static unsigned char pattern_byte(long long offset)
{
    return (unsigned char)(offset * 7 + 3);
}

static void path_of(char *path, const char *name)
{
    snprintf(path, PATH_MAX, "%s/%s.%d", dir, name, rank);
}

/* Fills a file, without MPI-IO, with the pattern up to len bytes. */
static void prepare_file(const char *path, long long len)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    CHECK(fd >= 0);
    unsigned char *buf = malloc(len > 0 ? len : 1);
    for (long long i = 0; i < len; i++)
        buf[i] = pattern_byte(i);
    CHECK(pwrite(fd, buf, len, 0) == len);
    free(buf);
    close(fd);
}

/* True when the file holds the pattern at [offset, offset + len). */
static int file_holds_pattern(const char *path, long long offset, long long len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    unsigned char *buf = malloc(len > 0 ? len : 1);
    int ok = pread(fd, buf, len, offset) == len;
    for (long long i = 0; ok && i < len; i++)
        ok = buf[i] == pattern_byte(offset + i);
    free(buf);
    close(fd);
    return ok;
}

static MPI_File open_self(const char *path, int amode, MPI_Info info)
{
    MPI_File fh = MPI_FILE_NULL;
    CHECK(MPI_File_open(MPI_COMM_SELF, path, amode, info, &fh) == MPI_SUCCESS);
    return fh;
}

/* ---- one call per file --------------------------------------------------- */

static long long case_offset(const struct mpiio_case *c)
{
    switch (c->position) {
    case MPIIO_CASE_EXPLICIT:
        return MPIIO_CASE_EXPLICIT_OFFSET;
    case MPIIO_CASE_INDIVIDUAL:
        return MPIIO_CASE_INDIVIDUAL_OFFSET;
    default:
        return MPIIO_CASE_SHARED_OFFSET;
    }
}

static int run_call(const struct mpiio_case *c, MPI_File fh, void *buf)
{
    const int n = (int)c->size;
    const MPI_Offset off = MPIIO_CASE_EXPLICIT_OFFSET;
    const char *call = c->call;
    MPI_Status st;
    MPI_Request req;
    int rc;
#define IS(name) (strcmp(call, name) == 0)
    if (IS("read")) return MPI_File_read(fh, buf, n, MPI_BYTE, &st);
    if (IS("write")) return MPI_File_write(fh, buf, n, MPI_BYTE, &st);
    if (IS("read_at")) return MPI_File_read_at(fh, off, buf, n, MPI_BYTE, &st);
    if (IS("write_at")) return MPI_File_write_at(fh, off, buf, n, MPI_BYTE, &st);
    if (IS("read_all")) return MPI_File_read_all(fh, buf, n, MPI_BYTE, &st);
    if (IS("write_all")) return MPI_File_write_all(fh, buf, n, MPI_BYTE, &st);
    if (IS("read_at_all")) return MPI_File_read_at_all(fh, off, buf, n, MPI_BYTE, &st);
    if (IS("write_at_all")) return MPI_File_write_at_all(fh, off, buf, n, MPI_BYTE, &st);
    if (IS("read_shared")) return MPI_File_read_shared(fh, buf, n, MPI_BYTE, &st);
    if (IS("write_shared")) return MPI_File_write_shared(fh, buf, n, MPI_BYTE, &st);
    if (IS("read_ordered")) return MPI_File_read_ordered(fh, buf, n, MPI_BYTE, &st);
    if (IS("write_ordered")) return MPI_File_write_ordered(fh, buf, n, MPI_BYTE, &st);
    if (IS("read_all_begin")) {
        rc = MPI_File_read_all_begin(fh, buf, n, MPI_BYTE);
        CHECK(MPI_File_read_all_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("write_all_begin")) {
        rc = MPI_File_write_all_begin(fh, buf, n, MPI_BYTE);
        CHECK(MPI_File_write_all_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("read_at_all_begin")) {
        rc = MPI_File_read_at_all_begin(fh, off, buf, n, MPI_BYTE);
        CHECK(MPI_File_read_at_all_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("write_at_all_begin")) {
        rc = MPI_File_write_at_all_begin(fh, off, buf, n, MPI_BYTE);
        CHECK(MPI_File_write_at_all_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("read_ordered_begin")) {
        rc = MPI_File_read_ordered_begin(fh, buf, n, MPI_BYTE);
        CHECK(MPI_File_read_ordered_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("write_ordered_begin")) {
        rc = MPI_File_write_ordered_begin(fh, buf, n, MPI_BYTE);
        CHECK(MPI_File_write_ordered_end(fh, buf, &st) == MPI_SUCCESS);
        return rc;
    }
    if (IS("iread"))
        rc = MPI_File_iread(fh, buf, n, MPI_BYTE, &req);
    else if (IS("iwrite"))
        rc = MPI_File_iwrite(fh, buf, n, MPI_BYTE, &req);
    else if (IS("iread_at"))
        rc = MPI_File_iread_at(fh, off, buf, n, MPI_BYTE, &req);
    else if (IS("iwrite_at"))
        rc = MPI_File_iwrite_at(fh, off, buf, n, MPI_BYTE, &req);
    else if (IS("iread_shared"))
        rc = MPI_File_iread_shared(fh, buf, n, MPI_BYTE, &req);
    else if (IS("iwrite_shared"))
        rc = MPI_File_iwrite_shared(fh, buf, n, MPI_BYTE, &req);
    else
        return MPI_ERR_OTHER;
#undef IS
    if (rc == MPI_SUCCESS) CHECK(MPI_Wait(&req, &st) == MPI_SUCCESS);
    return rc;
}

static void one_call_per_file(void)
{
    long long largest = 0;
    for (int i = 0; i < MPIIO_NUM_CASES; i++)
        if (mpiio_cases[i].size > largest) largest = mpiio_cases[i].size;
    unsigned char *buf = malloc(largest + 1);

    for (int i = 0; i < MPIIO_NUM_CASES; i++) {
        const struct mpiio_case *c = &mpiio_cases[i];
        const long long offset = case_offset(c);
        char path[PATH_MAX];
        path_of(path, c->call);
        if (c->is_write) {
            for (long long j = 0; j < c->size; j++)
                buf[j] = pattern_byte(offset + j);
            unlink(path);
        } else {
            memset(buf, 0, c->size + 1);
            prepare_file(path, offset + c->size);
        }

        MPI_File fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
        if (c->position == MPIIO_CASE_INDIVIDUAL)
            CHECK(MPI_File_seek(fh, offset, MPI_SEEK_SET) == MPI_SUCCESS);
        if (c->position == MPIIO_CASE_SHARED)
            CHECK(MPI_File_seek_shared(fh, offset, MPI_SEEK_SET) == MPI_SUCCESS);
        CHECK(run_call(c, fh, buf) == MPI_SUCCESS);
        CHECK(MPI_File_close(&fh) == MPI_SUCCESS);

        if (c->is_write) {
            CHECK(file_holds_pattern(path, offset, c->size));
        } else {
            int same = 1;
            for (long long j = 0; j < c->size; j++)
                same &= buf[j] == pattern_byte(offset + j);
            CHECK(same);
        }
    }
    free(buf);
}

/* ---- several calls on one file ------------------------------------------- */

/* Accesses of 10 MiB to above 2 GiB, through a link to /dev/null so that
 * nothing is stored, from a mapping whose pages are never touched. */
static void big_accesses(void)
{
    char path[PATH_MAX];
    path_of(path, "big");
    unlink(path);
    CHECK(symlink("/dev/null", path) == 0);

    const size_t span = (size_t)mpiio_big_sizes[MPIIO_NUM_BIG_SIZES - 1];
    void *buf = mmap(NULL, span, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    CHECK(buf != MAP_FAILED);
    MPI_Datatype kib;
    MPI_Type_contiguous(1024, MPI_BYTE, &kib);
    MPI_Type_commit(&kib);

    MPI_File fh = open_self(path, MPI_MODE_RDWR, MPI_INFO_NULL);
    for (int i = 0; i < MPIIO_NUM_BIG_SIZES; i++) {
        const long long size = mpiio_big_sizes[i];
        /* Counts above INT_MAX bytes go in whole KiB elements. */
        const int count = size > INT_MAX ? (int)(size / 1024) : (int)size;
        const MPI_Datatype type = size > INT_MAX ? kib : MPI_BYTE;
        if (size > INT_MAX) CHECK(size % 1024 == 0);
        MPI_Status st;
        CHECK(MPI_File_write_at(fh, 0, buf, count, type, &st) == MPI_SUCCESS);
        CHECK(MPI_File_read_at(fh, 0, buf, count, type, &st) == MPI_SUCCESS);
    }
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    MPI_Type_free(&kib);
    munmap(buf, span);
}

static void write_sizes(const char *name, const int *sizes, int n)
{
    char path[PATH_MAX];
    char buf[64] = {0};
    path_of(path, name);
    MPI_File fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    for (int i = 0; i < n; i++)
        CHECK(MPI_File_write_at(fh, 0, buf, sizes[i], MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
}

/* Writes with predefined datatypes of several sizes and with derived ones, a
 * derived type freed and another made in its place (the handle may come back
 * with another size): 40 + 24 + 5 + 48 + 5 = 122 bytes in five writes. */
static void typed_sizes(void)
{
    char path[PATH_MAX];
    char buf[64] = {0};
    path_of(path, "typed");
    MPI_File fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_write_at(fh, 0, buf, 10, MPI_INT, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_write_at(fh, 0, buf, 3, MPI_DOUBLE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_write_at(fh, 0, buf, 5, MPI_CHAR, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    MPI_Datatype derived;
    MPI_Type_contiguous(3, MPI_DOUBLE, &derived);
    MPI_Type_commit(&derived);
    CHECK(MPI_File_write_at(fh, 0, buf, 2, derived, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    MPI_Type_free(&derived);
    MPI_Type_contiguous(5, MPI_BYTE, &derived);
    MPI_Type_commit(&derived);
    CHECK(MPI_File_write_at(fh, 0, buf, 1, derived, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    MPI_Type_free(&derived);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
}

/* Read, read, write, read: two switches. */
static void switches(void)
{
    char path[PATH_MAX];
    char buf[8];
    path_of(path, "switches");
    prepare_file(path, 8);
    MPI_File fh = open_self(path, MPI_MODE_RDWR, MPI_INFO_NULL);
    CHECK(MPI_File_read_at(fh, 0, buf, 8, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_read_at(fh, 0, buf, 8, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_write_at(fh, 0, buf, 8, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_read_at(fh, 0, buf, 8, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    CHECK(file_holds_pattern(path, 0, 8));
}

/* Two handles on one file: one record; the second handle keeps counting
 * after the first is closed. */
static void two_handles(void)
{
    char path[PATH_MAX];
    char buf[20] = {0};
    path_of(path, "twice");
    unlink(path);
    MPI_File first = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    MPI_File second = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_write_at(first, 0, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&first) == MPI_SUCCESS);
    CHECK(MPI_File_write_at(second, 0, buf, 20, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&second) == MPI_SUCCESS);
}

/* Views with and without hints, and an open with hints. The hinted view has
 * a displacement: the write at view offset 10 lands at byte 1010. */
static void views_and_hints(void)
{
    char path[PATH_MAX];
    char buf[5] = {1, 2, 3, 4, 5};
    MPI_Info info;
    MPI_Info_create(&info);
    MPI_Info_set(info, "access_style", "write_once");

    path_of(path, "view");
    unlink(path);
    MPI_File fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_set_view(fh, 0, MPI_BYTE, MPI_BYTE, "native", MPI_INFO_NULL) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);

    path_of(path, "viewinfo");
    unlink(path);
    fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_set_view(fh, 1000, MPI_BYTE, MPI_BYTE, "native", info) == MPI_SUCCESS);
    CHECK(MPI_File_write_at(fh, 10, buf, 5, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    int fd = open(path, O_RDONLY);
    char back[5] = {0};
    CHECK(fd >= 0 && pread(fd, back, 5, 1010) == 5 && memcmp(back, buf, 5) == 0);
    if (fd >= 0) close(fd);

    path_of(path, "hinted");
    unlink(path);
    fh = open_self(path, MPIIO_CASE_AMODE, info);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
    MPI_Info_free(&info);
}

/* A sync adds write time but moves no timestamp. */
static void sync_file(void)
{
    char path[PATH_MAX];
    char buf[10] = {0};
    path_of(path, "sync");
    unlink(path);
    MPI_File fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_write_at(fh, 0, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_sync(fh) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);
}

/* Failed calls: none is recorded, except the close. The application sees
 * every error unchanged. */
static void failures_file(void)
{
    char path[PATH_MAX];
    char buf[10] = {0};
    MPI_File fh;

    snprintf(path, sizeof(path), "%s/missing/absent.%d", dir, rank);
    CHECK(MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_RDONLY, MPI_INFO_NULL, &fh) != MPI_SUCCESS);

    /* Read-only file: the write and the bad view fail, the read succeeds. */
    path_of(path, "readonly");
    prepare_file(path, 10);
    fh = open_self(path, MPI_MODE_RDONLY, MPI_INFO_NULL);
    CHECK(MPI_File_write_at(fh, 0, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS);
    CHECK(MPI_File_write(fh, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS);
    CHECK(MPI_File_set_view(fh, 0, MPI_BYTE, MPI_BYTE, "no-such-representation", MPI_INFO_NULL) !=
          MPI_SUCCESS);
    CHECK(MPI_File_read_at(fh, 0, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(MPI_File_close(&fh) == MPI_SUCCESS);

    /* A failing sync is not counted; a failing close still is. */
    if (!inject_failures) return;
    path_of(path, "failclose");
    unlink(path);
    fh = open_self(path, MPIIO_CASE_AMODE, MPI_INFO_NULL);
    CHECK(MPI_File_write_at(fh, 0, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    fail_next_sync = 1;
    CHECK(MPI_File_sync(fh) == MPI_ERR_OTHER);
    fail_next_close = 1;
    CHECK(MPI_File_close(&fh) == MPI_ERR_OTHER);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc == 3 && strcmp(argv[2], "--no-injection") == 0) {
        inject_failures = 0;
    } else if (argc != 2) {
        fprintf(stderr, "usage: mpiio_calls <dir> [--no-injection]\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    dir = argv[1];
    if (rank == 0) {
        printf("amode create-rdwr %d\n", MPIIO_CASE_AMODE);
        printf("amode rdonly %d\n", MPI_MODE_RDONLY);
        fflush(stdout);
    }

    one_call_per_file();
    big_accesses();
    write_sizes("access", mpiio_access_pattern,
                (int)(sizeof(mpiio_access_pattern) / sizeof(mpiio_access_pattern[0])));
    typed_sizes();
    switches();
    two_handles();
    views_and_hints();
    sync_file();
    failures_file();

    int all_failures = 0;
    MPI_Allreduce(&failures, &all_failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    return all_failures == 0 ? 0 : 1;
}
