/*
 * When the core lives. In an MPI program it starts inside MPI_Init or
 * MPI_Init_thread, right after MPI is up, and writes its log inside
 * MPI_Finalize while MPI still works. A serial program starts it before main
 * and writes the log at exit, but only when KORVANE_ENABLE_NONMPI is set.
 *
 * Each hook answers both the standard and the profiling name (one function,
 * two symbols) and reaches MPI through its profiling entry.
 */
#include "korvane-core.h"

#include <stdlib.h>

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

/* Serial programs: the core starts before main and writes its log at normal
 * exit. At that point MPI is not initialized, so the core runs in serial mode;
 * in an MPI program the MPI_Init hook then finds it active and does nothing. */
__attribute__((constructor)) static void serial_init(void)
{
    if (getenv("KORVANE_ENABLE_NONMPI")) korvane_core_initialize(0, nullptr);
}

__attribute__((destructor)) static void serial_finalize(void)
{
    if (getenv("KORVANE_ENABLE_NONMPI")) korvane_core_shutdown();
}
