/*
 * A driver of the shutdown benchmark (korvane-test: needs-foo), linked like
 * any instrumented application.
 *
 *   shutdown_bench [--case N]
 *
 * Before calling the benchmark, every process makes records of its own that
 * must never reach a benchmark log: foo("/app/before-bench", 1) for the null
 * module, an MPI-IO open and write of "app-before-bench-mpiio" in the working
 * directory (shared by all processes) and a stream write of
 * "app-before-bench-<rank>". It then runs korvane_shutdown_bench and ends MPI;
 * no core is active by then, so MPI_Finalize writes no log of its own.
 * With --case N, every process instead only asks the MPI-IO module for the
 * records of benchmark case N, with the core that MPI_Init started, and ends
 * MPI normally (which writes that core's log).
 * Prints "rank <r> of <n> done" at the end.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int foo(const char *name, int arg);
void korvane_shutdown_bench(int argc, char **argv);
void korvane_mpiio_shutdown_bench_setup(int test_case);

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0, nprocs = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc == 3 && !strcmp(argv[1], "--case")) {
        korvane_mpiio_shutdown_bench_setup(atoi(argv[2]));
        MPI_Finalize();
        printf("rank %d of %d done\n", rank, nprocs);
        return 0;
    }

    foo("/app/before-bench", 1);

    MPI_File fh;
    if (MPI_File_open(MPI_COMM_WORLD, "app-before-bench-mpiio", MPI_MODE_CREATE | MPI_MODE_WRONLY,
                      MPI_INFO_NULL, &fh) == MPI_SUCCESS) {
        char byte = 'x';
        MPI_File_write_at(fh, rank, &byte, 1, MPI_BYTE, MPI_STATUS_IGNORE);
        MPI_File_close(&fh);
    }

    char name[64];
    snprintf(name, sizeof(name), "app-before-bench-%d", rank);
    FILE *stream = fopen(name, "w");
    if (stream) {
        fputs("before the benchmark\n", stream);
        fclose(stream);
    }

    korvane_shutdown_bench(argc, argv);

    MPI_Finalize();
    printf("rank %d of %d done\n", rank, nprocs);
    return 0;
}
