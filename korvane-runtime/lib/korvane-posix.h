/*
 * What the POSIX module offers the rest of the runtime (not installed).
 */
#ifndef KORVANE_POSIX_H
#define KORVANE_POSIX_H

#ifdef __cplusplus
extern "C" {
#endif

/* The record name under which the module recorded an open descriptor, or
 * null when it tracks none (the STDIO module's fdopen). The name belongs to
 * the core; the caller never frees it. Takes the module mutex. */
char *korvane_posix_lookup_record_name(int fd);

/* The core's shutdown benchmark: creates the POSIX records of test case 1 to
 * 4 through the module's own counting steps, with the core active. Another
 * case prints "Error: invalid Korvane benchmark test case." and creates
 * nothing. */
void korvane_posix_shutdown_bench_setup(int test_case);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_POSIX_H */
