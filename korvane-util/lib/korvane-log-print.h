/*
 * The printing layer the tools share: the head of every report (version
 * warnings, job summary, metadata, region sizes, mount table), the names of
 * modules and compression types, the mount that holds a file, and the one
 * escaping of text taken from a log.
 *
 * Escaping: every name and value that comes from a log (file names, mount
 * points, file-system types, the executable line, metadata keys and values)
 * is printed with each control character replaced, so that no content of a
 * log can add a line or a column to a report: a backslash prints as "\\",
 * a newline as "\n", a tab as "\t", a carriage return as "\r", and any other
 * byte below 0x20 and the byte 0x7f as "\x" and two lower-case hex digits.
 * Every other byte (also those of UTF-8 sequences) prints as it is.
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_LOG_PRINT_H
#define KORVANE_LOG_PRINT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the first len bytes of text to out, escaped (a NUL byte among them
 * prints as "\x00"). */
void korvane_print_escaped(FILE *out, const char *text, size_t len);

/* The escaped form of the NUL-terminated text, malloc'd (the caller frees
 * it); null when memory runs out. */
char *korvane_escape_text(const char *text);

/* Prints the head of a report, the same for every parser of logs: the
 * warnings of the log's version, the job summary with its metadata lines, the
 * region sizes and the mount table (mounts in the library's order, longest
 * mount point first). exe is the NUL-terminated executable line. The
 * executable line, metadata keys and values, mount points and file-system
 * types are printed escaped. */
void korvane_zev_print_log_head(korvane_fd fd, const struct korvane_job *job, const char *exe,
                                const struct korvane_mnt_info *mounts, int mount_count);

/* Name of a compression type in the summary: "ZLIB", "BZIP2", "NONE" or
 * "UNKNOWN". */
const char *korvane_zev_comp_name(int comp_type);

/* Seconds a job ran, counting both ends: end - start + 1, or 0 when the end
 * precedes the start; a span too large for 64 bits gives INT64_MAX. */
int64_t korvane_zev_run_time(int64_t start_time, int64_t end_time);

/* Prints "# metadata: key = value" for every line of a job's metadata text
 * (at most KORVANE_JOB_METADATA_SIZE bytes, NUL-terminated or not) that has
 * an equals sign; the first one separates key and value, both printed
 * escaped. */
void korvane_zev_print_metadata(const char *metadata);

/* Prints "# hosts: h1 (ranks 0-1), h2 (ranks 2-3)" from the host table of a
 * job's metadata (lines "hosts=" and "rank_hosts=", written by the runtime:
 * the distinct host names, "\xHH" escapes decoded, then each rank's host
 * index run-length encoded as "<index>[*<ranks>]", which must cover the
 * job's nprocs ranks exactly), or "# hosts: <n> (too many to list in the
 * log)" from a "host_count=" line; nothing when the log has neither, or a
 * table that does not hold together. */
void korvane_zev_print_hosts(const char *metadata, int64_t nprocs);

/* Prints the warning that heads the section of a module whose data are
 * incomplete (its partial bit is set). The job's metadata tell why: a
 * "partial=<cause>" line marks the log of a run cut short (a process log
 * written on a signal, MPI_Abort or an exit without MPI_Finalize, or a log
 * joined from those), whose data end where the processes were stopped;
 * without it, the runtime ran out of memory for the module's records. The
 * cause is printed escaped. */
void korvane_zev_print_partial_warning(const char *module_name, const char *metadata);

/* The mount that holds a file: among the entries whose mount point M holds
 * name N (N equals M, or N starts with M and either M ends with '/' or the
 * byte of N after M is '/'), the one of the longest mount point (the first
 * of those when several are as long); null when none holds it. An empty
 * mount point holds nothing. */
const struct korvane_mnt_info *
korvane_zev_find_mount(const char *name, const struct korvane_mnt_info *mounts, int count);

/* Name printed for a module slot: the module's name, or "UNKNOWN(<id>)" for
 * the slots 12 to 15 that belong to no module. buf holds at least 16 bytes. */
const char *korvane_zev_module_name(int mod_id, char *buf);

#ifdef __cplusplus
}

#include <cstring>
#include <string_view>

namespace korvane
{
/* The escaped copy of a text for as long as it is in scope. A null text
 * stays null; ok() is false when memory ran out for the copy. */
class escaped_text
{
  public:
    explicit escaped_text(const char *text)
        : text_(text ? korvane_escape_text(text) : nullptr), ok_(!text || text_)
    {
    }
    ~escaped_text() { free(text_); }
    escaped_text(const escaped_text &) = delete;
    escaped_text &operator=(const escaped_text &) = delete;
    char *get() const { return text_; }
    bool ok() const { return ok_; }

  private:
    char *text_;
    bool ok_;
};

/* Calls visit(key, value) for every line of a job's metadata text (at most
 * KORVANE_JOB_METADATA_SIZE bytes, NUL-terminated or not) that has an equals
 * sign; the first one separates key and value. Both are views into the text. */
template <typename Visit> void for_each_metadata_item(const char *metadata, Visit visit)
{
    std::string_view text(metadata, strnlen(metadata, KORVANE_JOB_METADATA_SIZE));
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const size_t equals = line.find('=');
        if (line.empty() || equals == std::string_view::npos) continue;
        visit(line.substr(0, equals), line.substr(equals + 1));
    }
}

/* The text of a record's file name (`unnamed` when the log's name table has
 * no entry for the id) and of the mount that holds it ("UNKNOWN" when none
 * does), as found, before escaping. */
struct record_place_text {
    const char *name;
    const char *mnt_pt;
    const char *fs_type;
};
record_place_text find_record_place(korvane_name_record_ref *names, const korvane_mnt_info *mounts,
                                    int mount_count, korvane_record_id id, const char *unnamed);

/* A record's file name, mount point and file-system type, escaped for a
 * report line, for as long as it is in scope; ok() is false when memory ran
 * out (the caller reports it). */
class record_place
{
  public:
    explicit record_place(const record_place_text &text)
        : name_(text.name), mnt_pt_(text.mnt_pt), fs_type_(text.fs_type)
    {
    }
    bool ok() const { return name_.ok() && mnt_pt_.ok() && fs_type_.ok(); }
    char *name() const { return name_.get(); }
    char *mnt_pt() const { return mnt_pt_.get(); }
    char *fs_type() const { return fs_type_.get(); }

  private:
    escaped_text name_, mnt_pt_, fs_type_;
};
} // namespace korvane
#endif

#endif /* KORVANE_LOG_PRINT_H */
