/*
 * Cost of an instrumented call in either binding, against the real call in
 * the same process:
 *
 *   mpiexec -n 1 korvane-preload-bench [ROUNDS]                   (link-time)
 *   mpiexec -n 1 korvane-run korvane-preload-bench_plain [ROUNDS] (preloaded)
 *
 * The suite builds this source twice, linked the documented way and plain
 * (the _plain program, for korvane-run), and runs both in one session: the
 * preloaded path's cost over the link-time path is the difference of their
 * added costs over the real call. Calls measured: write of 8 bytes to a file,
 * fputc to a stream, MPI_File_write_at of 8 bytes. The real call is the
 * library's own function, looked up in the C and MPI libraries themselves
 * (dlsym on their handles), so that neither binding is in front of it. The
 * files lie in the working directory; the suite sets KORVANE_EXCLUDE_DIRS so
 * that they are recorded wherever that is.
 *
 * Across two processes on a busy machine the difference of two added costs is
 * noisy, so the preloaded run also measures in one process what preloading
 * adds to the link-time path: the entry in front of the runtime's wrapper
 * (the instrumented call against the wrapper called directly) and the
 * __real_ step behind it (the preloaded library's __real_ function against
 * the library's own).
 *
 * For each pair of paths the program runs ROUNDS rounds (default 301); a
 * round times a batch through each, alternating which goes first. Output,
 * one line per figure (tab-separated), for <call> write8, fputc,
 * mpi_write_at8:
 *
 *   preload:<call>:real_ns\t<median ns per call, real>
 *   preload:<call>:instrumented_ns\t<median ns per call, instrumented>
 *   preload:<call>:added_ns\t<median over rounds of instrumented - real>
 *   preloaded only:
 *   preload:<call>:entry_ns\t<median of instrumented - wrapper called directly>
 *   preload:<call>:real_step_ns\t<median of __real_ function - library's own>
 *   preload:<call>:over_link_ns\t<entry_ns + real_step_ns>
 *
 * The program exits non-zero if any call fails.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define BATCH 2000

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*fputc_fn)(int, FILE *);
typedef int (*write_at_fn)(MPI_File, MPI_Offset, const void *, int, MPI_Datatype, MPI_Status *);

/* The paths a call can take: the library's own function, the instrumented
 * call as the program makes it, and under preloading also the runtime's
 * wrapper called directly and the preloaded library's __real_ function (the
 * two pieces that preloading adds to the link-time path are the entry in
 * front of the wrapper and the __real_ step behind it). */
enum { PATH_REAL, PATH_INSTRUMENTED, PATH_WRAPPER, PATH_REAL_STEP, PATHS };

static int failures;
static int fd;
static FILE *stream;
static MPI_File fh;
static const char data[8] = "abcdefg";
static write_fn write_paths[PATHS];
static fputc_fn fputc_paths[PATHS];
static write_at_fn write_at_paths[PATHS];

static double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* One batch through a path; ns per call. Files go back to their start after
 * every batch so that they stay small. */
static double batch_write(int path)
{
    write_fn call = write_paths[path];
    double t0 = now_ns();
    for (int i = 0; i < BATCH; i++)
        failures += call(fd, data, 8) != 8;
    double t1 = now_ns();
    failures += lseek(fd, 0, SEEK_SET) != 0;
    return (t1 - t0) / BATCH;
}

static double batch_fputc(int path)
{
    fputc_fn call = fputc_paths[path];
    double t0 = now_ns();
    for (int i = 0; i < BATCH; i++)
        failures += call('a', stream) == EOF;
    double t1 = now_ns();
    failures += fseek(stream, 0, SEEK_SET) != 0;
    return (t1 - t0) / BATCH;
}

static double batch_write_at(int path)
{
    write_at_fn call = write_at_paths[path];
    double t0 = now_ns();
    for (int i = 0; i < BATCH; i++)
        failures += call(fh, 8 * (i & 63), data, 8, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS;
    return (now_ns() - t0) / BATCH;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n)
{
    qsort(v, n, sizeof(double), compare_doubles);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Path a against path b over the rounds, alternating which goes first:
 * median ns per call of each and median per-round difference a - b. */
struct pair {
    double a_ns, b_ns, added_ns;
};

static struct pair compare_paths(double (*batch)(int), int a, int b, int rounds)
{
    double *ta = malloc(rounds * sizeof(double)), *tb = malloc(rounds * sizeof(double));
    double *diff = malloc(rounds * sizeof(double));
    batch(a); /* warm both paths up */
    batch(b);
    for (int r = 0; r < rounds; r++) {
        if (r % 2) {
            tb[r] = batch(b);
            ta[r] = batch(a);
        } else {
            ta[r] = batch(a);
            tb[r] = batch(b);
        }
        diff[r] = ta[r] - tb[r];
    }
    struct pair p = {median(ta, rounds), median(tb, rounds), median(diff, rounds)};
    free(ta);
    free(tb);
    free(diff);
    return p;
}

static void measure(const char *name, double (*batch)(int), int rounds, int preloaded)
{
    struct pair p = compare_paths(batch, PATH_INSTRUMENTED, PATH_REAL, rounds);
    printf("preload:%s:added_ns\t%.2f\n", name, p.added_ns);
    printf("preload:%s:real_ns\t%.2f\n", name, p.b_ns);
    printf("preload:%s:instrumented_ns\t%.2f\n", name, p.a_ns);
    if (!preloaded) return;
    struct pair entry = compare_paths(batch, PATH_INSTRUMENTED, PATH_WRAPPER, rounds);
    struct pair step = compare_paths(batch, PATH_REAL_STEP, PATH_REAL, rounds);
    printf("preload:%s:entry_ns\t%.2f\n", name, entry.added_ns);
    printf("preload:%s:real_step_ns\t%.2f\n", name, step.added_ns);
    printf("preload:%s:over_link_ns\t%.2f\n", name, entry.added_ns + step.added_ns);
}

static void *library_function(const char *library, const char *name)
{
    void *lib = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    void *fn = lib ? dlsym(lib, name) : NULL;
    if (!fn) {
        fprintf(stderr, "korvane-preload-bench: no %s in %s\n", name, library);
        exit(1);
    }
    return fn;
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    const int rounds = argc > 1 ? atoi(argv[1]) : 301;
    if (rounds < 1) {
        fprintf(stderr, "usage: korvane-preload-bench [ROUNDS]\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    write_paths[PATH_REAL] = (write_fn)library_function("libc.so.6", "write");
    fputc_paths[PATH_REAL] = (fputc_fn)library_function("libc.so.6", "fputc");
    write_at_paths[PATH_REAL] = (write_at_fn)library_function("libmpi.so.40", "PMPI_File_write_at");
    write_paths[PATH_INSTRUMENTED] = write;
    fputc_paths[PATH_INSTRUMENTED] = fputc;
    write_at_paths[PATH_INSTRUMENTED] = MPI_File_write_at;
    /* Preloaded: the runtime is loaded by now (MPI_Init) beside the
     * preloaded library, which defines the __real_ functions. */
    const int preloaded = dlsym(RTLD_DEFAULT, "__real_fputc") != NULL;
    if (preloaded) {
        const char *runtime = "libkorvane-preload-runtime.so";
        write_paths[PATH_WRAPPER] = (write_fn)library_function(runtime, "__wrap_write");
        fputc_paths[PATH_WRAPPER] = (fputc_fn)library_function(runtime, "__wrap_fputc");
        write_at_paths[PATH_WRAPPER] =
            (write_at_fn)library_function(runtime, "__wrap_MPI_File_write_at");
        write_paths[PATH_REAL_STEP] = (write_fn)dlsym(RTLD_DEFAULT, "__real_write");
        fputc_paths[PATH_REAL_STEP] = (fputc_fn)dlsym(RTLD_DEFAULT, "__real_fputc");
        write_at_paths[PATH_REAL_STEP] =
            (write_at_fn)dlsym(RTLD_DEFAULT, "__real_PMPI_File_write_at");
    }

    fd = open("preload-bench.write", O_CREAT | O_TRUNC | O_RDWR, 0600);
    stream = fopen("preload-bench.fputc", "w");
    if (fd < 0 || !stream ||
        MPI_File_open(MPI_COMM_SELF, "preload-bench.mpiio", MPI_MODE_CREATE | MPI_MODE_RDWR,
                      MPI_INFO_NULL, &fh) != MPI_SUCCESS) {
        fprintf(stderr, "korvane-preload-bench: cannot create the files\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    measure("write8", batch_write, rounds, preloaded);
    measure("fputc", batch_fputc, rounds, preloaded);
    measure("mpi_write_at8", batch_write_at, rounds, preloaded);
    close(fd);
    fclose(stream);
    MPI_File_close(&fh);
    unlink("preload-bench.write");
    unlink("preload-bench.fputc");
    MPI_File_delete("preload-bench.mpiio", MPI_INFO_NULL);
    MPI_Finalize();
    if (failures) fprintf(stderr, "korvane-preload-bench: %d calls failed\n", failures);
    return failures != 0;
}
