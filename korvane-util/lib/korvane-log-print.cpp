// The printing layer the tools share; see korvane-log-print.h.
#include "korvane-log-print.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "korvane-paths.h"

namespace
{

const char rule_line[] = "# -------------------------------------------------------\n";

// The escape of one byte, or null when it prints as it is. out holds 5 bytes.
const char *escape_of(unsigned char c, char out[5])
{
    switch (c) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    default:
        if (c >= 0x20 && c != 0x7f) return nullptr;
        snprintf(out, 5, "\\x%02x", c);
        return out;
    }
}

// A fixed-size text field of a log: up to its first NUL, never past its end.
void print_field(const char *field, size_t size)
{
    korvane_print_escaped(stdout, field, strnlen(field, size));
}

// ctime's text, which ends in a newline; a time the C library cannot
// represent prints as unknown rather than as a missing line.
const char *ascii_time(int64_t seconds)
{
    time_t t = (time_t)seconds;
    const char *text = ctime(&t);
    return text ? text : "(unknown)\n";
}

void print_job_summary(korvane_fd fd, const korvane_job &job, const char *exe)
{
    printf("# korvane log version: %s\n", fd->version);
    printf("# compression method: %s\n", korvane_zev_comp_name(fd->comp_type));
    printf("# exe: ");
    korvane_print_escaped(stdout, exe, strlen(exe));
    printf("\n");
    printf("# uid: %ld\n", (long)job.uid);
    printf("# jobid: %ld\n", (long)job.jobid);
    printf("# start_time: %ld\n", (long)job.start_time);
    printf("# start_time_asci: %s", ascii_time(job.start_time));
    printf("# end_time: %ld\n", (long)job.end_time);
    printf("# end_time_asci: %s", ascii_time(job.end_time));
    printf("# nprocs: %ld\n", (long)job.nprocs);
    printf("# run time: %ld\n", (long)korvane_zev_run_time(job.start_time, job.end_time));
}

void print_regions(korvane_fd fd)
{
    printf("\n# log file regions\n");
    printf("%s", rule_line);
    printf("# header: %zu bytes (uncompressed)\n", (size_t)KORVANE_HEADER_SIZE);
    printf("# job data: %zu bytes (compressed)\n", (size_t)fd->job_map.len);
    printf("# record table: %zu bytes (compressed)\n", (size_t)fd->name_map.len);
    char name_buf[16];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (fd->mod_map[i].len == 0) continue;
        printf("# %s module: %zu bytes (compressed), ver=%d\n",
               korvane_zev_module_name(i, name_buf), (size_t)fd->mod_map[i].len,
               (int)fd->mod_ver[i]);
    }
}

void print_mounts(const korvane_mnt_info *mounts, int mount_count)
{
    printf("\n# mounted file systems (mount point and fs type)\n");
    printf("%s", rule_line);
    for (int i = 0; i < mount_count; i++) {
        printf("# mount entry:\t");
        print_field(mounts[i].mnt_path, sizeof mounts[i].mnt_path);
        printf("\t");
        print_field(mounts[i].mnt_type, sizeof mounts[i].mnt_type);
        printf("\n");
    }
}

} // namespace

void korvane_print_escaped(FILE *out, const char *text, size_t len)
{
    // Runs of bytes that print as they are go out in one call.
    size_t run = 0;
    char buf[5];
    for (size_t i = 0; i < len; i++) {
        const char *esc = escape_of((unsigned char)text[i], buf);
        if (!esc) continue;
        fwrite(text + run, 1, i - run, out);
        fputs(esc, out);
        run = i + 1;
    }
    fwrite(text + run, 1, len - run, out);
}

char *korvane_escape_text(const char *text)
{
    const size_t len = strlen(text);
    char *out = (char *)malloc(4 * len + 1); // the longest escape is 4 bytes
    if (!out) return nullptr;
    char *at = out;
    char buf[5];
    for (size_t i = 0; i < len; i++) {
        const char *esc = escape_of((unsigned char)text[i], buf);
        if (esc) {
            size_t n = strlen(esc);
            memcpy(at, esc, n);
            at += n;
        } else {
            *at++ = text[i];
        }
    }
    *at = '\0';
    return out;
}

const char *korvane_zev_comp_name(int comp_type)
{
    switch (comp_type) {
    case KORVANE_ZLIB_COMP:
        return "ZLIB";
    case KORVANE_BZIP2_COMP:
        return "BZIP2";
    case KORVANE_NO_COMP:
        return "NONE";
    default:
        return "UNKNOWN";
    }
}

int64_t korvane_zev_run_time(int64_t start_time, int64_t end_time)
{
    if (end_time < start_time) return 0;
    // Times from a damaged log must not overflow: such a span saturates.
    int64_t span;
    if (__builtin_sub_overflow(end_time, start_time, &span) || span == INT64_MAX) return INT64_MAX;
    return span + 1;
}

void korvane_zev_print_metadata(const char *metadata)
{
    korvane::for_each_metadata_item(metadata, [](std::string_view key, std::string_view value) {
        printf("# metadata: ");
        korvane_print_escaped(stdout, key.data(), key.size());
        printf(" = ");
        korvane_print_escaped(stdout, value.data(), value.size());
        printf("\n");
    });
}

void korvane_zev_print_partial_warning(const char *module_name, const char *metadata)
{
    printf("\n# *WARNING*: The %s module contains incomplete data!\n", module_name);
    // The runtime appends the line last; the last one wins.
    bool cut_short = false;
    std::string_view cause;
    korvane::for_each_metadata_item(metadata, [&](std::string_view key, std::string_view value) {
        if (key != "partial") return;
        cut_short = true;
        cause = value;
    });
    if (!cut_short) {
        printf("#            This happens when a module runs out of\n"
               "#            memory to store new record data.\n");
        return;
    }
    printf("#            The run was cut short (");
    korvane_print_escaped(stdout, cause.data(), cause.size());
    printf("): each process wrote\n"
           "#            what it had recorded until then.\n");
}

// The warning a log of a runtime release with known corrupt counters gets
// ahead of its records.
void korvane_log_print_version_warnings(const char *version_string)
{
    if (!version_string || std::strcmp(version_string, "3.20") != 0) return;
    std::printf("# WARNING: Korvane logs generated by runtime version 3.2.0 likely exhibit some "
                "corruption in counter values.\n");
    std::printf("#          This bug clearly results in bogus values for some COMMON_ACCESS "
                "counters (POSIX, MPIIO, H5 modules),\n");
    std::printf("#          but preceding data may also be corrupted.\n");
}

void korvane_zev_print_log_head(korvane_fd fd, const struct korvane_job *job, const char *exe,
                                const struct korvane_mnt_info *mounts, int mount_count)
{
    korvane_log_print_version_warnings(fd->version);
    print_job_summary(fd, *job, exe);
    korvane_zev_print_metadata(job->metadata);
    print_regions(fd);
    print_mounts(mounts, mount_count);
}

const struct korvane_mnt_info *
korvane_zev_find_mount(const char *name, const struct korvane_mnt_info *mounts, int count)
{
    const struct korvane_mnt_info *found = nullptr;
    size_t found_len = 0;
    for (int i = 0; i < count; i++) {
        const char *mnt = mounts[i].mnt_path;
        const size_t len = strnlen(mnt, sizeof mounts[i].mnt_path);
        if (!korvane_mount_holds(name, mnt, len)) continue;
        if (!found || len > found_len) {
            found = &mounts[i];
            found_len = len;
        }
    }
    return found;
}

const char *korvane_zev_module_name(int mod_id, char *buf)
{
    if (mod_id >= 0 && mod_id < KORVANE_MAX_MODULES && korvane_module_names[mod_id])
        return korvane_module_names[mod_id];
    snprintf(buf, 16, "UNKNOWN(%d)", mod_id);
    return buf;
}

namespace korvane
{
record_place_text find_record_place(korvane_name_record_ref *names, const korvane_mnt_info *mounts,
                                    int mount_count, korvane_record_id id, const char *unnamed)
{
    record_place_text place{unnamed, "UNKNOWN", "UNKNOWN"};
    korvane_name_record_ref *name = nullptr;
    HASH_FIND(hlink, names, &id, sizeof id, name);
    if (name) {
        place.name = name->name_record->name;
        if (const korvane_mnt_info *mount =
                korvane_zev_find_mount(place.name, mounts, mount_count)) {
            place.mnt_pt = mount->mnt_path;
            place.fs_type = mount->mnt_type;
        }
    }
    return place;
}
} // namespace korvane
