/*
 * Concurrent stream I/O from 8 threads, for exact counts (and, built with
 * ThreadSanitizer, a clean report):
 *
 *   stdio_threads [--mpi] <dir>
 *
 * Every thread writes and reads its own file thread.<rank>.<t>, writes to one
 * stream that all threads share (shared.<rank>), and opens, writes and closes
 * churn.<rank> over and over, so that streams freed by one thread come back
 * at the same address from another thread's open.
 *
 * Expected per process:
 *   thread.<rank>.<t>: 1 open, 3*ITERS writes of 13*ITERS bytes, ITERS reads
 *                      of 13*ITERS bytes, 1 seek
 *   shared.<rank>:     1 open, NTHREADS*ITERS writes of 8*NTHREADS*ITERS bytes
 *   churn.<rank>:      NTHREADS*CHURN opens and writes of 1 byte each
 *
 * korvane-test: cflags -O2
 */
#include <mpi.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define NTHREADS 8
#define ITERS 2000
#define CHURN 200

static const char *dir;
static int rank = 0;
static FILE *shared_stream;

static void *worker(void *arg)
{
    int t = (int)(intptr_t)arg;
    char path[4096], churn[4096], buf[16];
    snprintf(path, sizeof(path), "%s/thread.%d.%d", dir, rank, t);
    snprintf(churn, sizeof(churn), "%s/churn.%d", dir, rank);

    FILE *own = fopen(path, "w+");
    if (!own) return (void *)1;
    for (int i = 0; i < ITERS; i++) {
        fputc('a', own);
        fwrite("12345678", 1, 8, own);
        fprintf(own, "%04d", i % 10000);
        fwrite("abcdefgh", 8, 1, shared_stream);
    }
    rewind(own);
    intptr_t bad = 0;
    for (int i = 0; i < ITERS; i++)
        if (fread(buf, 13, 1, own) != 1) bad = 1;
    fclose(own);

    for (int i = 0; i < CHURN; i++) {
        FILE *c = fopen(churn, "a");
        if (!c) return (void *)1;
        fputc('c', c);
        fclose(c);
    }
    return (void *)bad;
}

int main(int argc, char **argv)
{
    int use_mpi = argc > 1 && strcmp(argv[1], "--mpi") == 0;
    if (use_mpi) {
        argc--;
        argv++;
        MPI_Init(NULL, NULL);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    }
    if (argc < 2) return 2;
    dir = argv[1];

    char path[4096];
    snprintf(path, sizeof(path), "%s/shared.%d", dir, rank);
    shared_stream = fopen(path, "w");
    int status = shared_stream ? 0 : 1;

    pthread_t threads[NTHREADS];
    for (int t = 0; t < NTHREADS && status == 0; t++)
        pthread_create(&threads[t], NULL, worker, (void *)(intptr_t)t);
    for (int t = 0; t < NTHREADS && status == 0; t++) {
        void *ret;
        pthread_join(threads[t], &ret);
        if (ret) status = 1;
    }
    if (shared_stream) fclose(shared_stream);
    printf("threads done %d\n", status);
    if (use_mpi) MPI_Finalize();
    return status;
}
