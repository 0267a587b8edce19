/*
 * Many files in one process: the runtime's memory per recorded file and the
 * time its shutdown takes with them.
 *
 *   KORVANE_MODMEM=<MiB> mpiexec -n 1 korvane-records-bench FILES
 *
 * Creates FILES files in the working directory (open with O_CREAT, close)
 * and removes each again, then ends MPI. Prints:
 *
 *   records:files\t<n>
 *   records:rss_growth_kib\t<kib>   resident memory added while the files were used
 *   records:finalize_s\t<s>          MPI_Finalize, where the log is written
 *
 * The program is the same with and without instrumentation: run once with
 * KORVANE_DISABLE set and once without; the difference of the growth is the
 * runtime's memory for the files. /proc is read with system calls (never
 * recorded).
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* VmRSS of /proc/self/status in KiB, or -1. */
static long rss_kib(void)
{
    char text[8192];
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    ssize_t got = 0, n;
    while (got < (ssize_t)sizeof(text) - 1 &&
           (n = syscall(SYS_read, fd, text + got, sizeof(text) - 1 - got)) > 0)
        got += n;
    syscall(SYS_close, fd);
    text[got] = '\0';
    const char *line = strstr(text, "\nVmRSS:");
    return line ? strtol(line + 7, NULL, 10) : -1;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    int files = argc > 1 ? atoi(argv[1]) : 100000;
    MPI_Init(&argc, &argv);
    const long rss_start = rss_kib();
    char name[256];
    for (int i = 0; i < files; i++) {
        snprintf(name, sizeof(name), "records-bench-file-%d", i);
        int fd = open(name, O_CREAT | O_WRONLY, 0600);
        if (fd < 0) {
            perror(name);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
        close(fd);
        unlink(name);
    }
    const long rss_end = rss_kib();
    const double t0 = now();
    MPI_Finalize();
    const double t1 = now();
    printf("records:files\t%d\n", files);
    printf("records:rss_growth_kib\t%ld\n", rss_end - rss_start);
    printf("records:finalize_s\t%.6f\n", t1 - t0);
    return 0;
}
