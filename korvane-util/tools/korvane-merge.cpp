// The merge tool's steps; see korvane-merge.h.
#include "korvane-merge.h"
#include "korvane-tool-args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvane-kinds.h"
#include "korvane-logutils-internal.h"
#include "korvane-zev-logutils.h"

namespace
{

// An input log, open for as long as it is in scope.
struct input_log {
    korvane_fd fd = nullptr;
    explicit input_log(const char *path) : fd(korvane_log_open(path)) {}
    ~input_log()
    {
        if (fd) korvane_log_close(fd);
    }
    input_log(const input_log &) = delete;
    input_log &operator=(const input_log &) = delete;
};

const char *module_name(int mod_id)
{
    return korvane_module_names[mod_id] ? korvane_module_names[mod_id] : "UNKNOWN";
}

} // namespace

// ---- shared-record table ----

struct korvane_shared_records {
    struct entry {
        korvane_aggregate agg{};
        bool kept = false;
    };
    struct file {
        std::vector<size_t> entries; // opened for this file, in order
        size_t replayed = 0;         // entries opened so far by the replay
    };

    // The initial rank: -1 while unset. Records keep it unset as long as
    // their rank, taken as 32 bits, is -1.
    struct rank_rule {
        int32_t initial = -1;
        // True when rec opens a new aggregate of its file.
        bool opens(const korvane_base_record *rec)
        {
            if (initial == -1) initial = static_cast<int32_t>(rec->rank);
            return rec->rank == static_cast<int64_t>(initial);
        }
    };

    std::vector<entry> entries;
    std::unordered_map<korvane_record_id, file> files;
    std::vector<size_t> kept;
    rank_rule build_rule, replay_rule;

    ~korvane_shared_records()
    {
        for (entry &e : entries)
            korvane_aggregate_free(&e.agg);
    }
};

namespace
{

void out_of_memory()
{
    fprintf(stderr, "Error: failed to allocate memory for shared records.\n");
}

// Folds the record in rb into the table; 0 or -1 (memory, after a message).
int add_shared_record(korvane_shared_records &table, int mod_id, korvane_record_buffer *rb)
{
    const auto *rec = static_cast<const korvane_base_record *>(rb->buf);
    if (table.build_rule.opens(rec)) {
        try {
            table.entries.emplace_back();
            table.files[rec->id].entries.push_back(table.entries.size() - 1);
        } catch (const std::bad_alloc &) {
            out_of_memory();
            return -1;
        }
        return korvane_aggregate_fold(mod_id, &table.entries.back().agg, rb);
    }
    auto it = table.files.find(rec->id);
    if (it == table.files.end()) return 0;
    return korvane_aggregate_fold(mod_id, &table.entries[it->second.entries.back()].agg, rb);
}

bool reserve_kept(korvane_shared_records &table)
{
    try {
        table.kept.reserve(table.entries.size());
        return true;
    } catch (const std::bad_alloc &) {
        out_of_memory();
        return false;
    }
}

} // namespace

int build_mod_shared_rec_hash(char **infile_list, int n_infiles, korvane_module_id mod_id,
                              int64_t nprocs, korvane_record_buffer *rb,
                              korvane_shared_records **shared)
{
    *shared = nullptr;
    std::unique_ptr<korvane_shared_records> table(new (std::nothrow) korvane_shared_records);
    if (!table) {
        out_of_memory();
        return -1;
    }
    const korvane_mod_logutil_funcs *funcs = mod_logutils[mod_id];
    if (!funcs || !funcs->log_agg_records) {
        *shared = table.release();
        return 0;
    }

    for (int i = 0; i < n_infiles; i++) {
        input_log in(infile_list[i]);
        if (!in.fd) {
            korvane_log_report_last_error();
            fprintf(stderr, "Error: unable to open input Korvane log file %s.\n", infile_list[i]);
            return -1;
        }
        int ret;
        while ((ret = korvane_read_record(in.fd, mod_id, rb)) == 1) {
            if (add_shared_record(*table, mod_id, rb) < 0) return -1;
        }
        if (ret < 0) {
            korvane_log_report_error(in.fd);
            fprintf(stderr, "Error: unable to read %s module record from input log file %s.\n",
                    module_name(mod_id), infile_list[i]);
            return -1;
        }
    }

    // An aggregate replaces its records only when it holds one record per
    // process of the job; the others are dropped and their records copied.
    if (!reserve_kept(*table)) return -1;
    for (size_t i = 0; i < table->entries.size(); i++) {
        korvane_shared_records::entry &e = table->entries[i];
        if (e.agg.members == nprocs) {
            e.kept = true;
            table->kept.push_back(i);
        } else {
            korvane_aggregate_free(&e.agg);
        }
    }
    *shared = table.release();
    return 0;
}

int korvane_shared_records_count(const korvane_shared_records *shared)
{
    return shared ? static_cast<int>(shared->kept.size()) : 0;
}

void *korvane_shared_records_aggregate(const korvane_shared_records *shared, int i)
{
    return shared->entries[shared->kept[i]].agg.rec;
}

int korvane_shared_records_take(korvane_shared_records *shared, const korvane_base_record *rec)
{
    if (!shared || shared->kept.empty()) return 0;
    // The same decisions as the build, in the same order, tell which entry
    // each record went to.
    const bool opens = shared->replay_rule.opens(rec);
    auto it = shared->files.find(rec->id);
    if (it == shared->files.end()) return 0;
    korvane_shared_records::file &f = it->second;
    if (opens && f.replayed < f.entries.size()) f.replayed++;
    if (f.replayed == 0) return 0;
    return shared->entries[f.entries[f.replayed - 1]].kept ? 1 : 0;
}

void korvane_shared_records_free(korvane_shared_records *shared)
{
    delete shared;
}

// ---- command line ----

namespace
{

void print_usage(FILE *to, const char *exe)
{
    fprintf(to, "Usage: %s --output <output_path> [options] <input_log_glob>\n", exe);
    fprintf(to, "This utility merges multiple Korvane log files into a single output log file.\n");
    fprintf(to, "<input_log_glob> is a pattern that matches all input log files (e.g., "
                "/log-path/*.korvane).\n");
    fprintf(to, "Options:\n");
    fprintf(to, "\t--output\t(REQUIRED) Full path of the output korvane log file.\n");
    fprintf(to, "\t--shared-redux\tReduce globally shared records into a single record.\n");
    fprintf(to, "\t--job-end-time\tSet the output log's job end time (requires argument of "
                "seconds since Epoch).\n");
    fprintf(to, "\t--join\t\tThe inputs are the process logs of one job that was cut short "
                "(*_rank<N>.korvane): join them into the job's log, reducing shared "
                "records.\n");
}

// --help: the usage text, then what a man page would add.
void print_help(const char *exe)
{
    print_usage(stdout, exe);
    printf("\t-h, --help\tPrint this help and exit.\n"
           "\t--version\tPrint the version and exit.\n"
           "\t--\t\tEnd the options: every later argument is an input log.\n"
           "The shell expands the pattern into the input logs: leave it unquoted. The tool "
           "itself expands\n"
           "no pattern, so a quoted one names a file of that very name.\n"
           "Options are long options and may stand anywhere; a value follows its option as the "
           "next\n"
           "argument or after '=' (--output=job.korvane). A failed merge leaves no output "
           "file.\n"
           "Exit status:\n"
           "\t0\tthe merged log was written\n"
           "\t1\tusage error (the usage text is printed to standard error)\n"
           "\t255\tan input cannot be read or the output cannot be written\n"
           "Example:\n"
           "\tkorvane-merge --shared-redux --output job1234.korvane step*.korvane\n");
}

} // namespace

void korvane_merge_usage(const char *exe)
{
    print_usage(stderr, exe);
}

namespace
{


} // namespace

int korvane_merge_parse_args(int argc, char **argv, korvane_merge_options *opts)
{
    const char *exe = argc > 0 && argv[0] ? argv[0] : "korvane-merge";
    memset(opts, 0, sizeof *opts);
    opts->inputs = static_cast<char **>(calloc(argc > 0 ? argc : 1, sizeof(char *)));
    if (!opts->inputs) {
        fprintf(stderr, "Error: failed to allocate memory for the input list.\n");
        return 1;
    }

    auto usage_error = [&]() {
        korvane_merge_usage(exe);
        free(opts->inputs);
        opts->inputs = nullptr;
        opts->n_inputs = 0;
        return 1;
    };

    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            opts->inputs[opts->n_inputs++] = argv[i];
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        const char *value = nullptr;
        if (korvane_tool_option_is(arg, "--shared-redux", &value) && !value) {
            opts->shared_redux = 1;
        } else if (korvane_tool_option_is(arg, "--join", &value) && !value) {
            opts->join = 1;
        } else if (korvane_tool_option_is(arg, "--output", &value)) {
            if (!value && ++i < argc) value = argv[i];
            if (!value) return usage_error();
            opts->output = value;
        } else if (korvane_tool_option_is(arg, "--job-end-time", &value)) {
            if (!value && ++i < argc) value = argv[i];
            if (!value) return usage_error();
            // Read as a decimal number; characters after the digits are
            // ignored, but there must be a digit.
            char *end = nullptr;
            long long t = strtoll(value, &end, 10);
            if (end == value) {
                fprintf(stderr, "Error: unable to parse job end time value.\n");
                free(opts->inputs);
                opts->inputs = nullptr;
                opts->n_inputs = 0;
                return 1;
            }
            opts->job_end_time = t;
        } else {
            return usage_error();
        }
    }
    if (!opts->output) return usage_error();
    return 0;
}

// ---- the merge ----

namespace
{

// What pass 1 gathers: everything of the merged log but the records.
struct merged_header {
    korvane_job job{};
    char exe[KORVANE_EXE_TEXT_MAX + 1] = {0};
    korvane_mnt_info *mounts = nullptr;
    int mount_count = 0;
    korvane_name_record_ref *names = nullptr;

    merged_header() = default;
    merged_header(const merged_header &) = delete;
    merged_header &operator=(const merged_header &) = delete;
    ~merged_header()
    {
        free(mounts);
        korvane_log_free_namehash(&names);
    }
};

// Moves the entries of one input's name table into the merged table: a new
// id is moved, a known id with the same name dropped, a known id with another
// name is an error. 0 or -1; the input table is emptied either way.
int unite_names(korvane_name_record_ref **merged, korvane_name_record_ref **input)
{
    int ret = 0;
    korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, *input, ref, tmp)
    {
        HASH_DELETE(hlink, *input, ref);
        korvane_name_record_ref *known = nullptr;
        if (ret == 0) {
            HASH_FIND(hlink, *merged, &ref->name_record->id, sizeof(korvane_record_id), known);
            if (!known) {
                HASH_ADD_KEYPTR(hlink, *merged, &ref->name_record->id, sizeof(korvane_record_id),
                                ref);
                continue;
            }
            if (strcmp(known->name_record->name, ref->name_record->name) != 0) {
                fprintf(stderr, "Error: invalid Korvane record table entry.\n");
                ret = -1;
            }
        }
        free(ref->name_record);
        free(ref);
    }
    return ret;
}

int read_inputs(const korvane_merge_options &opts, merged_header &h)
{
    for (int i = 0; i < opts.n_inputs; i++) {
        const char *path = opts.inputs[i];
        input_log in(path);
        if (!in.fd) {
            korvane_log_report_last_error();
            fprintf(stderr, "Error: unable to open input Korvane log file %s.\n", path);
            return -1;
        }
        korvane_job job;
        if (korvane_log_get_job(in.fd, &job) < 0) {
            korvane_log_report_error(in.fd);
            fprintf(stderr, "Error: unable to read job data from input Korvane log file %s.\n",
                    path);
            return -1;
        }
        if (i == 0) {
            h.job = job;
            if (korvane_log_get_exe(in.fd, h.exe) < 0) {
                korvane_log_report_error(in.fd);
                fprintf(stderr,
                        "Error: unable to read exe string from input Korvane log file %s.\n", path);
                return -1;
            }
            h.exe[KORVANE_EXE_TEXT_MAX] = '\0';
            if (korvane_log_get_mounts(in.fd, &h.mounts, &h.mount_count) < 0) {
                korvane_log_report_error(in.fd);
                fprintf(stderr,
                        "Error: unable to read mount info from input Korvane log file %s.\n", path);
                return -1;
            }
        } else {
            if (job.start_time < h.job.start_time) h.job.start_time = job.start_time;
            if (job.end_time > h.job.end_time) h.job.end_time = job.end_time;
        }
        korvane_name_record_ref *names = nullptr;
        if (korvane_log_get_namehash(in.fd, &names) < 0) {
            korvane_log_free_namehash(&names);
            korvane_log_report_error(in.fd);
            fprintf(stderr, "Error: unable to read record table from input Korvane log file %s.\n",
                    path);
            return -1;
        }
        if (unite_names(&h.names, &names) < 0) return -1;
    }
    return 0;
}

// Creating the output over one of the inputs would destroy that input before
// its records are copied: refuse it.
bool output_is_an_input(const korvane_merge_options &opts)
{
    struct stat out_st;
    if (stat(opts.output, &out_st) != 0) return false;
    for (int i = 0; i < opts.n_inputs; i++) {
        struct stat in_st;
        if (stat(opts.inputs[i], &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
            in_st.st_ino == out_st.st_ino)
            return true;
    }
    return false;
}

// The output log, the one way the tool writes a file: created exclusively
// under a new owner-only temporary name beside the target, written through
// the descriptor that created it (never reopened by name), made read-only on
// that descriptor and renamed into place only when complete. A failed merge
// leaves whatever was at the target as it was, and a link at the target is
// replaced, never followed. Only the temporary file, and only while its name
// still holds the file this tool created, is ever removed.
struct output_log {
    korvane_fd fd = nullptr;
    const char *target;
    std::string temp;
    int temp_fd = -1; // held from creation to the rename

    explicit output_log(const char *t) : target(t) {}
    ~output_log()
    {
        if (fd) {
            korvane_log_close(fd);
            korvane_log_report_last_error(); // the removal of a failed log
        }
        if (temp_fd >= 0) {
            // close already removed a log the library marked failed
            if (temp_is_ours()) unlink(temp.c_str());
            close(temp_fd);
        }
    }
    output_log(const output_log &) = delete;
    output_log &operator=(const output_log &) = delete;

    // True when the temporary name still names the file created: in a
    // directory others may write, the name could have been replaced.
    bool temp_is_ours() const
    {
        struct stat by_name, created;
        return lstat(temp.c_str(), &by_name) == 0 && fstat(temp_fd, &created) == 0 &&
               by_name.st_dev == created.st_dev && by_name.st_ino == created.st_ino;
    }

    // Creates the temporary file (owner-only, exclusively) and the log
    // writer on it. false after the message.
    bool create(int partial_flag)
    {
        const char *slash = strrchr(target, '/');
        try {
            temp = slash ? std::string(target, slash + 1 - target) : std::string();
            temp += ".korvane-merge-XXXXXX";
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "Error: unable to create output korvane log.\n");
            return false;
        }
        temp_fd = mkostemp(&temp[0], O_CLOEXEC);
        const int writer_fd = temp_fd >= 0 ? fcntl(temp_fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (writer_fd >= 0) {
            fd = korvane_log_create_fd(writer_fd, temp.c_str(), KORVANE_ZLIB_COMP, partial_flag);
            if (!fd) korvane_log_report_last_error();
        }
        if (!fd) {
            fprintf(stderr, "Error: unable to create output korvane log.\n");
            return false;
        }
        return true;
    }

    // Closes the log and puts it in place, read-only. false after the
    // message when the close failed (the library then reported it and
    // removed the file), the temporary name no longer holds the log, or the
    // rename failed.
    bool finish()
    {
        korvane_log_close(fd);
        fd = nullptr;
        korvane_log_report_last_error(); // a failed final write, and the removal
        struct stat created;
        if (fstat(temp_fd, &created) != 0 || created.st_nlink == 0) return false;
        if (!temp_is_ours()) {
            fprintf(stderr,
                    "Error: the temporary file %s was replaced; the merged log is not put in "
                    "place.\n",
                    temp.c_str());
            return false;
        }
        if (fchmod(temp_fd, S_IRUSR) != 0 || rename(temp.c_str(), target) != 0) {
            fprintf(stderr, "Error: unable to move the merged log into place at %s.\n", target);
            return false;
        }
        close(temp_fd);
        temp_fd = -1;
        return true;
    }
};

int write_header_regions(output_log &out, merged_header &h)
{
    if (korvane_log_put_job(out.fd, &h.job) < 0) {
        korvane_log_report_error(out.fd);
        fprintf(stderr, "Error: unable to write job data to output korvane log.\n");
        return -1;
    }
    if (korvane_log_put_exe(out.fd, h.exe) < 0) {
        korvane_log_report_error(out.fd);
        fprintf(stderr, "Error: unable to write exe string to output korvane log.\n");
        return -1;
    }
    if (korvane_log_put_mounts(out.fd, h.mounts, h.mount_count) < 0) {
        korvane_log_report_error(out.fd);
        fprintf(stderr, "Error: unable to write mount data to output korvane log.\n");
        return -1;
    }
    if (korvane_log_put_namehash(out.fd, h.names) < 0) {
        korvane_log_report_error(out.fd);
        fprintf(stderr, "Error: unable to write record table to output korvane log.\n");
        return -1;
    }
    return 0;
}

// Copies every trace record of one input, its segments streamed in pieces,
// so that a record is never held whole. 0, or -1 after the message.
int copy_trace_records(korvane_fd in, const char *in_path, output_log &out, const char *out_path,
                       korvane_module_id mod_id)
{
    const char *name = module_name(mod_id);
    const int ver = korvane_kinds[mod_id].version;
    constexpr int64_t per_piece = 1024;
    segment_info piece[per_piece];
    zev_file_record head;
    int ret;
    while ((ret = zev_log_get_trace_head(in, mod_id, &head)) == 1) {
        if (korvane_log_put_mod(out.fd, mod_id, &head, (int)sizeof head, ver) < 0) {
            korvane_log_report_error(out.fd);
            fprintf(stderr, "Error: unable to write %s module record to output log file %s.\n",
                    name, out_path);
            return -1;
        }
        for (int64_t left = head.write_count + head.read_count; left > 0;) {
            const int64_t n = std::min(left, per_piece);
            if (zev_log_get_segments(in, mod_id, piece, n) < 0) {
                ret = -1;
                break;
            }
            if (korvane_log_put_mod(out.fd, mod_id, piece, (int)(n * sizeof *piece), ver) < 0) {
                korvane_log_report_error(out.fd);
                fprintf(stderr, "Error: unable to write %s module record to output log file %s.\n",
                        name, out_path);
                return -1;
            }
            left -= n;
        }
        if (ret < 0) break;
    }
    if (ret < 0) {
        korvane_log_report_error(in);
        fprintf(stderr, "Error: unable to read %s module record from input log file %s.\n", name,
                in_path);
        return -1;
    }
    return 0;
}

struct shared_table {
    korvane_shared_records *table = nullptr;
    ~shared_table() { korvane_shared_records_free(table); }
};

int merge_module(const korvane_merge_options &opts, int64_t nprocs, int mod_id, output_log &out,
                 korvane_record_buffer *rb)
{
    const char *name = module_name(mod_id);
    const korvane_mod_logutil_funcs *funcs = mod_logutils[mod_id];

    shared_table shared;
    if (opts.shared_redux &&
        build_mod_shared_rec_hash(opts.inputs, opts.n_inputs, (korvane_module_id)mod_id, nprocs, rb,
                                  &shared.table) < 0) {
        fprintf(stderr, "Error: unable to build list of %s module's shared records.\n", name);
        return -1;
    }

    for (int i = 0; i < opts.n_inputs; i++) {
        input_log in(opts.inputs[i]);
        if (!in.fd) {
            korvane_log_report_last_error();
            fprintf(stderr, "Error: unable to open input Korvane log file %s.\n", opts.inputs[i]);
            return -1;
        }
        if (korvane_kinds[mod_id].shape == KORVANE_SHAPE_TRACE) {
            if (copy_trace_records(in.fd, opts.inputs[i], out, opts.output,
                                   (korvane_module_id)mod_id) < 0)
                return -1;
            continue;
        }
        if (i == 0) {
            const int n = korvane_shared_records_count(shared.table);
            for (int k = 0; k < n; k++) {
                if (funcs->log_put_record(out.fd,
                                          korvane_shared_records_aggregate(shared.table, k)) < 0) {
                    korvane_log_report_error(out.fd);
                    fprintf(stderr,
                            "Error: unable to write %s module record to output korvane "
                            "log.\n",
                            name);
                    return -1;
                }
            }
        }
        int ret;
        while ((ret = korvane_read_record(in.fd, mod_id, rb)) == 1) {
            if (korvane_shared_records_take(shared.table,
                                            static_cast<korvane_base_record *>(rb->buf)))
                continue;
            if (funcs->log_put_record(out.fd, rb->buf) < 0) {
                korvane_log_report_error(out.fd);
                fprintf(stderr, "Error: unable to write %s module record to output log file %s.\n",
                        name, opts.output);
                return -1;
            }
        }
        if (ret < 0) {
            korvane_log_report_error(in.fd);
            fprintf(stderr, "Error: unable to read %s module record from input log file %s.\n",
                    name, opts.inputs[i]);
            return -1;
        }
    }
    return 0;
}

// The merge; join, when given, is the plan of --join (opts then lists the
// inputs in its order).
int merge_logs(const korvane_merge_options *opts, const korvane_join_plan *join)
{
    if (output_is_an_input(*opts)) {
        fprintf(stderr, "Error: output log %s is also an input log.\n", opts->output);
        return -1;
    }

    merged_header h;
    if (read_inputs(*opts, h) < 0) return -1;
    if (opts->job_end_time > 0) h.job.end_time = opts->job_end_time;
    if (join) memcpy(h.job.metadata, join->metadata, sizeof(h.job.metadata));

    output_log out(opts->output);
    if (!out.create(join ? static_cast<int>(join->partial_flag) : 1)) return -1;
    if (write_header_regions(out, h) < 0) return -1;

    korvane_record_buffer rb{};
    if (korvane_record_buffer_reserve(&rb, KORVANE_MERGE_REC_BUF_SZ) < 0) {
        fprintf(stderr, "Error: unable to write record table to output korvane log.\n");
        return -1;
    }
    for (int mod_id = 0; mod_id < KORVANE_MAX_MODULES; mod_id++) {
        if (!mod_logutils[mod_id]) continue;
        if (merge_module(*opts, h.job.nprocs, mod_id, out, &rb) < 0) {
            korvane_record_buffer_free(&rb);
            return -1;
        }
    }
    korvane_record_buffer_free(&rb);
    return out.finish() ? 0 : -1;
}

} // namespace

int korvane_merge(const korvane_merge_options *opts)
{
    if (!opts->join) return merge_logs(opts, nullptr);
    korvane_join_plan plan;
    if (korvane_join_plan_make(opts, &plan) < 0) return -1;
    korvane_merge_options joined = *opts;
    joined.inputs = plan.inputs;
    joined.n_inputs = plan.n_inputs;
    joined.shared_redux = 1;
    const int rc = merge_logs(&joined, &plan);
    korvane_join_plan_free(&plan);
    return rc;
}

int korvane_merge_main(int argc, char **argv)
{
    switch (korvane_tool_info_request(argc, argv)) {
    case 'h':
        print_help(argc > 0 && argv[0] ? argv[0] : "korvane-merge");
        return fflush(stdout) == 0 ? 0 : 1;
    case 'v':
        printf("korvane-merge %s\n", KORVANE_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    korvane_merge_options opts;
    if (korvane_merge_parse_args(argc, argv, &opts) != 0) return 1;
    int ret = korvane_merge(&opts);
    free(opts.inputs);
    return ret < 0 ? 255 : 0;
}
