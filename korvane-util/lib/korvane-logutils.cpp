/*
 * The log handle: open (header checks, byte order, old module slots), create,
 * close (final flush, header last, removal of a failed log).
 *
 * A handle is a reader (korvane_log_open) or a writer (korvane_log_create). It
 * owns one descriptor (read and written through korvane-log-file.cpp, the
 * unit below this one) and one compression stream with a 1 MiB staging buffer
 * (korvane-log-streams.cpp), and keeps the name table it hands out
 * (korvane_log_get_name_records) until close. Everything that reads or writes
 * log content goes through korvane_log_dzread and korvane_log_dzwrite, which
 * move uncompressed bytes in and out of one region at a time.
 *
 * A writer moves strictly forward through the regions (job, names, modules by
 * id), each region one complete stream, and writes the header last and only
 * when every write succeeded: a crashed or failed writer never leaves a file
 * that looks like a complete log.
 *
 * Everything here is plain C memory (calloc/malloc/free) handed across the C
 * entry points; no function lets an exception out (nothing here throws).
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane-codec.h"
#include "korvane-log-file.h"
#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"

namespace
{

using korvane::c_ptr;

// Versions this library reads, and whether each predates module id 4 (H5D)
// and so stores modules 5..15 in slots 4..14.
struct accepted_version {
    const char *text;
    bool old_slots;
    korvane_get_namerecs_fn parser;
};
const accepted_version kVersions[] = {
    {"3.00", true, korvane_log_get_namerecs_3_00},
    {"3.10", true, korvane_log_get_namerecs},
    {"3.20", false, korvane_log_get_namerecs},
    {"3.21", false, korvane_log_get_namerecs},
};

// A version field matches when its first four bytes are the version and the
// fifth is the NUL that ends it; what follows inside the 8 bytes is not read.
const accepted_version *find_version(const char version[8])
{
    for (const accepted_version &v : kVersions)
        if (std::memcmp(version, v.text, 4) == 0 && version[4] == '\0') return &v;
    return nullptr;
}

// True when the version field of an unreadable file holds a version string
// as a writer of logs leaves it: digits, '.', digits, then NUL to the end of
// the field. Only such a field is quoted in the error message: any other file
// (a text file, another user's file linked in a shared directory) would have
// its first bytes printed.
bool has_version_shape(const char version[8])
{
    size_t i = 0, digits_before = 0, digits_after = 0;
    for (; i < 8 && version[i] >= '0' && version[i] <= '9'; i++)
        digits_before++;
    if (i == 8 || version[i] != '.') return false;
    for (i++; i < 8 && version[i] >= '0' && version[i] <= '9'; i++)
        digits_after++;
    if (digits_before == 0 || digits_after == 0 || i == 8) return false;
    for (; i < 8; i++)
        if (version[i] != '\0') return false;
    return true;
}

void free_handle(korvane_fd fd)
{
    if (!fd) return;
    if (fd->state) {
        korvane_log_dzdestroy(fd);
        std::free(fd->state->exe_mnt_data);
        korvane_log_free_namehash(&fd->state->summary_names);
        korvane_log_free_status(fd);
        std::free(fd->state);
    }
    std::free(fd);
}

// Owns a half-built handle inside open and create, so that every early return
// closes the descriptor and frees the memory. release() hands it to the caller.
class handle_owner
{
  public:
    explicit handle_owner(korvane_fd fd) : fd_(fd) {}
    ~handle_owner()
    {
        if (!fd_) return;
        if (fd_->state && fd_->state->fildes >= 0) {
            ::close(fd_->state->fildes);
            if (fd_->state->creat_flag) ::unlink(fd_->state->logfile_path);
        }
        free_handle(fd_);
    }
    handle_owner(const handle_owner &) = delete;
    handle_owner &operator=(const handle_owner &) = delete;
    korvane_fd get() const { return fd_; }
    // Gives up the half-built handle: its messages become the thread's last
    // error, and null goes to the caller.
    korvane_fd fail()
    {
        korvane_log_set_last_error(fd_);
        return nullptr;
    }
    korvane_fd release()
    {
        korvane_fd fd = fd_;
        fd_ = nullptr;
        return fd;
    }

  private:
    korvane_fd fd_;
};

korvane_fd alloc_handle(const char *name)
{
    auto *fd = static_cast<korvane_fd>(std::calloc(1, sizeof(struct korvane_fd_s)));
    if (!fd) return nullptr;
    fd->state =
        static_cast<korvane_fd_int_state *>(std::calloc(1, sizeof(struct korvane_fd_int_state)));
    if (!fd->state) {
        std::free(fd);
        return nullptr;
    }
    fd->state->fildes = -1;
    std::strncpy(fd->state->logfile_path, name, KORVANE_PATH_MAX - 1);
    return fd;
}

bool is_compressed(int comp_type)
{
    return comp_type == KORVANE_ZLIB_COMP || comp_type == KORVANE_BZIP2_COMP;
}

// Whether the non-empty regions of a handle (job, names, modules) lie behind
// the header without overlapping one another.
bool regions_disjoint(korvane_fd fd)
{
    korvane_log_map maps[KORVANE_MAX_MODULES + 2];
    int n = 0;
    auto add = [&](const korvane_log_map &m) {
        if (m.len > 0) maps[n++] = m;
    };
    add(fd->job_map);
    add(fd->name_map);
    for (const korvane_log_map &m : fd->mod_map)
        add(m);
    for (int i = 0; i < n; i++) {
        // A map past any file offset is left to the reader, which finds no
        // bytes there.
        if (maps[i].len > UINT64_MAX - maps[i].off) continue;
        if (maps[i].off < KORVANE_HEADER_SIZE) return false;
        for (int j = 0; j < i; j++) {
            if (maps[j].len > UINT64_MAX - maps[j].off) continue;
            if (maps[i].off < maps[j].off + maps[j].len && maps[j].off < maps[i].off + maps[i].len)
                return false;
        }
    }
    return true;
}

void swap_map(korvane_log_map &map)
{
    swap64(&map.off);
    swap64(&map.len);
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Header.                                                                   */

namespace
{

// The version string at the start of the file, and the parser of its name
// table; null (the failure recorded on the handle) when it is not one we read.
const accepted_version *read_version(korvane_fd fd)
{
    if (korvane_log_seek(fd, 0) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to seek in korvane log file.\n");
        return nullptr;
    }
    if (korvane_log_read(fd, fd->version, 8) != 8) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: invalid log file (failed to read version).\n");
        return nullptr;
    }
    const accepted_version *version = find_version(fd->version);
    if (!version) {
        korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                         "Error: incompatible korvane file.\n"
                         "Error: expected version %s, but got %s\n",
                         KORVANE_LOG_FORMAT_VERSION,
                         has_version_shape(fd->version) ? fd->version : "no version string");
        return nullptr;
    }
    fd->state->get_namerecs = version->parser;
    return version;
}

// The header in this machine's byte order (the handle's swap_flag set); -1
// when it cannot be read or its magic number is neither order's.
int read_header(korvane_fd fd, struct korvane_header *header)
{
    if (korvane_log_seek(fd, 0) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to seek in korvane log file.\n");
        return -1;
    }
    if (korvane_log_read(fd, header, sizeof *header) != static_cast<int64_t>(sizeof *header)) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read korvane log file header.\n");
        return -1;
    }
    if (header->magic_nr == KORVANE_LOG_MAGIC) {
        fd->swap_flag = 0;
    } else if (static_cast<int64_t>(korvane_swap_u64(static_cast<uint64_t>(header->magic_nr))) ==
               KORVANE_LOG_MAGIC) {
        fd->swap_flag = 1;
        swap32(&header->partial_flag);
        swap_map(header->name_map);
        for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
            swap_map(header->mod_map[i]);
            swap32(&header->mod_ver[i]);
        }
    } else {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: bad magic number in korvane log file.\n");
        return -1;
    }
    return 0;
}

// The header's fields on the handle, in today's module slots.
void store_header(korvane_fd fd, const struct korvane_header &header,
                  const accepted_version *version)
{
    // The compression byte is checked by open: an unknown value must not be
    // stored in the enumeration.
    fd->state->header_comp_byte = header.comp_type;
    fd->comp_type = is_compressed(header.comp_type) || header.comp_type == KORVANE_NO_COMP
                        ? static_cast<korvane_comp_type>(header.comp_type)
                        : KORVANE_NO_COMP;
    fd->partial_flag = static_cast<int>(header.partial_flag);
    fd->name_map = header.name_map;
    std::memcpy(fd->mod_map, header.mod_map, sizeof fd->mod_map);
    std::memcpy(fd->mod_ver, header.mod_ver, sizeof fd->mod_ver);

    if (version->old_slots) {
        // Written before H5D took id 4: slots 4..14 hold modules 5..15 and the
        // old slot 15 has no place any more.
        std::memmove(&fd->mod_map[5], &fd->mod_map[4], 11 * sizeof fd->mod_map[0]);
        std::memmove(&fd->mod_ver[5], &fd->mod_ver[4], 11 * sizeof fd->mod_ver[0]);
        fd->mod_map[4] = {0, 0};
        fd->mod_ver[4] = 0;
    }
}

// The job region has no map entry: it ends where the next region begins,
// or at the end of the file. A map pointing inside the header leaves it
// empty (and the job read reports the log as unreadable) rather than
// letting the length wrap around.
int locate_job_region(korvane_fd fd)
{
    fd->job_map.off = KORVANE_HEADER_SIZE;
    uint64_t job_end = fd->name_map.off;
    if (job_end == 0) {
        for (int i = 0; i < KORVANE_MAX_MODULES && job_end == 0; i++)
            job_end = fd->mod_map[i].off;
    }
    if (job_end == 0) {
        struct stat st;
        if (::fstat(fd->state->fildes, &st) != 0) {
            korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to stat korvane log file.\n");
            return -1;
        }
        job_end = static_cast<uint64_t>(st.st_size);
    }
    fd->job_map.len = job_end > KORVANE_HEADER_SIZE ? job_end - KORVANE_HEADER_SIZE : 0;
    return 0;
}

} // namespace

int korvane_log_get_header(korvane_fd fd)
{
    const accepted_version *version = read_version(fd);
    if (!version) return -1;
    struct korvane_header header;
    if (read_header(fd, &header) < 0) return -1;
    store_header(fd, header, version);
    if (locate_job_region(fd) < 0) return -1;

    // Every region lies behind the header and no two share a byte: a map
    // that points into another region would have it read as its own.
    if (!regions_disjoint(fd)) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT, "Error: korvane log file regions overlap.\n");
        return -1;
    }
    return 0;
}

int korvane_log_put_header(korvane_fd fd)
{
    if (korvane_log_seek(fd, 0) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to seek in korvane log file.\n");
        return -1;
    }
    struct korvane_header header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.version_string, KORVANE_LOG_FORMAT_VERSION,
                sizeof KORVANE_LOG_FORMAT_VERSION);
    header.magic_nr = KORVANE_LOG_MAGIC;
    header.comp_type = static_cast<uint8_t>(fd->comp_type);
    header.partial_flag = static_cast<uint32_t>(fd->partial_flag);
    header.name_map = fd->name_map;
    std::memcpy(header.mod_map, fd->mod_map, sizeof header.mod_map);
    std::memcpy(header.mod_ver, fd->mod_ver, sizeof header.mod_ver);
    if (korvane_log_write(fd, &header, sizeof header) != static_cast<int64_t>(sizeof header)) {
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: failed to write Korvane log file header.\n");
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* The name table the handle keeps.                                          */

// The table is built once and lives until close; a failure to build it ends
// the handle, so this step belongs to the handle rather than the accessors.
void korvane_log_get_name_records(korvane_fd fd, struct korvane_name_record_info **name_records,
                                  int *count)
{
    korvane_fd_int_state *state = fd->state;
    // The names handed out point into the table, which the handle keeps until
    // close; a second call rebuilds the array from the same table.
    if (!state->summary_names && korvane_log_get_namehash(fd, &state->summary_names) < 0) {
        // The caller must not use the handle again; the status outlives it
        // as the thread's last error.
        c_ptr<char> text(strdup(korvane_log_error(fd)));
        korvane_log_close(fd);
        korvane_log_set_last_error_text(text ? text.get() : "");
        return;
    }
    const unsigned int n = HASH_CNT(hlink, state->summary_names);
    auto *info = static_cast<struct korvane_name_record_info *>(
        std::calloc(n > 0 ? n : 1, sizeof(struct korvane_name_record_info)));
    if (!info) std::abort();
    unsigned int i = 0;
    struct korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, state->summary_names, ref, tmp)
    {
        info[i].id = ref->name_record->id;
        info[i].name = ref->name_record->name;
        i++;
    }
    *name_records = info;
    *count = static_cast<int>(n);
}

/* ------------------------------------------------------------------------ */
/* Open, create, close.                                                      */

korvane_fd korvane_log_open(const char *name)
{
    korvane_log_set_last_error_text("");
    if (!name) name = "";
    handle_owner owner(alloc_handle(name));
    korvane_fd fd = owner.get();
    if (!fd) return nullptr;

    // Only a regular file is read: a FIFO or a device would block the reader
    // or feed it without end. O_NONBLOCK keeps the open itself from waiting
    // for a FIFO's writer; it means nothing for a regular file.
    fd->state->fildes = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd->state->fildes < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: failed to open korvane log file %s.\n",
                         name);
        return owner.fail();
    }
    struct stat st;
    if (::fstat(fd->state->fildes, &st) != 0 || !S_ISREG(st.st_mode)) {
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: korvane log file %s is not a regular file.\n", name);
        return owner.fail();
    }
    if (korvane_log_get_header(fd) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: failed to read korvane log file header.\n");
        return owner.fail();
    }
    // get_header maps an unknown compression byte to "none" so the enum never
    // holds a stray value; reject it here, as stream set-up would.
    const int comp_byte = fd->state->header_comp_byte;
    if (!(is_compressed(comp_byte) || comp_byte == KORVANE_NO_COMP)) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: invalid compression type.\n"
                         "Error: failed to initialize decompression data structures.\n");
        return owner.fail();
    }
    if (korvane_log_dzinit(fd) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_NOMEM,
                         "Error: failed to initialize decompression data structures.\n");
        return owner.fail();
    }
    return owner.release();
}

korvane_fd korvane_log_create(const char *name, enum korvane_comp_type comp_type, int partial_flag)
{
    korvane_log_set_last_error_text("");
    if (!name) name = "";
    // Owner-read-only from the start: a log is never writable once it exists.
    const int fildes = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
    if (fildes < 0) {
        char message[KORVANE_PATH_MAX + 64];
        std::snprintf(message, sizeof message, "Error: failed to open korvane log file %s.\n",
                      name);
        korvane_log_set_last_error_text(message);
        return nullptr;
    }
    return korvane_log_create_fd(fildes, name, comp_type, partial_flag);
}

korvane_fd korvane_log_create_fd(int fildes, const char *name, enum korvane_comp_type comp_type,
                                 int partial_flag)
{
    korvane_log_set_last_error_text("");
    if (!name) name = "";
    const int comp = static_cast<int>(comp_type);
    handle_owner owner(alloc_handle(name));
    korvane_fd fd = owner.get();
    if (!fd) {
        ::close(fildes);
        ::unlink(name);
        return nullptr;
    }
    fd->state->fildes = fildes;
    fd->state->creat_flag = 1;
    fd->partial_flag = partial_flag;

    // The header is written at close; regions start right behind it.
    if (korvane_log_seek(fd, KORVANE_HEADER_SIZE) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to seek in korvane log file.\n");
        return owner.fail();
    }
    if (!(is_compressed(comp) || comp == KORVANE_NO_COMP)) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: invalid compression type.\n"
                         "Error: failed to initialize compression data structures.\n");
        return owner.fail();
    }
    fd->comp_type = comp_type;
    if (korvane_log_dzinit(fd) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_NOMEM,
                         "Error: failed to initialize compression data structures.\n");
        return owner.fail();
    }
    return owner.release();
}

void korvane_log_close(korvane_fd fd)
{
    korvane_log_set_last_error_text("");
    if (!fd || !fd->state) return;
    korvane_fd_int_state *state = fd->state;
    // What close reports is its own: failures before it were the caller's to
    // read from the handle.
    korvane_log_clear_error(fd);

    if (state->creat_flag) {
        int flushed = 0;
        if (fd->comp_type == KORVANE_ZLIB_COMP) {
            flushed = state->dz.prev_reg_id == KORVANE_REGION_HEADER
                          ? 0
                          : korvane_log_libz_flush(fd, state->dz.prev_reg_id);
        } else if (fd->comp_type == KORVANE_BZIP2_COMP) {
            flushed = state->dz.prev_reg_id == KORVANE_REGION_HEADER
                          ? 0
                          : korvane_log_bzip2_flush(fd, state->dz.prev_reg_id);
        } else {
            flushed = -1; // this library never writes uncompressed logs
        }
        if (flushed < 0) {
            state->err = -1;
            korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: final flush to log file failed.\n");
        }
        if (state->err != -1 && korvane_log_put_header(fd) < 0) state->err = -1;
    }

    if (state->fildes >= 0) ::close(state->fildes);
    state->fildes = -1;

    if (state->creat_flag && state->err == -1) {
        korvane_log_fail(fd, KORVANE_STATUS_IO, "Unlinking korvane log file %s ...\n",
                         state->logfile_path);
        ::unlink(state->logfile_path);
    }
    korvane_log_set_last_error(fd);
    free_handle(fd);
}
