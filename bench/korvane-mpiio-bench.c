/*
 * Cost of the MPI-IO instrumentation on MPI_File_write_at, against the same
 * call uninstrumented, in one process.
 *
 *   mpiexec -n 1 korvane-mpiio-bench [ROUNDS]
 *
 * The program is linked as README.md tells users to, so MPI_File_write_at
 * goes through the runtime's wrapper. The uninstrumented call is the MPI
 * library's own entry, reached through the linker's real-symbol name
 * __real_PMPI_File_write_at: the exact code the wrapper itself calls, with no
 * wrapper in front of it. (The MPI name is only an alias of the profiling
 * entry in the MPI library, so this is the call an uninstrumented binary
 * makes.) Both go to the same open file in the working directory, which the
 * suite keeps on a local file system.
 *
 * A third path is the uninstrumented call between the two readings of the
 * runtime's clock (korvane_core_wtime) that every wrapper takes: what
 * recording costs at the least. Which clock that is follows KORVANE_CLOCK, as
 * in any application, so the suite runs the program with the default clock
 * and with the MPI library's.
 *
 * For each size (8 bytes and 1 MiB) the program runs ROUNDS rounds (default
 * 401); a round times a batch of calls through each path, rotating which
 * path goes first, so that the load of a busy machine falls on all alike.
 * Whether the wrapper also traces is decided by the environment
 * (ZEV_ENABLE_IO_TRACE), as for any application: the suite runs the program
 * both ways. The batches stay well inside the trace budget, so every traced
 * call records its segment.
 *
 * Output, one line per figure (tab-separated), for <size> 8 and 1m:
 *
 *   mpiio:write_<size>:real_cpu_ns\t<median ns per call, uninstrumented, CPU clock>
 *   mpiio:write_<size>:korvane_cpu_ns\t<median ns per call, instrumented, CPU clock>
 *   mpiio:write_<size>:cpu_ratio\t<median over rounds of instrumented / uninstrumented>
 *   mpiio:write_<size>:real_wall_ns, korvane_wall_ns, wall_ratio: the same on the wall clock
 *   mpiio:write_<size>:clocks_cpu_ratio\t<median over rounds of clocks only / uninstrumented>
 *
 * The program exits non-zero if any call fails.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The MPI library's profiling entry, past the runtime's wrapper; resolved by
 * the linker's --wrap=PMPI_File_write_at of the options file. */
int __real_PMPI_File_write_at(MPI_File fh, MPI_Offset offset, const void *buf, int count,
                              MPI_Datatype datatype, MPI_Status *status);

/* The runtime's clock, exported by the runtime library. */
double korvane_core_wtime(void);

typedef int (*write_at_fn)(MPI_File, MPI_Offset, const void *, int, MPI_Datatype, MPI_Status *);

static volatile double clock_sink;

/* The uninstrumented call between the two readings of the runtime's clock
 * that every wrapper takes to time its call: the least that recording can
 * cost. */
static int clocked_write_at(MPI_File fh, MPI_Offset offset, const void *buf, int count,
                            MPI_Datatype datatype, MPI_Status *status)
{
    double t1 = korvane_core_wtime();
    int rc = __real_PMPI_File_write_at(fh, offset, buf, count, datatype, status);
    double t2 = korvane_core_wtime();
    clock_sink = clock_sink + (t2 - t1);
    return rc;
}

static int failures = 0;

static double now_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Mean ns per call of a batch of calls through fn, on the thread's CPU clock
 * (cpu) and on the wall clock (wall). Successive calls of a batch move through
 * a window of `spread` blocks of the file. */
static void time_batch(write_at_fn fn, MPI_File fh, const char *buf, int size, int calls,
                       int spread, double *cpu, double *wall)
{
    double c0 = now_ns(CLOCK_THREAD_CPUTIME_ID), w0 = now_ns(CLOCK_MONOTONIC);
    for (int i = 0; i < calls; i++) {
        MPI_Offset offset = (MPI_Offset)(i % spread) * size;
        if (fn(fh, offset, buf, size, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS) failures++;
    }
    double w1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    if (cpu) *cpu = (c1 - c0) / calls;
    if (wall) *wall = (w1 - w0) / calls;
}

static int compare_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof(double), compare_double);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The series of one size: per round, ns per call of each path on the CPU
 * clock and on the wall clock. */
enum { REAL_CPU, KORVANE_CPU, CLOCKS_CPU, REAL_WALL, KORVANE_WALL, CLOCKS_WALL, SERIES };
enum { PATHS = 3 };

static void run_size(const char *label, const char *path, int size, int calls, int spread,
                     int rounds)
{
    MPI_File fh;
    if (MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &fh) !=
        MPI_SUCCESS) {
        fprintf(stderr, "korvane-mpiio-bench: cannot open %s\n", path);
        failures++;
        return;
    }
    char *buf = malloc((size_t)size);
    double *v[SERIES], *ratio_cpu = malloc(sizeof(double) * (size_t)rounds),
                       *ratio_wall = malloc(sizeof(double) * (size_t)rounds),
                       *ratio_clocks = malloc(sizeof(double) * (size_t)rounds);
    int ok = buf && ratio_cpu && ratio_wall && ratio_clocks;
    for (int s = 0; s < SERIES; s++)
        ok = (v[s] = malloc(sizeof(double) * (size_t)rounds)) && ok;
    if (!ok) {
        fprintf(stderr, "korvane-mpiio-bench: out of memory\n");
        failures++;
    } else {
        memset(buf, 'k', (size_t)size);
        /* Warm-up: the file's blocks exist and are cached, both paths ran. */
        time_batch(__real_PMPI_File_write_at, fh, buf, size, spread, spread, NULL, NULL);
        time_batch(MPI_File_write_at, fh, buf, size, spread, spread, NULL, NULL);
        time_batch(clocked_write_at, fh, buf, size, spread, spread, NULL, NULL);
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < PATHS; k++) {
                switch ((r + k) % PATHS) {
                case 0:
                    time_batch(__real_PMPI_File_write_at, fh, buf, size, calls, spread,
                               &v[REAL_CPU][r], &v[REAL_WALL][r]);
                    break;
                case 1:
                    time_batch(MPI_File_write_at, fh, buf, size, calls, spread, &v[KORVANE_CPU][r],
                               &v[KORVANE_WALL][r]);
                    break;
                default:
                    time_batch(clocked_write_at, fh, buf, size, calls, spread, &v[CLOCKS_CPU][r],
                               &v[CLOCKS_WALL][r]);
                }
            }
            ratio_cpu[r] = v[KORVANE_CPU][r] / v[REAL_CPU][r];
            ratio_wall[r] = v[KORVANE_WALL][r] / v[REAL_WALL][r];
            ratio_clocks[r] = v[CLOCKS_CPU][r] / v[REAL_CPU][r];
        }
        printf("mpiio:write_%s:real_cpu_ns\t%.1f\n", label, median(v[REAL_CPU], rounds));
        printf("mpiio:write_%s:korvane_cpu_ns\t%.1f\n", label, median(v[KORVANE_CPU], rounds));
        printf("mpiio:write_%s:cpu_ratio\t%.4f\n", label, median(ratio_cpu, rounds));
        printf("mpiio:write_%s:real_wall_ns\t%.1f\n", label, median(v[REAL_WALL], rounds));
        printf("mpiio:write_%s:korvane_wall_ns\t%.1f\n", label, median(v[KORVANE_WALL], rounds));
        printf("mpiio:write_%s:wall_ratio\t%.4f\n", label, median(ratio_wall, rounds));
        printf("mpiio:write_%s:clocks_cpu_ratio\t%.4f\n", label, median(ratio_clocks, rounds));
    }
    free(buf);
    free(ratio_cpu);
    free(ratio_wall);
    free(ratio_clocks);
    for (int s = 0; s < SERIES; s++)
        free(v[s]);
    MPI_File_close(&fh);
    MPI_File_delete(path, MPI_INFO_NULL);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rounds = argc > 1 ? atoi(argv[1]) : 401;
    if (rounds < 1) rounds = 1;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    char path[64];
    /* Short batches, many rounds: a batch that the scheduler of a busy machine
     * preempts is one outlier among many. 8 bytes: 100 calls a batch over a
     * 4 KiB window; 1 MiB: 4 calls a batch rewriting one block. At 401 rounds
     * a traced run records about 42,000 segments (1.3 MiB), inside the 4 MiB
     * budget. */
    snprintf(path, sizeof(path), "mpiio-bench-8-%d", rank);
    run_size("8", path, 8, 100, 512, rounds);
    snprintf(path, sizeof(path), "mpiio-bench-1m-%d", rank);
    run_size("1m", path, 1 << 20, 4, 1, rounds);
    if (failures) fprintf(stderr, "korvane-mpiio-bench: %d call(s) failed\n", failures);
    MPI_Finalize();
    return failures ? 1 : 0;
}
