/*
 * Internal interface of the MPI-IO module inside the runtime library (not
 * installed): the record reduction operator, which tests drive directly with
 * crafted records to pin down every reduction rule, and the records of the
 * core's shutdown benchmark.
 */
#ifndef KORVANE_MPIIO_H
#define KORVANE_MPIIO_H

#ifndef OMPI_SKIP_MPICXX
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MPI user function (commutative): folds *len incoming korvane_mpiio_file
 * records into the in-out records, element by element. */
void mpiio_record_reduction_op(void *infile_v, void *inoutfile_v, int *len, MPI_Datatype *datatype);

/* The core's shutdown benchmark: creates the MPI-IO records of test case 1 to
 * 4 through the module's own open and write steps, on fake handles, with the
 * core active. Another case prints "Error: invalid Korvane benchmark test
 * case." and creates nothing. */
void korvane_mpiio_shutdown_bench_setup(int test_case);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MPIIO_H */
