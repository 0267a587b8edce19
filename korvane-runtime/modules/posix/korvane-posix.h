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

/* What korvane_posix_forget_fd hands to korvane_posix_stream_closed: the
 * file the descriptor led to (null: none) and the module session it belongs
 * to. Opaque to the caller. */
struct korvane_posix_close_ticket {
    void *file;
    unsigned generation;
};

/* Called by the STDIO module right before the C library closes a stream's
 * descriptor out of the module's sight (fclose, freopen): the descriptor
 * leads nowhere from then on (its number may come back from a call the
 * module does not see). Takes the module mutex. */
struct korvane_posix_close_ticket korvane_posix_forget_fd(int fd);

/* Called by the STDIO module after an fclose or freopen that closed the
 * descriptor forgotten with `ticket`, with the call's clock readings: the
 * descriptor's file gets the close, as from close(). Nothing when the
 * ticket leads nowhere or the module has shut down since. Takes the module
 * mutex; keeps errno. */
void korvane_posix_stream_closed(struct korvane_posix_close_ticket ticket, double tm1, double tm2);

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
