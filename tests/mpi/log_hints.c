/*
 * An MPI application that watches the hints the runtime opens its log with.
 *
 *   log_hints
 *
 * It defines PMPI_File_open itself and exports it, so the runtime's own open
 * of the log lands here before the MPI library's (found with dlsym). The info
 * object of every open whose name contains ".korvane" is recorded. After
 * MPI_Finalize rank 0 prints "impl openmpi" or "impl other", "opens <n>",
 * then one line "hint <key>=<value>" per key of the last such open.
 *
 * korvane-test: cflags -rdynamic
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>

#define MAX_HINTS 32
static int log_opens;
static int nhints;
static char hints[MAX_HINTS][2 * MPI_MAX_INFO_KEY + 2];

typedef int (*open_fn)(MPI_Comm, const char *, int, MPI_Info, MPI_File *);

int PMPI_File_open(MPI_Comm comm, const char *filename, int amode, MPI_Info info, MPI_File *fh)
{
    open_fn next = (open_fn)dlsym(RTLD_NEXT, "PMPI_File_open");
    if (!next) return MPI_ERR_OTHER;
    if (strstr(filename, ".korvane")) {
        log_opens++;
        nhints = 0;
        int nkeys = 0;
        if (info != MPI_INFO_NULL) MPI_Info_get_nkeys(info, &nkeys);
        for (int i = 0; i < nkeys && nhints < MAX_HINTS; i++) {
            char key[MPI_MAX_INFO_KEY + 1], value[MPI_MAX_INFO_KEY + 1];
            int flag = 0;
            MPI_Info_get_nthkey(info, i, key);
            MPI_Info_get(info, key, MPI_MAX_INFO_KEY, value, &flag);
            snprintf(hints[nhints++], sizeof(hints[0]), "%s=%s", key, flag ? value : "<unset>");
        }
    }
    return next(comm, filename, amode, info, fh);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Finalize();
    if (rank == 0) {
#ifdef OPEN_MPI
        printf("impl openmpi\n");
#else
        printf("impl other\n");
#endif
        printf("opens %d\n", log_opens);
        for (int i = 0; i < nhints; i++)
            printf("hint %s\n", hints[i]);
    }
    return 0;
}
