/*
 * An MPI application that calls nothing the runtime instruments and does not
 * define foo: the log then holds the job record, the command line and the
 * mounts only.
 *
 *   mpi_plain [--exit N] [--fatal-file-errors] [args...]
 *
 * Prints "plain rank <r> of <n>" and ends with status N (default 0); other
 * arguments are ignored (they show up in the log's command line). With
 * --fatal-file-errors the default file error handler is MPI_ERRORS_ARE_FATAL,
 * as some applications set it.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    int exit_status = 0, fatal_file_errors = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--exit") && i + 1 < argc) exit_status = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--fatal-file-errors")) fatal_file_errors = 1;
    }
    MPI_Init(&argc, &argv);
    if (fatal_file_errors) MPI_File_set_errhandler(MPI_FILE_NULL, MPI_ERRORS_ARE_FATAL);
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    printf("plain rank %d of %d\n", rank, nprocs);
    fflush(stdout);
    MPI_Finalize();
    return exit_status;
}
