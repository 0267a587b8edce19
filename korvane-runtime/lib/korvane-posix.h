/*
 * What the POSIX module offers the rest of the runtime (not installed).
 */
#ifndef KORVANE_POSIX_H
#define KORVANE_POSIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record name under which the module recorded an open descriptor, or
 * null when it tracks none (the STDIO module's fdopen). The name belongs to
 * the core; the caller never frees it. Takes the module mutex. */
char *korvane_posix_lookup_record_name(int fd);

/* Called by the STDIO module right before fclose closes a stream's descriptor
 * inside the C library: the descriptor leads nowhere from then on (its number
 * may come back from a call the module does not see). */
void korvane_posix_forget_fd(int fd);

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
