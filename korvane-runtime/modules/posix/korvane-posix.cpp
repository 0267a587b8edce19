// The POSIX module: one korvane_posix_file record per file that this process
// used through the descriptor calls of the C library (open, read, write,
// seek, stat, mmap, sync, dup, rename, ...), and one rank -1 record per file
// that every process used, after the shared-record reduction.
//
// Descriptors lead to records through the descriptor table of
// korvane-posix-internal.h: an open maps the new descriptor to an open file
// description of the file's record, a dup maps another descriptor to the same
// description (so both move one position), a close unmaps it. Descriptors the
// module never saw opened (inherited ones, sockets, pipes, excluded paths)
// lead nowhere and their calls pass through: the wrappers of descriptor calls
// ask the table without a lock first and then skip the clock and the lock.
//
// Every wrapper returns the real call's result with the errno it left. The
// real call and both clock readings happen outside every lock; the module
// mutex is taken after the call, then the tracing mutex (segments), then the
// core's (records, names).
//
// Calls on one descriptor (reads, writes, seeks, stats, syncs, mmaps) do not
// take the module mutex: they enter the module's gate shared and lock their
// file alone, so that threads working on separate files never wait for each
// other. Everything else (opens, closes, dups, renames, stats of paths, the
// end of the run) takes the mutex with the gate closed, which waits for the
// calls inside and keeps new ones out (korvane::module_gate).
#include "korvane-posix.h"

#include <errno.h>
#include <aio.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "korvane-common.h"
#include "korvane-posix-access.h"
#include "korvane-posix-async.h"
#include "korvane-posix-internal.h"
#include "korvane-sysio.h"
#include "korvane-visibility.h"
#include "korvane-zev-internal.h"
#include "korvane-zev.h"
#include "korvane.h"

// The C library's old stat entry points are not declared by its headers any
// more; programs built against older headers still call them.
extern "C" {
int __xstat(int ver, const char *path, struct stat *buf);
int __xstat64(int ver, const char *path, struct stat64 *buf);
int __lxstat(int ver, const char *path, struct stat *buf);
int __lxstat64(int ver, const char *path, struct stat64 *buf);
int __fxstat(int ver, int fd, struct stat *buf);
int __fxstat64(int ver, int fd, struct stat64 *buf);
int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags);
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags);
// The checking variants that _FORTIFY_SOURCE builds call instead of open
// without a mode, read and pread; declared only by the fortified headers.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t buflen);
}

#define KORVANE_WRAP_TABLE "korvane-posix-wraps.h"
#include "korvane-kit-wrapping.h"

// ---- module state -------------------------------------------------------------

namespace
{

constexpr int POSIX_REC_SIZE = (int)sizeof(struct korvane_posix_file);

struct posix_state {
    korvane::record_tracker<posix_file_record_ref> records; // handles: the descriptor table
    bool traces_filtered;                                   // the dynamic trace filter ran
    // The file looked up last: programs open, stat and reopen one file in a
    // row. References live as long as the state.
    korvane_record_id last_rec_id;
    posix_file_record_ref *last_ref;
};

// The state, every record, reference and open file description are guarded
// by posix_mod.mutex with posix_gate closed, or, for one file's record, state
// and descriptions, by posix_gate entered shared and the file's lock;
// statically initialized, so wrappers may run before main and after shutdown.
korvane::module<posix_state> posix_mod = KORVANE_MODULE_INIT;
korvane::module_gate posix_gate;
int mem_alignment = 0; // KORVANE_MEMALIGN, given by the core at registration

void posix_mpi_redux(void *posix_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                     int shared_rec_count);
void posix_shutdown(void **posix_buf, int *posix_buf_sz);

const korvane::module_info posix_info = {KORVANE_POSIX_MOD, POSIX_REC_SIZE, 1024, &mem_alignment};

// Runs once the state exists: a descriptor table left from an earlier core
// session leads to records that are gone; the trace layer starts with us.
void posix_on_start(void)
{
    posix_fd_clear();
    posix_aio_clear();
    zev_posix_runtime_initialize();
}

// The module mutex with the gate closed, for one scope, whatever the state.
// False (nothing held) only in a thread inside the gate that does not hold it
// closed: a signal handler that interrupted a call on one file; it records
// nothing then.
class posix_lock
{
  public:
    posix_lock() : held_(posix_gate.lock(posix_mod.mutex)) {}
    ~posix_lock()
    {
        if (held_) posix_gate.unlock(posix_mod.mutex);
    }
    explicit operator bool() const { return held_; }
    posix_lock(const posix_lock &) = delete;
    posix_lock &operator=(const posix_lock &) = delete;

  private:
    bool held_;
};

// posix_lock, true when calls are to be recorded: instrumentation is on and
// the module runs (started here on the first call that finds the core
// active), as korvane::active_lock.
class posix_active_lock
{
  public:
    posix_active_lock()
        : active_(exclusive_ && korvane::core_active() &&
                  korvane::ensure_started(posix_mod, posix_info, posix_on_start))
    {
    }
    explicit operator bool() const { return active_; }

  private:
    posix_lock exclusive_;
    bool active_;
};

// The gate entered shared: a call on one descriptor, for one scope.
struct posix_inside : korvane::module_gate::shared {
    posix_inside() : korvane::module_gate::shared(posix_gate, posix_mod.mutex) {}
};

// Keeps errno as the real call left it, whatever the bookkeeping does.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// The reference of the file with record id rec_id named `name`, created with
// its record on first use; null when the record cannot be made (then nothing
// is recorded). Caller holds an active lock.
posix_file_record_ref *posix_file_ref(korvane_record_id rec_id, const char *name)
{
    posix_state *state = posix_mod.state;
    if (state->last_ref && state->last_rec_id == rec_id) return state->last_ref;
    posix_file_record_ref *ref = state->records.by_id(rec_id);
    if (!ref) {
        korvane_fs_info fs_info = {-1, -1, 0, 0};
        ref = state->records.create(KORVANE_POSIX_MOD, posix_mod.rank, rec_id, name, POSIX_REC_SIZE,
                                    &fs_info);
        if (!ref) return nullptr;
        posix_file_init(ref, ref->rec, mem_alignment, fs_info.block_size);
    }
    state->last_rec_id = rec_id;
    state->last_ref = ref;
    return ref;
}

// True when the module runs and the core is active; caller holds the mutex.
POSIX_INLINE bool posix_recording(void)
{
    return posix_mod.state && korvane::core_active();
}

// A description a forked child inherited gets its file's record at its
// first recorded call. Keeps errno, as the hot paths that call it do not.
POSIX_COLD posix_open_file *posix_fd_adopt_inherited(posix_open_file *of)
{
    const int saved_errno = errno;
    posix_file_record_ref *ref =
        posix_file_ref(korvane_core_gen_record_id(of->inherited_name), of->inherited_name);
    if (ref) {
        of->file = ref;
        free(of->inherited_name);
        of->inherited_name = nullptr;
    }
    errno = saved_errno;
    return ref ? of : nullptr;
}

// The description of fd for a call to be recorded, or null. Caller holds the
// mutex and has checked posix_recording().
POSIX_INLINE posix_open_file *posix_fd_recorded(int fd)
{
    posix_open_file *of = posix_fd_lookup(fd);
    if (__builtin_expect(!of || of->file != nullptr, 1)) return of;
    return posix_fd_adopt_inherited(of);
}

// ---- names ----------------------------------------------------------------------

// A file's record name: the cleaned absolute path, worked out before the
// module mutex is taken. Paths relative to a directory descriptor are made
// absolute through the descriptor's link in /proc. `name` is null when the
// path is to be left alone (unresolvable or excluded).
class posix_name
{
  public:
    posix_name(int dirfd, const char *path)
    {
        if (!path || !*path) return;
        const char *full = path;
        if (path[0] != '/' && dirfd != AT_FDCWD) {
            char link[64], dir[PATH_MAX];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, dir, sizeof(dir) - 1);
            if (n <= 0 || dir[0] != '/') return;
            dir[n] = '\0';
            if (snprintf(joined_, sizeof(joined_), "%s/%s", dir, path) >= (int)sizeof(joined_))
                return;
            full = joined_;
        }
        // An absolute path without "//" or "/./" is its own cleaned form: no
        // copy to make.
        if (full[0] == '/' && !strstr(full, "//") && !strstr(full, "/./"))
            name = full;
        else {
            cleaned_ = korvane_clean_file_path(full);
            name = cleaned_ ? cleaned_ : full;
        }
        if (korvane_core_excluded_path(name)) {
            name = nullptr;
            return;
        }
        rec_id = korvane_core_gen_record_id(name);
    }
    ~posix_name() { free(cleaned_); }
    posix_name(const posix_name &) = delete;
    posix_name &operator=(const posix_name &) = delete;

    const char *name = nullptr;
    korvane_record_id rec_id = 0;

  private:
    char *cleaned_ = nullptr;
    char joined_[PATH_MAX + 1];
};

// ---- wrapper frames -----------------------------------------------------------------

bool posix_open_needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Opens: the new descriptor leads to a fresh description of the file's
// record. Whatever the number led to before is stale (its close went unseen)
// and is dropped even when this open is not recorded.
template <typename Real>
int posix_open_frame(int dirfd, const char *path, int flags, bool has_mode, mode_t mode, Real real)
{
    if (!korvane::core_active()) return real();
    double tm1 = korvane::core_wtime();
    int fd = real();
    double tm2 = korvane::core_wtime();
    if (fd < 0) return fd;
    errno_keeper keep;
    posix_name file(dirfd, path);
    posix_active_lock lock;
    if (!lock) {
        posix_fd_close(fd);
        return fd;
    }
    posix_file_record_ref *ref = file.name ? posix_file_ref(file.rec_id, file.name) : nullptr;
    posix_open_file *of = ref ? posix_fd_open(fd, ref, (flags & O_APPEND) != 0) : nullptr;
    if (!of) {
        posix_fd_close(fd);
        return fd;
    }
    posix_count_open(ref, POSIX_OPEN_PLAIN, has_mode, mode, tm1, tm2);
    korvane_instrument_fs_data(-1, file.name, fd);
    return fd;
}

// The first buffer of a vectored call that breaks the memory alignment, or
// else the first buffer: one misaligned buffer makes the call misaligned.
const void *posix_iov_buf(const struct iovec *iov, int iovcnt)
{
    if (!iov || iovcnt <= 0) return nullptr;
    const uintptr_t align = mem_alignment > 0 ? (uintptr_t)mem_alignment : 1;
    for (int i = 0; i < iovcnt; i++)
        if ((uintptr_t)iov[i].iov_base % align != 0) return iov[i].iov_base;
    return iov[0].iov_base;
}

// Where an appending write of ret bytes began: at the end of the file,
// which only the kernel knows; the position after the call tells.
POSIX_COLD int64_t posix_append_start(int fd, int64_t offset, ssize_t ret)
{
    errno_keeper keep;
    const off_t end = korvane_sys_lseek(fd, 0, SEEK_CUR);
    return end >= ret ? (int64_t)(end - ret) : offset;
}

// Hands an access to the POSIX trace layer (tracing is off by default).
POSIX_COLD void posix_trace_access(int io_type, korvane_record_id rec_id, int64_t offset,
                                   int64_t bytes, double tm1, double tm2)
{
    errno_keeper keep;
    if (io_type == KORVANE_IO_READ)
        zev_posix_read(rec_id, offset, bytes, tm1, tm2);
    else
        zev_posix_write(rec_id, offset, bytes, tm1, tm2);
}

// Runs count(of) for a call on descriptor fd that is to be recorded: inside
// the gate with the file's lock held, or, for a description a forked child
// inherited and has not used yet (its record is made now), with the mutex
// and the gate closed. Neither changes errno.
template <typename Count> POSIX_COLD void posix_fd_count_adopting(int fd, Count count)
{
    posix_lock lock;
    if (!lock || !posix_recording()) return;
    if (posix_open_file *of = posix_fd_recorded(fd)) count(of);
}

template <typename Count> POSIX_INLINE void posix_fd_count(int fd, Count count)
{
    {
        posix_inside inside;
        if (!posix_recording()) return;
        posix_open_file *of = posix_fd_lookup(fd);
        if (!of) return;
        if (__builtin_expect(of->file != nullptr, 1)) {
            korvane::module_gate::record_guard guard(inside, of->file->lock);
            if (guard) count(of);
            return;
        }
    }
    posix_fd_count_adopting(fd, count);
}

// What a successful read (read true) or write of ret bytes on description
// of (descriptor fd) leaves in the records; offset as for posix_rw_frame.
//
// The hot path of the module, one copy per direction: it looks the
// descriptor up, locks the file and counts, none of which changes errno; the
// rare steps that call into the C library keep errno themselves.
template <bool read>
POSIX_INLINE void posix_rw_count(posix_open_file *of, int fd, int64_t offset, const void *buf,
                                 ssize_t ret, double tm1, double tm2)
{
    if (offset < 0) {
        offset = of->offset;
        if (!read && __builtin_expect(of->append, 0)) offset = posix_append_start(fd, offset, ret);
        of->offset = offset + ret;
    }
    posix_file_record_ref *file = of->file;
    posix_count_rw<read>(file, offset, ret, buf, tm1, tm2);
    if (__builtin_expect(__atomic_load_n(&zev_posix_running, __ATOMIC_RELAXED), 0))
        posix_trace_access(read ? KORVANE_IO_READ : KORVANE_IO_WRITE, file->rec->base_rec.id,
                           offset, ret, tm1, tm2);
}

template <bool read>
POSIX_INLINE ssize_t posix_rw_record(int fd, int64_t offset, const void *buf, ssize_t ret,
                                     double tm1, double tm2)
{
    posix_fd_count(
        fd, [&](posix_open_file *of) { posix_rw_count<read>(of, fd, offset, buf, ret, tm1, tm2); });
    return ret;
}

// Reads and writes. offset is the explicit file offset, or -1 for a call at
// the description's position (which the call then moves).
template <typename Real>
POSIX_INLINE ssize_t posix_rw_frame(int fd, int io_type, int64_t offset, const void *buf, Real real)
{
    if (!posix_fd_maybe_tracked(fd)) return real();
    double tm1 = korvane::core_wtime();
    ssize_t ret = real();
    double tm2 = korvane::core_wtime();
    if (ret < 0) return ret;
    if (io_type == KORVANE_IO_READ) return posix_rw_record<true>(fd, offset, buf, ret, tm1, tm2);
    return posix_rw_record<false>(fd, offset, buf, ret, tm1, tm2);
}

// Calls on a descriptor that count in one counter (seeks, fstat, mmap,
// syncs). `ok` tells success from the result; `count` may adjust the
// description (a seek moves it) before the counting, and must leave errno
// alone (as the lock and the look-up do).
template <typename Real, typename Ok, typename Count>
auto posix_fd_frame(int fd, Real real, Ok ok, Count count) -> decltype(real())
{
    if (!posix_fd_maybe_tracked(fd)) return real();
    double tm1 = korvane::core_wtime();
    auto ret = real();
    double tm2 = korvane::core_wtime();
    if (!ok(ret)) return ret;
    posix_fd_count(fd, [&](posix_open_file *of) { count(of, ret, tm1, tm2); });
    return ret;
}

template <typename Real> int posix_fstat_frame(int fd, Real real)
{
    return posix_fd_frame(
        fd, real, [](int ret) { return ret == 0; },
        [](posix_open_file *of, int, double tm1, double tm2) {
            posix_count_meta(of->file, POSIX_STATS, tm1, tm2);
        });
}

template <typename Real> int64_t posix_lseek_frame(int fd, Real real)
{
    return posix_fd_frame(
        fd, real, [](int64_t ret) { return ret >= 0; },
        [](posix_open_file *of, int64_t ret, double tm1, double tm2) {
            of->offset = ret;
            posix_count_meta(of->file, POSIX_SEEKS, tm1, tm2);
        });
}

template <typename Real> void *posix_mmap_frame(int fd, Real real)
{
    return posix_fd_frame(
        fd, real, [](void *ret) { return ret != MAP_FAILED; },
        [](posix_open_file *of, void *, double tm1, double tm2) {
            posix_count_meta(of->file, POSIX_MMAPS, tm1, tm2);
        });
}

template <typename Real> int posix_sync_frame(int fd, int counter, Real real)
{
    return posix_fd_frame(
        fd, real, [](int ret) { return ret == 0; },
        [counter](posix_open_file *of, int, double tm1, double tm2) {
            posix_count_sync(of->file, counter, tm1, tm2);
        });
}

// Stats of a path (relative to dirfd unless absolute): a file never opened
// gets its record too.
template <typename Real> int posix_stat_path_frame(int dirfd, const char *path, Real real)
{
    if (!korvane::core_active()) return real();
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret != 0) return ret;
    errno_keeper keep;
    posix_name file(dirfd, path);
    if (!file.name) return ret;
    posix_active_lock lock;
    if (!lock) return ret;
    posix_file_record_ref *ref = posix_file_ref(file.rec_id, file.name);
    if (ref) posix_count_meta(ref, POSIX_STATS, tm1, tm2);
    return ret;
}

// fstatat and its old entry point: an empty path with AT_EMPTY_PATH is the
// descriptor itself.
template <typename Real> int posix_fstatat_frame(int dirfd, const char *path, int flags, Real real)
{
    if ((flags & AT_EMPTY_PATH) && path && path[0] == '\0') return posix_fstat_frame(dirfd, real);
    return posix_stat_path_frame(dirfd, path, real);
}

// Duplications (dup, dup2, dup3, fcntl's F_DUPFD forms): the new descriptor
// leads to the description of the old one. A new number that led somewhere
// before was closed by the call itself (dup2, dup3) or behind our back.
template <typename Real> int posix_dup_frame(int fd, int fd2, Real real)
{
    if (!posix_fd_maybe_tracked(fd) && (fd2 < 0 || !posix_fd_maybe_tracked(fd2))) {
        int ret = real();
        if (ret < 0 || !posix_fd_maybe_tracked(ret)) return ret;
        errno_keeper keep;
        posix_lock lock;
        if (lock) posix_fd_close(ret);
        return ret;
    }
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret < 0 || ret == fd) return ret;
    errno_keeper keep;
    posix_lock lock;
    if (!lock) return ret;
    posix_open_file *of = posix_recording() ? posix_fd_recorded(fd) : nullptr;
    if (!of) {
        posix_fd_close(ret);
        return ret;
    }
    if (!posix_fd_dup(ret, of)) {
        posix_fd_close(ret);
        return ret;
    }
    posix_count_open(of->file, POSIX_OPEN_DUP, false, 0, tm1, tm2);
    return ret;
}

// fcntl and fcntl64: the third argument, when the command has one, is an
// int or a pointer; it is passed on as the C library itself reads it.
template <typename Real> int posix_fcntl_frame(int fd, int cmd, void *arg, Real real)
{
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return posix_dup_frame(fd, -1, real);
    int ret = real();
    if (cmd == F_SETFL && ret != -1 && posix_fd_maybe_tracked(fd)) {
        errno_keeper keep;
        posix_lock lock;
        posix_open_file *of = lock ? posix_fd_lookup(fd) : nullptr;
        if (of) of->append = ((intptr_t)arg & O_APPEND) != 0;
    }
    return ret;
}

// Renames (rename and the renameat forms): both names count, the source as
// a rename source, the target as a rename target that remembers its first
// source. Open descriptors keep the record they were opened on. An exchange
// moves each name to the other: both directions count.
template <typename Real>
int posix_rename_frame(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                       bool exchange, Real real)
{
    if (!korvane::core_active()) return real();
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret != 0) return ret;
    errno_keeper keep;
    posix_name from(olddirfd, oldpath), to(newdirfd, newpath);
    if (!from.name && !to.name) return ret;
    posix_active_lock lock;
    if (!lock) return ret;
    posix_file_record_ref *from_ref = from.name ? posix_file_ref(from.rec_id, from.name) : nullptr;
    posix_file_record_ref *to_ref = to.name ? posix_file_ref(to.rec_id, to.name) : nullptr;
    posix_count_rename(from_ref, to_ref, tm1, tm2);
    if (exchange) posix_count_rename(to_ref, from_ref, tm1, tm2);
    return ret;
}

} // namespace

// ---- wrappers -------------------------------------------------------------------------

// The wrappers of reads, writes, seeks and fstat: in the hot text section,
// with everything they call inlined (the clock, the lock, the look-up and
// the counting rule) except the rare steps, which are kept out of line.
#define POSIX_WRAPPER_HOT __attribute__((hot, flatten))

#define POSIX_OPEN_MODE(flags, mode)                                                               \
    const bool has_mode = posix_open_needs_mode(flags);                                            \
    mode_t mode = 0;                                                                               \
    if (has_mode) {                                                                                \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = (mode_t)va_arg(ap, int);                                                            \
        va_end(ap);                                                                                \
    }

// The mode goes on only when the flags say that the call has one.
extern "C" int KORVANE_WRAPPER(open)(const char *path, int flags, ...)
{
    POSIX_OPEN_MODE(flags, mode);
    return posix_open_frame(AT_FDCWD, path, flags, has_mode, mode, [&] {
        return has_mode ? KORVANE_REAL(open)(path, flags, mode) : KORVANE_REAL(open)(path, flags);
    });
}

extern "C" int KORVANE_WRAPPER(open64)(const char *path, int flags, ...)
{
    POSIX_OPEN_MODE(flags, mode);
    return posix_open_frame(AT_FDCWD, path, flags, has_mode, mode, [&] {
        return has_mode ? KORVANE_REAL(open64)(path, flags, mode)
                        : KORVANE_REAL(open64)(path, flags);
    });
}

extern "C" int KORVANE_WRAPPER(openat)(int dirfd, const char *path, int flags, ...)
{
    POSIX_OPEN_MODE(flags, mode);
    return posix_open_frame(dirfd, path, flags, has_mode, mode, [&] {
        return has_mode ? KORVANE_REAL(openat)(dirfd, path, flags, mode)
                        : KORVANE_REAL(openat)(dirfd, path, flags);
    });
}

extern "C" int KORVANE_WRAPPER(openat64)(int dirfd, const char *path, int flags, ...)
{
    POSIX_OPEN_MODE(flags, mode);
    return posix_open_frame(dirfd, path, flags, has_mode, mode, [&] {
        return has_mode ? KORVANE_REAL(openat64)(dirfd, path, flags, mode)
                        : KORVANE_REAL(openat64)(dirfd, path, flags);
    });
}

#undef POSIX_OPEN_MODE

// The checked opens: a call without a mode (the C library refuses O_CREAT
// and O_TMPFILE there).
extern "C" int KORVANE_WRAPPER(__open_2)(const char *path, int flags)
{
    return posix_open_frame(AT_FDCWD, path, flags, false, 0,
                            [&] { return KORVANE_REAL(__open_2)(path, flags); });
}

extern "C" int KORVANE_WRAPPER(__open64_2)(const char *path, int flags)
{
    return posix_open_frame(AT_FDCWD, path, flags, false, 0,
                            [&] { return KORVANE_REAL(__open64_2)(path, flags); });
}

extern "C" int KORVANE_WRAPPER(__openat_2)(int dirfd, const char *path, int flags)
{
    return posix_open_frame(dirfd, path, flags, false, 0,
                            [&] { return KORVANE_REAL(__openat_2)(dirfd, path, flags); });
}

extern "C" int KORVANE_WRAPPER(__openat64_2)(int dirfd, const char *path, int flags)
{
    return posix_open_frame(dirfd, path, flags, false, 0,
                            [&] { return KORVANE_REAL(__openat64_2)(dirfd, path, flags); });
}

extern "C" int KORVANE_WRAPPER(creat)(const char *path, mode_t mode)
{
    return posix_open_frame(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, true, mode,
                            [&] { return KORVANE_REAL(creat)(path, mode); });
}

extern "C" int KORVANE_WRAPPER(creat64)(const char *path, mode_t mode)
{
    return posix_open_frame(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, true, mode,
                            [&] { return KORVANE_REAL(creat64)(path, mode); });
}

// A close is recorded whatever it returned (the descriptor is gone after any
// error but EBADF, and after EBADF it led nowhere anyway).
extern "C" int KORVANE_WRAPPER(close)(int fd)
{
    if (!posix_fd_maybe_tracked(fd)) return KORVANE_REAL(close)(fd);
    // The number is unmapped before the kernel frees it: once freed, another
    // thread's open may get it back and map it before we could take the lock.
    posix_file_record_ref *file;
    unsigned generation;
    {
        posix_lock lock;
        file = lock ? posix_fd_close(fd) : nullptr;
        generation = posix_mod.generation;
    }
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(close)(fd);
    double tm2 = korvane::core_wtime();
    if (!file) return ret;
    errno_keeper keep;
    const bool was_open = !(ret < 0 && errno == EBADF);
    posix_lock lock;
    // The file state lives as long as the module session that made it.
    if (lock && was_open && posix_recording() && posix_mod.generation == generation)
        posix_count_close(file, tm1, tm2);
    return ret;
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(read)(int fd, void *buf, size_t count)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, -1, buf,
                          [&] { return KORVANE_REAL(read)(fd, buf, count); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(__read_chk)(int fd, void *buf, size_t count,
                                                                 size_t buflen)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, -1, buf,
                          [&] { return KORVANE_REAL(__read_chk)(fd, buf, count, buflen); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(write)(int fd, const void *buf, size_t count)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, -1, buf,
                          [&] { return KORVANE_REAL(write)(fd, buf, count); });
}

// An explicit negative offset fails the call, which is then not recorded.
extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pread)(int fd, void *buf, size_t count,
                                                            off_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, buf,
                          [&] { return KORVANE_REAL(pread)(fd, buf, count, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(__pread_chk)(int fd, void *buf, size_t count,
                                                                  off_t offset, size_t buflen)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, buf, [&] {
        return KORVANE_REAL(__pread_chk)(fd, buf, count, offset, buflen);
    });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(__pread64_chk)(int fd, void *buf, size_t count,
                                                                    off64_t offset, size_t buflen)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, buf, [&] {
        return KORVANE_REAL(__pread64_chk)(fd, buf, count, offset, buflen);
    });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwrite)(int fd, const void *buf, size_t count,
                                                             off_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, offset, buf,
                          [&] { return KORVANE_REAL(pwrite)(fd, buf, count, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pread64)(int fd, void *buf, size_t count,
                                                              off64_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, buf,
                          [&] { return KORVANE_REAL(pread64)(fd, buf, count, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwrite64)(int fd, const void *buf,
                                                               size_t count, off64_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, offset, buf,
                          [&] { return KORVANE_REAL(pwrite64)(fd, buf, count, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(readv)(int fd, const struct iovec *iov,
                                                            int iovcnt)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, -1, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(readv)(fd, iov, iovcnt); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(writev)(int fd, const struct iovec *iov,
                                                             int iovcnt)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, -1, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(writev)(fd, iov, iovcnt); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(preadv)(int fd, const struct iovec *iov,
                                                             int iovcnt, off_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(preadv)(fd, iov, iovcnt, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwritev)(int fd, const struct iovec *iov,
                                                              int iovcnt, off_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(pwritev)(fd, iov, iovcnt, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(preadv64)(int fd, const struct iovec *iov,
                                                               int iovcnt, off64_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(preadv64)(fd, iov, iovcnt, offset); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwritev64)(int fd, const struct iovec *iov,
                                                                int iovcnt, off64_t offset)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(pwritev64)(fd, iov, iovcnt, offset); });
}

// The v2 forms take offset -1 for the description's position.
extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(preadv2)(int fd, const struct iovec *iov,
                                                              int iovcnt, off_t offset, int flags)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset < 0 ? -1 : offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(preadv2)(fd, iov, iovcnt, offset, flags); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwritev2)(int fd, const struct iovec *iov,
                                                               int iovcnt, off_t offset, int flags)
{
    return posix_rw_frame(fd, KORVANE_IO_WRITE, offset < 0 ? -1 : offset,
                          posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(pwritev2)(fd, iov, iovcnt, offset, flags); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(preadv64v2)(int fd, const struct iovec *iov,
                                                                 int iovcnt, off64_t offset,
                                                                 int flags)
{
    return posix_rw_frame(fd, KORVANE_IO_READ, offset < 0 ? -1 : offset, posix_iov_buf(iov, iovcnt),
                          [&] { return KORVANE_REAL(preadv64v2)(fd, iov, iovcnt, offset, flags); });
}

extern "C" POSIX_WRAPPER_HOT ssize_t KORVANE_WRAPPER(pwritev64v2)(int fd, const struct iovec *iov,
                                                                  int iovcnt, off64_t offset,
                                                                  int flags)
{
    return posix_rw_frame(
        fd, KORVANE_IO_WRITE, offset < 0 ? -1 : offset, posix_iov_buf(iov, iovcnt),
        [&] { return KORVANE_REAL(pwritev64v2)(fd, iov, iovcnt, offset, flags); });
}

extern "C" POSIX_WRAPPER_HOT off_t KORVANE_WRAPPER(lseek)(int fd, off_t offset, int whence)
{
    return (off_t)posix_lseek_frame(
        fd, [&] { return (int64_t)KORVANE_REAL(lseek)(fd, offset, whence); });
}

extern "C" POSIX_WRAPPER_HOT off64_t KORVANE_WRAPPER(lseek64)(int fd, off64_t offset, int whence)
{
    return (off64_t)posix_lseek_frame(
        fd, [&] { return (int64_t)KORVANE_REAL(lseek64)(fd, offset, whence); });
}

extern "C" int KORVANE_WRAPPER(stat)(const char *path, struct stat *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(stat)(path, buf); });
}

extern "C" int KORVANE_WRAPPER(stat64)(const char *path, struct stat64 *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(stat64)(path, buf); });
}

extern "C" int KORVANE_WRAPPER(lstat)(const char *path, struct stat *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(lstat)(path, buf); });
}

extern "C" int KORVANE_WRAPPER(lstat64)(const char *path, struct stat64 *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(lstat64)(path, buf); });
}

extern "C" POSIX_WRAPPER_HOT int KORVANE_WRAPPER(fstat)(int fd, struct stat *buf)
{
    return posix_fstat_frame(fd, [&] { return KORVANE_REAL(fstat)(fd, buf); });
}

extern "C" POSIX_WRAPPER_HOT int KORVANE_WRAPPER(fstat64)(int fd, struct stat64 *buf)
{
    return posix_fstat_frame(fd, [&] { return KORVANE_REAL(fstat64)(fd, buf); });
}

extern "C" int KORVANE_WRAPPER(fstatat)(int dirfd, const char *path, struct stat *buf, int flags)
{
    return posix_fstatat_frame(dirfd, path, flags,
                               [&] { return KORVANE_REAL(fstatat)(dirfd, path, buf, flags); });
}

extern "C" int KORVANE_WRAPPER(fstatat64)(int dirfd, const char *path, struct stat64 *buf,
                                          int flags)
{
    return posix_fstatat_frame(dirfd, path, flags,
                               [&] { return KORVANE_REAL(fstatat64)(dirfd, path, buf, flags); });
}

extern "C" int KORVANE_WRAPPER(__xstat)(int ver, const char *path, struct stat *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(__xstat)(ver, path, buf); });
}

extern "C" int KORVANE_WRAPPER(__xstat64)(int ver, const char *path, struct stat64 *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(__xstat64)(ver, path, buf); });
}

extern "C" int KORVANE_WRAPPER(__lxstat)(int ver, const char *path, struct stat *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(__lxstat)(ver, path, buf); });
}

extern "C" int KORVANE_WRAPPER(__lxstat64)(int ver, const char *path, struct stat64 *buf)
{
    return posix_stat_path_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(__lxstat64)(ver, path, buf); });
}

extern "C" int KORVANE_WRAPPER(__fxstat)(int ver, int fd, struct stat *buf)
{
    return posix_fstat_frame(fd, [&] { return KORVANE_REAL(__fxstat)(ver, fd, buf); });
}

extern "C" int KORVANE_WRAPPER(__fxstat64)(int ver, int fd, struct stat64 *buf)
{
    return posix_fstat_frame(fd, [&] { return KORVANE_REAL(__fxstat64)(ver, fd, buf); });
}

extern "C" int KORVANE_WRAPPER(__fxstatat)(int ver, int dirfd, const char *path, struct stat *buf,
                                           int flags)
{
    return posix_fstatat_frame(
        dirfd, path, flags, [&] { return KORVANE_REAL(__fxstatat)(ver, dirfd, path, buf, flags); });
}

extern "C" int KORVANE_WRAPPER(__fxstatat64)(int ver, int dirfd, const char *path,
                                             struct stat64 *buf, int flags)
{
    return posix_fstatat_frame(dirfd, path, flags, [&] {
        return KORVANE_REAL(__fxstatat64)(ver, dirfd, path, buf, flags);
    });
}

extern "C" void *KORVANE_WRAPPER(mmap)(void *addr, size_t length, int prot, int flags, int fd,
                                       off_t offset)
{
    if (flags & MAP_ANONYMOUS) return KORVANE_REAL(mmap)(addr, length, prot, flags, fd, offset);
    return posix_mmap_frame(
        fd, [&] { return KORVANE_REAL(mmap)(addr, length, prot, flags, fd, offset); });
}

extern "C" void *KORVANE_WRAPPER(mmap64)(void *addr, size_t length, int prot, int flags, int fd,
                                         off64_t offset)
{
    if (flags & MAP_ANONYMOUS) return KORVANE_REAL(mmap64)(addr, length, prot, flags, fd, offset);
    return posix_mmap_frame(
        fd, [&] { return KORVANE_REAL(mmap64)(addr, length, prot, flags, fd, offset); });
}

extern "C" int KORVANE_WRAPPER(fsync)(int fd)
{
    return posix_sync_frame(fd, POSIX_FSYNCS, [&] { return KORVANE_REAL(fsync)(fd); });
}

extern "C" int KORVANE_WRAPPER(fdatasync)(int fd)
{
    return posix_sync_frame(fd, POSIX_FDSYNCS, [&] { return KORVANE_REAL(fdatasync)(fd); });
}

extern "C" int KORVANE_WRAPPER(dup)(int fd)
{
    return posix_dup_frame(fd, -1, [&] { return KORVANE_REAL(dup)(fd); });
}

extern "C" int KORVANE_WRAPPER(dup2)(int fd, int fd2)
{
    return posix_dup_frame(fd, fd2, [&] { return KORVANE_REAL(dup2)(fd, fd2); });
}

extern "C" int KORVANE_WRAPPER(dup3)(int fd, int fd2, int flags)
{
    return posix_dup_frame(fd, fd2, [&] { return KORVANE_REAL(dup3)(fd, fd2, flags); });
}

extern "C" int KORVANE_WRAPPER(fcntl)(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return posix_fcntl_frame(fd, cmd, arg, [&] { return KORVANE_REAL(fcntl)(fd, cmd, arg); });
}

extern "C" int KORVANE_WRAPPER(fcntl64)(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return posix_fcntl_frame(fd, cmd, arg, [&] { return KORVANE_REAL(fcntl64)(fd, cmd, arg); });
}

// The descriptor of a stream that the STDIO module tracks under a file's
// name: from now on the descriptor's own calls count for that file too. The
// standard streams ("<STDOUT>" and the others) are inherited descriptors and
// are left alone.
extern "C" int KORVANE_WRAPPER(fileno)(FILE *stream)
{
    if (!korvane::core_active()) return KORVANE_REAL(fileno)(stream);
    double tm1 = korvane::core_wtime();
    int fd = KORVANE_REAL(fileno)(stream);
    double tm2 = korvane::core_wtime();
    if (fd < 0) return fd;
    errno_keeper keep;
    const char *name = korvane_kit_stream_record_name(stream);
    if (!name || name[0] == '<') return fd;
    const korvane_record_id rec_id = korvane_core_gen_record_id(name);
    posix_active_lock lock;
    if (!lock) return fd;
    posix_open_file *of = posix_fd_recorded(fd);
    if (!of || of->file->rec->base_rec.id != rec_id) {
        posix_file_record_ref *ref = posix_file_ref(rec_id, name);
        of = ref ? posix_fd_open(fd, ref, false) : nullptr;
        if (!of) {
            posix_fd_close(fd);
            return fd;
        }
        // The stream may have moved the descriptor already.
        off_t position = korvane_sys_lseek(fd, 0, SEEK_CUR);
        of->offset = position > 0 ? position : 0;
    }
    posix_count_open(of->file, POSIX_OPEN_FILENO, false, 0, tm1, tm2);
    return fd;
}

extern "C" int KORVANE_WRAPPER(rename)(const char *oldpath, const char *newpath)
{
    return posix_rename_frame(AT_FDCWD, oldpath, AT_FDCWD, newpath, false,
                              [&] { return KORVANE_REAL(rename)(oldpath, newpath); });
}

// ---- what the module answers for the others (through the kit) -------------------

namespace
{

// A descriptor that the C library closes out of our sight (fclose of a
// stream): it must lead nowhere before the kernel frees the number, as in
// close(); its file is counted afterwards by posix_fd_closed.
korvane_fd_ticket posix_fd_closing(int fd)
{
    korvane_fd_ticket ticket = {nullptr, 0, KORVANE_POSIX_MOD};
    if (!posix_fd_maybe_tracked(fd)) return ticket;
    posix_lock lock;
    if (!lock) return ticket;
    ticket.file = posix_fd_close(fd);
    ticket.generation = posix_mod.generation;
    return ticket;
}

void posix_fd_closed(korvane_fd_ticket ticket, double tm1, double tm2)
{
    if (!ticket.file) return;
    errno_keeper keep;
    posix_lock lock;
    // The file state lives as long as the module session that made it.
    if (lock && posix_recording() && posix_mod.generation == ticket.generation)
        posix_count_close(static_cast<posix_file_record_ref *>(ticket.file), tm1, tm2);
}

// The name under which the module recorded an open descriptor, or null.
const char *posix_fd_record_name(int fd)
{
    if (!posix_fd_maybe_tracked(fd)) return nullptr;
    posix_lock lock;
    if (!lock || !posix_recording()) return nullptr;
    // A descriptor a forked child inherited gets its record now: the name
    // handed out must be the core's, which lives as long as the log.
    posix_open_file *of = posix_fd_recorded(fd);
    return of ? korvane_core_lookup_record_name(of->file->rec->base_rec.id) : nullptr;
}

// What the dynamic trace filter asks of a traced file: its plain accesses.
// Every file this module hands to the POSIX trace layer has a record; a
// segment some other caller reported gets an empty mix (no accesses: its
// traces go).
int posix_access_mix(korvane_record_id rec_id, korvane_access_mix *mix)
{
    *mix = korvane_access_mix{0, 0, 0};
    posix_lock lock;
    if (!posix_mod.state) return -1;
    posix_file_record_ref *ref = posix_mod.state->records.by_id(rec_id);
    if (ref) posix_access_mix_of(ref->rec, mix);
    return 0;
}

} // namespace

// ---- the end of the run -------------------------------------------------------------

namespace
{

// The dynamic trace filter runs once, on this process's own counters: before
// the reduction replaces rank 0's copies of shared records, and before the
// core shuts the POSIX trace layer down (the module's callbacks run first).
void posix_filter_traces_once(void)
{
    if (posix_mod.state->traces_filtered) return;
    posix_mod.state->traces_filtered = true;
    zev_posix_filter_dynamic_traces();
}

void posix_mpi_redux(void *posix_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                     int shared_rec_count)
{
    // With the gate closed throughout: no call on a file may change a record
    // while the reduction reads it.
    posix_lock lock;
    KORVANE_CHECK(lock && posix_mod.state);
    posix_filter_traces_once();
    korvane::reduce_module(posix_mod, posix_record_layout, posix_buf, mod_comm, shared_recs,
                           shared_rec_count);
}

void posix_shutdown(void ** /* left at the slice */, int *posix_buf_sz)
{
    posix_lock lock;
    KORVANE_CHECK(lock && posix_mod.state);
    posix_filter_traces_once();
    posix_fd_clear();
    posix_aio_clear();
    korvane::shutdown_module(posix_mod, POSIX_REC_SIZE, posix_buf_sz,
                             [](posix_file_record_ref *ref) { posix_file_release(ref); });
}

} // namespace

// ---- a forked child -------------------------------------------------------------------
//
// A descriptor the child inherited and uses leads, in the child's own log, to
// a record of the same file holding the child's calls on it: its reads,
// writes, seeks, syncs and close, and no open (the parent opened it).
// Descriptors that share one description in the parent (dup) share one in
// the child, and the position goes on from the parent's. The parent's table
// is read only when the module mutex was free at the fork: otherwise a
// thread that is gone may have left it half changed, and the child starts
// without its inherited descriptors.

namespace
{

struct inherited_descriptor {
    int fd;
    const posix_open_file *parent_description; // identity only, never read
    char *name;
    int64_t offset;
    bool append;
};
inherited_descriptor *inherited = nullptr;
int inherited_count = 0;

// Copies what the child needs of the parent's descriptor table (names from
// the parent's core). Memory that cannot be had leaves descriptors out.
void keep_inherited_descriptors(void)
{
    int count = 0;
    for (int fd = 0; fd < POSIX_FD_LIMIT; fd += POSIX_FD_CHUNK)
        if (posix_fd_chunks[fd / POSIX_FD_CHUNK])
            for (int i = 0; i < POSIX_FD_CHUNK; i++)
                if (posix_fd_lookup(fd + i)) count++;
    if (count == 0) return;
    inherited = static_cast<inherited_descriptor *>(calloc(count, sizeof(*inherited)));
    if (!inherited) return;
    for (int fd = 0; fd < POSIX_FD_LIMIT && inherited_count < count; fd++) {
        if (!posix_fd_chunks[fd / POSIX_FD_CHUNK]) {
            fd += POSIX_FD_CHUNK - 1;
            continue;
        }
        const posix_open_file *of = posix_fd_lookup(fd);
        if (!of) continue;
        const char *name =
            of->file ? korvane_core_inherited_name(of->file->rec->base_rec.id) : of->inherited_name;
        char *copy = name ? strdup(name) : nullptr;
        if (!copy) continue;
        inherited[inherited_count++] = {fd, of, copy, of->offset, of->append};
    }
}

void posix_forget_in_child(int child_records)
{
    posix_state *parent_state = nullptr;
    // Whole only when no thread was inside the gate either: a call on one
    // file may have been moving a description's position.
    const bool no_call_inside = posix_gate.reset_after_fork();
    if (korvane::forget_in_child(posix_mod, &parent_state) && no_call_inside && parent_state &&
        child_records)
        keep_inherited_descriptors();
    posix_fd_forget();
}

// In a child that records, once its core is up: the module starts (its
// start clears the table) and every inherited descriptor is mapped to a
// description without a record yet, which gets one at its first recorded
// call (posix_fd_recorded). A descriptor the child only closes, as daemons
// do with everything they inherit, leaves no record.
void posix_resume_in_child(void)
{
    if (!inherited) return;
    {
        posix_active_lock lock;
        for (int i = 0; lock && i < inherited_count; i++) {
            inherited_descriptor &d = inherited[i];
            posix_open_file *shared = nullptr;
            for (int j = 0; j < i && !shared; j++)
                if (inherited[j].parent_description == d.parent_description)
                    shared = posix_fd_lookup(inherited[j].fd);
            if (shared) {
                posix_fd_dup(d.fd, shared);
            } else {
                posix_fd_inherit(d.fd, d.name, d.offset, d.append);
                d.name = nullptr; // the description's now
            }
        }
    }
    for (int i = 0; i < inherited_count; i++)
        free(inherited[i].name);
    free(inherited);
    inherited = nullptr;
    inherited_count = 0;
}

const korvane_module_def posix_def = {
    .mod_id = KORVANE_POSIX_MOD,
    .fork_drop = posix_forget_in_child,
    .fork_resume = posix_resume_in_child,
    .redux = posix_mpi_redux,
    .shutdown = posix_shutdown,
    .fd_record_name = posix_fd_record_name,
    .fd_closing = posix_fd_closing,
    .fd_closed = posix_fd_closed,
    .access_mix = posix_access_mix,
};
KORVANE_DEFINE_MODULE(posix_def)

} // namespace

// ---- shutdown benchmark hooks ----------------------------------------------------------

extern "C" int korvane_posix_bench_restart(void)
{
    posix_lock lock;
    // The state of an earlier core leads into memory that is gone.
    if (lock && posix_mod.state) {
        posix_fd_clear();
        posix_mod.state->records.each([](posix_file_record_ref *ref) { posix_file_release(ref); });
        posix_mod.state->records.clear();
        free(posix_mod.state);
        posix_mod.state = nullptr;
    }
    posix_active_lock active;
    return active ? posix_mod.rank : -1;
}

extern "C" void korvane_posix_bench_file(const char *name, int64_t offset, int64_t size)
{
    posix_active_lock lock;
    if (!lock) return;
    posix_file_record_ref *ref = posix_file_ref(korvane_core_gen_record_id(name), name);
    if (!ref) return;
    posix_count_open(ref, POSIX_OPEN_PLAIN, true, 0644, 1.0, 1.5);
    posix_access a = {KORVANE_IO_WRITE, offset, size, nullptr, 2.0, 3.0};
    posix_count_access(ref, &a);
    if (__atomic_load_n(&zev_posix_running, __ATOMIC_RELAXED))
        zev_posix_write(ref->rec->base_rec.id, offset, size, a.tm1, a.tm2);
    posix_count_close(ref, 3.0, 3.5);
}

// ---- the calls of today's tools and language runtimes --------------------------------

// statx names its file as fstatat does; with AT_EMPTY_PATH, an empty path
// (or, on newer kernels, none) is the descriptor itself.
extern "C" int KORVANE_WRAPPER(statx)(int dirfd, const char *path, int flags, unsigned int mask,
                                      struct statx *buf)
{
    auto real = [&] { return KORVANE_REAL(statx)(dirfd, path, flags, mask, buf); };
    if ((flags & AT_EMPTY_PATH) && (!path || path[0] == '\0'))
        return posix_fstat_frame(dirfd, real);
    return posix_stat_path_frame(dirfd, path, real);
}

extern "C" int KORVANE_WRAPPER(renameat)(int olddirfd, const char *oldpath, int newdirfd,
                                         const char *newpath)
{
    return posix_rename_frame(olddirfd, oldpath, newdirfd, newpath, false, [&] {
        return KORVANE_REAL(renameat)(olddirfd, oldpath, newdirfd, newpath);
    });
}

extern "C" int KORVANE_WRAPPER(renameat2)(int olddirfd, const char *oldpath, int newdirfd,
                                          const char *newpath, unsigned int flags)
{
    return posix_rename_frame(
        olddirfd, oldpath, newdirfd, newpath, (flags & RENAME_EXCHANGE) != 0,
        [&] { return KORVANE_REAL(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags); });
}

// ---- truncations, preallocations and removals ------------------------------------------
//
// The record has no counter for them: each adds its time to the file's
// metadata time. A path that was never opened gets its record, as a stat's.

namespace
{

template <typename Real> int posix_fd_meta_frame(int fd, Real real)
{
    return posix_fd_frame(
        fd, real, [](int ret) { return ret == 0; },
        [](posix_open_file *of, int, double tm1, double tm2) {
            posix_count_meta_time(of->file, tm1, tm2);
        });
}

template <typename Real> int posix_path_meta_frame(int dirfd, const char *path, Real real)
{
    if (!korvane::core_active()) return real();
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret != 0) return ret;
    errno_keeper keep;
    posix_name file(dirfd, path);
    if (!file.name) return ret;
    posix_active_lock lock;
    if (!lock) return ret;
    posix_file_record_ref *ref = posix_file_ref(file.rec_id, file.name);
    if (ref) posix_count_meta_time(ref, tm1, tm2);
    return ret;
}

// Whether path names a directory (not following a last symbolic link), asked
// of the kernel directly so that the question is no stat of the program's.
bool posix_names_directory(const char *path)
{
    errno_keeper keep;
    struct stat st;
    return path && syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

} // namespace

extern "C" int KORVANE_WRAPPER(truncate)(const char *path, off_t length)
{
    return posix_path_meta_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(truncate)(path, length); });
}

extern "C" int KORVANE_WRAPPER(truncate64)(const char *path, off64_t length)
{
    return posix_path_meta_frame(AT_FDCWD, path,
                                 [&] { return KORVANE_REAL(truncate64)(path, length); });
}

extern "C" int KORVANE_WRAPPER(ftruncate)(int fd, off_t length)
{
    return posix_fd_meta_frame(fd, [&] { return KORVANE_REAL(ftruncate)(fd, length); });
}

extern "C" int KORVANE_WRAPPER(ftruncate64)(int fd, off64_t length)
{
    return posix_fd_meta_frame(fd, [&] { return KORVANE_REAL(ftruncate64)(fd, length); });
}

extern "C" int KORVANE_WRAPPER(fallocate)(int fd, int mode, off_t offset, off_t len)
{
    return posix_fd_meta_frame(fd, [&] { return KORVANE_REAL(fallocate)(fd, mode, offset, len); });
}

extern "C" int KORVANE_WRAPPER(fallocate64)(int fd, int mode, off64_t offset, off64_t len)
{
    return posix_fd_meta_frame(fd,
                               [&] { return KORVANE_REAL(fallocate64)(fd, mode, offset, len); });
}

// posix_fallocate returns an error number instead of setting errno: 0 is
// success all the same.
extern "C" int KORVANE_WRAPPER(posix_fallocate)(int fd, off_t offset, off_t len)
{
    return posix_fd_meta_frame(fd, [&] { return KORVANE_REAL(posix_fallocate)(fd, offset, len); });
}

extern "C" int KORVANE_WRAPPER(posix_fallocate64)(int fd, off64_t offset, off64_t len)
{
    return posix_fd_meta_frame(fd,
                               [&] { return KORVANE_REAL(posix_fallocate64)(fd, offset, len); });
}

// Removals of files; a directory's removal (unlinkat with AT_REMOVEDIR, a
// remove of a directory) is no file's and passes through.
extern "C" int KORVANE_WRAPPER(unlink)(const char *path)
{
    return posix_path_meta_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(unlink)(path); });
}

extern "C" int KORVANE_WRAPPER(unlinkat)(int dirfd, const char *path, int flags)
{
    if (flags & AT_REMOVEDIR) return KORVANE_REAL(unlinkat)(dirfd, path, flags);
    return posix_path_meta_frame(dirfd, path,
                                 [&] { return KORVANE_REAL(unlinkat)(dirfd, path, flags); });
}

extern "C" int KORVANE_WRAPPER(remove)(const char *path)
{
    if (!korvane::core_active() || posix_names_directory(path)) return KORVANE_REAL(remove)(path);
    return posix_path_meta_frame(AT_FDCWD, path, [&] { return KORVANE_REAL(remove)(path); });
}

// ---- copies between descriptors --------------------------------------------------------
//
// copy_file_range, sendfile and splice move bytes between two descriptors
// inside the kernel: a read of the source file and a write of the target
// file, each in its file's record (and trace), each taking the call's time.
// An end given an offset pointer reads or writes at that offset and keeps
// its position; an end without one works at its position and moves it. The
// other end of a splice is a pipe, of a sendfile possibly a socket: nothing
// recorded there.

namespace
{

template <typename Real>
ssize_t posix_copy_frame(int in_fd, int64_t in_offset, int out_fd, int64_t out_offset, Real real)
{
    if (!posix_fd_maybe_tracked(in_fd) && !posix_fd_maybe_tracked(out_fd)) return real();
    double tm1 = korvane::core_wtime();
    ssize_t ret = real();
    double tm2 = korvane::core_wtime();
    if (ret < 0) return ret;
    if (posix_fd_maybe_tracked(in_fd))
        posix_rw_record<true>(in_fd, in_offset, nullptr, ret, tm1, tm2);
    if (posix_fd_maybe_tracked(out_fd))
        posix_rw_record<false>(out_fd, out_offset, nullptr, ret, tm1, tm2);
    return ret;
}

// The offset a call reads or writes at: the pointed-to one (read before the
// call moves it), or -1 for the descriptor's position.
template <typename Off> int64_t posix_copy_offset(const Off *offset)
{
    return offset && *offset >= 0 ? (int64_t)*offset : -1;
}

} // namespace

extern "C" ssize_t KORVANE_WRAPPER(copy_file_range)(int infd, off64_t *pinoff, int outfd,
                                                    off64_t *poutoff, size_t length,
                                                    unsigned int flags)
{
    return posix_copy_frame(
        infd, posix_copy_offset(pinoff), outfd, posix_copy_offset(poutoff),
        [&] { return KORVANE_REAL(copy_file_range)(infd, pinoff, outfd, poutoff, length, flags); });
}

extern "C" ssize_t KORVANE_WRAPPER(sendfile)(int out_fd, int in_fd, off_t *offset, size_t count)
{
    return posix_copy_frame(in_fd, posix_copy_offset(offset), out_fd, -1,
                            [&] { return KORVANE_REAL(sendfile)(out_fd, in_fd, offset, count); });
}

extern "C" ssize_t KORVANE_WRAPPER(sendfile64)(int out_fd, int in_fd, off64_t *offset, size_t count)
{
    return posix_copy_frame(in_fd, posix_copy_offset(offset), out_fd, -1,
                            [&] { return KORVANE_REAL(sendfile64)(out_fd, in_fd, offset, count); });
}

extern "C" ssize_t KORVANE_WRAPPER(splice)(int fdin, off64_t *offin, int fdout, off64_t *offout,
                                           size_t len, unsigned int flags)
{
    return posix_copy_frame(fdin, posix_copy_offset(offin), fdout, posix_copy_offset(offout), [&] {
        return KORVANE_REAL(splice)(fdin, offin, fdout, offout, len, flags);
    });
}

// ---- asynchronous requests ---------------------------------------------------------------
//
// A thread of the C library does an asynchronous request's work, out of
// every wrapper's sight. A request on a recorded descriptor is noted at its
// submission and counted when the program collects its result (aio_return):
// a read or write of the bytes it moved at its offset, traced like any
// other, timed from submission to collection (the overlap rule keeps
// requests in flight together from counting their common time twice); a
// sync request as an fsync or fdatasync. A request that failed, was
// cancelled or is never collected counts nothing (see korvane-posix-async.h).

namespace
{

// Notes one submitted request; caller holds the module mutex.
void posix_aio_note(const void *cb, int fd, posix_aio_kind kind, int64_t offset, double tm1)
{
    if (!posix_recording()) return;
    posix_open_file *of = posix_fd_recorded(fd);
    if (!of) return;
    posix_aio_request r = {cb, of->file, posix_mod.generation, fd, kind, offset, tm1};
    posix_aio_add(&r);
}

template <typename Cb, typename Real>
int posix_aio_submit_frame(Cb *cb, posix_aio_kind kind, Real real)
{
    if (!cb || !posix_fd_maybe_tracked(cb->aio_fildes)) return real();
    double tm1 = korvane::core_wtime();
    int ret = real();
    if (ret != 0) return ret;
    errno_keeper keep;
    posix_lock lock;
    posix_aio_note(cb, cb->aio_fildes, kind, (int64_t)cb->aio_offset, tm1);
    return ret;
}

template <typename Cb, typename Real> int posix_lio_frame(Cb *const list[], int nent, Real real)
{
    if (!list || nent <= 0 || !korvane::core_active()) return real();
    double tm1 = korvane::core_wtime();
    int ret = real();
    // EIO: some requests were queued and some failed (those count nothing
    // when collected); any other failure queued none.
    if (ret != 0 && errno != EIO) return ret;
    errno_keeper keep;
    posix_lock lock;
    for (int i = 0; i < nent; i++) {
        Cb *cb = list[i];
        if (!cb || (cb->aio_lio_opcode != LIO_READ && cb->aio_lio_opcode != LIO_WRITE)) continue;
        if (!posix_fd_maybe_tracked(cb->aio_fildes)) continue;
        posix_aio_note(cb, cb->aio_fildes,
                       cb->aio_lio_opcode == LIO_READ ? POSIX_AIO_READ : POSIX_AIO_WRITE,
                       (int64_t)cb->aio_offset, tm1);
    }
    return ret;
}

// Counts a collected request; caller holds the module mutex.
void posix_aio_count(const posix_aio_request &r, ssize_t ret, double tm2)
{
    if (!posix_recording() || r.generation != posix_mod.generation) return;
    posix_file_record_ref *file = r.file;
    switch (r.kind) {
    case POSIX_AIO_READ:
    case POSIX_AIO_WRITE: {
        const bool read = r.kind == POSIX_AIO_READ;
        if (read)
            posix_count_rw<true>(file, r.offset, ret, nullptr, r.submitted, tm2);
        else
            posix_count_rw<false>(file, r.offset, ret, nullptr, r.submitted, tm2);
        if (__atomic_load_n(&zev_posix_running, __ATOMIC_RELAXED))
            posix_trace_access(read ? KORVANE_IO_READ : KORVANE_IO_WRITE, file->rec->base_rec.id,
                               r.offset, ret, r.submitted, tm2);
        break;
    }
    case POSIX_AIO_FSYNC:
        posix_count_sync(file, POSIX_FSYNCS, r.submitted, tm2);
        break;
    case POSIX_AIO_FDSYNC:
        posix_count_sync(file, POSIX_FDSYNCS, r.submitted, tm2);
        break;
    }
}

template <typename Real> ssize_t posix_aio_return_frame(const void *cb, Real real)
{
    ssize_t ret = real();
    if (!korvane::core_active()) return ret;
    double tm2 = korvane::core_wtime();
    errno_keeper keep;
    posix_lock lock;
    posix_aio_request r;
    if (!posix_aio_take(cb, &r)) return ret;
    if (ret >= 0) posix_aio_count(r, ret, tm2);
    return ret;
}

// A request that ended in failure (or was cancelled) leaves the table as
// soon as the program learns so: it may never collect it.
template <typename Real> int posix_aio_error_frame(const void *cb, Real real)
{
    int ret = real();
    if (ret == 0 || ret == EINPROGRESS || ret == -1 || !korvane::core_active()) return ret;
    errno_keeper keep;
    posix_lock lock;
    posix_aio_request r;
    posix_aio_take(cb, &r);
    return ret;
}

// Cancelled requests never complete.
template <typename Real> int posix_aio_cancel_frame(int fd, const void *cb, Real real)
{
    int ret = real();
    if (ret != AIO_CANCELED || !korvane::core_active()) return ret;
    errno_keeper keep;
    posix_lock lock;
    posix_aio_request r;
    if (cb)
        posix_aio_take(cb, &r);
    else
        posix_aio_drop_fd(fd);
    return ret;
}

} // namespace

extern "C" int KORVANE_WRAPPER(aio_read)(struct aiocb *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, POSIX_AIO_READ,
                                  [&] { return KORVANE_REAL(aio_read)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_write)(struct aiocb *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, POSIX_AIO_WRITE,
                                  [&] { return KORVANE_REAL(aio_write)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_read64)(struct aiocb64 *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, POSIX_AIO_READ,
                                  [&] { return KORVANE_REAL(aio_read64)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_write64)(struct aiocb64 *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, POSIX_AIO_WRITE,
                                  [&] { return KORVANE_REAL(aio_write64)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(lio_listio)(int mode, struct aiocb *const list[], int nent,
                                           struct sigevent *sig)
{
    return posix_lio_frame(list, nent,
                           [&] { return KORVANE_REAL(lio_listio)(mode, list, nent, sig); });
}

extern "C" int KORVANE_WRAPPER(lio_listio64)(int mode, struct aiocb64 *const list[], int nent,
                                             struct sigevent *sig)
{
    return posix_lio_frame(list, nent,
                           [&] { return KORVANE_REAL(lio_listio64)(mode, list, nent, sig); });
}

// O_DSYNC asks for an fdatasync, anything else for an fsync.
extern "C" int KORVANE_WRAPPER(aio_fsync)(int op, struct aiocb *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, op == O_DSYNC ? POSIX_AIO_FDSYNC : POSIX_AIO_FSYNC,
                                  [&] { return KORVANE_REAL(aio_fsync)(op, aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_fsync64)(int op, struct aiocb64 *aiocbp)
{
    return posix_aio_submit_frame(aiocbp, op == O_DSYNC ? POSIX_AIO_FDSYNC : POSIX_AIO_FSYNC,
                                  [&] { return KORVANE_REAL(aio_fsync64)(op, aiocbp); });
}

extern "C" ssize_t KORVANE_WRAPPER(aio_return)(struct aiocb *aiocbp)
{
    return posix_aio_return_frame(aiocbp, [&] { return KORVANE_REAL(aio_return)(aiocbp); });
}

extern "C" ssize_t KORVANE_WRAPPER(aio_return64)(struct aiocb64 *aiocbp)
{
    return posix_aio_return_frame(aiocbp, [&] { return KORVANE_REAL(aio_return64)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_error)(const struct aiocb *aiocbp)
{
    return posix_aio_error_frame(aiocbp, [&] { return KORVANE_REAL(aio_error)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_error64)(const struct aiocb64 *aiocbp)
{
    return posix_aio_error_frame(aiocbp, [&] { return KORVANE_REAL(aio_error64)(aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_cancel)(int fd, struct aiocb *aiocbp)
{
    return posix_aio_cancel_frame(fd, aiocbp, [&] { return KORVANE_REAL(aio_cancel)(fd, aiocbp); });
}

extern "C" int KORVANE_WRAPPER(aio_cancel64)(int fd, struct aiocb64 *aiocbp)
{
    return posix_aio_cancel_frame(fd, aiocbp,
                                  [&] { return KORVANE_REAL(aio_cancel64)(fd, aiocbp); });
}
