// The log parser's steps; see korvane-parser.h.
#include "korvane-parser.h"
#include "korvane-tool-args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "korvane-kinds.h"
#include "korvane-log-print.h"
#include "korvane-log-reader.h"
#include "korvane-logutils-internal.h"
#include "korvane-zev-logutils.h"

namespace
{

// Prints a log as text. korvane_parser_main answers help and version requests first, then parses
// the options and hands them to korvane_parse_log. That function opens the log, loads the job,
// executable line, mounts and names, prints the head and calls print_module for the modules that
// hold data, in order of module id. Records pass one at a time through the single buffer in
// parser_state; with per-file totals they are folded first and printed once the module is read to
// its end. The names and mounts must be loaded before the first record is printed, because
// print_record looks them up for each record.
const char banner_line[] = "# ***************************************************\n";
const char columns_line[] = "#<module>\t<rank>\t<record id>\t<counter>\t<value>\t<file name>\t"
                            "<mount pt>\t<fs type>\n";

// Everything the report holds on to; released in one place whatever step
// ends the report.
struct parser_state {
    korvane_fd fd = nullptr;
    korvane_job job{}; // its metadata say why a partial log is partial
    korvane_name_record_ref *names = nullptr;
    korvane_mnt_info *mounts = nullptr;
    int mount_count = 0;
    // One buffer serves every record read of the report, so a record has to be printed or folded
    // before the next read.
    korvane_record_buffer rb{};

    parser_state() = default;
    // A copy would hold the same raw handle and pointers, and its destructor would release them a
    // second time.
    parser_state(const parser_state &) = delete;
    parser_state &operator=(const parser_state &) = delete;
    ~parser_state()
    {
        // fd is still null when the open failed, so the destructor must cope with a state that was
        // never filled.
        if (fd) korvane_log_close(fd);
        korvane_log_free_namehash(&names);
        free(mounts);
        korvane_record_buffer_free(&rb);
    }
};

// Prints one record (or total) with its file name and the mount that holds it,
// all three escaped. 0, or -1 after the message.
int print_record(const parser_state &st, int mod_id, void *rec)
{
    // The cast relies on a module's record starting with its korvane_base_record, which carries
    // the file's id. The lookup can fail for lack of memory, so ok() has to be checked before the
    // three strings are used.
    const korvane::record_place place(
        korvane::find_record_place(st.names, st.mounts, st.mount_count,
                                   static_cast<korvane_base_record *>(rec)->id, "(null)"));
    if (!place.ok()) {
        fprintf(stderr, "Error: failed to allocate memory for a file name.\n");
        return -1;
    }
    mod_logutils[mod_id]->log_print_record(rec, place.name(), place.mnt_pt(), place.fs_type());
    return 0;
}

// Counts the trace records of a module, streaming past their segments.
// The count, or -1 after the message.
long count_trace_records(parser_state &st, korvane_module_id mod_id)
{
    // The segments are read only to move past them; a fixed piece keeps memory use constant
    // however long a trace record is.
    segment_info piece[1024];
    zev_file_record head;
    long records = 0;
    int ret;
    while ((ret = zev_log_get_trace_head(st.fd, mod_id, &head)) == 1) {
        records++;
        // A head is followed by its write and read segments, which must be consumed before the
        // next head can be read. With 1500 writes and 1000 reads, left goes 2500, 1476, 452, 0 in
        // reads of 1024, 1024 and 452 segments.
        for (int64_t left = head.write_count + head.read_count; left > 0;) {
            const int64_t n = left < 1024 ? left : 1024;
            if (zev_log_get_segments(st.fd, mod_id, piece, n) < 0) return -1;
            left -= n;
        }
    }
    return ret < 0 ? -1 : records;
}

// The per-file totals of one module, in the order their files first appear.
struct file_totals {
    // Totals are only appended, so a position stays valid and can be the value in index. A pointer
    // to an element would not: the vector may move its elements when it grows.
    std::vector<korvane_aggregate> totals;
    std::unordered_map<korvane_record_id, size_t> index;
    ~file_totals()
    {
        // Also runs when print_module returns early, so totals folded before an error are released
        // too.
        for (korvane_aggregate &t : totals)
            korvane_aggregate_free(&t);
    }
};

// Folds the record in the state's buffer into its file's total. 0 or -1.
int fold_into_total(parser_state &st, int mod_id, file_totals &files)
{
    const korvane_record_id id = static_cast<korvane_base_record *>(st.rb.buf)->id;
    size_t at;
    try {
        auto found = files.index.find(id);
        if (found == files.index.end()) {
            // A new file starts from an empty aggregate, which the fold below fills. Records of
            // files A, B, A give the totals A at 0 and B at 1; the third record finds A in index
            // and is folded into position 0.
            files.totals.push_back(korvane_aggregate{});
            at = files.totals.size() - 1;
            files.index.emplace(id, at);
        } else {
            at = found->second;
        }
    } catch (const std::bad_alloc &) {
        // The exception is turned into a return value here, because the callers up to
        // korvane_parser_main report errors by status and catch nothing.
        fprintf(stderr, "Error: failed to allocate memory for per-file totals.\n");
        return -1;
    }
    // The element's address is taken only now, after a possible push_back that may have moved the
    // vector's storage.
    return korvane_aggregate_fold(mod_id, &files.totals[at], &st.rb);
}

// Prints the section of one module. 0, or -1 after the message.
int print_module(parser_state &st, const korvane_parser_options &opts, int mod_id, const char *name)
{
    const korvane_mod_logutil_funcs *funcs = mod_logutils[mod_id];
    printf("\n%s# %s module data\n%s", banner_line, name, banner_line);
    // partial_flag holds one bit per module id: module 3 is tested with the mask 8.
    if (st.fd->partial_flag & (1 << mod_id))
        korvane_zev_print_partial_warning(name, st.job.metadata);
    if (funcs->log_print_description) funcs->log_print_description((int)st.fd->mod_ver[mod_id]);

    const bool trace = korvane_kinds[mod_id].shape == KORVANE_SHAPE_TRACE;
    // Folding needs the module's aggregation function. A module without one has its records
    // printed singly even when --file-totals was given.
    const bool totals = opts.file_totals && funcs->log_agg_records;
    if (!trace) {
        if (totals)
            printf("\n# per-file totals: every record of a file folded into one record of "
                   "rank -1\n");
        printf("\n%s", columns_line);
    }

    // A trace module's section ends in this block, so --file-totals has no effect on it.
    if (trace) {
        const long records = count_trace_records(st, (korvane_module_id)mod_id);
        if (records < 0) {
            korvane_log_report_error(st.fd);
            fprintf(stderr, "Error: failed to parse %s module record.\n", name);
            return -1;
        }
        printf("\n# %ld trace records (korvane-zev-parser prints their segments)\n", records);
        return 0;
    }

    file_totals files;
    int ret;
    // Without totals a record is printed as soon as it is read. With totals nothing is printed
    // inside the loop, since any later record may still belong to a file already seen.
    while ((ret = korvane_read_record(st.fd, mod_id, &st.rb)) == 1) {
        if (totals) {
            if (fold_into_total(st, mod_id, files) < 0) return -1;
        } else if (print_record(st, mod_id, st.rb.buf) < 0) {
            return -1;
        }
    }
    if (ret < 0) {
        korvane_log_report_error(st.fd);
        fprintf(stderr, "Error: failed to parse %s module record.\n", name);
        return -1;
    }
    // The list is empty unless totals were asked for, so this loop prints nothing after a
    // record-by-record section.
    for (korvane_aggregate &t : files.totals)
        if (print_record(st, mod_id, t.rec) < 0) return -1;
    return 0;
}


} // namespace

namespace
{

// The stream is a parameter because a usage error prints this text to standard error and --help
// prints it to standard output.
void print_usage(FILE *to, const char *exe)
{
    fprintf(to, "Usage: %s [options] <log>\n", exe);
    fprintf(to, "Prints a Korvane log: the job summary, the region sizes, the mount table, "
                "and for every module\n"
                "the description of its counters and every record, one counter per "
                "tab-separated line.\n");
    fprintf(to, "Options:\n");
    fprintf(to, "\t--module <name>\tPrint only this module (POSIX, MPI-IO, H5F, H5D, PNETCDF, "
                "BG/Q, LUSTRE, STDIO,\n"
                "\t\t\tZEV_POSIX, ZEV_MPIIO or MDHIM).\n");
    fprintf(to, "\t--file-totals\tInstead of every record, print one total per file that "
                "folds every\n"
                "\t\t\tprocess's record of the file (rank -1).\n");
}

// --help: the usage text, then what a man page would add.
void print_help(const char *exe)
{
    print_usage(stdout, exe);
    printf("\t-h, --help\tPrint this help and exit.\n"
           "\t--version\tPrint the version and exit.\n"
           "\t--\t\tEnd the options: the next argument is the log, even if it starts "
           "with '-'.\n"
           "Options are long options and may stand before or after the log; a value follows "
           "its option\n"
           "as the next argument or after '=' (--module=POSIX). Module names are matched "
           "without regard to case.\n"
           "Exit status:\n"
           "\t0\tthe whole report was printed\n"
           "\t1\tusage error (the usage text is printed to standard error)\n"
           "\t255\tthe log cannot be read; what was printed before the error stays "
           "printed\n"
           "Example:\n"
           "\tkorvane-parser --module POSIX --file-totals job1234.korvane\n");
}

} // namespace

void korvane_parser_usage(const char *exe)
{
    print_usage(stderr, exe);
}

int korvane_parser_module_id(const char *name)
{
    // Returns the lowest matching id. A module that has a name but no record functions is passed
    // over, so --module rejects it as unknown.
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        if (mod_logutils[i] && korvane_module_names[i] &&
            strcasecmp(name, korvane_module_names[i]) == 0)
            return i;
    return -1;
}

int korvane_parser_parse_args(int argc, char **argv, korvane_parser_options *opts)
{
    const char *exe = argc > 0 && argv[0] ? argv[0] : "korvane-parser";
    opts->log = nullptr;
    opts->module = -1;
    opts->file_totals = 0;

    int logs = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" counts as a log, and so does every argument after "--". Only the last log is
        // stored, but logs counts them all, which lets the check after the loop reject two logs as
        // well as none.
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            opts->log = arg;
            logs++;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        const char *value = nullptr;
        // The option takes no value: --file-totals=x fails this test and the next one and ends in
        // the usage error.
        if (korvane_tool_option_is(arg, "--file-totals", &value) && !value) {
            opts->file_totals = 1;
        } else if (korvane_tool_option_is(arg, "--module", &value)) {
            // Only the form without '=' consumes the next argument, whatever that looks like. When
            // --module is the last argument, value stays null.
            if (!value && ++i < argc) value = argv[i];
            if (!value) {
                korvane_parser_usage(exe);
                return 1;
            }
            opts->module = korvane_parser_module_id(value);
            if (opts->module < 0) {
                fprintf(stderr, "Error: unknown module %s.\n", value);
                korvane_parser_usage(exe);
                return 1;
            }
        } else {
            korvane_parser_usage(exe);
            return 1;
        }
    }
    if (logs != 1) {
        korvane_parser_usage(exe);
        return 1;
    }
    return 0;
}

int korvane_parse_log(const korvane_parser_options *opts)
{
    parser_state st;
    st.fd = korvane_log_open(opts->log);
    if (!st.fd) {
        // There is no handle to ask about the error yet; later failures are reported through fd.
        korvane_log_report_last_error();
        return -1;
    }

    char exe[KORVANE_JOB_REGION_MAX] = {0};
    // The reads run in this order and stop at the first failure. Whatever was loaded by then is
    // released by st.
    if (korvane_log_get_job(st.fd, &st.job) < 0 || korvane_log_get_exe(st.fd, exe) < 0 ||
        korvane_log_get_mounts(st.fd, &st.mounts, &st.mount_count) < 0 ||
        korvane_log_get_namehash(st.fd, &st.names) < 0) {
        korvane_log_report_error(st.fd);
        return -1;
    }
    // Keeps exe a terminated string even if the whole buffer was filled.
    exe[sizeof exe - 1] = '\0';

    korvane_zev_print_log_head(st.fd, &st.job, exe, st.mounts, st.mount_count);

    char name_buf[16];
    bool printed = false;
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (st.fd->mod_map[i].len == 0) continue;
        if (opts->module >= 0 && i != opts->module) continue;
        const char *name = korvane_zev_module_name(i, name_buf);
        // Only a warning: the other modules are still printed and the exit status stays 0. As
        // printed is not set, a log with nothing but such modules also gets the closing "no module
        // data" line.
        if (!mod_logutils[i]) {
            fprintf(stderr, "Warning: no log utility handlers defined for module %s, SKIPPING.\n",
                    name);
            continue;
        }
        if (print_module(st, *opts, i, name) < 0) return -1;
        printed = true;
    }
    // A module id set by korvane_parser_parse_args has a name to print here, because
    // korvane_parser_module_id returns only ids with one.
    if (!printed) {
        if (opts->module >= 0)
            printf("\n# no %s module data available for this Korvane log.\n",
                   korvane_module_names[opts->module]);
        else
            printf("\n# no module data available for this Korvane log.\n");
    }
    return 0;
}

int korvane_parser_main(int argc, char **argv)
{
    // Asked before the arguments are parsed, so --help works without a log and even next to an
    // unknown option.
    switch (korvane_tool_info_request(argc, argv)) {
    case 'h':
        print_help(argc > 0 && argv[0] ? argv[0] : "korvane-parser");
        return fflush(stdout) == 0 ? 0 : 1;
    case 'v':
        printf("korvane-parser %s\n", KORVANE_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    korvane_parser_options opts;
    if (korvane_parser_parse_args(argc, argv, &opts) != 0) return 1;
    int ret = korvane_parse_log(&opts);
    fflush(stdout);
    return ret < 0 ? 255 : 0;
}
