/*
 * An MPI application that calls foo, for the null module's records and
 * everything the core writes around them.
 * korvane-test: needs-foo
 *
 *   null_foo [options]
 *
 * Every process first makes the standard calls, in this order:
 *   foo("/shared/file", 5), foo("/shared/file", 9), foo("/shared/file", 7)
 *                                       shared by all processes
 *   foo("/rank/<rank>", rank + 1)       one name per process
 *   foo("/fail/x", 3)                   a failed call (returns -1)
 *   foo("/negative", -4)                a successful call with a negative argument
 *   foo("/all-but-last", 1)             by every process except the last
 *   foo("/dir", 1), foo("/dir/", 1)     two names differing in a trailing slash
 * then the calls of the options:
 *   --unique N       foo("/u/<rank>/<i>", i) for i = 0..N-1
 *   --long N         foo(<4000 pseudo-random characters, unique per process>, 1), N times
 *   --init-thread    start MPI with MPI_Init_thread instead of MPI_Init
 *   --init-null      start MPI with MPI_Init(NULL, NULL)
 *   --rank-env R V=X set V=X in process R's environment before MPI starts
 *   --exit N         end with exit status N (after MPI_Finalize)
 *   --after-finalize call foo("/after", 1) after MPI_Finalize
 *   --skip-rank R    process R makes no call of foo at all
 * Each process checks that every call returned what foo returns and prints
 * "rank <r> of <n> done" before MPI_Finalize; a wrong result ends it with
 * status 3.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int foo(const char *name, int arg);

static int failures;

static void call(const char *name, int arg)
{
    int want = strstr(name, "fail") ? -1 : (int)strlen(name);
    int got = foo(name, arg);
    if (got != want) {
        fprintf(stderr, "foo(%s, %d) returned %d, expected %d\n", name, arg, got, want);
        failures++;
    }
}

int main(int argc, char **argv)
{
    int unique = 0, long_names = 0, init_thread = 0, init_null = 0, exit_status = 0;
    int after_finalize = 0, skip_rank = -1;
    const char *world_rank = getenv("OMPI_COMM_WORLD_RANK");
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--unique") && i + 1 < argc)
            unique = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--long") && i + 1 < argc)
            long_names = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--init-thread"))
            init_thread = 1;
        else if (!strcmp(argv[i], "--init-null"))
            init_null = 1;
        else if (!strcmp(argv[i], "--exit") && i + 1 < argc)
            exit_status = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--after-finalize"))
            after_finalize = 1;
        else if (!strcmp(argv[i], "--skip-rank") && i + 1 < argc)
            skip_rank = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rank-env") && i + 2 < argc) {
            int r = atoi(argv[++i]);
            char *assignment = argv[++i];
            if (world_rank && atoi(world_rank) == r) putenv(assignment);
        } else {
            fprintf(stderr, "null_foo: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    if (init_thread) {
        int provided;
        MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    } else if (init_null) {
        MPI_Init(NULL, NULL);
    } else {
        MPI_Init(&argc, &argv);
    }
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);

    char name[4096];
    if (rank == skip_rank) {
        unique = long_names = 0;
        goto done;
    }
    call("/shared/file", 5);
    call("/shared/file", 9);
    call("/shared/file", 7);
    snprintf(name, sizeof(name), "/rank/%d", rank);
    call(name, rank + 1);
    call("/fail/x", 3);
    call("/negative", -4);
    if (rank != nprocs - 1 || nprocs == 1) call("/all-but-last", 1);
    call("/dir", 1);
    call("/dir/", 1);
    for (int i = 0; i < unique; i++) {
        snprintf(name, sizeof(name), "/u/%d/%d", rank, i);
        call(name, i);
    }
    unsigned state = 12345u + 7919u * (unsigned)rank;
    for (int i = 0; i < long_names; i++) {
        int len = snprintf(name, sizeof(name), "/long/%d/%d/", rank, i);
        for (; len < 4000; len++) {
            state = state * 1103515245u + 12345u;
            name[len] =
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[(state >> 16) &
                                                                                   63];
        }
        name[len] = '\0';
        call(name, 1);
    }

done:
    /* Printed before MPI_Finalize: once one process ends with a non-zero
     * status, mpiexec may stop the others. */
    printf("rank %d of %d done\n", rank, nprocs);
    fflush(stdout);
    MPI_Finalize();
    if (after_finalize) call("/after", 1);
    if (failures) return 3;
    return exit_status;
}
