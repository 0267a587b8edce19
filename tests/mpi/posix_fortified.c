/*
 * A program built with _FORTIFY_SOURCE, whose C library headers turn open
 * without a mode into __open_2, openat into __openat_2, and read, pread and
 * pread64 into a buffer of known size into __read_chk, __pread_chk and
 * __pread64_chk:
 *
 *   posix_fortified [--mpi]
 *
 * fort.<r> (in the current directory): created and written 64 bytes, then
 * opened twice more (__open_2, __openat_2), read 16 bytes at 0, 16 and 32.
 * Expected: 3 opens, 1 write, 3 reads of 48 bytes in all, highest byte 47.
 *
 * korvane-test: cflags -O2 -D_FORTIFY_SOURCE=2
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int rank = 0, use_mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (use_mpi) {
        MPI_Init(&argc, &argv);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    }
    char name[64], buf[32], data[64];
    memset(data, 'f', sizeof(data));
    snprintf(name, sizeof(name), "fort.%d", rank);
    /* Neither the flags nor the lengths are known to the compiler. */
    volatile int rdonly = O_RDONLY;
    volatile size_t len = 16;

    int ok = 1;
    int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ok &= fd >= 0 && write(fd, data, sizeof(data)) == (ssize_t)sizeof(data);
    close(fd);
    fd = open(name, rdonly);
    ok &= fd >= 0 && read(fd, buf, len) == 16;
    ok &= pread(fd, buf, len, 16) == 16;
    close(fd);
    fd = openat(AT_FDCWD, name, rdonly);
    ok &= fd >= 0 && pread64(fd, buf, len, 32) == 16;
    close(fd);
    printf("fortified %s\n", ok ? "ok" : "FAILED");
    if (use_mpi) MPI_Finalize();
    return ok ? 0 : 3;
}
