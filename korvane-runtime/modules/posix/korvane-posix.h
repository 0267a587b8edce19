/*
 * What the POSIX module offers the rest of the runtime (not installed).
 */
#ifndef KORVANE_POSIX_H
#define KORVANE_POSIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For the shutdown benchmark's synthetic records (korvane-bench.cpp), with
 * the core active: korvane_posix_bench_restart drops the module's state
 * (which may lead into an earlier core's memory) and starts the module again;
 * returns the process rank, or -1 when the module could not start.
 * korvane_posix_bench_file then records, through the module's own counting
 * steps, an open of `name` (mode 0644) at times 1-1.5, one write of `size`
 * bytes at `offset` at times 2-3 and a close at times 3-3.5. */
int korvane_posix_bench_restart(void);
void korvane_posix_bench_file(const char *name, int64_t offset, int64_t size);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_POSIX_H */
