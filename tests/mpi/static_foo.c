/*
 * An MPI application linked with the runtime's static archive instead of the
 * shared library (korvane-config --ldflags --static):
 * korvane-test: static
 * korvane-test: needs-foo
 *
 * Every process calls foo("/static/shared", 1) and foo("/static/<rank>", 2)
 * and prints "static rank <r> done"; a wrong result of foo ends it with
 * status 3.
 */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

int foo(const char *name, int arg);

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    char own[64];
    snprintf(own, sizeof(own), "/static/%d", rank);
    int failures = 0;
    if (foo("/static/shared", 1) != (int)strlen("/static/shared")) failures++;
    if (foo(own, 2) != (int)strlen(own)) failures++;
    printf("static rank %d done\n", rank);
    fflush(stdout);
    MPI_Finalize();
    return failures ? 3 : 0;
}
