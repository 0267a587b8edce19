/*
 * The steps of the korvane-logutils unit and of the streams and status (the
 * handle's private state is in korvane-log-file.h, which this includes).
 * Not installed: the library's own units and its tests include it; programs
 * use korvane-logutils.h only.
 */
#ifndef KORVANE_LOGUTILS_INTERNAL_H
#define KORVANE_LOGUTILS_INTERNAL_H

#include <stdint.h>

#include "korvane-log-file.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* Steps of the handle and the streams, reachable for tests (the file's raw
 * reads and writes are in korvane-log-file.h). */
int korvane_log_get_header(korvane_fd fd);
int korvane_log_put_header(korvane_fd fd);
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

#include <cstdlib>
#include <memory>

namespace korvane
{
/* Owns plain C memory (malloc/calloc/strdup) for as long as it is in scope. */
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using c_ptr = std::unique_ptr<T, free_deleter>;
} // namespace korvane
#endif

#endif
