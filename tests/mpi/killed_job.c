/*
 * A job that never reaches MPI_Finalize. Every process writes a known number
 * of bytes, rank r writing 1000 * (r + 1): through MPI-IO at offset
 * 1000 * r(r+1)/2 of the shared file "shared.dat" (every process opens it),
 * through a stream into its own file "own.<r>", flushed, and with write()
 * into its own file "posix.<r>". Then it ends the way the mode says:
 *
 *   killed_job <mode> <dir> [--handler] [--serial]
 *
 *   wait    creates "<dir>/ready.<r>" and waits for a signal to end it
 *   abort   the last rank calls MPI_Abort(MPI_COMM_WORLD, 3) once every
 *           process has done its I/O; the others wait for a signal
 *   return  returns 0 from main without MPI_Finalize
 *   raise   sends itself SIGTERM (for --serial runs, which have no mpiexec
 *           to send it)
 *   finish  waits two seconds, then reaches MPI_Finalize after all (a job
 *           that took snapshots meanwhile)
 *
 * --handler installs, before MPI_Init, a SIGTERM handler of the program's
 * own, which creates "<dir>/handled.<r>" and ends the process with _exit(7).
 * --serial never calls MPI: only the stream and write() files are written
 * (rank 0).
 *
 * korvane-test: plain-twin
 */
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int rank = 0;
static const char *dir = ".";
static char handled_path[4096];

static const char *rank_path(const char *name)
{
    static char buf[4096];
    snprintf(buf, sizeof(buf), "%s/%s.%d", dir, name, rank);
    return buf;
}

static void on_term(int sig)
{
    (void)sig;
    int fd = open(handled_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
    _exit(7);
}

/* The ready file: created under another name and renamed, so that the test
 * never sees it before this process waits. */
static void say_ready(void)
{
    char tmp[4096];
    snprintf(tmp, sizeof(tmp), "%s.tmp", rank_path("ready"));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
    rename(tmp, rank_path("ready"));
}

static void wait_for_signal(void)
{
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: killed_job <mode> <dir> [--handler] [--serial]\n");
        return 2;
    }
    const char *mode = argv[1];
    dir = argv[2];
    int handler = 0, serial = 0;
    for (int i = 3; i < argc; i++) {
        if (!strcmp(argv[i], "--handler")) handler = 1;
        if (!strcmp(argv[i], "--serial")) serial = 1;
    }

    int nprocs = 1;
    if (handler) {
        /* The rank is not known yet: the handler's file name is completed
         * after MPI_Init, before anyone can send the signal. */
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, NULL);
    }
    if (!serial) {
        MPI_Init(&argc, &argv);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    }
    snprintf(handled_path, sizeof(handled_path), "%s", rank_path("handled"));

    const int bytes = 1000 * (rank + 1);
    char *data = malloc(bytes);
    memset(data, 'a' + rank, bytes);

    if (!serial) {
        char shared[4096];
        snprintf(shared, sizeof(shared), "%s/shared.dat", dir);
        MPI_File fh;
        MPI_File_open(MPI_COMM_WORLD, shared, MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                      &fh);
        MPI_File_write_at(fh, (MPI_Offset)1000 * rank * (rank + 1) / 2, data, bytes, MPI_BYTE,
                          MPI_STATUS_IGNORE);
        MPI_File_sync(fh);
        /* Left open: the job is cut short while it holds the file. */
    }
    FILE *own = fopen(rank_path("own"), "w");
    fwrite(data, 1, bytes, own);
    fflush(own);
    int posix_fd = open(rank_path("posix"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_fd < 0 || write(posix_fd, data, bytes) != bytes) return 2;
    free(data);

    if (!strcmp(mode, "wait")) {
        say_ready();
        wait_for_signal();
    } else if (!strcmp(mode, "abort")) {
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank == nprocs - 1) MPI_Abort(MPI_COMM_WORLD, 3);
        wait_for_signal();
    } else if (!strcmp(mode, "return")) {
        if (!serial) MPI_Barrier(MPI_COMM_WORLD);
        return 0;
    } else if (!strcmp(mode, "finish")) {
        sleep(2);
        if (!serial) MPI_Finalize();
        return 0;
    } else if (!strcmp(mode, "raise")) {
        raise(SIGTERM);
        return 0;
    }
    fprintf(stderr, "killed_job: unknown mode %s\n", mode);
    return 2;
}
