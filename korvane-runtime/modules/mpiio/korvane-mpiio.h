/*
 * Internal interface of the MPI-IO module inside the runtime library (not
 * installed): the record reduction operator, which tests drive directly with
 * crafted records to pin down every reduction rule, the record layout, and
 * the hooks of the shutdown benchmark.
 */
#ifndef KORVANE_MPIIO_H
#define KORVANE_MPIIO_H

#include <stdint.h>

#include "korvane-common.h" /* and mpi.h */

#ifdef __cplusplus
extern "C" {
#endif

/* MPI user function (commutative): folds *len incoming korvane_mpiio_file
 * records into the in-out records, element by element. */
void mpiio_record_reduction_op(void *infile_v, void *inoutfile_v, int *len, MPI_Datatype *datatype);

/* How the module's shared records reduce. */
extern const struct korvane_record_layout mpiio_record_layout;

/* For the shutdown benchmark's synthetic records, with the core active:
 * korvane_mpiio_bench_restart drops the module's state (which may hold
 * references into an earlier core's memory) and starts the module again;
 * returns the process rank, or -1 when the module could not start.
 * korvane_mpiio_bench_file then records, through the module's own open and
 * write steps, an open of `name` on the fake handle value `handle` (never
 * given to MPI) through comm and one write of `size` bytes at `offset`,
 * collective when `shared`, at times 0-1 and 1-2. */
int korvane_mpiio_bench_restart(void);
void korvane_mpiio_bench_file(const char *name, intptr_t handle, MPI_Comm comm, int shared,
                              int64_t offset, int64_t size);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MPIIO_H */
