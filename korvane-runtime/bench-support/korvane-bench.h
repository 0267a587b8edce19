/*
 * The shutdown benchmark (korvane-bench.cpp), for its driver programs; not
 * installed.
 */
#ifndef KORVANE_BENCH_H
#define KORVANE_BENCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* For a driver program that has initialized MPI: four synthetic record
 * populations, each written to its own complete log through the full
 * shutdown path. Whatever the active core had recorded is dropped first; no
 * core is active afterwards. argc and argv go to korvane_core_initialize. */
void korvane_shutdown_bench(int argc, char **argv);

/* The records of test case 1 to 4 of the MPI-IO and the POSIX module, made
 * with the core active through the modules' own steps. Another case prints
 * "Error: invalid Korvane benchmark test case." and creates nothing. */
void korvane_mpiio_shutdown_bench_setup(int test_case);
void korvane_posix_shutdown_bench_setup(int test_case);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_BENCH_H */
