/*
 * Stream calls of a program built with _FORTIFY_SOURCE, where the C library's
 * headers substitute checking variants (__fprintf_chk, __vfprintf_chk,
 * __printf_chk, __fread_chk, __fgets_chk) for the calls in the
 * source. Sizes come from the command line so that the compiler cannot prove
 * them safe and call the plain functions instead.
 *
 *   stdio_fortified [--mpi] <dir> <n>       (the test passes n = 2)
 *
 * On <dir>/fortified.<rank>: fprintf "line <n>\n" and vfprintf "v<n>\n"
 * (7 + 3 bytes with n = 2), rewind, fread of 2n bytes into a 32-byte buffer,
 * fgets into the same buffer (the rest of the first line, 3 bytes), fclose.
 * Then printf and vprintf of what was read on standard output.
 *
 * korvane-test: cflags -O2 -D_FORTIFY_SOURCE=2
 * korvane-test: plain-twin
 */
#include <mpi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int my_vfprintf(FILE *f, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vfprintf(f, format, ap);
    va_end(ap);
    return ret;
}

static int my_vprintf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vprintf(format, ap);
    va_end(ap);
    return ret;
}

int main(int argc, char **argv)
{
    int mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (argc != 3 + mpi) {
        fprintf(stderr, "usage: stdio_fortified [--mpi] <dir> <n>\n");
        return 1;
    }
    const char *dir = argv[1 + mpi];
    int n = atoi(argv[2 + mpi]), rank = 0;
    if (mpi) {
        MPI_Init(&argc, &argv);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    }

    char path[4096];
    snprintf(path, sizeof(path), "%s/fortified.%d", dir, rank);
    FILE *f = fopen(path, "w+");
    if (!f) return 2;
    int w1 = fprintf(f, "line %d\n", n);
    int w2 = my_vfprintf(f, "v%d\n", n);
    rewind(f);
    char buf[32];
    memset(buf, 0, sizeof(buf));
    size_t got = fread(buf, 1, (size_t)n * 2, f);
    char rest[32];
    char *line = fgets(rest, n * 8, f);
    fclose(f);

    printf("rank %d wrote %d %d read %zu [%.*s]\n", rank, w1, w2, got, (int)got, buf);
    my_vprintf("rank %d rest [%s]\n", rank, line ? line : "(none)\n");

    if (mpi) MPI_Finalize();
    return 0;
}
