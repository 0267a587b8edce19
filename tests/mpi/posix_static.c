/*
 * A POSIX program linked with the runtime's static archive instead of the
 * shared library (korvane-config --ldflags --static), where the runtime's own
 * objects are linked under the application's --wrap options:
 * korvane-test: static
 *
 *   posix_static [--mpi]
 *
 * static.<r> (in the current directory): created, 3 writes of 100 bytes, a
 * pread of 50 bytes at 100, an fstat, a close and a stat: 1 open, 3 writes,
 * 1 read, 2 stats. Prints "static posix ok" or ends with status 3.
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int rank = 0, use_mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (use_mpi) {
        MPI_Init(&argc, &argv);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    }
    char name[64], buf[100];
    memset(buf, 's', sizeof(buf));
    snprintf(name, sizeof(name), "static.%d", rank);
    struct stat st;
    int ok = 1;
    int fd = open(name, O_CREAT | O_RDWR | O_TRUNC, 0600);
    for (int i = 0; i < 3; i++)
        ok &= write(fd, buf, 100) == 100;
    ok &= pread(fd, buf, 50, 100) == 50;
    ok &= fstat(fd, &st) == 0 && st.st_size == 300;
    ok &= close(fd) == 0;
    ok &= stat(name, &st) == 0;
    printf("static posix %s\n", ok ? "ok" : "FAILED");
    if (use_mpi) MPI_Finalize();
    return ok ? 0 : 3;
}
