// The trace parser's steps; see korvane-zev-parser.h.
#include "korvane-zev-parser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "korvane-lustre-logutils.h"
#include "korvane-zev-logutils.h"

namespace
{

// Prints a text report of one log: a head with job data, regions and mounts, then the trace
// records of the POSIX and MPI-IO trace modules. Parsing opens the log, loads the job, executable,
// mounts and name table into one state object, and then walks the modules in ascending id. Lustre
// records are not printed but kept in a table by record id, so that POSIX trace records read later
// can show their striping. The state object's destructor releases everything on each way out.
const char rule_line[] = "# -------------------------------------------------------\n";
const char banner_line[] = "# ***************************************************\n";

// Everything the report holds on to; released in one place whatever step
// ends the report.
struct parser_state {
    korvane_fd fd = nullptr;
    // Head of a uthash table; it must start as null, which is how uthash represents an empty
    // table.
    korvane_name_record_ref *names = nullptr;
    lustre_record_ref *lustre = nullptr;
    korvane_mnt_info *mounts = nullptr;
    int mount_count = 0;

    parser_state() = default;
    // A copy would hold the same pointers, and both destructors would free them.
    parser_state(const parser_state &) = delete;
    parser_state &operator=(const parser_state &) = delete;

    ~parser_state()
    {
        if (fd) korvane_log_close(fd);
        korvane_name_record_ref *name, *next_name;
        HASH_ITER(hlink, names, name, next_name)
        {
            // Unlinking comes before freeing because uthash still reads the entry's handle. In the
            // Lustre table below, the key also lies inside ref->rec, so the record has to outlive
            // the unlinking too.
            HASH_DELETE(hlink, names, name);
            free(name->name_record);
            free(name);
        }
        lustre_record_ref *ref, *next_ref;
        HASH_ITER(hlink, lustre, ref, next_ref)
        {
            HASH_DELETE(hlink, lustre, ref);
            free(ref->rec);
            free(ref);
        }
        // Allocated by the library only when the log has mount entries, and
        // kept (with no count) when one of them fails to parse.
        free(mounts);
    }
};

// ctime's text, which ends in a newline; a time the C library cannot
// represent prints as unknown rather than as a missing line.
const char *ascii_time(int64_t seconds)
{
    time_t t = (time_t)seconds;
    // ctime returns a shared static buffer that the next call overwrites, so the text must be used
    // before another time is converted.
    const char *text = ctime(&t);
    return text ? text : "(unknown)\n";
}

void print_job_summary(korvane_fd fd, const korvane_job &job, const char *exe)
{
    printf("# korvane log version: %s\n", fd->version);
    printf("# compression method: %s\n", korvane_zev_comp_name(fd->comp_type));
    printf("# exe: %s\n", exe);
    printf("# uid: %ld\n", (long)job.uid);
    printf("# jobid: %ld\n", (long)job.jobid);
    printf("# start_time: %ld\n", (long)job.start_time);
    // No newline in the format: the converted text brings its own.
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
    for (int i = 0; i < mount_count; i++)
        printf("# mount entry:\t%s\t%s\n", mounts[i].mnt_path, mounts[i].mnt_type);
}

// Keeps a Lustre record for the trace records printed later. A file's
// striping is the same in every record of it, so the first one is kept.
bool keep_lustre_record(parser_state &st, korvane_lustre_record *rec)
{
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
    // The table stores a pointer to the id inside rec, not a copy, so rec may be neither freed nor
    // given another id while the entry is linked.
    HASH_ADD_KEYPTR(hlink, st.lustre, &ref->rec->base_rec.id, sizeof(korvane_record_id), ref);
    return true;
}

void print_trace_record(const parser_state &st, int mod_id, zev_file_record *rec)
{
    char unknown[] = "UNKNOWN";
    // Stays null when the record id has no entry in the name table; the print functions then show
    // "(null)". The mount is looked up only for a known name, so mount point and type stay
    // "UNKNOWN" as well.
    char *file_name = nullptr;
    char *mnt_pt = unknown;
    char *fs_type = unknown;

    korvane_name_record_ref *name = nullptr;
    HASH_FIND(hlink, st.names, &rec->base_rec.id, sizeof(korvane_record_id), name);
    if (name) {
        file_name = name->name_record->name;
        const korvane_mnt_info *mount =
            korvane_zev_find_mount(file_name, st.mounts, st.mount_count);
        if (mount) {
            mnt_pt = const_cast<char *>(mount->mnt_path);
            fs_type = const_cast<char *>(mount->mnt_type);
        }
    }

    if (mod_id == ZEV_POSIX_MOD) {
        lustre_record_ref *lustre = nullptr;
        // Finds only what has been read so far, so striping is shown only if the Lustre module has
        // a lower id than this one and is walked first.
        HASH_FIND(hlink, st.lustre, &rec->base_rec.id, sizeof(korvane_record_id), lustre);
        zev_log_print_posix_file(rec, file_name, mnt_pt, fs_type, lustre);
    } else {
        zev_log_print_mpiio_file(rec, file_name, mnt_pt, fs_type);
    }
}

// Reads and prints (trace modules) or keeps (Lustre) every record of one
// module. 0, or -1 after the message.
int walk_module(parser_state &st, int mod_id, const char *name)
{
    if (mod_id == ZEV_POSIX_MOD || mod_id == ZEV_MPIIO_MOD)
        printf("\n%s# %s module data\n%s", banner_line, name, banner_line);
    else if (mod_id != KORVANE_LUSTRE_MOD)
        return 0;

    // One bit per module id: id 5, for example, tests the value 32. The warning is printed for
    // Lustre too, although that module gets no banner.
    if (st.fd->partial_flag & (1 << mod_id))
        printf("\n# *WARNING*: The %s module contains incomplete data!\n"
               "#            This happens when a module runs out of\n"
               "#            memory to store new record data.\n",
               name);

    auto get_record = mod_logutils[mod_id]->log_get_record;
    while (get_record) {
        // Null on every pass, which makes the reader allocate a record of the right size. A trace
        // record is freed right after printing, so only one is held at a time, while Lustre
        // records pass to the table.
        void *rec = nullptr;
        int ret = get_record(st.fd, &rec);
        if (ret < 0) {
            fprintf(stderr, "Error: failed to parse %s module record.\n", name);
            return -1;
        }
        if (ret == 0) return 0;
        if (mod_id == KORVANE_LUSTRE_MOD) {
            if (!keep_lustre_record(st, (korvane_lustre_record *)rec)) return -1;
            continue;
        }
        print_trace_record(st, mod_id, (zev_file_record *)rec);
        free(rec);
    }
    return 0;
}

} // namespace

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
    // Both end points count as run time: 100 to 109 gives 10 seconds, and equal times give 1. An
    // end before the start gives 0.
    if (end_time < start_time) return 0;
    // Times from a damaged log must not overflow: such a span saturates.
    int64_t span;
    if (__builtin_sub_overflow(end_time, start_time, &span) || span == INT64_MAX) return INT64_MAX;
    return span + 1;
}

void korvane_zev_print_metadata(const char *metadata)
{
    // The length is capped at the field size, so metadata that fills the field without a NUL is
    // not read past its end.
    std::string_view text(metadata, strnlen(metadata, KORVANE_JOB_METADATA_SIZE));
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; everything left is then consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only the first equals sign splits: "a=b=c" prints as "a = b=c". Lines without one are
        // skipped.
        size_t equals = line.find('=');
        if (line.empty() || equals == std::string_view::npos) continue;
        printf("# metadata: %.*s = %.*s\n", (int)equals, line.data(),
               (int)(line.size() - equals - 1), line.data() + equals + 1);
    }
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
    // The first mount whose path is a prefix of the name wins, so the order of the array decides
    // between nested mounts. With "/" listed before "/scratch", a file under /scratch would be
    // reported on "/".
    for (int i = 0; i < count; i++) {
        const char *mnt = mounts[i].mnt_path;
        if (strncmp(mnt, name, strnlen(mnt, sizeof mounts[i].mnt_path)) == 0) return &mounts[i];
    }
    return nullptr;
}

const char *korvane_zev_module_name(int mod_id, char *buf)
{
    if (mod_id >= 0 && mod_id < KORVANE_MAX_MODULES && korvane_module_names[mod_id])
        return korvane_module_names[mod_id];
    // The caller's buffer must hold 16 bytes. The result may point into it, so it is valid only
    // until the buffer is reused or goes out of scope.
    snprintf(buf, 16, "UNKNOWN(%d)", mod_id);
    return buf;
}

int korvane_zev_parse_log(const char *path)
{
    parser_state st;
    st.fd = korvane_log_open(path);
    if (!st.fd) return -1;

    korvane_job job;
    char exe[4096] = {0};
    // The calls run in order and stop at the first failure; whatever was loaded by then is
    // released with st.
    if (korvane_log_get_job(st.fd, &job) < 0 || korvane_log_get_exe(st.fd, exe) < 0 ||
        korvane_log_get_mounts(st.fd, &st.mounts, &st.mount_count) < 0 ||
        korvane_log_get_namehash(st.fd, &st.names) < 0)
        return -1;
    exe[sizeof exe - 1] = '\0';

    korvane_zev_print_log_head(st.fd, &job, exe, st.mounts, st.mount_count);

    // One trace module with data is enough to go on. Having neither is not an error: the head has
    // been printed and the result is 0.
    if (st.fd->mod_map[ZEV_POSIX_MOD].len == 0 && st.fd->mod_map[ZEV_MPIIO_MOD].len == 0) {
        printf("\n# no ZEV module data available for this Korvane log.\n");
        return 0;
    }

    char name_buf[16];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (st.fd->mod_map[i].len == 0) continue;
        const char *name = korvane_zev_module_name(i, name_buf);
        // A module without handlers is skipped with a warning, whereas a record that cannot be
        // read ends the whole report.
        if (!mod_logutils[i]) {
            fprintf(stderr, "Warning: no log utility handlers defined for module %s, SKIPPING.\n",
                    name);
            continue;
        }
        if (walk_module(st, i, name) < 0) return -1;
    }
    return 0;
}

int korvane_zev_parser_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <filename>\n",
                argc > 0 && argv[0] ? argv[0] : "korvane-zev-parser");
        return 1;
    }
    int ret = korvane_zev_parse_log(argv[1]);
    fflush(stdout);
    // Keeps a failed parse (255) distinct from wrong usage (1).
    return ret < 0 ? 255 : 0;
}
