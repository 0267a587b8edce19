/*
 * Private state of a log handle and the steps of the korvane-logutils unit.
 * Not installed: the library's own units and its tests include it; programs
 * use korvane-logutils.h only.
 */
#ifndef KORVANE_LOGUTILS_INTERNAL_H
#define KORVANE_LOGUTILS_INTERNAL_H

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

/* Records a failure on the handle: sets the code unless one is set and
 * appends the formatted message (a whole "Error: " line). Only failure paths
 * call it. */
void korvane_log_fail(korvane_fd fd, enum korvane_status_code code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Makes the handle's text the thread's korvane_log_last_error (for the calls
 * that end without handing a handle to the caller). */
void korvane_log_set_last_error(korvane_fd fd);
/* Sets or empties the thread's korvane_log_last_error directly. */
void korvane_log_set_last_error_text(const char *text);
void korvane_log_free_status(korvane_fd fd);

/* The tools' way of showing a failure: print the handle's text (or the
 * thread's last error) to standard error and clear it. */
void korvane_log_report_error(korvane_fd fd);
void korvane_log_report_last_error(void);

/* Region streams. */
int korvane_log_dzread(korvane_fd fd, int region_id, void *buf, int len);
int korvane_log_dzwrite(korvane_fd fd, int region_id, void *buf, int len);

/* Steps of the handle and the streams, reachable for tests. */
int korvane_log_get_header(korvane_fd fd);
int korvane_log_put_header(korvane_fd fd);
int korvane_log_seek(korvane_fd fd, int64_t offset);
int64_t korvane_log_read(korvane_fd fd, void *buf, int64_t len);
int64_t korvane_log_write(korvane_fd fd, const void *buf, int64_t len);
int korvane_log_dzinit(korvane_fd fd);
void korvane_log_dzdestroy(korvane_fd fd);
int korvane_log_dzload(korvane_fd fd, struct korvane_log_map map);
int korvane_log_dzunload(korvane_fd fd, struct korvane_log_map *map_p);
int korvane_log_libz_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len, int reset);
int korvane_log_libz_write(korvane_fd fd, struct korvane_log_map *map_p, void *buf, int len,
                           int flush_prev);
int korvane_log_libz_flush(korvane_fd fd, int region_id);
int korvane_log_bzip2_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len,
                           int reset);
int korvane_log_bzip2_write(korvane_fd fd, struct korvane_log_map *map_p, void *buf, int len,
                            int flush_prev);
int korvane_log_bzip2_flush(korvane_fd fd, int region_id);
int korvane_log_noz_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len, int reset);

/* The map of a region id (-2 job, -1 names, 0..15 modules); null for others. */
struct korvane_log_map *korvane_log_region_map(korvane_fd fd, int region_id);

/* Makes the next read of any region start at the region's first byte. */
void korvane_log_dzrestart(korvane_fd fd);

/* Name-record parsers: current form and the old "3.00" form. */
int korvane_log_get_namerecs(void *name_rec_buf, int buf_len, int swap_flag,
                             struct korvane_name_record_ref **hash);
int korvane_log_get_namerecs_3_00(void *name_rec_buf, int buf_len, int swap_flag,
                                  struct korvane_name_record_ref **hash);

/* A writer, as korvane_log_create makes, on a file the caller has created
 * and opened for writing: the handle takes fildes over (it is closed also
 * when creation fails); name is the file's name, used in messages and to
 * remove the file when the writer fails. The file is never opened by name,
 * so a tool that created it exclusively writes exactly the file it created.
 * Null with the messages in korvane_log_last_error. */
korvane_fd korvane_log_create_fd(int fildes, const char *name, enum korvane_comp_type comp_type,
                                 int partial_flag);

/* Sort order of mount entries: longer mount path first. */
int korvane_mnt_info_cmp(const void *a, const void *b);

/* Frees every entry of a name table and its name record; empties the table. */
void korvane_log_free_namehash(struct korvane_name_record_ref **hash);

#ifdef __cplusplus
}
#endif

#endif
