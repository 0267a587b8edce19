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

// Prints a log's summary as "# " lines on standard output and supplies the names and places that
// record reports need. The head printer takes the handle and job already read and runs the section
// printers in a fixed order. Text taken from the log passes through one byte-escaping routine,
// either streamed to a file or built into an allocated copy. Metadata is walked afresh by each
// printer that needs it, so no parsed state is kept between calls.
const char rule_line[] = "# -------------------------------------------------------\n";

// The escape of one byte, or null when it prints as it is. out holds 5 bytes.
const char *escape_of(unsigned char c, char out[5])
{
    // The parameter is unsigned, so UTF-8 bytes from 0x80 up pass the 0x20 test below instead of
    // counting as negative.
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
        // Four characters and the NUL fill out exactly: byte 0x1b becomes \x1b.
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
    // ctime returns a static buffer that the next call overwrites, so each result must be printed
    // before another time is converted.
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
    // The format has no newline because the text from ascii_time brings its own.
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
    // Holds one hex escape at a time; it is written out before the next call of escape_of can
    // overwrite it.
    char buf[5];
    for (size_t i = 0; i < len; i++) {
        const char *esc = escape_of((unsigned char)text[i], buf);
        if (!esc) continue;
        // Flushes the plain bytes waiting before this escape. For the three bytes a, tab, b the
        // loop writes "a" and then "\t" at i = 1, sets run to 2, and the final write sends "b".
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
            // Only the escape's characters are copied, without their NUL; the single terminator
            // follows after the loop.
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
    // Besides giving reversed times a length of 0, this leaves a non-negative difference, so the
    // subtraction below can overflow only upwards.
    if (end_time < start_time) return 0;
    // Times from a damaged log must not overflow: such a span saturates.
    int64_t span;
    // INT64_MAX itself is caught as well, because the + 1 below would overflow it. Equal times
    // give a span of 0 and a result of 1 second.
    if (__builtin_sub_overflow(end_time, start_time, &span) || span == INT64_MAX) return INT64_MAX;
    return span + 1;
}

void korvane_zev_print_metadata(const char *metadata)
{
    korvane::for_each_metadata_item(metadata, [](std::string_view key, std::string_view value) {
        printf("# metadata: ");
        // Key and value are views into the metadata with no NUL of their own, so they are printed
        // by length.
        korvane_print_escaped(stdout, key.data(), key.size());
        printf(" = ");
        korvane_print_escaped(stdout, value.data(), value.size());
        printf("\n");
    });
}

namespace
{

/* The next comma-separated field of list (consumed). */
std::string_view next_field(std::string_view &list)
{
    // For "0*2,1*2" this returns "0*2" and leaves "1*2". Without a comma, substr takes the whole
    // rest and the list becomes empty. A trailing comma also leaves an empty list, so a loop that
    // stops on empty sees no further field.
    const size_t comma = list.find(',');
    const std::string_view field = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    return field;
}

/* A whole decimal number of at most 18 digits (no sign), or -1. */
int64_t whole_number(std::string_view text)
{
    // Eighteen digits stay below 10^18, which fits in int64_t, so the sum below needs no overflow
    // check.
    if (text.empty() || text.size() > 18) return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

/* A run "<index>[*<ranks>]" of rank_hosts: false when malformed. */
bool host_run(std::string_view field, int64_t &index, int64_t &ranks)
{
    // "3*4" gives index 3 and 4 ranks, and "3" alone gives 1 rank. In "3*" the empty count parses
    // as -1 and the run is refused.
    const size_t star = field.find('*');
    index = whole_number(field.substr(0, star));
    ranks = star == std::string_view::npos ? 1 : whole_number(field.substr(star + 1));
    return index >= 0 && ranks >= 1;
}

/* Whether the runs name hosts of the list only and cover nprocs ranks. */
bool host_runs_hold(std::string_view runs, int64_t hosts, int64_t nprocs)
{
    int64_t total = 0;
    while (!runs.empty()) {
        int64_t index, ranks;
        // The limit is compared as nprocs - total, so total never passes nprocs and the addition
        // cannot overflow. With nprocs 4, "0*2,1*2" brings total to 2 and then 4, which holds.
        if (!host_run(next_field(runs), index, ranks) || index >= hosts || ranks > nprocs - total)
            return false;
        total += ranks;
    }
    return total == nprocs && nprocs > 0;
}

/* A host name of the table with its "\xHH" escapes decoded, printed the
 * way the tools print names. */
void print_host_name(std::string_view name)
{
    // Gives the digit's value, or -1 for anything else, upper-case letters included; such a
    // sequence is then copied as it stands.
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // Decoding never lengthens a name, and a name is part of metadata text of at most this size,
    // so the array holds it whole.
    char decoded[KORVANE_JOB_METADATA_SIZE];
    size_t len = 0;
    for (size_t i = 0; i < name.size() && len < sizeof(decoded); i++) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
            hex(name[i + 3]) >= 0) {
            // "\x2c" gives 2 * 16 + 12 = 44, a comma. The list is split before decoding, so such a
            // comma stays inside its name. The i += 3 and the loop's own step together skip the
            // four characters.
            decoded[len++] = (char)(hex(name[i + 2]) * 16 + hex(name[i + 3]));
            i += 3;
        } else {
            decoded[len++] = name[i];
        }
    }
    // Decoding can bring back control characters, so the result is escaped again on its way out.
    korvane_print_escaped(stdout, decoded, len);
}

} // namespace

void korvane_zev_print_hosts(const char *metadata, int64_t nprocs)
{
    // These are views into metadata; when a key occurs more than once, its last line counts.
    std::string_view hosts, runs, count;
    bool have_hosts = false, have_runs = false;
    korvane::for_each_metadata_item(metadata, [&](std::string_view key, std::string_view value) {
        if (key == "hosts") {
            hosts = value;
            have_hosts = true;
        } else if (key == "rank_hosts") {
            runs = value;
            have_runs = true;
        } else if (key == "host_count") {
            count = value;
        }
    });
    if (!have_hosts || !have_runs) {
        // With no host_count line the view is empty, whole_number returns -1 and nothing is
        // printed.
        const int64_t n = whole_number(count);
        if (n > 0) printf("# hosts: %lld (too many to list in the log)\n", (long long)n);
        return;
    }
    // One more name than there are commas, empty names included.
    int64_t host_count = 1;
    for (char c : hosts)
        host_count += c == ',';
    // The whole table is checked before the first byte is printed, so a bad one leaves no half
    // line, and the loops below can rely on every run.
    if (hosts.empty() || !host_runs_hold(runs, host_count, nprocs)) return;
    printf("# hosts: ");
    std::string_view names = hosts;
    for (int64_t h = 0; h < host_count; h++) {
        if (h) printf(", ");
        print_host_name(next_field(names));
        /* Its ranks: one range per run of the host. */
        int64_t ranges = 0, ranks_on_host = 0;
        // The first pass counts the host's ranks and the second prints them, because "rank" or
        // "ranks" must be chosen before the first range. With hosts "a,b", runs "0*2,1,0" and
        // nprocs 4, the line reads "a (ranks 0-1, 3), b (rank 2)".
        for (int pass = 0; pass < 2; pass++) {
            std::string_view rest = runs;
            int64_t first = 0;
            int64_t printed = 0;
            while (!rest.empty()) {
                int64_t index, ranks;
                // The result can be ignored, since host_runs_hold has already accepted each run.
                host_run(next_field(rest), index, ranks);
                if (index == h && pass == 0) {
                    ranges++;
                    ranks_on_host += ranks;
                } else if (index == h) {
                    printf("%s%lld",
                           printed++ ? ", " : (ranks_on_host > 1 ? " (ranks " : " (rank "),
                           (long long)first);
                    if (ranks > 1) printf("-%lld", (long long)(first + ranks - 1));
                }
                // Runs of other hosts advance the rank too, since first is the rank at which the
                // next run starts.
                first += ranks;
            }
        }
        // The bracket was opened only if the host had a run; a listed host without one says so
        // instead.
        printf("%s", ranges ? ")" : " (no ranks)");
    }
    printf("\n");
}

void korvane_zev_print_partial_warning(const char *module_name, const char *metadata)
{
    printf("\n# *WARNING*: The %s module contains incomplete data!\n", module_name);
    // The runtime appends the line last; the last one wins.
    bool cut_short = false;
    std::string_view cause;
    korvane::for_each_metadata_item(metadata, [&](std::string_view key, std::string_view value) {
        if (key != "partial") return;
        // Kept apart from cause, so that a "partial=" line with nothing behind the sign still
        // marks the run as cut short.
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
    // Only this exact string matches; a null or any other version prints nothing.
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
    // Reads the same text again, so the host lines appear both as raw metadata and in this
    // readable form.
    korvane_zev_print_hosts(job->metadata, job->nprocs);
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
        // The length is bounded by the field, which need not end in a NUL.
        const size_t len = strnlen(mnt, sizeof mounts[i].mnt_path);
        if (!korvane_mount_holds(name, mnt, len)) continue;
        // The strict comparison keeps the earlier of two equally long mount points. For "/home/a",
        // "/home" (5) beats "/" (1) in whichever order they come.
        if (!found || len > found_len) {
            found = &mounts[i];
            found_len = len;
        }
    }
    return found;
}

const char *korvane_zev_module_name(int mod_id, char *buf)
{
    // The range is tested before the table is indexed, and a slot inside it may still have no
    // name.
    if (mod_id >= 0 && mod_id < KORVANE_MAX_MODULES && korvane_module_names[mod_id])
        return korvane_module_names[mod_id];
    // "UNKNOWN(15)" takes 12 bytes with its NUL; snprintf cuts a number of more than six
    // characters to fit the 16.
    snprintf(buf, 16, "UNKNOWN(%d)", mod_id);
    return buf;
}

namespace korvane
{
record_place_text find_record_place(korvane_name_record_ref *names, const korvane_mnt_info *mounts,
                                    int mount_count, korvane_record_id id, const char *unnamed)
{
    // These defaults stand when the id has no name. A name that no mount holds replaces only the
    // first of them.
    record_place_text place{unnamed, "UNKNOWN", "UNKNOWN"};
    korvane_name_record_ref *name = nullptr;
    HASH_FIND(hlink, names, &id, sizeof id, name);
    if (name) {
        // The pointers set here borrow from the name table and the mount array, so both must
        // outlive the returned value.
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
