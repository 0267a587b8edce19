/*
 * The tracing runtime: per-process, per-file read and write segment traces for
 * the POSIX and MPI-IO layers, within a shared memory budget, limited by
 * triggers. Layers call these with their module mutex held; the tracing
 * runtime takes its own mutex (module mutex, then tracing mutex, then core).
 */
#ifndef KORVANE_ZEV_H
#define KORVANE_ZEV_H

#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start tracing for a layer; called once by the layer's module start-up. */
void zev_posix_runtime_initialize(void);
void zev_mpiio_runtime_initialize(void);

/* Record one segment of the file whose record id is rec_id. Offsets are
 * absolute byte offsets; times are on the core clock. Never fail visibly. */
void zev_posix_write(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                     double end_time);
void zev_posix_read(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                    double end_time);
void zev_mpiio_write(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                     double end_time);
void zev_mpiio_read(korvane_record_id rec_id, int64_t offset, int64_t length, double start_time,
                    double end_time);

/* Shutdown callbacks registered with the core: hand over the serialized
 * records; the core gives *buf back to the layer's free callback after
 * writing it. */
void zev_posix_shutdown(void **buf, int *buf_sz);
void zev_mpiio_shutdown(void **buf, int *buf_sz);

/* Trigger configuration; the tracing unit reads the file that
 * ZEV_TRIGGER_CONF_PATH names at every core start-up. */
void zev_load_trigger_conf(const char *path);

/* Dynamic filtering, run by the POSIX module before the POSIX trace layer's
 * shutdown: a file's mix of accesses comes from the module that counts them,
 * through the kit (korvane_kit_access_mix). */
void zev_posix_filter_dynamic_traces(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ZEV_H */
