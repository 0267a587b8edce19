/*
 * The I/O of a job over many hosts (run on the simulated cluster of
 * tests/cluster):
 *
 *   cluster_io SCRATCH PFS
 *
 * The processes of one host write SCRATCH/same.dat, a node-local file of the
 * same path on every host: each 16 KiB at 16 KiB times its place on its host,
 * so every host's file holds 32 KiB. Every process writes 4 KiB of
 * PFS/shared.dat, the one file of the parallel file system, at 4 KiB times
 * its rank. Then a reduction of the application's own, whose result it
 * checks (a runtime that called a collective the others did not would meet
 * it there). Prints "cluster_io rank <r> on <host> done".
 *
 * korvane-test: plain-twin
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int write_at(const char *dir, const char *name, size_t len, off_t offset)
{
    char path[4096], buf[16384];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    memset(buf, 'k', sizeof(buf));
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || pwrite(fd, buf, len, offset) != (ssize_t)len) {
        perror(path);
        return 1;
    }
    return close(fd) != 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: cluster_io SCRATCH PFS\n");
        return 2;
    }
    MPI_Init(&argc, &argv);
    int rank, nprocs, local_rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    MPI_Comm host;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &host);
    MPI_Comm_rank(host, &local_rank);

    int failed = write_at(argv[1], "same.dat", 16384, (off_t)local_rank * 16384);
    failed |= write_at(argv[2], "shared.dat", 4096, (off_t)rank * 4096);

    int count = 0;
    MPI_Allreduce(&(int){1}, &count, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (count != nprocs) {
        fprintf(stderr, "cluster_io: the reduction gave %d for %d processes\n", count, nprocs);
        failed = 1;
    }
    char name[256] = "";
    gethostname(name, sizeof(name) - 1);
    printf("cluster_io rank %d on %s done\n", rank, name);
    MPI_Comm_free(&host);
    MPI_Finalize();
    return failed;
}
