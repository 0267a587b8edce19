/*
 * Shared steps of the record kinds whose size depends on a count held in the
 * record itself (trace records, Lustre and MDHIM records): reading the tail
 * that follows a fixed head, writing a record in pieces the region writer
 * accepts, and the names of tail entries. Internal to the util library.
 */
#ifndef KORVANE_VARIABLE_RECORD_H
#define KORVANE_VARIABLE_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-logutils.h"

/* Longest counter name in a print line; tail entry names are cut to it. */
#define KORVANE_TAIL_NAME_MAX 24

/* Bytes of a record of a kind with a counted tail (korvane-kinds.h): the
 * fixed part and its entries, at least one entry (the stored record always
 * carries the first, so that every later record of the region stays in
 * step). rec must hold the fixed part. */
size_t korvane_tail_record_size(korvane_module_id mod_id, const void *rec);

/* Uncompressed bytes module region mod_id of a log can hold at most: zlib's
 * deflate never shrinks data by more than 1032 to 1, a stored region holds
 * its length; bzip2's bound is too loose to be of use (UINT64_MAX). Readers
 * refuse a record that claims more before allocating anything for it. */
uint64_t korvane_region_capacity(korvane_fd fd, korvane_module_id mod_id);

/*
 * Completes a record whose head (head_size bytes, already in host order) was
 * read from module region mod_id: reads the tail_size bytes that follow it in
 * the region behind the head.
 *
 * With a non-null *buf_p the record goes into the caller's buffer, which must
 * hold head_size + tail_size bytes. With a null *buf_p the buffer is allocated
 * here and grown as the tail arrives, so a count that claims more bytes than
 * the region holds fails on the missing bytes instead of on one huge
 * allocation; on success the caller owns *buf_p, on failure nothing is left
 * allocated and *buf_p stays null.
 *
 * Returns 1, or -1 with one "Error: " line in the handle's status (what names the record kind in
 * the message about a region that ends inside the tail).
 */
int korvane_read_record_tail(korvane_fd fd, korvane_module_id mod_id, const void *head,
                             size_t head_size, uint64_t tail_size, void **buf_p, const char *what);

/* Writes size bytes of one record to module region mod_id with version ver,
 * in pieces that fit the region writer's int length. 0 or -1 (the region
 * writer printed the message). */
int korvane_write_record(korvane_fd fd, korvane_module_id mod_id, const void *rec, uint64_t size,
                         int ver);

/* One line of a tail entry, preceded by prefix ("" when printing, "- " or
 * "+ " in a diff), in the integer form of every counter line: module, rank,
 * id, entry name, value, file name, mount point, file-system type,
 * tab-separated. A null string prints "(null)". */
void korvane_print_int_line(const char *prefix, const char *module_name,
                            const struct korvane_base_record *base, const char *counter_name,
                            int64_t value, const char *file_name, const char *mnt_pt,
                            const char *fs_type);

/* Diff of the integer tails of two records (n1 and n2 entries; a null record
 * has none): entries that only one side has print with "- " or "+ ", entries
 * both have print only when they differ. Entry names are prefix and index;
 * diff lines carry empty mount-point and file-system columns. */
void korvane_diff_tail(const char *module_name, const char *prefix,
                       const struct korvane_base_record *base1, const int64_t *tail1, int64_t n1,
                       const char *name1, const struct korvane_base_record *base2,
                       const int64_t *tail2, int64_t n2, const char *name2);

/* Name of tail entry index: prefix and index, cut at KORVANE_TAIL_NAME_MAX
 * characters. */
void korvane_tail_entry_name(char name[KORVANE_TAIL_NAME_MAX + 1], const char *prefix,
                             int64_t index);

#endif /* KORVANE_VARIABLE_RECORD_H */
