/*
 * State of the tracing runtime that its own units and tests share but no
 * instrumentation module touches: the trigger table and flags, the rank and
 * file tests, the memory budget and the rank.
 *
 * The trigger table is filled once, before any tracing layer starts, and only
 * read afterwards. The budget is guarded by zev_runtime_mutex.
 */
#ifndef KORVANE_ZEV_INTERNAL_H
#define KORVANE_ZEV_INTERNAL_H

#include <regex.h>
#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

enum zev_trigger_type {
    ZEV_FILE_TRIGGER = 0,
    ZEV_RANK_TRIGGER = 1,
    ZEV_SMALL_IO_TRIGGER = 2,
    ZEV_UNALIGNED_IO_TRIGGER = 3
};

#define ZEV_MAX_TRIGGERS 20

struct zev_trigger_info {
    int32_t type; /* a zev_trigger_type */
    union {
        struct {
            regex_t regex;
        } file;
        struct {
            regex_t regex;
        } rank;
        struct {
            double thresh_pct;
        } small_io;
        struct {
            double thresh_pct;
        } unaligned_io;
    } u;
};

extern struct zev_trigger_info zev_triggers[ZEV_MAX_TRIGGERS];
extern int32_t num_zev_triggers;
extern int zev_use_file_triggers;
extern int zev_use_rank_triggers;
extern int zev_use_dynamic_triggers;
extern int zev_trace_all;

/* 1 while the MPI-IO (POSIX) trace layer runs, else 0; written under
 * zev_runtime_mutex, read without it (__atomic builtins). The modules ask
 * before they work out or hand over a segment, so that their calls pay
 * nothing for tracing when no trace is kept. */
extern int zev_mpiio_running;
extern int zev_posix_running;

/* zev_mpiio_write and zev_mpiio_read under names the library does not export,
 * for the MPI-IO module: its calls go straight to them instead of through the
 * library's symbol table. Caller holds the MPI-IO module mutex. */
void zev_mpiio_write_segment(korvane_record_id rec_id, int64_t offset, int64_t length,
                             double start_time, double end_time);
void zev_mpiio_read_segment(korvane_record_id rec_id, int64_t offset, int64_t length,
                            double start_time, double end_time);

/* Trace memory left, shared by both layers: 104 bytes per record, 32 per
 * segment slot. */
#define ZEV_MEM_BUDGET 4194304
extern int32_t zev_mem_remaining;
extern int zev_my_rank;

/* 1 if a rank trigger matches my_rank ("%d", unanchored unless the
 * expression anchors itself). */
int zev_should_trace_rank(int my_rank);
/* 1 if a file trigger matches the name registered with the core for rec_id. */
int zev_should_trace_file(korvane_record_id rec_id);

/* The table-editing half of dynamic filtering. Holding zev_runtime_mutex, asks
 * keep(rec_id, arg) about every file of the POSIX trace layer that no file
 * trigger selected; for each answer 0 it frees the file's traces in the POSIX
 * layer and, unless a file trigger selected it there, in the MPI-IO layer.
 * Does nothing while the POSIX trace layer is off. keep must not record
 * segments. The freed memory stays charged to the budget. */
void zev_posix_drop_traces_unless(int (*keep)(korvane_record_id rec_id, void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ZEV_INTERNAL_H */
