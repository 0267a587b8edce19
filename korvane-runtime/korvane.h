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

/* A module's part in the core's lifecycle. The core knows a module only
 * through these callbacks; any of them may be null. */
typedef struct {
    korvane_module_redux mod_redux_func;
    korvane_module_shutdown mod_shutdown_func;
    korvane_module_free mod_free_func;
} korvane_module_funcs;

/* File-system data of the mount that holds a record's name. */
struct korvane_fs_info {
    int fs_type;
    int block_size;
    int ost_count;
    int mdt_count;
};

void korvane_core_register_module(korvane_module_id mod_id, korvane_module_funcs mod_funcs,
                                  int *inout_mod_buf_size, int *rank, int *sys_mem_alignment);
void korvane_core_unregister_module(korvane_module_id mod_id);
/* Sets the registered module's process-log callback (null: the slice as it
 * stands); ignored when the module is not registered. */
void korvane_core_register_emergency(korvane_module_id mod_id, korvane_module_emergency fn);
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
