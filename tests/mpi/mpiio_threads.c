/*
 * mpiio_threads <dir>: several threads of each process write and read one
 * file at the same time (MPI_THREAD_MULTIPLE). The main thread opens the
 * file "<dir>/threads.<rank>" once per thread through MPI_COMM_SELF; each
 * thread then writes MPIIO_THREAD_OPS blocks of 4096 bytes at offsets of
 * its own through its handle, reads them back and checks them. Exits with
 * status 1 on any difference, and with status 1 when the MPI library does
 * not offer MPI_THREAD_MULTIPLE.
 */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define MPIIO_THREADS 4
#define MPIIO_THREAD_OPS 64
#define BLOCK 4096

static MPI_File handles[MPIIO_THREADS];
static int thread_failures[MPIIO_THREADS];

static void *worker(void *arg)
{
    const int t = (int)(long)arg;
    char block[BLOCK], back[BLOCK];
    for (int i = 0; i < MPIIO_THREAD_OPS; i++) {
        const MPI_Offset off = (MPI_Offset)(t * MPIIO_THREAD_OPS + i) * BLOCK;
        memset(block, t * 31 + i, BLOCK);
        if (MPI_File_write_at(handles[t], off, block, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE) !=
            MPI_SUCCESS)
            thread_failures[t]++;
    }
    for (int i = 0; i < MPIIO_THREAD_OPS; i++) {
        const MPI_Offset off = (MPI_Offset)(t * MPIIO_THREAD_OPS + i) * BLOCK;
        memset(block, t * 31 + i, BLOCK);
        if (MPI_File_read_at(handles[t], off, back, BLOCK, MPI_BYTE, MPI_STATUS_IGNORE) !=
                MPI_SUCCESS ||
            memcmp(block, back, BLOCK) != 0)
            thread_failures[t]++;
    }
    return NULL;
}

int main(int argc, char **argv)
{
    int provided, rank, failures = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc != 2) {
        fprintf(stderr, "usage: mpiio_threads <dir>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    if (provided < MPI_THREAD_MULTIPLE) {
        fprintf(stderr, "rank %d: MPI_THREAD_MULTIPLE not provided\n", rank);
        failures++;
    } else {
        char path[4096];
        snprintf(path, sizeof(path), "%s/threads.%d", argv[1], rank);
        for (int t = 0; t < MPIIO_THREADS; t++)
            if (MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL,
                              &handles[t]) != MPI_SUCCESS)
                failures++;
        pthread_t threads[MPIIO_THREADS];
        for (int t = 0; t < MPIIO_THREADS; t++)
            pthread_create(&threads[t], NULL, worker, (void *)(long)t);
        for (int t = 0; t < MPIIO_THREADS; t++) {
            pthread_join(threads[t], NULL);
            failures += thread_failures[t];
        }
        for (int t = 0; t < MPIIO_THREADS; t++)
            if (MPI_File_close(&handles[t]) != MPI_SUCCESS) failures++;
    }

    int all_failures = 0;
    MPI_Allreduce(&failures, &all_failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    return all_failures == 0 ? 0 : 1;
}
