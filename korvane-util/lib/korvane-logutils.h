/*
 * The util library: a handle on one log file (open for reading or created for
 * writing), the accessors of what a log holds, and the table of per-module
 * record functions.
 *
 * Conventions: functions return 0 (or a byte count) on success and -1 on
 * failure; record readers return 1 (a record), 0 (no more records) or -1. The
 * library prints nothing: a failure leaves a status on the handle (see
 * korvane_log_error), and a failure that has no handle to keep it on (open,
 * create, a writer's close) leaves it in korvane_log_last_error. The library
 * is single-threaded: calls on one handle must not overlap.
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_LOGUTILS_H
#define KORVANE_LOGUTILS_H

#include <stdint.h>
#include <uthash.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Staging buffer of a handle's compression stream. */
#define KORVANE_DEF_COMP_BUF_SZ (1024 * 1024)

/* Private state of a handle; defined inside the library. */
struct korvane_fd_int_state;

/* A log handle, owned by the caller from open or create until close. */
struct korvane_fd_s {
    char version[8];
    int swap_flag;
    int partial_flag;
    enum korvane_comp_type comp_type;
    struct korvane_log_map job_map;
    struct korvane_log_map name_map;
    struct korvane_log_map mod_map[KORVANE_MAX_MODULES];
    uint32_t mod_ver[KORVANE_MAX_MODULES];
    struct korvane_fd_int_state *state;
};
typedef struct korvane_fd_s *korvane_fd;

/* One mount entry of a log. */
struct korvane_mnt_info {
    char mnt_type[KORVANE_EXE_TEXT_MAX];
    char mnt_path[KORVANE_EXE_TEXT_MAX];
};

/* One entry of a name table: a heap copy of the name record (id, then the
 * NUL-terminated name) keyed by its id. The caller owns entries and records. */
struct korvane_name_record_ref {
    struct korvane_name_record *name_record;
    UT_hash_handle hlink;
};

/* Summaries meant for language bindings. */
struct korvane_mod_info {
    const char *name;
    int len;
    int ver;
    int idx;
};

struct korvane_name_record_info {
    korvane_record_id id;
    char *name;
};

/* The handle. open and create return null on failure, with the reason in
 * korvane_log_last_error. */
korvane_fd korvane_log_open(const char *name);
korvane_fd korvane_log_create(const char *name, enum korvane_comp_type comp_type, int partial_flag);
void korvane_log_close(korvane_fd fd);

/* Status of a handle.
 *
 * A failing call sets the code of the failure (the first one since the status
 * was last cleared: the cause, not its consequences) and appends its messages
 * to the handle's text: every layer that gives up adds one line, each a whole
 * line that begins "Error: " and ends in a newline, exactly as the tools print
 * them. Calls that succeed leave the status as it is, so after a -1 the text
 * holds every message since the last clear; clear it before a call whose
 * failure is handled on its own. The library has no non-fatal messages: a call
 * that succeeds adds nothing.
 *
 * korvane_log_error returns the text ("" when there is none). The string
 * belongs to the handle: it stays valid and unchanged until the next call that
 * fails on the handle, korvane_log_clear_error or korvane_log_close, whichever
 * comes first; copy it to keep it. A text that would pass 64 KiB keeps its
 * first lines. */
enum korvane_status_code {
    KORVANE_STATUS_OK = 0,
    KORVANE_STATUS_IO = 1,      /* a read, write, seek or stat of the file failed */
    KORVANE_STATUS_CORRUPT = 2, /* the log's content is malformed or cut short */
    KORVANE_STATUS_VERSION = 3, /* a log or module version this library cannot read */
    KORVANE_STATUS_NOMEM = 4,   /* memory ran out */
    KORVANE_STATUS_INVALID = 5  /* the call itself was wrong (module id, handle mode) */
};
const char *korvane_log_error(korvane_fd fd);
enum korvane_status_code korvane_log_error_code(korvane_fd fd);
void korvane_log_clear_error(korvane_fd fd);

/* The messages of the last korvane_log_open, korvane_log_create or
 * korvane_log_close of the calling thread, the calls that end without a
 * handle to keep a status on: why an open or create returned null, or what a
 * writer's close reported when its log could not be finished (the file is
 * then removed). "" when that call succeeded. Per thread; the string belongs
 * to the library and stays valid until the thread's next open, create or
 * close. */
const char *korvane_log_last_error(void);

/* Content accessors. A writer calls the put functions in region order: job,
 * executable line, mounts, name records, then modules by ascending id. */
int korvane_log_get_job(korvane_fd fd, struct korvane_job *job);
int korvane_log_put_job(korvane_fd fd, struct korvane_job *job);
int korvane_log_get_exe(korvane_fd fd, char *buf);
int korvane_log_put_exe(korvane_fd fd, char *buf);
int korvane_log_get_mounts(korvane_fd fd, struct korvane_mnt_info **mnt_data_array, int *count);
int korvane_log_put_mounts(korvane_fd fd, struct korvane_mnt_info *mnt_data_array, int count);
int korvane_log_get_namehash(korvane_fd fd, struct korvane_name_record_ref **hash);
int korvane_log_put_namehash(korvane_fd fd, struct korvane_name_record_ref *hash);
int korvane_log_get_mod(korvane_fd fd, korvane_module_id mod_id, void *mod_buf, int mod_buf_sz);
int korvane_log_put_mod(korvane_fd fd, korvane_module_id mod_id, void *mod_buf, int mod_buf_sz,
                        int ver);
void korvane_log_print_version_warnings(const char *version_string);

void korvane_log_get_modules(korvane_fd fd, struct korvane_mod_info **mods, int *count);
void korvane_log_get_name_records(korvane_fd fd, struct korvane_name_record_info **name_records,
                                  int *count);
int korvane_log_get_record(korvane_fd fd, int mod_idx, void **buf);

/* Per-module record functions. A slot a module does not provide is null. */
struct korvane_mod_logutil_funcs {
    int (*log_get_record)(korvane_fd fd, void **buf_p);
    int (*log_put_record)(korvane_fd fd, void *buf);
    void (*log_print_record)(void *rec, char *file_name, char *mnt_pt, char *fs_type);
    void (*log_print_description)(int ver);
    void (*log_print_diff)(void *rec1, char *name1, void *rec2, char *name2);
    void (*log_agg_records)(void *rec, void *agg_rec, int init_flag);
};

/* Indexed by module id; null where a module has no record unit. */
extern const struct korvane_mod_logutil_funcs *const mod_logutils[KORVANE_MAX_MODULES];

extern const struct korvane_mod_logutil_funcs posix_logutils;
extern const struct korvane_mod_logutil_funcs mpiio_logutils;
extern const struct korvane_mod_logutil_funcs hdf5_file_logutils;
extern const struct korvane_mod_logutil_funcs hdf5_dataset_logutils;
extern const struct korvane_mod_logutil_funcs pnetcdf_logutils;
extern const struct korvane_mod_logutil_funcs bgq_logutils;
extern const struct korvane_mod_logutil_funcs lustre_logutils;
extern const struct korvane_mod_logutil_funcs stdio_logutils;
extern const struct korvane_mod_logutil_funcs zev_posix_logutils;
extern const struct korvane_mod_logutil_funcs zev_mpiio_logutils;
extern const struct korvane_mod_logutil_funcs mdhim_logutils;

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_LOGUTILS_H */
