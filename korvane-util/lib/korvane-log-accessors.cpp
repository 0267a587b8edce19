/*
 * What a log holds, read and written through the region streams of the log
 * handle: the job record, the executable line, the mount table, the name
 * table (in both stored forms), raw module regions, and the summaries meant
 * for language bindings. Also the table of per-module record functions.
 *
 * Readers never trust the log: every length taken from it is checked against
 * the bytes actually held before anything is copied, and a malformed log gives
 * -1 with one "Error: " line added to the handle's status, never a crash.
 *
 * Decisions on malformed logs that the format leaves open:
 *  - A name region that ends inside a record (or whose last record has an
 *    empty name, which the parsers cannot tell from a cut record), or that
 *    holds one record longer than the read buffer, is a read failure:
 *    "Error: failed to read name hash from korvane log file.\n" and -1. The
 *    names parsed before it stay in the caller's table.
 *  - Module slots 12 to 15 belong to no module this library knows. Open
 *    accepts a log with data there (the known modules stay readable),
 *    korvane_log_get_mod refuses to read such a region with
 *    "Error: unknown Korvane module id %d in log file.\n", and the summary
 *    korvane_log_get_modules leaves those slots out (they have no name).
 *  - korvane_log_get_record for a module without record functions (id 0,
 *    12 to 15, or a table whose reader is not there yet) prints
 *    "Error: no record functions for Korvane module id %d.\n" and returns -1.
 *
 * The executable line and the mount table's fields are stored escaped (the
 * runtime escapes them as the tools print names, so that no argument or
 * mount point can end its line or field). korvane_log_get_exe and
 * korvane_log_get_mounts give them back as they were, and the put functions
 * escape again, so that a tool escapes a character once when it prints it.
 * An escape of no known form (or a log from before the escaping) is kept as
 * it stands.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "korvane-codec.h"
#include "korvane-log-file.h"
#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"

/* The per-module record functions by module id. Each module's unit defines
 * its table; slots without a module stay null. */
const struct korvane_mod_logutil_funcs *const mod_logutils[KORVANE_MAX_MODULES] = {
    nullptr,                /* KORVANE_NULL_MOD */
    &posix_logutils,        /* KORVANE_POSIX_MOD */
    &mpiio_logutils,        /* KORVANE_MPIIO_MOD */
    &hdf5_file_logutils,    /* KORVANE_H5F_MOD */
    &hdf5_dataset_logutils, /* KORVANE_H5D_MOD */
    &pnetcdf_logutils,      /* KORVANE_PNETCDF_MOD */
    &bgq_logutils,          /* KORVANE_BGQ_MOD */
    &lustre_logutils,       /* KORVANE_LUSTRE_MOD */
    &stdio_logutils,        /* KORVANE_STDIO_MOD */
    &zev_posix_logutils,    /* ZEV_POSIX_MOD */
    &zev_mpiio_logutils,    /* ZEV_MPIIO_MOD */
    &mdhim_logutils,        /* KORVANE_MDHIM_MOD */
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

namespace
{

constexpr int kNameBufSz = 2 * KORVANE_DEF_COMP_BUF_SZ;
constexpr size_t kMntFieldMax = KORVANE_EXE_TEXT_MAX - 1; // longest word a field holds

using korvane::c_ptr;

// The executable-and-mount text as loaded from the job region: it ends at its
// first NUL, or at the end of the copy when the log holds none.
std::string_view exe_mnt_text(korvane_fd fd)
{
    const char *copy = fd->state->exe_mnt_data;
    return std::string_view(copy, strnlen(copy, KORVANE_EXE_MNT_COPY_SZ));
}

// The value of a hex digit, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the job region's escapes of text into out (room for text.size()
// bytes); the length written.
size_t unescape_text(std::string_view text, char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\\' && (next == '\\' || next == 'n' || next == 't' || next == 'r')) {
            out[n++] = next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : '\\';
            i++;
        } else if (c == '\\' && next == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 &&
                   hex_value(text[i + 3]) >= 0) {
            out[n++] = static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 3;
        } else {
            out[n++] = c;
        }
    }
    return n;
}

// Appends text to out (capacity cap, used bytes in *used, kept
// NUL-terminated) escaped as the job region stores it, as far as it fits,
// never half an escape; field: also the space, at which the mount table's
// fields are split. False when not all of it fitted.
bool escape_text(const char *text, bool field, char *out, size_t cap, size_t *used)
{
    size_t n = *used;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        char esc[5] = {static_cast<char>(*c), '\0'};
        if (*c == '\\' || *c == '\n' || *c == '\t' || *c == '\r') {
            esc[0] = '\\';
            esc[1] = *c == '\\' ? '\\' : *c == '\n' ? 'n' : *c == '\t' ? 't' : 'r';
            esc[2] = '\0';
        } else if (*c < 0x20 || *c == 0x7f || (field && *c == ' ')) {
            std::snprintf(esc, sizeof esc, "\\x%02x", *c);
        }
        const size_t len = std::strlen(esc);
        if (n + len + 1 > cap) return false;
        std::memcpy(out + n, esc, len + 1);
        n += len;
        *used = n;
    }
    return true;
}

// Loads the text copy through the job read if no read has done so yet.
int load_exe_mnt(korvane_fd fd)
{
    if (fd->state->exe_mnt_data) return 0;
    struct korvane_job scratch;
    return korvane_log_get_job(fd, &scratch);
}

bool is_blank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads one white-space-separated word at pos (leading white space skipped,
// newlines included, as a "%s" conversion would) into field, which holds
// kMntFieldMax characters and a NUL. False when there is no word or it does
// not fit.
bool take_word(std::string_view text, size_t &pos, char *field)
{
    while (pos < text.size() && is_blank(text[pos]))
        pos++;
    const size_t start = pos;
    while (pos < text.size() && !is_blank(text[pos]))
        pos++;
    const size_t n = pos - start;
    if (n == 0 || n > kMntFieldMax) return false;
    std::memcpy(field, text.data() + start, n);
    field[n] = '\0';
    return true;
}

// Adds a copy of a name record (id in host order) unless the id is already
// in the table: the first name given for an id wins. False on allocation
// failure.
bool add_name(struct korvane_name_record_ref **hash, korvane_record_id id, const char *name,
              size_t name_len)
{
    struct korvane_name_record_ref *ref = nullptr;
    HASH_FIND(hlink, *hash, &id, sizeof id, ref);
    if (ref) return true;
    c_ptr<struct korvane_name_record_ref> entry(static_cast<struct korvane_name_record_ref *>(
        std::calloc(1, sizeof(struct korvane_name_record_ref))));
    c_ptr<struct korvane_name_record> rec(static_cast<struct korvane_name_record *>(
        std::malloc(sizeof(korvane_record_id) + name_len + 1)));
    if (!entry || !rec) return false;
    rec->id = id;
    std::memcpy(rec->name, name, name_len);
    rec->name[name_len] = '\0';
    entry->name_record = rec.release();
    struct korvane_name_record_ref *e = entry.release();
    HASH_ADD_KEYPTR(hlink, *hash, &e->name_record->id, sizeof(korvane_record_id), e);
    return true;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Job record, executable line, mount table.                                 */

int korvane_log_get_job(korvane_fd fd, struct korvane_job *job)
{
    korvane_fd_int_state *state = fd->state;
    if (fd->job_map.len == 0 || fd->job_map.off == 0) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read korvane log file job data.\n");
        return -1;
    }
    // The job record is always read from the region's first byte, whatever
    // an earlier read of the job region left behind.
    korvane_log_dzrestart(fd);
    c_ptr<char> buf(static_cast<char *>(std::calloc(1, KORVANE_JOB_REGION_MAX)));
    if (!buf) return -1;
    const int ret = korvane_log_dzread(fd, KORVANE_REGION_JOB, buf.get(), KORVANE_JOB_REGION_MAX);
    // The whole record and at least one byte of text.
    if (ret <= static_cast<int>(sizeof(struct korvane_job))) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read korvane log file job data.\n");
        return -1;
    }
    std::memcpy(job, buf.get(), sizeof(struct korvane_job));
    if (fd->swap_flag) {
        swap64(&job->uid);
        swap64(&job->start_time);
        swap64(&job->end_time);
        swap64(&job->nprocs);
        swap64(&job->jobid);
    }
    if (!state->exe_mnt_data) {
        state->exe_mnt_data = static_cast<char *>(std::malloc(KORVANE_EXE_MNT_COPY_SZ + 1));
        if (!state->exe_mnt_data) return -1;
    }
    std::memcpy(state->exe_mnt_data, buf.get() + sizeof(struct korvane_job),
                KORVANE_EXE_MNT_COPY_SZ);
    state->exe_mnt_data[KORVANE_EXE_MNT_COPY_SZ] = '\0';
    return 0;
}

int korvane_log_put_job(korvane_fd fd, struct korvane_job *job)
{
    struct korvane_job copy;
    std::memcpy(&copy, job, sizeof copy);
    // Every metadata line ends in a newline; a text that fills the field
    // (1023 bytes and the NUL) has no room for one and is written as it is.
    const size_t len = strnlen(copy.metadata, KORVANE_JOB_METADATA_SIZE);
    if (len > 0 && len < KORVANE_JOB_METADATA_SIZE - 1 && copy.metadata[len - 1] != '\n') {
        copy.metadata[len] = '\n';
        copy.metadata[len + 1] = '\0';
    }
    if (korvane_log_dzwrite(fd, KORVANE_REGION_JOB, &copy, sizeof copy) !=
        static_cast<int>(sizeof copy)) {
        fd->state->err = -1;
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: failed to write korvane log file job data.\n");
        return -1;
    }
    return 0;
}

int korvane_log_get_exe(korvane_fd fd, char *buf)
{
    if (load_exe_mnt(fd) < 0) return -1;
    const std::string_view text = exe_mnt_text(fd);
    // The executable line ends at the first newline; a text without one (a
    // job whose mount table could not be read) is all executable line.
    const size_t newline = text.find('\n');
    const size_t length = newline == std::string_view::npos ? text.size() : newline;
    std::memset(buf, 0, length);
    unescape_text(text.substr(0, length), buf);
    return 0;
}

int korvane_log_put_exe(korvane_fd fd, char *buf)
{
    // Escaped as far as it fits the text the job region holds.
    char text[KORVANE_EXE_TEXT_MAX + 1] = {0};
    size_t used = 0;
    escape_text(buf, false, text, sizeof text, &used);
    const int len = static_cast<int>(used);
    if (korvane_log_dzwrite(fd, KORVANE_REGION_JOB, text, len) != len) {
        fd->state->err = -1;
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: failed to write exe string to korvane log file.\n");
        return -1;
    }
    return 0;
}

int korvane_mnt_info_cmp(const void *a, const void *b)
{
    const auto *m1 = static_cast<const struct korvane_mnt_info *>(a);
    const auto *m2 = static_cast<const struct korvane_mnt_info *>(b);
    const size_t l1 = strnlen(m1->mnt_path, KORVANE_EXE_TEXT_MAX);
    const size_t l2 = strnlen(m2->mnt_path, KORVANE_EXE_TEXT_MAX);
    // Longest path first, so the first entry that prefixes a file name is the
    // most specific mount.
    if (l1 > l2) return -1;
    if (l1 < l2) return 1;
    return 0;
}

int korvane_log_get_mounts(korvane_fd fd, struct korvane_mnt_info **mnt_data_array, int *count)
{
    if (load_exe_mnt(fd) < 0) return -1;
    const std::string_view text = exe_mnt_text(fd);
    int entries = 0;
    for (char c : text)
        entries += c == '\n';
    if (entries == 0) {
        *count = 0;
        return 0;
    }
    auto *mounts = static_cast<struct korvane_mnt_info *>(
        std::calloc(static_cast<size_t>(entries), sizeof(struct korvane_mnt_info)));
    if (!mounts) return -1;
    *mnt_data_array = mounts;

    size_t newline = text.find('\n');
    for (int i = 0; i < entries; i++) {
        size_t pos = newline + 1;
        if (!take_word(text, pos, mounts[i].mnt_type) ||
            !take_word(text, pos, mounts[i].mnt_path)) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: poorly formatted mount table in korvane log file.\n");
            return -1;
        }
        for (char *field : {mounts[i].mnt_type, mounts[i].mnt_path}) {
            const std::string_view stored(field);
            field[unescape_text(stored, field)] = '\0';
        }
        newline = text.find('\n', newline + 1);
    }
    *count = entries;
    std::qsort(mounts, static_cast<size_t>(entries), sizeof(struct korvane_mnt_info),
               korvane_mnt_info_cmp);
    return 0;
}

int korvane_log_put_mounts(korvane_fd fd, struct korvane_mnt_info *mnt_data_array, int count)
{
    char text[KORVANE_EXE_TEXT_MAX] = {0};
    size_t used = 0;
    // Last entry first: a reader sorts them again, and a table that does not
    // fit keeps the entries written before the first one that does not.
    for (int i = count - 1; i >= 0; i--) {
        char type[sizeof mnt_data_array[i].mnt_type + 1] = {0};
        char path[sizeof mnt_data_array[i].mnt_path + 1] = {0};
        std::memcpy(type, mnt_data_array[i].mnt_type, sizeof mnt_data_array[i].mnt_type);
        std::memcpy(path, mnt_data_array[i].mnt_path, sizeof mnt_data_array[i].mnt_path);
        // The whole line (escaped) or none of it.
        size_t line_used = used;
        if (line_used + 2 >= sizeof text) break;
        text[line_used++] = '\n';
        if (!escape_text(type, true, text, sizeof text, &line_used) || line_used + 2 >= sizeof text)
            break;
        text[line_used++] = '\t';
        if (!escape_text(path, true, text, sizeof text, &line_used)) break;
        used = line_used;
    }
    text[used] = '\0';
    const int len = static_cast<int>(used + 1); // with its NUL
    if (korvane_log_dzwrite(fd, KORVANE_REGION_JOB, text, len) != len) {
        fd->state->err = -1;
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: failed to write korvane log mount data.\n");
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Name table.                                                               */

int korvane_log_get_namerecs(void *name_rec_buf, int buf_len, int swap_flag,
                             struct korvane_name_record_ref **hash)
{
    const char *p = static_cast<const char *>(name_rec_buf);
    int consumed = 0;
    // A record is the 8-byte id, the name and its NUL: take it only when the
    // NUL is among the bytes held.
    while (buf_len - consumed > 9) {
        const char *name = p + consumed + sizeof(korvane_record_id);
        const size_t room = static_cast<size_t>(buf_len - consumed) - sizeof(korvane_record_id);
        const void *nul = std::memchr(name, '\0', room);
        if (!nul) break;
        const size_t name_len = static_cast<size_t>(static_cast<const char *>(nul) - name);
        korvane_record_id id;
        std::memcpy(&id, p + consumed, sizeof id);
        if (swap_flag) id = korvane_swap_u64(id);
        if (!add_name(hash, id, name, name_len)) return -1;
        consumed += static_cast<int>(sizeof(korvane_record_id) + name_len + 1);
    }
    return consumed;
}

int korvane_log_get_namerecs_3_00(void *name_rec_buf, int buf_len, int swap_flag,
                                  struct korvane_name_record_ref **hash)
{
    char *p = static_cast<char *>(name_rec_buf);
    int consumed = 0;
    // Old form: the id, a 32-bit name length, the name without a terminator.
    while (buf_len - consumed > 12) {
        uint32_t name_len;
        std::memcpy(&name_len, p + consumed + 8, sizeof name_len);
        if (swap_flag) name_len = korvane_swap_u32(name_len);
        if (static_cast<uint64_t>(buf_len - consumed) < 12 + static_cast<uint64_t>(name_len)) break;
        korvane_record_id id;
        std::memcpy(&id, p + consumed, sizeof id);
        if (swap_flag) id = korvane_swap_u64(id);
        if (!add_name(hash, id, p + consumed + 12, name_len)) return -1;
        consumed += 12 + static_cast<int>(name_len);
    }
    return consumed;
}

void korvane_log_free_namehash(struct korvane_name_record_ref **hash)
{
    struct korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, *hash, ref, tmp)
    {
        HASH_DELETE(hlink, *hash, ref);
        std::free(ref->name_record);
        std::free(ref);
    }
    *hash = nullptr;
}

int korvane_log_get_namehash(korvane_fd fd, struct korvane_name_record_ref **hash)
{
    korvane_fd_int_state *state = fd->state;
    if (fd->name_map.len == 0) return 0;
    if (!state->get_namerecs) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read name hash from korvane log file.\n");
        return -1;
    }
    c_ptr<char> buf(static_cast<char *>(std::calloc(1, kNameBufSz)));
    if (!buf) return -1;
    korvane_log_dzrestart(fd);

    int held = 0;
    for (;;) {
        const int want = kNameBufSz - held;
        const int got = korvane_log_dzread(fd, KORVANE_REGION_NAMES, buf.get() + held, want);
        if (got < 0) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: failed to read name hash from korvane log file.\n");
            return -1;
        }
        held += got;
        const int used = state->get_namerecs(buf.get(), held, fd->swap_flag, hash);
        if (used < 0) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: failed to read name hash from korvane log file.\n");
            return -1;
        }
        held -= used;
        std::memmove(buf.get(), buf.get() + used, static_cast<size_t>(held));
        if (got < want) {
            // The region is finished: a record still held was cut by its end.
            if (held != 0) {
                korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                                 "Error: failed to read name hash from korvane log file.\n");
                return -1;
            }
            return 0;
        }
        // A full buffer the parser cannot take anything from holds one record
        // longer than the buffer: no read can complete it.
        if (held == kNameBufSz) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: failed to read name hash from korvane log file.\n");
            return -1;
        }
    }
}

int korvane_log_put_namehash(korvane_fd fd, struct korvane_name_record_ref *hash)
{
    struct korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, hash, ref, tmp)
    {
        const int len =
            static_cast<int>(sizeof(korvane_record_id) + std::strlen(ref->name_record->name) + 1);
        if (korvane_log_dzwrite(fd, KORVANE_REGION_NAMES, ref->name_record, len) != len) {
            fd->state->err = -1;
            korvane_log_fail(fd, KORVANE_STATUS_IO,
                             "Error: failed to write name hash to korvane log file.\n");
            return -1;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Module regions.                                                           */

int korvane_log_get_mod(korvane_fd fd, korvane_module_id mod_id, void *mod_buf, int mod_buf_sz)
{
    const int id = static_cast<int>(mod_id);
    if (id < 0 || id >= KORVANE_MAX_MODULES) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid Korvane module id.\n");
        return -1;
    }
    if (fd->mod_map[id].len == 0) return 0;
    if (id >= KORVANE_KNOWN_MODULES) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: unknown Korvane module id %d in log file.\n", id);
        return -1;
    }
    // Older record versions pass: the module's record reader upgrades them.
    if (fd->mod_ver[id] > static_cast<uint32_t>(korvane_module_versions[id])) {
        korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                         "Error: invalid %s module log format version (expected %d, got %d)\n",
                         korvane_module_names[id], korvane_module_versions[id],
                         static_cast<int>(fd->mod_ver[id]));
        return -1;
    }
    const int ret = korvane_log_dzread(fd, id, mod_buf, mod_buf_sz);
    if (ret < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read module %s data from korvane log file.\n",
                         korvane_module_names[id]);
        return -1;
    }
    return ret;
}

int korvane_log_put_mod(korvane_fd fd, korvane_module_id mod_id, void *mod_buf, int mod_buf_sz,
                        int ver)
{
    const int id = static_cast<int>(mod_id);
    if (id < 0 || id >= KORVANE_MAX_MODULES) {
        fd->state->err = -1;
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid Korvane module id.\n");
        return -1;
    }
    if (korvane_log_dzwrite(fd, id, mod_buf, mod_buf_sz) != mod_buf_sz) {
        fd->state->err = -1;
        const char *name = korvane_module_names[id] ? korvane_module_names[id] : "UNKNOWN";
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: failed to write module %s data to korvane log file.\n", name);
        return -1;
    }
    fd->mod_ver[id] = static_cast<uint32_t>(ver);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Summaries.                                                                */

void korvane_log_get_modules(korvane_fd fd, struct korvane_mod_info **mods, int *count)
{
    auto *info = static_cast<struct korvane_mod_info *>(
        std::calloc(KORVANE_MAX_MODULES, sizeof(struct korvane_mod_info)));
    if (!info) std::abort();
    int n = 0;
    for (int i = 0; i < KORVANE_KNOWN_MODULES; i++) {
        if (fd->mod_map[i].len == 0) continue;
        info[n].name = korvane_module_names[i];
        info[n].len = static_cast<int>(fd->mod_map[i].len);
        info[n].ver = static_cast<int>(fd->mod_ver[i]);
        info[n].idx = i;
        n++;
    }
    *mods = info;
    *count = n;
}

int korvane_log_get_record(korvane_fd fd, int mod_idx, void **buf)
{
    if (mod_idx < 0 || mod_idx >= KORVANE_MAX_MODULES) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid Korvane module id.\n");
        return -1;
    }
    const struct korvane_mod_logutil_funcs *funcs = mod_logutils[mod_idx];
    if (!funcs || !funcs->log_get_record) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: no record functions for Korvane module id %d.\n", mod_idx);
        return -1;
    }
    return funcs->log_get_record(fd, buf);
}
