/*
 * Concurrent descriptor I/O from 8 threads, for exact counts (and, built with
 * ThreadSanitizer, a clean report):
 *
 *   posix_threads [--mpi] <dir>
 *
 * With --mpi, MPI is started with MPI_THREAD_MULTIPLE. Every thread writes
 * and reads its own file thread.<rank>.<t>, writes to shared.<rank> through
 * the descriptor all threads share and through a dup of its own (one
 * description: one position), writes and seeks in apart.<rank> through a
 * descriptor it opened itself (one file, a description per thread), and
 * opens, writes and closes churn.<rank> over
 * and over, so that descriptor numbers closed by one thread come back from
 * another thread's open.
 *
 * Expected per process:
 *   thread.<rank>.<t>: 1 open, ITERS writes and ITERS reads of 8 bytes, 1 seek
 *   shared.<rank>:     1 open + NTHREADS dups, 2*NTHREADS*ITERS writes of
 *                      8 bytes (highest byte 16*NTHREADS*ITERS - 1)
 *   apart.<rank>:      NTHREADS opens, NTHREADS*ITERS writes of 8 bytes at
 *                      distinct offsets (highest byte 8*NTHREADS*ITERS - 1),
 *                      NTHREADS*ITERS seeks
 *   churn.<rank>:      NTHREADS*CHURN opens and writes of 1 byte
 *
 * korvane-test: plain-twin
 */
#include <fcntl.h>
#include <mpi.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NTHREADS 8
#define ITERS 1000
#define CHURN 200

static const char *dir;
static int rank = 0;
static int shared_fd;

static void *worker(void *arg)
{
    int t = (int)(intptr_t)arg;
    char path[4096], churn[4096], apart[4096], buf[8] = "abcdefg";
    snprintf(path, sizeof(path), "%s/thread.%d.%d", dir, rank, t);
    snprintf(apart, sizeof(apart), "%s/apart.%d", dir, rank);
    snprintf(churn, sizeof(churn), "%s/churn.%d", dir, rank);
    intptr_t bad = 0;

    int own = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    int mine = dup(shared_fd);
    if (own < 0 || mine < 0) return (void *)1;
    for (int i = 0; i < ITERS; i++) {
        if (write(own, buf, 8) != 8) bad = 1;
        if (write(shared_fd, buf, 8) != 8) bad = 1;
        if (write(mine, buf, 8) != 8) bad = 1;
    }
    if (lseek(own, 0, SEEK_SET) != 0) bad = 1;
    for (int i = 0; i < ITERS; i++)
        if (read(own, buf, 8) != 8) bad = 1;
    close(own);
    close(mine);

    int separate = open(apart, O_CREAT | O_WRONLY, 0600);
    if (separate < 0) return (void *)1;
    for (int i = 0; i < ITERS; i++) {
        if (pwrite(separate, buf, 8, (off_t)(t * ITERS + i) * 8) != 8) bad = 1;
        if (lseek(separate, 0, SEEK_CUR) != 0) bad = 1;
    }
    close(separate);

    for (int i = 0; i < CHURN; i++) {
        int c = open(churn, O_CREAT | O_WRONLY | O_APPEND, 0600);
        if (c < 0) return (void *)1;
        if (write(c, "c", 1) != 1) bad = 1;
        close(c);
    }
    return (void *)bad;
}

int main(int argc, char **argv)
{
    int use_mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (use_mpi) {
        argc--;
        argv++;
        int provided = 0;
        MPI_Init_thread(NULL, NULL, MPI_THREAD_MULTIPLE, &provided);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    }
    if (argc < 2) return 2;
    dir = argv[1];

    char path[4096];
    snprintf(path, sizeof(path), "%s/shared.%d", dir, rank);
    shared_fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int status = shared_fd >= 0 ? 0 : 1;

    pthread_t threads[NTHREADS];
    for (int t = 0; t < NTHREADS && status == 0; t++)
        pthread_create(&threads[t], NULL, worker, (void *)(intptr_t)t);
    for (int t = 0; t < NTHREADS && status == 0; t++) {
        void *ret;
        pthread_join(threads[t], &ret);
        if (ret) status = 1;
    }
    if (shared_fd >= 0) close(shared_fd);
    printf("threads done %d\n", status);
    if (use_mpi) MPI_Finalize();
    return status;
}
