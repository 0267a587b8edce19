/*
 * When the core lives. In an MPI program it starts inside MPI_Init or
 * MPI_Init_thread, right after MPI is up, and writes its log inside
 * MPI_Finalize while MPI still works. A serial program starts it before main
 * and writes the log at exit, but only when KORVANE_ENABLE_NONMPI is set.
 * A job that ends in MPI_Abort leaves a process log of each process instead
 * (korvane-core-emergency.cpp).
 *
 * Each hook answers both the standard and the profiling name (one function,
 * two symbols) and reaches MPI through its profiling entry.
 */
#include "korvane-core-emergency.h"
#include "korvane-core.h"

#include <stdlib.h>
#include <unistd.h>

#define KORVANE_WRAP_TABLE "korvane-core-init-finalize-wraps.h"
#include "korvane-kit-wrapping.h"

/* Starts the core once MPI is up; the result is MPI's. */
static int start_core(int ret, int *argc, char ***argv)
{
    if (ret != MPI_SUCCESS) return ret;
    if (argc && argv)
        korvane_core_initialize(*argc, *argv);
    else
        korvane_core_initialize(0, nullptr);
    return ret;
}

extern "C" int KORVANE_WRAPPER(MPI_Init)(int *argc, char ***argv)
{
    return start_core(KORVANE_REAL(PMPI_Init)(argc, argv), argc, argv);
}

extern "C" int KORVANE_WRAPPER(MPI_Init_thread)(int *argc, char ***argv, int required,
                                                int *provided)
{
    return start_core(KORVANE_REAL(PMPI_Init_thread)(argc, argv, required, provided), argc, argv);
}

extern "C" int KORVANE_WRAPPER(MPI_Finalize)(void)
{
    korvane_core_shutdown();
    return KORVANE_REAL(PMPI_Finalize)();
}

/* The job ends here without MPI_Finalize: this process writes its own log
 * (no collective call: the others may be anywhere) before MPI ends the job. */
extern "C" int KORVANE_WRAPPER(MPI_Abort)(MPI_Comm comm, int errorcode)
{
    korvane_emergency_write(KORVANE_EMERGENCY_ABORT);
    return KORVANE_REAL(PMPI_Abort)(comm, errorcode);
}

/* Serial programs: the core starts before main and writes its log at normal
 * exit. At that point MPI is not initialized, so the core runs in serial mode;
 * in an MPI program the MPI_Init hook then finds it active and does nothing.
 * korvane::serial_pid is the process that started the serial core: a child
 * forked from it drops the parent's records and starts a core of its own
 * (korvane_core_fork_child), and becomes the serial process itself; a child
 * that does not is never the serial process, so it writes nothing at exit. */

/* A process started by an MPI launcher is an MPI program whether or not it
 * asked for the serial mode too: the core starts in MPI_Init and writes one
 * log for the job, not one per process. */
static bool launched_by_mpi(void)
{
    static const char *const launcher_vars[] = {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK",
                                                "PMI_SIZE", nullptr};
    for (int i = 0; launcher_vars[i]; i++)
        if (korvane_getenv(launcher_vars[i])) return true;
    return false;
}

__attribute__((constructor)) static void serial_init(void)
{
    if (!korvane_getenv("KORVANE_ENABLE_NONMPI") || launched_by_mpi()) return;
    korvane::serial_pid = getpid();
    korvane_core_initialize(0, nullptr);
}

__attribute__((destructor)) static void serial_finalize(void)
{
    if (korvane::serial_pid != 0 && getpid() == korvane::serial_pid) korvane_core_shutdown();
}
