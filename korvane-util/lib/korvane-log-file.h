/*
 * The file under a log handle: the handle's private state (descriptor and
 * tracked offset, the one compression stream, the status) and the raw reads,
 * writes and seeks on the descriptor, and the map of a region id. The lowest
 * unit of the library: the streams, the accessors and the handle build on it,
 * and it calls none of them. Not installed.
 */
#ifndef KORVANE_LOG_FILE_H
#define KORVANE_LOG_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_PATH_MAX 4096

/* Bytes of the executable-and-mount text a reader keeps: what follows the
 * job record in the first KORVANE_JOB_REGION_MAX bytes of the job region. */
#define KORVANE_EXE_MNT_COPY_SZ (KORVANE_JOB_REGION_MAX - (int)sizeof(struct korvane_job))

/* A name-record parser: consumes whole records from buf (buf_len bytes) into
 * the table and returns the bytes consumed (a record cut by the end of buf is
 * left for the next call), or -1 when an entry cannot be allocated. */
typedef int (*korvane_get_namerecs_fn)(void *buf, int buf_len, int swap_flag,
                                       struct korvane_name_record_ref **hash);

/* The one compression stream of a handle. */
struct korvane_dz_state {
    /* z_stream, bz_stream, or for an uncompressed log an int: the offset of
     * the next unconsumed byte in buf. */
    void *comp_dat;
    /* KORVANE_DEF_COMP_BUF_SZ bytes of compressed data. */
    unsigned char *buf;
    /* Reading: compressed bytes loaded into buf. Writing: compressed bytes in
     * buf not yet written to the file. */
    unsigned int size;
    /* 1 when the last load took the final bytes of the region being read. */
    int eor;
    /* Region of the last read or write; KORVANE_REGION_HEADER before any. */
    int prev_reg_id;
    /* Reading: the next load starts at the region's first byte (set when the
     * reader switches regions or restarts one). */
    int restart;
    /* Reading zlib: inflated bytes not yet handed out (out_buf[out_pos ..
     * out_len)), and what the inflater met right after them, to be reported
     * once they are consumed: 0 nothing, 1 the end of the region, -1 an error
     * (out_error, the streams unit's record of it, reported on the handle
     * then). Small reads are served from out_buf, so that
     * the inflater always works on a large output buffer. */
    unsigned char *out_buf;
    unsigned int out_pos;
    unsigned int out_len;
    int out_pending;
    const void *out_error;
};

struct korvane_fd_int_state {
    int fildes;
    int64_t pos; /* file offset of the descriptor, tracked to avoid seeks */
    int creat_flag;
    char logfile_path[KORVANE_PATH_MAX];
    /* KORVANE_EXE_MNT_COPY_SZ bytes of text plus one NUL of our own, so the
     * text can be handled as a string even when the log holds no NUL. */
    char *exe_mnt_data;
    int err; /* -1 once a write to a created log failed: close removes it */
    korvane_get_namerecs_fn get_namerecs;
    struct korvane_dz_state dz;
    /* The header's compression byte as stored; open rejects unknown values
     * before they reach the enumeration. */
    int header_comp_byte;
    /* The name table built by korvane_log_get_name_records; the names it hands
     * out point into it, so it lives until close. */
    struct korvane_name_record_ref *summary_names;
    /* The status (korvane_log_error): the first failure's code and the
     * messages since the last clear, NUL-terminated in status_text (malloc'd,
     * status_cap bytes; null while nothing failed). */
    int status_code;
    char *status_text;
    size_t status_len;
    size_t status_cap;
};

/* Plain file I/O with the tracked offset: seek to an absolute offset (0 or
 * -1); read or write len bytes, retried over short transfers and EINTR (the
 * bytes moved, fewer at the end of the file, or -1). */
int korvane_log_seek(korvane_fd fd, int64_t offset);
int64_t korvane_log_read(korvane_fd fd, void *buf, int64_t len);
int64_t korvane_log_write(korvane_fd fd, const void *buf, int64_t len);

/* The map of a region id (-2 job, -1 names, 0..15 modules); null for others. */
struct korvane_log_map *korvane_log_region_map(korvane_fd fd, int region_id);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_LOG_FILE_H */
