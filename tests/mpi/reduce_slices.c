/*
 * Checks the runtime's sliced reduction against the sums it must produce.
 *
 *   reduce_slices
 *
 * Every process r contributes element i = (i + 1) * (r + 1) in each of the
 * 12 int64 slots of a 96-byte element, for several counts: none, one, one
 * less than a slice, exactly two slices and many slices with a short last
 * one; once from a separate send buffer and once in place on the root. The
 * root checks every slot of every element and prints "FAIL <what>" for each
 * wrong one; every process prints "rank <r> of <n> done".
 *
 * korvane-test: calls-runtime
 */
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"

#define SLOTS 12

static void sum_op(void *in, void *inout, int *len, MPI_Datatype *dt)
{
    (void)dt;
    int64_t *a = in, *b = inout;
    for (long i = 0; i < (long)*len * SLOTS; i++)
        b[i] += a[i];
}

int main(int argc, char **argv)
{
    int rank, nprocs, failures = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);

    const int elem = SLOTS * (int)sizeof(int64_t);
    const int per_slice = 32768 / elem;
    const int counts[] = {0, 1, per_slice - 1, 2 * per_slice, 5 * per_slice + 7};
    MPI_Datatype dt;
    MPI_Op op;
    MPI_Type_contiguous(elem, MPI_BYTE, &dt);
    MPI_Type_commit(&dt);
    MPI_Op_create(sum_op, 1, &op);

    for (size_t c = 0; c < sizeof(counts) / sizeof(counts[0]); c++) {
        for (int in_place = 0; in_place < 2; in_place++) {
            const int count = counts[c];
            int64_t *send = malloc((size_t)(count + 1) * elem);
            int64_t *recv = malloc((size_t)(count + 1) * elem);
            for (long i = 0; i < (long)count * SLOTS; i++) {
                send[i] = (i / SLOTS + 1) * (rank + 1);
                recv[i] = -1;
            }
            int rc;
            if (in_place && rank == 0)
                rc = korvane_reduce_in_slices(MPI_IN_PLACE, send, count, elem, dt, op, 0,
                                              MPI_COMM_WORLD);
            else
                rc = korvane_reduce_in_slices(send, rank == 0 ? recv : NULL, count, elem, dt, op,
                                              0, MPI_COMM_WORLD);
            if (rc != MPI_SUCCESS) {
                printf("FAIL count %d in place %d: result %d\n", count, in_place, rc);
                failures++;
            }
            if (rank == 0) {
                const int64_t *got = in_place ? send : recv;
                const int64_t ranks = (int64_t)nprocs * (nprocs + 1) / 2;
                for (long i = 0; i < (long)count * SLOTS; i++) {
                    if (got[i] != (i / SLOTS + 1) * ranks) {
                        printf("FAIL count %d in place %d: element %ld slot %ld is %lld\n", count,
                               in_place, i / SLOTS, i % SLOTS, (long long)got[i]);
                        failures++;
                        break;
                    }
                }
            }
            free(send);
            free(recv);
        }
    }
    MPI_Op_free(&op);
    MPI_Type_free(&dt);
    printf("rank %d of %d done\n", rank, nprocs);
    MPI_Finalize();
    return failures ? 1 : 0;
}
