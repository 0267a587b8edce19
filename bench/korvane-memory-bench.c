/*
 * Resident memory of an application that tracks many files through MPI-IO
 * and through C streams.
 *
 *   mpiexec -n N korvane-memory-bench [FILES]
 *
 * Every process creates FILES files (default 1024) through MPI-IO (open on
 * MPI_COMM_SELF, one 4 KiB write, close) and FILES files through streams
 * (fopen, one 4 KiB fwrite, fclose) in its working directory, removing each
 * file again. Rank 0 prints, in KiB:
 *
 *   memory:rss_start\t<kib>     after MPI_Init
 *   memory:rss_tracked\t<kib>   after all files, before MPI_Finalize
 *   memory:hwm_end\t<kib>       peak of the whole run, after MPI_Finalize
 *
 * The program is the same with and without instrumentation: run once with
 * KORVANE_DISABLE set and once without, the differences are the runtime's own
 * memory. /proc is read with system calls, so that the measurement itself is
 * never recorded.
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A field of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1. */
static long status_kib(const char *field)
{
    char text[8192];
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    ssize_t got = 0, n;
    while (got < (ssize_t)sizeof(text) - 1 &&
           (n = read(fd, text + got, sizeof(text) - 1 - got)) > 0)
        got += n;
    close(fd);
    text[got] = '\0';
    size_t len = strlen(field);
    for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0)
        if (strncmp(line, field, len) == 0 && line[len] == ':') return strtol(line + len + 1, 0, 10);
    return -1;
}

int main(int argc, char **argv)
{
    int files = argc > 1 ? atoi(argv[1]) : 1024;
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    long rss_start = status_kib("VmRSS");

    static char block[4096];
    memset(block, 'k', sizeof(block));
    char name[256];
    for (int i = 0; i < files; i++) {
        snprintf(name, sizeof(name), "mem-mpiio-%d-%d", rank, i);
        MPI_File fh;
        if (MPI_File_open(MPI_COMM_SELF, name, MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                          &fh) == MPI_SUCCESS) {
            MPI_File_write_at(fh, 0, block, (int)sizeof(block), MPI_BYTE, MPI_STATUS_IGNORE);
            MPI_File_close(&fh);
        }
        unlink(name);
    }
    for (int i = 0; i < files; i++) {
        snprintf(name, sizeof(name), "mem-stdio-%d-%d", rank, i);
        FILE *stream = fopen(name, "w");
        if (stream) {
            fwrite(block, 1, sizeof(block), stream);
            fclose(stream);
        }
        unlink(name);
    }

    long rss_tracked = status_kib("VmRSS");
    MPI_Finalize();
    long hwm_end = status_kib("VmHWM");
    if (rank == 0) {
        printf("memory:rss_start\t%ld\n", rss_start);
        printf("memory:rss_tracked\t%ld\n", rss_tracked);
        printf("memory:hwm_end\t%ld\n", hwm_end);
    }
    return 0;
}
