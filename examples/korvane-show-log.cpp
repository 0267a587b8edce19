/*
 * korvane-show-log LOG: prints what a log holds, through the util library:
 * the job record and its metadata, the command line, the mounts, the names,
 * and every module's records (with the module's own printer where the util
 * library has one; the null module's counters directly, in host byte order).
 * Exit status 0, 1 for usage errors, 255 when the log cannot be read.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include "korvane-codec.h"
#include "korvane-logutils.h"
#include "korvane-null-log-format.h"
}
#include "korvane-log-print.h"

namespace
{

struct mount {
    std::string type, path;
};

const char *name_of(korvane_name_record_ref *names, korvane_record_id id)
{
    korvane_name_record_ref *ref = nullptr;
    HASH_FIND(hlink, names, &id, sizeof(id), ref);
    return ref ? ref->name_record->name : "<unknown>";
}

const mount *mount_of(const std::vector<mount> &mounts, const char *name)
{
    for (const mount &m : mounts) // longest mount point first
        if (strncmp(name, m.path.c_str(), m.path.size()) == 0) return &m;
    return nullptr;
}

void print_null_records(korvane_fd fd, korvane_name_record_ref *names)
{
    std::vector<char> bytes;
    char buf[1 << 16];
    for (;;) { // a short read ends the region
        int n = korvane_log_get_mod(fd, KORVANE_NULL_MOD, buf, sizeof(buf));
        if (n < 0) {
            std::fputs(korvane_log_error(fd), stderr);
            korvane_log_clear_error(fd);
            return;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        if (n < (int)sizeof(buf)) break;
    }
    std::printf("#<module>\t<rank>\t<record id>\t<counter>\t<value>\t<file name>\n");
    for (size_t at = 0; at + sizeof(korvane_null_record) <= bytes.size();
         at += sizeof(korvane_null_record)) {
        korvane_null_record rec;
        std::memcpy(&rec, bytes.data() + at, sizeof(rec));
        // The region comes as the writer's machine stored it; every field of
        // the record is 8 bytes wide.
        static_assert(sizeof(rec) % 8 == 0, "a null record is a row of 8-byte fields");
        if (fd->swap_flag) swap64_array(&rec, sizeof(rec) / 8);
        const char *name = name_of(names, rec.base_rec.id);
        const char *const counters[] = {"NULL_FOOS", "NULL_FOO_MAX_DAT"};
        const char *const fcounters[] = {"NULL_F_FOO_TIMESTAMP", "NULL_F_FOO_MAX_DURATION"};
        for (int i = 0; i < NULL_NUM_INDICES; i++)
            std::printf("NULL\t%" PRId64 "\t%" PRIu64 "\t%s\t%" PRId64 "\t%s\n", rec.base_rec.rank,
                        rec.base_rec.id, counters[i], rec.counters[i], name);
        for (int i = 0; i < NULL_F_NUM_INDICES; i++)
            std::printf("NULL\t%" PRId64 "\t%" PRIu64 "\t%s\t%f\t%s\n", rec.base_rec.rank,
                        rec.base_rec.id, fcounters[i], rec.fcounters[i], name);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvane-show-log LOG\n");
        return 1;
    }
    // The library prints nothing: what failed is in its status.
    korvane_fd fd = korvane_log_open(argv[1]);
    if (!fd) {
        std::fputs(korvane_log_last_error(), stderr);
        return 255;
    }
    korvane_job job;
    std::vector<char> exe(KORVANE_JOB_REGION_MAX + 1, '\0');
    korvane_mnt_info *mnts = nullptr;
    int mnt_count = 0;
    korvane_name_record_ref *names = nullptr;
    if (korvane_log_get_job(fd, &job) != 0 || korvane_log_get_exe(fd, exe.data()) != 0 ||
        korvane_log_get_mounts(fd, &mnts, &mnt_count) != 0 ||
        korvane_log_get_namehash(fd, &names) != 0) {
        std::fputs(korvane_log_error(fd), stderr);
        korvane_log_close(fd);
        return 255;
    }

    time_t start = (time_t)job.start_time, end = (time_t)job.end_time;
    char start_text[64], end_text[64];
    std::strftime(start_text, sizeof(start_text), "%c", std::localtime(&start));
    std::strftime(end_text, sizeof(end_text), "%c", std::localtime(&end));
    std::printf("# log version: %s\n", fd->version);
    std::printf("# exe: %s\n", exe.data());
    std::printf("# uid: %" PRId64 "\n# jobid: %" PRId64 "\n# nprocs: %" PRId64 "\n", job.uid,
                job.jobid, job.nprocs);
    std::printf("# start_time: %" PRId64 " (%s)\n# end_time: %" PRId64 " (%s)\n", job.start_time,
                start_text, job.end_time, end_text);
    for (const char *line = job.metadata; *line;) {
        const char *nl = std::strchr(line, '\n');
        int len = nl ? (int)(nl - line) : (int)std::strlen(line);
        std::printf("# metadata: %.*s\n", len, line);
        line += len + (nl ? 1 : 0);
    }
    std::vector<mount> mounts;
    for (int i = 0; i < mnt_count; i++) {
        mounts.push_back({mnts[i].mnt_type, mnts[i].mnt_path});
        std::printf("# mount entry:\t%s\t%s\n", mnts[i].mnt_path, mnts[i].mnt_type);
    }
    free(mnts);
    std::printf("# names: %u\n", HASH_CNT(hlink, names));
    // A process log (or one joined from them) names the cause that cut the
    // run short; any other partial module ran out of memory.
    std::string partial_why = "ran out of memory";
    korvane::for_each_metadata_item(job.metadata,
                                    [&](std::string_view key, std::string_view value) {
                                        if (key == "partial")
                                            partial_why = "run cut short: " + std::string(value);
                                    });
    for (int m = 0; m < KORVANE_MAX_MODULES; m++) {
        if (fd->mod_map[m].len == 0) continue;
        const char *mod_name = korvane_module_names[m] ? korvane_module_names[m] : "UNKNOWN";
        std::printf("\n# %s module: %" PRIu64 " bytes compressed, version %u", mod_name,
                    fd->mod_map[m].len, fd->mod_ver[m]);
        if (fd->partial_flag & (1 << m)) {
            std::printf(", PARTIAL (");
            korvane_print_escaped(stdout, partial_why.data(), partial_why.size());
            std::printf(")");
        }
        std::printf("\n");
        if (m == KORVANE_NULL_MOD) {
            print_null_records(fd, names);
            continue;
        }
        const korvane_mod_logutil_funcs *funcs = mod_logutils[m];
        if (!funcs || !funcs->log_get_record) continue;
        if (funcs->log_print_description) funcs->log_print_description(fd->mod_ver[m]);
        // Each record in a buffer of its own: a reader fills a caller's buffer
        // only up to the size of its own kind, which Lustre, MDHIM and trace
        // records exceed whenever one is longer than the first.
        void *rec = nullptr;
        int count = 0;
        for (; korvane_log_get_record(fd, m, &rec) == 1; free(rec), rec = nullptr) {
            count++;
            if (!funcs->log_print_record) continue;
            korvane_base_record base;
            std::memcpy(&base, rec, sizeof(base));
            const char *name = name_of(names, base.id);
            const mount *mnt = mount_of(mounts, name);
            funcs->log_print_record(rec, const_cast<char *>(name),
                                    const_cast<char *>(mnt ? mnt->path.c_str() : "UNKNOWN"),
                                    const_cast<char *>(mnt ? mnt->type.c_str() : "UNKNOWN"));
        }
        free(rec);
        std::fputs(korvane_log_error(fd), stderr); // a region that could not be read
        korvane_log_clear_error(fd);
        std::printf("# %d %s records\n", count, mod_name);
    }

    korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, names, ref, tmp)
    {
        HASH_DELETE(hlink, names, ref);
        free(ref->name_record);
        free(ref);
    }
    korvane_log_close(fd);
    return 0;
}
