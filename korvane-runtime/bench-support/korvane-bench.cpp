/*
 * The shutdown benchmark: the shutdown path (shared-record discovery,
 * reduction, compression, collective log writing) run on four synthetic record
 * populations, one complete log each. A driver program initializes MPI and
 * calls korvane_shutdown_bench; with KORVANE_INTERNAL_TIMING set, rank 0 prints
 * each case's title followed by the timing report of its shutdown.
 *
 * The set-ups of the cases live here; the modules create the records through
 * the core exactly as real opens and writes would (their bench hooks), so
 * what is measured is the shutdown an application of that shape would see.
 */
#include "korvane-bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvane-core.h"
#include "korvane-mpiio.h"
#include "korvane-posix.h"
#include "korvane-sysio.h"
#include "korvane-visibility.h"

namespace
{

/* Takes whatever core is active out of reach and releases it without writing
 * a log: its records are dropped. */
void drop_active_core(void)
{
    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
    korvane_core.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&korvane_core_mutex);
    if (core) korvane_core_cleanup(core);
}

/* The title goes straight to the descriptor: through a stream it would be
 * recorded by the stream module as the application's own output. */
void write_title(const char *title)
{
    size_t left = strlen(title);
    while (left > 0) {
        ssize_t n = korvane_sys_write(STDERR_FILENO, title, left);
        if (n <= 0) return;
        title += n;
        left -= (size_t)n;
    }
}

const char *const bench_titles[] = {
    "# 1 unique file per proc\n",
    "# 1 shared file per proc\n",
    "# 1024 unique files per proc\n",
    "# 1024 shared files per proc\n",
};

} // namespace

/* The MPI-IO records of a case: one file (1, 2) or 1024 files (3, 4), unique
 * to the process (1, 3) or shared by all (2, 4), each opened once and written
 * once. Offsets and sizes are pseudo-random but the same for a rank in every
 * run; the trace segments carry the offsets as given. */
extern "C" KORVANE_EXPORT void korvane_mpiio_shutdown_bench_setup(int test_case)
{
    if (test_case < 1 || test_case > 4) {
        korvane_core_fprintf(stderr, "Error: invalid Korvane benchmark test case.\n");
        return;
    }
    constexpr int kMaxFiles = 1024;
    constexpr int kPatterns = 32;
    const bool many = test_case >= 3;
    const bool shared = test_case == 2 || test_case == 4;
    const int files = many ? kMaxFiles : 1;
    const MPI_Comm comm = shared ? MPI_COMM_WORLD : MPI_COMM_SELF;

    const int rank = korvane_mpiio_bench_restart();
    if (rank < 0) return;
    int64_t offset_array[kPatterns], size_array[kPatterns];
    srand((unsigned)rank);
    for (int i = 0; i < kPatterns; i++) {
        offset_array[i] = rand();
        size_array[i] = rand();
    }
    char filepath[256];
    for (int i = 0; i < files; i++) {
        if (test_case == 1)
            snprintf(filepath, sizeof(filepath), "fpp-0_rank-%d", rank);
        else if (test_case == 3)
            snprintf(filepath, sizeof(filepath), "fpp-%d_rank-%d", i, rank);
        else
            snprintf(filepath, sizeof(filepath), "shared-%d", i);
        korvane_mpiio_bench_file(filepath, i, comm, shared, offset_array[i % kPatterns],
                                 size_array[i % kPatterns]);
    }
}

/* The POSIX records of a case, in the same shape: one open, one write and
 * one close per file, of a size and at an offset drawn from rand_r seeded
 * with the rank (offset, then size modulo 1 MiB). */
extern "C" KORVANE_EXPORT void korvane_posix_shutdown_bench_setup(int test_case)
{
    if (test_case < 1 || test_case > 4) {
        korvane_core_fprintf(stderr, "Error: invalid Korvane benchmark test case.\n");
        return;
    }
    constexpr int kMaxFiles = 1024;
    constexpr int kPatterns = 32;
    const int files = test_case >= 3 ? kMaxFiles : 1;
    const bool shared = test_case == 2 || test_case == 4;

    const int rank = korvane_posix_bench_restart();
    if (rank < 0) return;
    int64_t offsets[kPatterns], sizes[kPatterns];
    unsigned seed = (unsigned)rank;
    for (int i = 0; i < kPatterns; i++) {
        offsets[i] = rand_r(&seed);
        sizes[i] = rand_r(&seed) % (1 << 20);
    }
    char path[256];
    for (int i = 0; i < files; i++) {
        if (shared)
            snprintf(path, sizeof(path), "/korvane-bench/posix-shared-%d", i);
        else
            snprintf(path, sizeof(path), "/korvane-bench/posix-fpp-%d_rank-%d", i, rank);
        korvane_posix_bench_file(path, offsets[i % kPatterns], sizes[i % kPatterns]);
    }
}

extern "C" KORVANE_EXPORT void korvane_shutdown_bench(int argc, char **argv)
{
    /* A core started by the driver's own MPI_Init holds the driver's records:
     * they must never reach a benchmark log. */
    drop_active_core();

    int world_rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &world_rank);

    for (int test_case = 1; test_case <= 4; test_case++) {
        korvane_core_initialize(argc, argv);
        korvane_posix_shutdown_bench_setup(test_case);
        korvane_mpiio_shutdown_bench_setup(test_case);
        if (world_rank == 0) write_title(bench_titles[test_case - 1]);

        PMPI_Barrier(MPI_COMM_WORLD);
        korvane_core_shutdown();
        /* Shutdown leaves no core behind; should one be there all the same,
         * it must not carry this case's records into the next. */
        drop_active_core();
        sleep(1);
    }
}
