// The trace parser's steps; see korvane-zev-parser.h.
#include "korvane-zev-parser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "korvane-logutils-internal.h"
#include "korvane-lustre-logutils.h"
#include "korvane-zev-logutils.h"

namespace
{

// Prints the traced segments of one log. korvane_zev_parser_main scans the arguments and calls
// korvane_zev_parse_log, which loads the job, executable line, mounts and names, prints the head
// and walks the modules in order of id. Lustre records are collected in a table in parser_state,
// while trace records are printed as they are read, their segments in pieces. A ZEV_POSIX_MOD
// record finds only the Lustre records collected so far, so the Lustre module has to be walked
// before that one.
const char banner_line[] = "# ***************************************************\n";

// Everything the report holds on to; released in one place whatever step
// ends the report.
struct parser_state {
    korvane_fd fd = nullptr;
    korvane_job job{}; // its metadata say why a partial log is partial
    korvane_name_record_ref *names = nullptr;
    // Owns the records as well as the table entries; keyed by record id, with one entry per file.
    lustre_record_ref *lustre = nullptr;
    korvane_mnt_info *mounts = nullptr;
    int mount_count = 0;

    parser_state() = default;
    parser_state(const parser_state &) = delete;
    parser_state &operator=(const parser_state &) = delete;

    ~parser_state()
    {
        if (fd) korvane_log_close(fd);
        korvane_name_record_ref *name, *next_name;
        // HASH_ITER fetches the following entry before the body runs, which is what allows the
        // current one to be freed inside the loop.
        HASH_ITER(hlink, names, name, next_name)
        {
            HASH_DELETE(hlink, names, name);
            free(name->name_record);
            free(name);
        }
        lustre_record_ref *ref, *next_ref;
        HASH_ITER(hlink, lustre, ref, next_ref)
        {
            // The entry's key lies inside ref->rec, so the entry must leave the table before the
            // record is freed.
            HASH_DELETE(hlink, lustre, ref);
            free(ref->rec);
            free(ref);
        }
        // Allocated by the library only when the log has mount entries, and
        // kept (with no count) when one of them fails to parse.
        free(mounts);
    }
};

// Keeps a Lustre record for the trace records printed later. A file's
// striping is the same in every record of it, so the first one is kept.
bool keep_lustre_record(parser_state &st, korvane_lustre_record *rec)
{
    // Takes ownership of rec on every path: a duplicate or a failed allocation frees it here,
    // otherwise the table keeps it until the state is destroyed.
    lustre_record_ref *ref = nullptr;
    HASH_FIND(hlink, st.lustre, &rec->base_rec.id, sizeof(korvane_record_id), ref);
    if (ref) {
        free(rec);
        return true;
    }
    ref = (lustre_record_ref *)calloc(1, sizeof *ref);
    if (!ref) {
        fprintf(stderr, "Error: failed to allocate memory for a Lustre record.\n");
        free(rec);
        return false;
    }
    ref->rec = rec;
    // The table stores the address of the key, not a copy. The record must therefore live as long
    // as its entry, and its id must not change.
    HASH_ADD_KEYPTR(hlink, st.lustre, &ref->rec->base_rec.id, sizeof(korvane_record_id), ref);
    return true;
}

// Segments read and printed at a time: a trace record's segments are never
// held whole.
constexpr int64_t segments_per_piece = 1024;

// Prints one trace record whose header was read, streaming its segments.
// 0, or -1 after the message.
int print_trace_record(const parser_state &st, korvane_module_id mod_id,
                       const zev_file_record &head)
{
    const korvane::record_place place(
        korvane::find_record_place(st.names, st.mounts, st.mount_count, head.base_rec.id, nullptr));
    if (!place.ok()) {
        fprintf(stderr, "Error: failed to allocate memory for a file name.\n");
        return -1;
    }
    // Stays null for MPI-IO traces and for files without a Lustre record, so both print functions
    // below are called with null in those cases.
    lustre_record_ref *lustre = nullptr;
    if (mod_id == ZEV_POSIX_MOD)
        HASH_FIND(hlink, st.lustre, &head.base_rec.id, sizeof(korvane_record_id), lustre);
    zev_log_print_trace_head(mod_id, &head, place.name(), place.mnt_pt(), place.fs_type(), lustre);

    segment_info piece[segments_per_piece];
    const int64_t total = head.write_count + head.read_count;
    // first is the index within the record of the piece's first segment; it is passed on because
    // the piece alone does not show where it belongs. A record of 3000 segments is printed from 0,
    // 1024 and 2048, with n being 1024, 1024 and 952.
    for (int64_t first = 0; first < total; first += segments_per_piece) {
        const int64_t n = std::min(segments_per_piece, total - first);
        if (zev_log_get_segments(st.fd, mod_id, piece, n) < 0) return -1;
        zev_log_print_segments(mod_id, &head, piece, first, n, place.fs_type(), lustre);
    }
    return 0;
}

// Keeps every Lustre record. 0, or -1 after the message.
int keep_lustre_records(parser_state &st)
{
    while (true) {
        // Starts as null in every round, so the pointer to a record already kept is not passed in
        // again.
        void *rec = nullptr;
        int ret = mod_logutils[KORVANE_LUSTRE_MOD]->log_get_record(st.fd, &rec);
        // 0 marks the end of the records and is also the success value of this function; a
        // negative result is handed up as the failure.
        if (ret <= 0) return ret;
        if (!keep_lustre_record(st, (korvane_lustre_record *)rec)) return -1;
    }
}

// Reads and prints (trace modules) or keeps (Lustre) every record of one
// module. 0, or -1 after the message.
int walk_module(parser_state &st, int mod_id, const char *name)
{
    // Lustre records are collected without a heading of their own; modules other than these three
    // leave before anything is printed.
    if (mod_id == ZEV_POSIX_MOD || mod_id == ZEV_MPIIO_MOD)
        printf("\n%s# %s module data\n%s", banner_line, name, banner_line);
    else if (mod_id != KORVANE_LUSTRE_MOD)
        return 0;

    // Applies to Lustre too: the warning then appears without a banner, as incomplete striping
    // data affects the trace output that uses it.
    if (st.fd->partial_flag & (1 << mod_id))
        korvane_zev_print_partial_warning(name, st.job.metadata);

    int ret = 0;
    if (mod_id == KORVANE_LUSTRE_MOD) {
        ret = keep_lustre_records(st);
    } else {
        zev_file_record head;
        const auto id = (korvane_module_id)mod_id;
        // The next head can be read only once print_trace_record has consumed all segments of the
        // current one.
        while ((ret = zev_log_get_trace_head(st.fd, id, &head)) == 1)
            if (print_trace_record(st, id, head) < 0) {
                // ret still holds the 1 of the head that was read, so it has to be set for the
                // shared error report below.
                ret = -1;
                break;
            }
    }
    if (ret < 0) {
        korvane_log_report_error(st.fd);
        fprintf(stderr, "Error: failed to parse %s module record.\n", name);
        return -1;
    }
    return 0;
}

} // namespace

int korvane_zev_parse_log(const char *path)
{
    parser_state st;
    st.fd = korvane_log_open(path);
    if (!st.fd) {
        korvane_log_report_last_error();
        return -1;
    }

    char exe[4096] = {0};
    // The chain stops at the first read that fails, and the destructor of st frees what the
    // earlier ones loaded.
    if (korvane_log_get_job(st.fd, &st.job) < 0 || korvane_log_get_exe(st.fd, exe) < 0 ||
        korvane_log_get_mounts(st.fd, &st.mounts, &st.mount_count) < 0 ||
        korvane_log_get_namehash(st.fd, &st.names) < 0) {
        korvane_log_report_error(st.fd);
        return -1;
    }
    // Guarantees a terminated string for the head, however much of the buffer was filled.
    exe[sizeof exe - 1] = '\0';

    korvane_zev_print_log_head(st.fd, &st.job, exe, st.mounts, st.mount_count);

    // Tested after the head is printed, so a log without trace data still shows its head and
    // counts as success. Lustre records are not read in that case.
    if (st.fd->mod_map[ZEV_POSIX_MOD].len == 0 && st.fd->mod_map[ZEV_MPIIO_MOD].len == 0) {
        printf("\n# no ZEV module data available for this Korvane log.\n");
        return 0;
    }

    char name_buf[16];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (st.fd->mod_map[i].len == 0) continue;
        const char *name = korvane_zev_module_name(i, name_buf);
        // Warns about any module without handlers, including those that walk_module would pass
        // over silently.
        if (!mod_logutils[i]) {
            fprintf(stderr, "Warning: no log utility handlers defined for module %s, SKIPPING.\n",
                    name);
            continue;
        }
        if (walk_module(st, i, name) < 0) return -1;
    }
    return 0;
}

namespace
{

// Names the program in the version line and the unknown-option message, and stands in for a
// missing argv[0] elsewhere.
const char zev_name[] = "korvane-zev-parser";

void print_help(const char *exe)
{
    printf("Usage: %s [options] <log>\n"
           "Prints the trace of a Korvane log: the head that korvane-parser prints, then "
           "every traced\n"
           "read and write segment of the POSIX and MPI-IO trace modules per file and process, "
           "with the\n"
           "Lustre stripe layout and the storage targets each POSIX segment touches.\n"
           "Options:\n"
           "\t-h, --help\tPrint this help and exit.\n"
           "\t--version\tPrint the version and exit.\n"
           "\t--\t\tEnd the options: the next argument is the log, even if it starts "
           "with '-'.\n"
           "Exit status:\n"
           "\t0\tthe whole report was printed (also for a log without trace data)\n"
           "\t1\tusage error\n"
           "\t255\tthe log cannot be read; what was printed before the error stays "
           "printed\n"
           "Example:\n"
           "\tkorvane-zev-parser job1234.korvane\n",
           exe);
}

} // namespace

int korvane_zev_parser_main(int argc, char **argv)
{
    const char *exe = argc > 0 && argv[0] ? argv[0] : zev_name;
    const char *log = nullptr;
    int logs = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is taken as a log name, as is everything after "--".
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            log = arg;
            logs++;
        } else if (strcmp(arg, "--") == 0) {
            // Arguments take effect from left to right: "--help --foo" prints the help, while
            // "--foo --help" stops at the unknown option and returns 1.
            options_done = true;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_help(exe);
            return fflush(stdout) == 0 ? 0 : 1;
        } else if (strcmp(arg, "--version") == 0) {
            printf("%s %s\n", zev_name, KORVANE_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help'.\n", zev_name, arg, zev_name);
            return 1;
        }
    }
    // log holds only the last name given, so the count is what tells one log from several.
    if (logs != 1) {
        fprintf(stderr, "Usage: %s <filename>\n", exe);
        return 1;
    }
    int ret = korvane_zev_parse_log(log);
    fflush(stdout);
    return ret < 0 ? 255 : 0;
}
