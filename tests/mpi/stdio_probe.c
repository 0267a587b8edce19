/*
 * Stream probe: does a known sequence of stream calls, prints the result of
 * each one on standard output and leaves its files in a directory, so that a
 * test can compare the log's counters with the sequence, and the output and
 * files of an instrumented run with those of a plain one.
 *
 *   stdio_probe [--mpi] <scenario> <dir>
 *
 * With --mpi the probe runs between MPI_Init and MPI_Finalize; otherwise it
 * never calls MPI. Built with -O2 on purpose: the compiler then turns many
 * printf calls into puts, putchar or fwrite, and putchar into putc.
 *
 * Deliberately compiled without _GNU_SOURCE: fscanf and vfscanf then reach the
 * C library as __isoc99_fscanf / __isoc99_vfscanf, the way most programs call
 * them. The GNU entry points and the old _IO_ names are reached by asm names.
 *
 * korvane-test: cflags -O2
 * korvane-test: plain-twin
 */
#include <errno.h>
#include <mpi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

extern int gnu_fscanf(FILE *stream, const char *format, ...) __asm__("fscanf");
extern int gnu_vfscanf(FILE *stream, const char *format, va_list ap) __asm__("vfscanf");
extern int old_putc(int c, FILE *stream) __asm__("_IO_putc");
extern int old_getc(FILE *stream) __asm__("_IO_getc");
extern FILE *fopen64_(const char *path, const char *mode) __asm__("fopen64");
extern FILE *freopen64_(const char *path, const char *mode, FILE *stream) __asm__("freopen64");
extern int fseeko64_(FILE *stream, long long offset, int whence) __asm__("fseeko64");
extern int fgetpos64_(FILE *stream, fpos_t *pos) __asm__("fgetpos64");
extern int fsetpos64_(FILE *stream, const fpos_t *pos) __asm__("fsetpos64");

static int rank = 0;
static int nprocs = 1;
static const char *dir = ".";

static const char *path_of(const char *name)
{
    static char buf[8][4096];
    static int next = 0;
    char *p = buf[next++ % 8];
    snprintf(p, sizeof(buf[0]), "%s/%s", dir, name);
    return p;
}

static const char *rank_path(const char *name)
{
    char tmp[256];
    snprintf(tmp, sizeof(tmp), "%s.%d", name, rank);
    return path_of(tmp);
}

static int my_vfprintf(FILE *f, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vfprintf(f, format, ap);
    va_end(ap);
    return ret;
}

static int my_vprintf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vprintf(format, ap);
    va_end(ap);
    return ret;
}

static int my_vfscanf(FILE *f, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vfscanf(f, format, ap);
    va_end(ap);
    return ret;
}

static int my_gnu_vfscanf(FILE *f, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = gnu_vfscanf(f, format, ap);
    va_end(ap);
    return ret;
}

/* Every wrapped call once or more on one file, with known sizes.
 * Expected on calls.<rank>: 4 opens, 9 writes (53 bytes, highest byte 100),
 * 11 reads (55 bytes, highest byte 51), 8 seeks, 1 flush. */
static void scenario_calls(void)
{
    char buf[64];
    int x = 0, y = 0;
    char s[8] = "";
    memset(buf, 'z', sizeof(buf));

    FILE *f = fopen(rank_path("calls"), "w+");
    printf("fwrite %zu\n", fwrite(buf, 10, 3, f));         /* 30 bytes */
    printf("fputc %d\n", fputc('a', f));                   /* 1 */
    printf("putc %d\n", putc('b', f));                     /* 1 */
    printf("_IO_putc %d\n", old_putc('c', f));             /* 1 */
    printf("putw %d\n", putw(0x01020304, f));              /* 4 */
    printf("fputs %d\n", fputs("hello", f));               /* 5 */
    printf("fprintf %d\n", fprintf(f, "%d-%s", 42, "xy")); /* 5: "42-xy" */
    printf("vfprintf %d\n", my_vfprintf(f, "%05d", 7));    /* 5: "00007" */
    printf("fflush %d\n", fflush(f));                      /* flush */
    rewind(f);                                             /* seek 1 */

    printf("fread %zu\n", fread(buf, 10, 3, f)); /* 30 */
    printf("fgetc %d\n", fgetc(f));              /* 1 */
    printf("getc %d\n", getc(f));                /* 1 */
    printf("_IO_getc %d\n", old_getc(f));        /* 1 */
    printf("getw %d\n", getw(f));                /* 4 */
    printf("fgets %s\n", fgets(buf, 6, f));      /* 5: "hello" */
    printf("fscanf %d", fscanf(f, "%d", &x));    /* 2: "42" */
    printf(" %d\n", x);
    printf("gnu fscanf %d", gnu_fscanf(f, "-%2s", s)); /* 3: "-xy" */
    printf(" %s\n", s);
    printf("vfscanf %d", my_vfscanf(f, "%d", &y)); /* 5: "00007" */
    printf(" %d\n", y);
    printf("fseek %d\n", fseek(f, 100, SEEK_SET));      /* seek 2 */
    printf("fputc %d\n", fputc('d', f));                /* 1 at byte 100 */
    printf("fseeko %d\n", fseeko(f, 0, SEEK_SET));      /* seek 3 */
    printf("fseeko64 %d\n", fseeko64_(f, 0, SEEK_END)); /* seek 4 */
    fpos_t pos;
    fgetpos(f, &pos);
    printf("fsetpos %d\n", fsetpos(f, &pos)); /* seek 5 */
    fgetpos64_(f, &pos);
    printf("fsetpos64 %d\n", fsetpos64_(f, &pos));             /* seek 6 */
    rewind(f);                                                 /* seek 7 */
    printf("gnu vfscanf %d\n", my_gnu_vfscanf(f, "%2c", buf)); /* 2 */
    printf("fclose %d\n", fclose(f));

    /* Three more opens of the same file; each restarts the offset at 0. */
    FILE *g = fopen64_(rank_path("calls"), "r");
    printf("fgetc %d\n", fgetc(g)); /* 1 */
    g = freopen(rank_path("calls"), "r", g);
    g = freopen64_(rank_path("calls"), "r", g);
    printf("fseek %d\n", fseek(g, 3, SEEK_SET)); /* seek 8 */
    printf("fclose %d\n", fclose(g));
}

/* Output on the standard output stream through every route the compiler
 * may pick: 12 calls, each one write. */
static void scenario_stdout(void)
{
    printf("hello world\n"); /* puts at -O2 */
    printf("x");             /* putchar */
    printf("%s\n", "abc");   /* puts */
    printf("%d\n", 5);       /* printf */
    putchar('y');            /* putc(c, stdout) at -O2 */
    puts("p");
    fprintf(stdout, "fixed"); /* fwrite */
    fputs("q\n", stdout);     /* fwrite */
    fputc('\n', stdout);
    my_vprintf("%s-%d\n", "v", 1); /* vfprintf(stdout) at -O2 */
    fwrite("wx\n", 1, 3, stdout);
    fprintf(stdout, "%d%%\n", 100);
}

/* Calls that fail by the table's test are not recorded; a few that look like
 * failures are. Expected on fail.<rank>: 2 opens, 2 reads (4 bytes), 1 write
 * (3 bytes), 1 seek, 1 flush, both close timestamps set. /dev/full is tracked
 * only when the exclusions do not cover /dev/: 1 open, 1 write, no flush. */
static void scenario_failures(void)
{
    char buf[16];
    int x;
    printf("fopen missing %s\n", fopen(path_of("missing/x"), "r") ? "ok" : "null");

    FILE *f = fopen(rank_path("fail"), "w+"); /* empty */
    printf("fread %zu\n", fread(buf, 1, 4, f));
    printf("fgetc %d\n", fgetc(f));
    printf("getc %d\n", getc(f));
    printf("fgets %s\n", fgets(buf, 4, f) ? "ok" : "null");
    printf("fscanf at end %d\n", fscanf(f, "%d", &x)); /* EOF: recorded, 0 bytes */
    clearerr(f);
    printf("getw at end %d\n", getw(f));               /* EOF, no error: 4 bytes */
    printf("fseek -10 %d\n", fseek(f, -10, SEEK_SET)); /* fails */
    printf("fputs %d\n", fputs("abc", f));
    printf("fflush %d\n", fflush(f));
    rewind(f);
    printf("fscanf nothing %d\n", fscanf(f, "%d", &x)); /* 0: not recorded */
    printf("fwrite zero %zu\n", fwrite(buf, 0, 4, f));  /* 0: not recorded */

    FILE *r = fopen(rank_path("fail"), "r");
    printf("fputc ro %d\n", fputc('a', r));
    printf("fwrite ro %zu\n", fwrite("abc", 1, 3, r));
    printf("fputs ro %d\n", fputs("abc", r));
    printf("fprintf ro %d\n", fprintf(r, "%d", 12));
    printf("putw ro %d\n", putw(1, r));
    printf("fclose %d\n", fclose(r));
    printf("fclose %d\n", fclose(f));

    FILE *full = fopen("/dev/full", "w");
    if (full) {
        printf("fputc full %d\n", fputc('a', full)); /* buffered: succeeds */
        printf("fflush full %d\n", fflush(full) == 0 ? 0 : -1);
        printf("fclose full %d\n", fclose(full) == 0 ? 0 : -1);
    }
}

/* Streams the module does not know: opened by calls it does not wrap, or
 * closed. Expected: stale.<rank> with 1 open and 1 write of 1 byte. */
static void scenario_unknown(void)
{
    char *mem = NULL;
    size_t len = 0;
    FILE *m = open_memstream(&mem, &len);
    printf("memstream %d\n", fprintf(m, "%s", "not recorded"));
    fclose(m);
    free(mem);

    FILE *t = tmpfile();
    printf("tmpfile %zu\n", fwrite("abcd", 1, 4, t));
    rewind(t);
    printf("tmpfile fgetc %d\n", fgetc(t));
    fclose(t);

    /* After the close, a stream at the same address may come back from an
     * open of an excluded file; its writes must not count for the old file. */
    FILE *a = fopen(rank_path("stale"), "w");
    fputc('a', a);
    fclose(a);
    FILE *b = fopen(rank_path("excluded/stale"), "w");
    if (b) {
        fputs("excluded", b);
        fflush(b);
        fclose(b);
    }
}

/* Output moves with the standard output stream. Expected: "<STDOUT>" with the
 * 7 bytes of "before\n", closed by the first reopen; reopened.<rank> with 1
 * open and the 8 bytes of "after 1\n", closed by the reopen onto an excluded
 * file (and nothing for lines printed after it). Before that, kept.<rank>:
 * 1 open, 1 write of 4 bytes, closed by a reopen onto a missing directory
 * that fails; the flush that the C library still answers with success on the
 * closed stream, and its fclose, count for nothing. mode.<rank>: reopened
 * without a path to another mode (nothing closed, nothing opened): 1 open, 1
 * write of 4 bytes after the reopen, closed by its fclose. */
static void scenario_freopen(void)
{
    FILE *k = fopen(rank_path("kept"), "w");
    if (!k) return;
    fputs("kept", k);
    if (freopen(path_of("missing/kept"), "w", k)) return;
    fflush(k);
    fclose(k);
    FILE *m = fopen(rank_path("mode"), "w");
    if (!m || freopen(NULL, "a", m) != m) return;
    fputs("mode", m);
    fclose(m);

    printf("before\n");
    fflush(stdout);
    if (!freopen(rank_path("reopened"), "w", stdout)) return;
    printf("after %d\n", 1);
    fflush(stdout);
    if (!freopen(rank_path("excluded/reopened"), "w", stdout)) return;
    printf("hidden %d\n", 2);
    puts("hidden");
}

/* Every process opens the same file and writes (rank + 1) * 100 bytes at
 * offset rank * 1000, writes its own file, and prints one line. */
static void scenario_shared(void)
{
    char buf[1024];
    memset(buf, 'a' + rank % 26, sizeof(buf));
    FILE *f = fopen(path_of("shared.dat"), "r+");
    fseek(f, rank * 1000L, SEEK_SET);
    fwrite(buf, 1, (rank + 1) * 100, f);
    fclose(f);
    FILE *own = fopen(rank_path("own"), "w");
    fwrite(buf, 1, 10, own);
    fclose(own);
    printf("rank %d of %d\n", rank, nprocs);
}

/* A stream on a descriptor that the POSIX module tracks (a file the probe
 * opened) is recorded under its name; one on another descriptor (a pipe's)
 * is not. */
static void scenario_fdopen(void)
{
    int tracked_fd = open(rank_path("fdopened"), O_CREAT | O_TRUNC | O_RDWR, 0600);
    FILE *f = fdopen(tracked_fd, "w");
    printf("fdopen fputs %d\n", fputs("twelve bytes", f));
    fclose(f);

    int ends[2];
    if (pipe(ends) != 0) return;
    FILE *g = fdopen(ends[1], "w");
    printf("untracked fputs %d\n", fputs("nothing", g));
    fclose(g);
    close(ends[0]);
}

/* The runtime's own messages are not the application's output. */
void korvane_core_fprintf(FILE *stream, const char *format, ...);
static void scenario_runtime_print(void)
{
    FILE *f = fopen(rank_path("touch"), "w"); /* starts the stream module */
    fclose(f);
#ifdef KORVANE_TEST_PLAIN
    fprintf(stderr, "probe: a runtime message\n");
#else
    korvane_core_fprintf(stderr, "probe: a runtime message\n");
#endif
}

/* The record names of streams, as other modules ask for them (the kit asks
 * the module that tracks streams). */
const char *korvane_kit_stream_record_name(FILE *stream);
static void scenario_lookup(void)
{
#ifndef KORVANE_TEST_PLAIN
    FILE *f = fopen(rank_path("looked-up"), "w");
    char *mem = NULL;
    size_t len = 0;
    FILE *m = open_memstream(&mem, &len);
    const char *name = korvane_kit_stream_record_name(f);
    printf("tracked %s\n", name ? name : "(null)");
    name = korvane_kit_stream_record_name(m);
    printf("unknown %s\n", name ? name : "(null)");
    name = korvane_kit_stream_record_name(stdout);
    printf("stdout %s\n", name ? name : "(null)");
    FILE *volatile closed = f; /* only its value is used */
    fclose(f);
    name = korvane_kit_stream_record_name(closed);
    printf("closed %s\n", name ? name : "(null)");
    fclose(m);
    free(mem);
#endif
}

/* Touches one file and nothing else. */
static void scenario_file_only(void)
{
    FILE *f = fopen(rank_path("only"), "w");
    fputs("x", f);
    fclose(f);
}

int main(int argc, char **argv)
{
    int use_mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (use_mpi) {
        argc--;
        argv++;
        MPI_Init(NULL, NULL);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
        /* Whole lines from every process, so that a test can compare the
         * lines of two runs whatever order the processes' output takes. */
        setvbuf(stdout, NULL, _IOLBF, 0);
    }
    if (argc < 3) {
        if (use_mpi) MPI_Finalize();
        return 2;
    }
    dir = argv[2];
    const char *scenario = argv[1];
    int status = 0;
    if (strcmp(scenario, "calls") == 0)
        scenario_calls();
    else if (strcmp(scenario, "stdout") == 0)
        scenario_stdout();
    else if (strcmp(scenario, "failures") == 0)
        scenario_failures();
    else if (strcmp(scenario, "unknown") == 0)
        scenario_unknown();
    else if (strcmp(scenario, "freopen") == 0)
        scenario_freopen();
    else if (strcmp(scenario, "shared") == 0) {
        /* The file exists before anyone opens it "r+". */
        if (rank == 0) close(open(path_of("shared.dat"), O_CREAT | O_WRONLY | O_TRUNC, 0600));
        if (use_mpi) MPI_Barrier(MPI_COMM_WORLD);
        scenario_shared();
    } else if (strcmp(scenario, "fdopen") == 0)
        scenario_fdopen();
    else if (strcmp(scenario, "runtime-print") == 0)
        scenario_runtime_print();
    else if (strcmp(scenario, "lookup") == 0)
        scenario_lookup();
    else if (strcmp(scenario, "file-only") == 0)
        scenario_file_only();
    else if (strcmp(scenario, "none") == 0)
        ;
    else
        status = 2;
    if (use_mpi) MPI_Finalize();
    return status;
}
