/*
 * What an instrumentation module sees of the runtime core: registration of the
 * module and of its records, the core clock, the exclusion test, the check
 * whether instrumentation is on, and the diagnostic print. Every function is
 * safe to call from any thread and before start-up or after shutdown, when it
 * returns its neutral value (refusal, null, 0.0, "disabled").
 *
 * Lock order for callers: a module takes its own mutex first; these functions
 * take the core mutex inside and never call back into a module while holding it.
 */
#ifndef KORVANE_H
#define KORVANE_H

#ifndef OMPI_SKIP_MPICXX
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reduces the records that every process shares (MPI mode only). mod_buf is
 * the start of the module's record slice. */
typedef void (*korvane_module_redux)(void *mod_buf, MPI_Comm mod_comm,
                                     korvane_record_id *shared_recs, int shared_rec_count);

/* Hands the module's final record buffer to the core: on entry *mod_buf is the
 * start of the module's slice and *mod_buf_sz the bytes handed out so far; on
 * return they give what to write for this process. */
typedef void (*korvane_module_shutdown)(void **mod_buf, int *mod_buf_sz);

/* Appends len bytes to the process log being written; 0, or -1 once a write
 * has failed (further bytes are dropped). Async-signal-safe. */
typedef int (*korvane_emit_func)(void *emit_ctx, const void *buf, int64_t len);

/* Writes the module's records for this process alone into a process log
 * when the job is cut short (a signal, MPI_Abort, an exit without
 * MPI_Finalize). It may run inside a signal handler that interrupted any
 * code, this module's own included: it must be async-signal-safe (no
 * allocation, no stdio, no lock it could wait for) and must not change the
 * module's state. mod_buf and mod_buf_sz are the module's slice as handed out
 * so far. Returns 0, 1 when what it wrote is incomplete (its data could not
 * be reached safely), or -1 when emit failed. A module that registers none
 * has its slice written as it stands, which suits every module whose records
 * live in the slice in their log layout. */
typedef int (*korvane_module_emergency)(const void *mod_buf, int64_t mod_buf_sz,
                                        korvane_emit_func emit, void *emit_ctx);

/* Releases the buffer the shutdown callback handed to the core, once the core
 * has written it. Null when the buffer lies in the module's slice of the
 * core's record memory, which the core releases itself. */
typedef void (*korvane_module_free)(void *mod_buf);

/* What a module's descriptor close hands back to the module (see
 * fd_closing below): opaque to everyone else. */
struct korvane_fd_ticket {
    void *file; /* null: the descriptor led nowhere */
    unsigned generation;
    int mod_id; /* the module that gave it (set by the kit) */
};

/* What the trace filter asks of the module that counts a file's plain reads
 * and writes: how many there were, how many moved at most 10 KiB, and how
 * many were not aligned to the file system's blocks. */
struct korvane_access_mix {
    int64_t accesses;
    int64_t small;
    int64_t unaligned;
};

struct korvane_core_runtime;

/* Module id of a part of the runtime that takes part in the lifecycle but
 * keeps no records of its own (the process logs). */
#define KORVANE_NO_MODULE (-1)

/* A module: everything the core, the process logs, the tracing unit and the
 * other modules (through the kit) know of it, in one structure defined once
 * and registered once, when the library loads (korvane_core_define_module,
 * from a load-time constructor; the kit's KORVANE_DEFINE_MODULE). The trace
 * layers and the process-log unit register the same way. Every member but
 * mod_id may be null.
 *
 * The core calls, in the order the definitions were registered:
 *   start        at every core start-up, the state complete but not yet
 *                published (MPI mode: collective over the core's
 *                communicator when the unit makes it so);
 *   stop         at shutdown, right after the state was taken out of reach;
 *   fork_drop    first thing in every forked child, with one thread and every
 *                lock of the runtime possibly held by a thread that is gone:
 *                puts the unit's locks back to their initial state without
 *                taking them and drops the unit's state (the parent's core
 *                is still readable then); child_records is nonzero when the
 *                child goes on recording;
 *   fork_resume  in a child that goes on recording, once its own core is up;
 *   log_written  once the job's log is complete and in place (MPI_Finalize,
 *                or a serial program's exit).
 * For a module registered in the session (korvane_core_register_module):
 *   redux, shutdown, release   the log's steps, in this order (above);
 *   process_log  its records when the job is cut short (above; null: its
 *                slice as it stands).
 * What a module answers for the others, relayed by the kit (korvane-kit.h):
 *   fd_record_name      the record name an open descriptor leads to, or null
 *                       (the core's memory: never freed by the caller);
 *   stream_record_name  the same for a stream;
 *   fd_closing, fd_closed  a descriptor closed out of the module's sight:
 *                       the first right before (the descriptor leads nowhere
 *                       from then on), the second after the close with its
 *                       clock readings (the file gets the close);
 *   access_mix          the mix of a file's plain accesses, 0; -1 when the
 *                       module knows no record of it.
 * Lock order: these run with no module lock of the caller's held, apart from
 * the process-log writer (async-signal-safe, see above). */
/* In C++ every member but mod_id starts out null, so that a definition
 * names only what it has (designated initializers). */
#ifdef __cplusplus
#define KORVANE_NULL_MEMBER = nullptr
#else
#define KORVANE_NULL_MEMBER
#endif
/* clang-format off */
struct korvane_module_def {
    int mod_id; /* a korvane_module_id, or KORVANE_NO_MODULE */
    void (*start)(struct korvane_core_runtime *core) KORVANE_NULL_MEMBER;
    void (*stop)(void) KORVANE_NULL_MEMBER;
    void (*fork_drop)(int child_records) KORVANE_NULL_MEMBER;
    void (*fork_resume)(void) KORVANE_NULL_MEMBER;
    korvane_module_redux redux KORVANE_NULL_MEMBER;
    korvane_module_shutdown shutdown KORVANE_NULL_MEMBER;
    korvane_module_free release KORVANE_NULL_MEMBER;
    korvane_module_emergency process_log KORVANE_NULL_MEMBER;
    const char *(*fd_record_name)(int fd) KORVANE_NULL_MEMBER;
    const char *(*stream_record_name)(FILE *stream) KORVANE_NULL_MEMBER;
    struct korvane_fd_ticket (*fd_closing)(int fd) KORVANE_NULL_MEMBER;
    void (*fd_closed)(struct korvane_fd_ticket ticket, double tm1, double tm2) KORVANE_NULL_MEMBER;
    int (*access_mix)(korvane_record_id rec_id, struct korvane_access_mix *mix) KORVANE_NULL_MEMBER;
    void (*log_written)(void) KORVANE_NULL_MEMBER;
};
/* clang-format on */

/* Registers a definition, which must outlive the process (a static
 * constant); from a load-time constructor. Returns 0, or -1 when the table
 * is full, a definition of the same module id is there already, or the id
 * is out of range. */
int korvane_core_define_module(const struct korvane_module_def *def);
/* The definition registered for mod_id, or null. */
const struct korvane_module_def *korvane_core_module_def(int mod_id);

/* File-system data of the mount that holds a record's name. */
struct korvane_fs_info {
    int fs_type;
    int block_size;
    int ost_count;
    int mdt_count;
};

/* Takes part in the session of the active core: a slice of the record memory
 * (*inout_mod_buf_size: asked, then granted) and the core's calls to the
 * module's definition, if one is registered. */
void korvane_core_register_module(korvane_module_id mod_id, int *inout_mod_buf_size, int *rank,
                                  int *sys_mem_alignment);
void korvane_core_unregister_module(korvane_module_id mod_id);
korvane_record_id korvane_core_gen_record_id(const char *name);
void *korvane_core_register_record(korvane_record_id rec_id, const char *name,
                                   korvane_module_id mod_id, int rec_len,
                                   struct korvane_fs_info *fs_info);
char *korvane_core_lookup_record_name(korvane_record_id rec_id);
double korvane_core_wtime(void);
void korvane_core_fprintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int korvane_core_excluded_path(const char *path);
int korvane_core_disabled_instrumentation(void);
void korvane_instrument_fs_data(int fs_type, const char *path, int fd);

/* Start-up and shutdown of the core; called by the entry hooks (and the
 * shutdown benchmark, bench-support/korvane-bench.h). */
void korvane_core_initialize(int argc, char **argv);
void korvane_core_shutdown(void);
/* Drops the active state without writing a log, taking no lock: for a copy of
 * the process made by fork, whose inherited records are the parent's. Every
 * lock of the runtime is put back to its initial state. */
void korvane_core_forget(void);
/* A forked child's first step (the runtime's fork handler; the preloaded
 * library calls it from its own): drops the parent's state as
 * korvane_core_forget does and, when the parent ran in the serial mode,
 * starts the child's own core. Returns 1 when the child records, else 0;
 * later calls in the same process return the same answer. */
int korvane_core_fork_child(void);
/* For a forked child's units, while they drop the parent's state: the name
 * of record rec_id in the parent's core, read without a lock; null when the
 * core or the name is not there. */
const char *korvane_core_inherited_name(korvane_record_id rec_id);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_H */
