/*
 * mpiio_redux_nomem <dir>: three files opened by every process, after which
 * the last process runs out of memory exactly where the MPI-IO module's
 * shutdown reduction asks for its variance array (three elements of 24
 * bytes). Every process must still finish MPI_Finalize, and no process may
 * lose its records of the three files.
 *
 * The allocation failure is injected by this program's own calloc, which
 * stands in front of the C library's for the whole process, armed just
 * before MPI_Finalize and spent on its first match.
 */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

extern void *__libc_calloc(size_t nmemb, size_t size);

static volatile int fail_variance_array;

void *calloc(size_t nmemb, size_t size)
{
    if (fail_variance_array && nmemb == 3 && size == 24) {
        fail_variance_array = 0;
        return NULL;
    }
    return __libc_calloc(nmemb, size);
}

int main(int argc, char **argv)
{
    int rank, nprocs, failures = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        fprintf(stderr, "usage: mpiio_redux_nomem <dir>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const char *names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
        char path[4096], buf[10];
        memset(buf, rank, sizeof(buf));
        snprintf(path, sizeof(path), "%s/%s", argv[1], names[i]);
        MPI_File fh;
        if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL,
                          &fh) != MPI_SUCCESS ||
            MPI_File_write_at(fh, rank * 10, buf, 10, MPI_BYTE, MPI_STATUS_IGNORE) != MPI_SUCCESS ||
            MPI_File_close(&fh) != MPI_SUCCESS)
            failures++;
    }
    int all_failures = 0;
    MPI_Allreduce(&failures, &all_failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == nprocs - 1) fail_variance_array = 1;
    MPI_Finalize();
    return all_failures == 0 ? 0 : 1;
}
