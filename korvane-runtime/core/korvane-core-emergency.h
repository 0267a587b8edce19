/*
 * Process logs: when a job is cut short (one of the configured signals,
 * MPI_Abort, an exit without MPI_Finalize, or _exit), each process writes its own
 * records, without any collective call, into a log of its own that
 * korvane-merge --join later combines into the job's log.
 *
 * C++ only and not installed. The unit registers itself with the core as a
 * part of the lifecycle without records (start, stop, a forked child's drop:
 * the hooks below); the entry hooks call the writer.
 */
#ifndef KORVANE_CORE_EMERGENCY_H
#define KORVANE_CORE_EMERGENCY_H

#include <stddef.h>

#include "korvane-core.h"

/* Why a process log was written; named in its metadata. */
enum korvane_emergency_reason {
    KORVANE_EMERGENCY_SIGNAL = 1,
    KORVANE_EMERGENCY_ABORT,
    KORVANE_EMERGENCY_EXIT,
    KORVANE_EMERGENCY_QUICK_EXIT, /* _exit or _Exit: no exit handlers run */
    KORVANE_EMERGENCY_SNAPSHOT     /* KORVANE_SNAPSHOT_SECONDS: the records so far */
};

/* Start-up hook, called with the state complete but before it is published.
 * Fixes the job's log name (rank 0) and copies it into the state's
 * job_log_name, from which shutdown names the log.
 * In MPI mode it is collective over the core's communicator whatever the
 * environment says (rank 0 broadcasts the job's log name), so that processes
 * with different settings cannot leave each other waiting. Builds this
 * process's log names and installs the signal handlers; prints (rank 0) one
 * warning per item of KORVANE_SIGNALS it cannot use. */
void korvane_emergency_start(korvane_core_runtime *core);

/* Called once the job's log is complete (MPI_Finalize, or the serial
 * mode's exit): removes this process's snapshot, which that log supersedes,
 * and the file prepared for a process log. */
void korvane_emergency_job_log_written(void);

/* Reads KORVANE_SNAPSHOT_SECONDS: the interval in seconds, 0 for none
 * (unset, empty, 0 or not a whole number from 1 to 86400000). */
int korvane_emergency_snapshot_seconds(const char *value);

/* Shutdown hook, called right after the state was detached: waits for a
 * process log being written by another thread, makes sure no other is begun,
 * and puts back the application's signal actions (where ours are still
 * installed). */
void korvane_emergency_stop(void);

/* A forked child's step (korvane_core_forget): the copy holds its parent's
 * records under its parent's rank and names, so it writes no process log of
 * them; the application's signal actions are put back (a child that starts a
 * core of its own installs ours again, with its own names). Waits for
 * nothing and takes no lock. */
void korvane_emergency_forget_in_child(void);

/* Writes this process's log if the core is active and none was written yet
 * (MPI_Abort hook and exit hook). Not for signal handlers. */
void korvane_emergency_write(korvane_emergency_reason reason);

/* The exit hook: in MPI mode, an exit while the core is still active (the
 * program never called MPI_Finalize) writes the process log. */
void korvane_emergency_at_exit(void);

/* Reads a KORVANE_SIGNALS value into at most max signal numbers (duplicates
 * dropped); returns their count. Items that are not signals the runtime may
 * catch are copied, comma-separated, into bad (capacity bad_sz), which is
 * empty when all were usable. Null value: the default set. */
int korvane_emergency_parse_signals(const char *value, int *signals, int max, char *bad,
                                    size_t bad_sz);

/* Derives a process log's name from the job's log name: a generated name
 * loses its ".korvane_partial" suffix, a user's name a ".korvane" suffix,
 * and "_rank<rank>.korvane" is appended; out receives it (capacity out_sz).
 * When that name (or its temporary "..._partial") is taken, the writer uses
 * "<stem>_rank<rank>-<20 random digits>.korvane" instead. 0, or -1 when the
 * name does not fit with room for that form, or the job has no log name. */
int korvane_emergency_log_name(const char *job_log_name, int rank, char *out, size_t out_sz);

#endif /* KORVANE_CORE_EMERGENCY_H */
