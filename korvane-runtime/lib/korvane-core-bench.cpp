/*
 * The shutdown benchmark: the shutdown path (shared-record discovery,
 * reduction, compression, collective log writing) run on four synthetic record
 * populations, one complete log each. A driver program initializes MPI and
 * calls korvane_shutdown_bench; with KORVANE_INTERNAL_TIMING set, rank 0 prints
 * each case's title followed by the timing report of its shutdown.
 *
 * The modules create the records through the core exactly as real opens and
 * writes would (their set-up functions), so what is measured is the shutdown
 * an application of that shape would see.
 */
#include <string.h>
#include <unistd.h>

#include "korvane-core.h"
#include "korvane-mpiio.h"
#include "korvane-sysio.h"
#include "korvane-visibility.h"
#include "korvane-zev.h"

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
