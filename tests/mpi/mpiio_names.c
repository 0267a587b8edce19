/*
 * mpiio_names <dir> <prefix|plain>: file names as the application gives them.
 *
 *   prefix   opens "ufs:<dir>/ufs.<rank>" (needs an MPI-IO layer that knows
 *            file-system prefixes).
 *   plain    from inside <dir>, opens "a:b.<rank>" (a ':' at index 1 is part
 *            of the name), "xy:c.<rank>" (a literal name here, although a
 *            prefix "xy:" would be trimmed from it), "<dir>//sub/./d.<rank>",
 *            and "/dev/null", which lies under an excluded directory.
 *
 * Every file is opened through MPI_COMM_SELF and closed. Exits with status 1
 * when an open or close fails.
 */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int rank, failures;

static void open_close(const char *name, int amode)
{
    MPI_File fh;
    if (MPI_File_open(MPI_COMM_SELF, name, amode, MPI_INFO_NULL, &fh) != MPI_SUCCESS ||
        MPI_File_close(&fh) != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: open or close of %s failed\n", rank, name);
        failures++;
    }
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc != 3) {
        fprintf(stderr, "usage: mpiio_names <dir> <prefix|plain>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const char *dir = argv[1];
    const int amode = MPI_MODE_CREATE | MPI_MODE_RDWR;
    char name[4096];

    if (strcmp(argv[2], "prefix") == 0) {
        snprintf(name, sizeof(name), "ufs:%s/ufs.%d", dir, rank);
        open_close(name, amode);
    } else {
        if (chdir(dir) != 0) failures++;
        snprintf(name, sizeof(name), "a:b.%d", rank);
        open_close(name, amode);
        snprintf(name, sizeof(name), "xy:c.%d", rank);
        open_close(name, amode);
        snprintf(name, sizeof(name), "%s/sub", dir);
        mkdir(name, 0700);
        snprintf(name, sizeof(name), "%s//sub/./d.%d", dir, rank);
        open_close(name, amode);
        open_close("/dev/null", MPI_MODE_RDWR);
    }

    int all_failures = 0;
    MPI_Allreduce(&failures, &all_failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    return all_failures == 0 ? 0 : 1;
}
