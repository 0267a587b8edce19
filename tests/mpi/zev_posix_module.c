/*
 * A program that brings its own POSIX instrumentation module entry points, as
 * a real POSIX module linked into an application would, and runs the shutdown
 * benchmark, whose set-up calls the POSIX module for each case.
 *
 *   zev_posix_module
 *
 * The program's korvane_posix_shutdown_bench_setup(case) replaces the
 * runtime's empty stand-in: it starts the POSIX trace layer and reports one
 * write of <case> bytes at offset 100 * <case> for record id <case>, so that
 * the log of each case carries it when tracing is enabled.
 * Rank 0 prints "posix set-up: <cases in call order>"; every process prints
 * "rank <r> of <n> done".
 */
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint64_t korvane_record_id;
void zev_posix_runtime_initialize(void);
void zev_posix_write(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                     double end_time);
void korvane_shutdown_bench(int argc, char **argv);

static char cases_seen[64];

void korvane_posix_shutdown_bench_setup(int test_case)
{
    size_t used = strlen(cases_seen);
    snprintf(cases_seen + used, sizeof(cases_seen) - used, " %d", test_case);
    zev_posix_runtime_initialize();
    zev_posix_write((korvane_record_id)test_case, 100 * test_case, test_case, 1.0, 2.0);
}

int main(int argc, char **argv)
{
    int rank, nprocs;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    korvane_shutdown_bench(argc, argv);
    if (rank == 0) printf("posix set-up:%s\n", cases_seen);
    printf("rank %d of %d done\n", rank, nprocs);
    MPI_Finalize();
    return 0;
}
