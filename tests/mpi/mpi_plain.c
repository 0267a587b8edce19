/*
 * An MPI application that calls nothing the runtime instruments and does not
 * define foo: the log then holds the job record, the command line and the
 * mounts only.
 *
 *   mpi_plain [--exit N] [args...]
 *
 * Prints "plain rank <r> of <n>" and ends with status N (default 0); other
 * arguments are ignored (they show up in the log's command line).
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    int exit_status = 0;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--exit")) exit_status = atoi(argv[i + 1]);
    MPI_Init(&argc, &argv);
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    printf("plain rank %d of %d\n", rank, nprocs);
    fflush(stdout);
    MPI_Finalize();
    return exit_status;
}
