// The stream module: counts, sizes and times the application's buffered
// stream calls per file (one korvane_stdio_file record per file and process),
// the standard streams included, and at shutdown reduces the records of files
// that every process used to one record per file.
//
// Every wrapper times the real call outside every lock, then takes the module
// mutex to update the record of the stream's file. Streams are found through
// two tables of references: by record id (owns the references) and by the
// stream pointer (owns nothing). A stream that is not in the second table
// (opened before the module started, by a call that is not wrapped, excluded,
// or already closed) passes through unrecorded.
//
// Nothing here touches a FILE while holding the module mutex: position and
// error queries take the stream's own lock, and an application thread that
// holds that lock (flockfile) while calling a wrapper would otherwise wait for
// us while we wait for it.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <initializer_list>
#include <type_traits>

#include "korvane-common.h"
#include "korvane-stdio-log-format.h"
#include "korvane-visibility.h"
#include "korvane-zev.h"
#include "korvane.h"

// Internal consistency checks stay on in every build type: a missing state
// where the core guarantees one must stop the process, not corrupt a log.
#undef NDEBUG
#include <assert.h>

// The C library defines these names but its headers do not declare them
// (or only when a program is built with _FORTIFY_SOURCE).
extern "C" {
int _IO_putc(int c, FILE *stream);
int _IO_getc(FILE *stream);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);
int __printf_chk(int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list ap);
size_t __fread_chk(void *ptr, size_t ptrlen, size_t size, size_t nmemb, FILE *stream);
char *__fgets_chk(char *s, size_t len, int size, FILE *stream);
int __isoc99_fscanf(FILE *stream, const char *format, ...);
int __isoc99_vfscanf(FILE *stream, const char *format, va_list ap);
}

#define KORVANE_WRAP_TABLE "korvane-stdio-wraps.h"
#include "korvane-kit-wrapping.h"

namespace
{

constexpr int STDIO_REC_SIZE = sizeof(struct korvane_stdio_file);
constexpr int STDIO_MAX_RECORDS = 1024;

// One per tracked file; lives from its first open until the module shuts down.
struct stdio_file_record_ref {
    struct korvane_stdio_file *file_rec;
    // Our own notion of the byte position, shared by every stream on the file.
    int64_t offset;
    double last_meta_end;
    double last_read_end;
    double last_write_end;
    int32_t fs_type;
};

} // namespace

struct stdio_runtime {
    void *rec_id_hash; // record id -> reference; owns the references
    void *stream_hash; // FILE * value -> reference; owns nothing
    int file_rec_count;
};

// All of the module state is guarded by stdio_runtime_mutex and statically
// initialized, so wrappers may run before main and after shutdown.
static struct stdio_runtime *stdio_runtime = nullptr;
static pthread_mutex_t stdio_runtime_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int my_rank = -1;
// Bumped by every start-up, so that a wrapper that let go of the mutex during
// its real call can tell whether the references it holds are still alive.
static unsigned stdio_runtime_generation = 0;

static void stdio_mpi_redux(void *stdio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count);
static void stdio_shutdown(void **stdio_buf, int *stdio_buf_sz);

// ---- references -----------------------------------------------------------

// The last stream found, with its reference: programs mostly call on one
// stream many times in a row. Reset whenever a mapping goes away.
static FILE *stdio_last_stream = nullptr;
static stdio_file_record_ref *stdio_last_ref = nullptr;

static stdio_file_record_ref *stdio_stream_ref(FILE *stream)
{
    if (stream == stdio_last_stream && stream) return stdio_last_ref;
    auto *ref = static_cast<stdio_file_record_ref *>(
        korvane_lookup_record_ref(stdio_runtime->stream_hash, &stream, sizeof(stream)));
    if (ref) {
        stdio_last_stream = stream;
        stdio_last_ref = ref;
    }
    return ref;
}

static stdio_file_record_ref *stdio_track_new_file_record(korvane_record_id rec_id,
                                                          const char *path)
{
    auto *ref = static_cast<stdio_file_record_ref *>(calloc(1, sizeof(stdio_file_record_ref)));
    if (!ref) return nullptr;
    if (!korvane_add_record_ref(&stdio_runtime->rec_id_hash, &rec_id, sizeof(rec_id), ref)) {
        free(ref);
        return nullptr;
    }
    struct korvane_fs_info fs_info = {-1, -1, 0, 0};
    auto *rec = static_cast<struct korvane_stdio_file *>(
        korvane_core_register_record(rec_id, path, KORVANE_STDIO_MOD, STDIO_REC_SIZE, &fs_info));
    if (!rec) {
        korvane_delete_record_ref(&stdio_runtime->rec_id_hash, &rec_id, sizeof(rec_id));
        free(ref);
        return nullptr;
    }
    rec->base_rec.id = rec_id;
    rec->base_rec.rank = my_rank;
    ref->file_rec = rec;
    ref->fs_type = fs_info.fs_type;
    stdio_runtime->file_rec_count++;
    return ref;
}

static stdio_file_record_ref *stdio_file_ref(korvane_record_id rec_id, const char *name)
{
    auto *ref = static_cast<stdio_file_record_ref *>(
        korvane_lookup_record_ref(stdio_runtime->rec_id_hash, &rec_id, sizeof(rec_id)));
    return ref ? ref : stdio_track_new_file_record(rec_id, name);
}

// A stream pointer leads to at most one file: whatever it led to before (a
// reopened stream, or the address of a stream closed behind our back) no
// longer applies.
static stdio_file_record_ref *stdio_unmap_stream(FILE *stream)
{
    stdio_last_stream = nullptr;
    return static_cast<stdio_file_record_ref *>(
        korvane_delete_record_ref(&stdio_runtime->stream_hash, &stream, sizeof(stream)));
}

static void stdio_map_stream(FILE *stream, stdio_file_record_ref *ref)
{
    stdio_unmap_stream(stream);
    korvane_add_record_ref(&stdio_runtime->stream_hash, &stream, sizeof(stream), ref);
}

// ---- record steps (module mutex held, module active) ------------------------

// Threads record their calls in the order they take the mutex, not in the
// order the calls ended: a short call of one thread may be recorded after a
// longer call of another that ended later. Such a call adds no time (the
// plain overlap rule would subtract the difference) and does not move the
// last-end timestamp back.
static inline void stdio_overlap_free_time(double tm1, double tm2, double *last_end, double *time)
{
    if (tm2 > *last_end) korvane_overlap_free_time(tm1, tm2, last_end, time);
}

static inline void stdio_last_end(double *stamp, double tm2)
{
    if (tm2 > *stamp) *stamp = tm2;
}

static void stdio_count_open(stdio_file_record_ref *ref, FILE *stream, double tm1, double tm2)
{
    struct korvane_stdio_file *rec = ref->file_rec;
    rec->counters[STDIO_OPENS] += 1;
    korvane_first_start(&rec->fcounters[STDIO_F_OPEN_START_TIMESTAMP], tm1);
    stdio_last_end(&rec->fcounters[STDIO_F_OPEN_END_TIMESTAMP], tm2);
    stdio_overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[STDIO_F_META_TIME]);
    stdio_map_stream(stream, ref);
}

static void stdio_open_step(FILE *stream, const char *path, double tm1, double tm2)
{
    stdio_unmap_stream(stream);
    char *newpath = korvane_clean_file_path(path);
    const char *name = newpath ? newpath : path;
    if (!korvane_core_excluded_path(name)) {
        stdio_file_record_ref *ref = stdio_file_ref(korvane_core_gen_record_id(name), name);
        if (ref) {
            ref->offset = 0;
            stdio_count_open(ref, stream, tm1, tm2);
            // fileno itself is wrapped (the POSIX module); this is the runtime's own look.
            korvane_instrument_fs_data(ref->fs_type, name, fileno_unlocked(stream));
        }
    }
    free(newpath);
}

static void stdio_read_step(FILE *stream, int64_t bytes, double tm1, double tm2)
{
    stdio_file_record_ref *ref = stdio_stream_ref(stream);
    if (!ref) return;
    struct korvane_stdio_file *rec = ref->file_rec;
    ref->offset += bytes;
    if (ref->offset - 1 > rec->counters[STDIO_MAX_BYTE_READ])
        rec->counters[STDIO_MAX_BYTE_READ] = ref->offset - 1;
    rec->counters[STDIO_BYTES_READ] += bytes;
    rec->counters[STDIO_READS] += 1;
    korvane_first_start(&rec->fcounters[STDIO_F_READ_START_TIMESTAMP], tm1);
    stdio_last_end(&rec->fcounters[STDIO_F_READ_END_TIMESTAMP], tm2);
    stdio_overlap_free_time(tm1, tm2, &ref->last_read_end, &rec->fcounters[STDIO_F_READ_TIME]);
}

// A flush moves the write timestamps and adds write time with 0 bytes.
static void stdio_write_step(FILE *stream, int64_t bytes, double tm1, double tm2, bool flush)
{
    stdio_file_record_ref *ref = stdio_stream_ref(stream);
    if (!ref) return;
    struct korvane_stdio_file *rec = ref->file_rec;
    ref->offset += bytes;
    if (ref->offset - 1 > rec->counters[STDIO_MAX_BYTE_WRITTEN])
        rec->counters[STDIO_MAX_BYTE_WRITTEN] = ref->offset - 1;
    rec->counters[STDIO_BYTES_WRITTEN] += bytes;
    rec->counters[flush ? STDIO_FLUSHES : STDIO_WRITES] += 1;
    korvane_first_start(&rec->fcounters[STDIO_F_WRITE_START_TIMESTAMP], tm1);
    stdio_last_end(&rec->fcounters[STDIO_F_WRITE_END_TIMESTAMP], tm2);
    stdio_overlap_free_time(tm1, tm2, &ref->last_write_end, &rec->fcounters[STDIO_F_WRITE_TIME]);
}

static void stdio_seek_step(FILE *stream, int64_t position, double tm1, double tm2)
{
    stdio_file_record_ref *ref = stdio_stream_ref(stream);
    if (!ref) return;
    struct korvane_stdio_file *rec = ref->file_rec;
    ref->offset = position;
    stdio_overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[STDIO_F_META_TIME]);
    rec->counters[STDIO_SEEKS] += 1;
}

static void stdio_close_step(stdio_file_record_ref *ref, double tm1, double tm2)
{
    struct korvane_stdio_file *rec = ref->file_rec;
    korvane_first_start(&rec->fcounters[STDIO_F_CLOSE_START_TIMESTAMP], tm1);
    stdio_last_end(&rec->fcounters[STDIO_F_CLOSE_END_TIMESTAMP], tm2);
    stdio_overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[STDIO_F_META_TIME]);
}

// ---- start-up and the wrapper frame ----------------------------------------

// Registers the module and tracks the standard streams. Leaves stdio_runtime
// null on any failure, so that the next intercepted call tries again.
static void stdio_runtime_initialize(void)
{
    int buf_size = STDIO_MAX_RECORDS * STDIO_REC_SIZE;
    int mem_alignment = 0;
    korvane_module_funcs funcs = {stdio_mpi_redux, stdio_shutdown, nullptr};
    korvane_core_register_module(KORVANE_STDIO_MOD, funcs, &buf_size, &my_rank, &mem_alignment);
    if (buf_size < STDIO_REC_SIZE) {
        korvane_core_unregister_module(KORVANE_STDIO_MOD);
        return;
    }
    stdio_runtime = static_cast<struct stdio_runtime *>(calloc(1, sizeof(struct stdio_runtime)));
    if (!stdio_runtime) {
        korvane_core_unregister_module(KORVANE_STDIO_MOD);
        return;
    }
    stdio_runtime_generation++;
    // Opened before anyone could time them: one open each, zero timestamps.
    if (stdin) stdio_open_step(stdin, "<STDIN>", 0, 0);
    if (stdout) stdio_open_step(stdout, "<STDOUT>", 0, 0);
    if (stderr) stdio_open_step(stderr, "<STDERR>", 0, 0);
}

// Takes the module mutex and returns true when instrumentation is on and the
// module is active (starting it if needed); otherwise returns false with the
// mutex released.
static bool stdio_lock_active(void)
{
    pthread_mutex_lock(&stdio_runtime_mutex);
    if (korvane_core_disabled_instrumentation()) {
        pthread_mutex_unlock(&stdio_runtime_mutex);
        return false;
    }
    if (!stdio_runtime) {
        stdio_runtime_initialize();
        if (!stdio_runtime) {
            pthread_mutex_unlock(&stdio_runtime_mutex);
            return false;
        }
    }
    return true;
}

static inline void stdio_unlock(void)
{
    pthread_mutex_unlock(&stdio_runtime_mutex);
}

// The frame of every wrapper: the real call between two clock readings,
// outside every lock; then, if the module is active, `step` with the result
// under the module mutex. The application gets the real result and the errno
// the real call left.
template <typename Real, typename Step>
static inline auto stdio_frame(Real real, Step step) -> decltype(real())
{
    double tm1 = korvane_core_wtime();
    auto ret = real();
    double tm2 = korvane_core_wtime();
    int saved_errno = errno;
    if (stdio_lock_active()) {
        step(ret, tm1, tm2);
        stdio_unlock();
    }
    errno = saved_errno;
    return ret;
}

template <typename Real> static inline FILE *stdio_open_frame(const char *path, Real real)
{
    return stdio_frame(real, [path](FILE *ret, double tm1, double tm2) {
        if (ret && path) stdio_open_step(ret, path, tm1, tm2);
    });
}

template <typename Real> static inline int stdio_putc_frame(FILE *stream, Real real)
{
    return stdio_frame(real, [stream](int ret, double tm1, double tm2) {
        if (ret != EOF) stdio_write_step(stream, 1, tm1, tm2, false);
    });
}

template <typename Real> static inline int stdio_getc_frame(FILE *stream, Real real)
{
    return stdio_frame(real, [stream](int ret, double tm1, double tm2) {
        if (ret != EOF) stdio_read_step(stream, 1, tm1, tm2);
    });
}

// Formatted output: the result is the byte count.
template <typename Real> static inline int stdio_printf_frame(FILE *stream, Real real)
{
    return stdio_frame(real, [stream](int ret, double tm1, double tm2) {
        if (ret > 0) stdio_write_step(stream, ret, tm1, tm2, false);
    });
}

// Formatted input: the bytes are how far the stream's position moved, read
// inside the timed interval.
template <typename Real> static inline int stdio_scanf_frame(FILE *stream, Real real)
{
    int saved_errno = errno;
    double tm1 = korvane_core_wtime();
    int64_t before = ftello(stream);
    errno = saved_errno;
    int ret = real();
    saved_errno = errno;
    int64_t after = ftello(stream);
    double tm2 = korvane_core_wtime();
    if (stdio_lock_active()) {
        if (ret != 0) stdio_read_step(stream, after - before, tm1, tm2);
        stdio_unlock();
    }
    errno = saved_errno;
    return ret;
}

// Seeks: a failed call does not even take the lock; the new position is read
// right after the call, before the lock is taken.
template <typename Real> static inline int stdio_seek_frame(FILE *stream, Real real)
{
    double tm1 = korvane_core_wtime();
    int ret = real();
    double tm2 = korvane_core_wtime();
    if (ret < 0) return ret;
    int saved_errno = errno;
    int64_t position = ftello(stream);
    if (stdio_lock_active()) {
        stdio_seek_step(stream, position, tm1, tm2);
        stdio_unlock();
    }
    errno = saved_errno;
    return ret;
}

// ---- wrappers ---------------------------------------------------------------

extern "C" {

KORVANE_EXPORT FILE *__wrap_fopen(const char *path, const char *mode)
{
    return stdio_open_frame(path, [&] { return __real_fopen(path, mode); });
}

KORVANE_EXPORT FILE *__wrap_fopen64(const char *path, const char *mode)
{
    return stdio_open_frame(path, [&] { return __real_fopen64(path, mode); });
}

// The reopened stream leaves its old file: later operations count for the
// file it was reopened on (or for nothing, if that file is excluded).
KORVANE_EXPORT FILE *__wrap_freopen(const char *path, const char *mode, FILE *stream)
{
    return stdio_open_frame(path, [&] { return __real_freopen(path, mode, stream); });
}

KORVANE_EXPORT FILE *__wrap_freopen64(const char *path, const char *mode, FILE *stream)
{
    return stdio_open_frame(path, [&] { return __real_freopen64(path, mode, stream); });
}

// A stream on a descriptor is recorded under the name the POSIX module gave
// that descriptor; without one, the stream is not tracked. The name is the
// record name as is: no cleaning, no exclusion test.
KORVANE_EXPORT FILE *__wrap_fdopen(int fd, const char *mode)
{
    double tm1 = korvane_core_wtime();
    FILE *ret = __real_fdopen(fd, mode);
    double tm2 = korvane_core_wtime();
    if (!ret) return ret;
    int saved_errno = errno;
    const char *name = korvane_posix_lookup_record_name(fd);
    if (name) {
        korvane_record_id rec_id = korvane_core_gen_record_id(name);
        if (stdio_lock_active()) {
            stdio_unmap_stream(ret);
            stdio_file_record_ref *ref = stdio_file_ref(rec_id, name);
            if (ref) {
                ref->file_rec->counters[STDIO_FDOPENS] += 1;
                stdio_count_open(ref, ret, tm1, tm2);
            }
            stdio_unlock();
        }
    }
    errno = saved_errno;
    return ret;
}

KORVANE_EXPORT size_t __wrap_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    return stdio_frame([&] { return __real_fwrite(ptr, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0)
                               stdio_write_step(stream, (int64_t)(size * ret), tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap_fputc(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return __real_fputc(c, stream); });
}

KORVANE_EXPORT int __wrap__IO_putc(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return __real__IO_putc(c, stream); });
}

KORVANE_EXPORT int __wrap_putc(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return __real_putc(c, stream); });
}

KORVANE_EXPORT int __wrap_putw(int w, FILE *stream)
{
    return stdio_frame([&] { return __real_putw(w, stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret != EOF) stdio_write_step(stream, sizeof(int), tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap_fputs(const char *s, FILE *stream)
{
    return stdio_frame([&] { return __real_fputs(s, stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stream, strlen(s), tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap_vfprintf(FILE *stream, const char *format, va_list ap)
{
    return stdio_printf_frame(stream, [&] { return __real_vfprintf(stream, format, ap); });
}

KORVANE_EXPORT int __wrap_fprintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = stdio_printf_frame(stream, [&] { return __real_vfprintf(stream, format, ap); });
    va_end(ap);
    return ret;
}

// printf and friends record nothing for a negative result and count the
// result otherwise (a 0-byte printf is not a write).
KORVANE_EXPORT int __wrap_vprintf(const char *format, va_list ap)
{
    return stdio_frame([&] { return __real_vprintf(format, ap); },
                       [](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stdout, ret, tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = __wrap_vprintf(format, ap);
    va_end(ap);
    return ret;
}

// The checking variants of programs built with _FORTIFY_SOURCE count like
// the calls they stand for.
KORVANE_EXPORT int __wrap___vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap)
{
    return stdio_printf_frame(stream,
                              [&] { return __real___vfprintf_chk(stream, flag, format, ap); });
}

KORVANE_EXPORT int __wrap___fprintf_chk(FILE *stream, int flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret =
        stdio_printf_frame(stream, [&] { return __real___vfprintf_chk(stream, flag, format, ap); });
    va_end(ap);
    return ret;
}

KORVANE_EXPORT int __wrap___vprintf_chk(int flag, const char *format, va_list ap)
{
    return stdio_frame([&] { return __real___vprintf_chk(flag, format, ap); },
                       [](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stdout, ret, tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap___printf_chk(int flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = __wrap___vprintf_chk(flag, format, ap);
    va_end(ap);
    return ret;
}

// puts writes the string and a newline.
KORVANE_EXPORT int __wrap_puts(const char *s)
{
    return stdio_frame([&] { return __real_puts(s); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret >= 0)
                               stdio_write_step(stdout, (int64_t)strlen(s) + 1, tm1, tm2, false);
                       });
}

KORVANE_EXPORT int __wrap_putchar(int c)
{
    return stdio_frame([&] { return __real_putchar(c); },
                       [](int ret, double tm1, double tm2) {
                           if (ret != EOF) stdio_write_step(stdout, 1, tm1, tm2, false);
                       });
}

// fflush(NULL) flushes every stream and matches none.
KORVANE_EXPORT int __wrap_fflush(FILE *stream)
{
    return stdio_frame([&] { return __real_fflush(stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret >= 0) stdio_write_step(stream, 0, tm1, tm2, true);
                       });
}

KORVANE_EXPORT size_t __wrap_fread(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    return stdio_frame([&] { return __real_fread(ptr, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0) stdio_read_step(stream, (int64_t)(size * ret), tm1, tm2);
                       });
}

KORVANE_EXPORT size_t __wrap___fread_chk(void *ptr, size_t ptrlen, size_t size, size_t nmemb,
                                         FILE *stream)
{
    return stdio_frame([&] { return __real___fread_chk(ptr, ptrlen, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0) stdio_read_step(stream, (int64_t)(size * ret), tm1, tm2);
                       });
}

KORVANE_EXPORT int __wrap_fgetc(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return __real_fgetc(stream); });
}

KORVANE_EXPORT int __wrap__IO_getc(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return __real__IO_getc(stream); });
}

KORVANE_EXPORT int __wrap_getc(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return __real_getc(stream); });
}

// A word equal to EOF is a legitimate read: only the error indicator tells a
// failed call apart. It is read right after the call, outside the lock.
KORVANE_EXPORT int __wrap_getw(FILE *stream)
{
    bool counted = false;
    return stdio_frame(
        [&] {
            int ret = __real_getw(stream);
            int saved_errno = errno;
            counted = ret != EOF || !ferror(stream);
            errno = saved_errno;
            return ret;
        },
        [&](int, double tm1, double tm2) {
            if (counted) stdio_read_step(stream, sizeof(int), tm1, tm2);
        });
}

KORVANE_EXPORT int __wrap_vfscanf(FILE *stream, const char *format, va_list ap)
{
    return stdio_scanf_frame(stream, [&] { return __real_vfscanf(stream, format, ap); });
}

KORVANE_EXPORT int __wrap_fscanf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = stdio_scanf_frame(stream, [&] { return __real_vfscanf(stream, format, ap); });
    va_end(ap);
    return ret;
}

// The C99 entry points keep their own conversion rules (%a is a float there).
KORVANE_EXPORT int __wrap___isoc99_vfscanf(FILE *stream, const char *format, va_list ap)
{
    return stdio_scanf_frame(stream, [&] { return __real___isoc99_vfscanf(stream, format, ap); });
}

KORVANE_EXPORT int __wrap___isoc99_fscanf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret =
        stdio_scanf_frame(stream, [&] { return __real___isoc99_vfscanf(stream, format, ap); });
    va_end(ap);
    return ret;
}

KORVANE_EXPORT char *__wrap_fgets(char *s, int size, FILE *stream)
{
    return stdio_frame([&] { return __real_fgets(s, size, stream); },
                       [&](char *ret, double tm1, double tm2) {
                           if (ret) stdio_read_step(stream, strlen(ret), tm1, tm2);
                       });
}

KORVANE_EXPORT char *__wrap___fgets_chk(char *s, size_t len, int size, FILE *stream)
{
    return stdio_frame([&] { return __real___fgets_chk(s, len, size, stream); },
                       [&](char *ret, double tm1, double tm2) {
                           if (ret) stdio_read_step(stream, strlen(ret), tm1, tm2);
                       });
}

KORVANE_EXPORT void __wrap_rewind(FILE *stream)
{
    double tm1 = korvane_core_wtime();
    __real_rewind(stream);
    double tm2 = korvane_core_wtime();
    int saved_errno = errno;
    if (stdio_lock_active()) {
        stdio_seek_step(stream, 0, tm1, tm2);
        stdio_unlock();
    }
    errno = saved_errno;
}

KORVANE_EXPORT int __wrap_fseek(FILE *stream, long offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return __real_fseek(stream, offset, whence); });
}

KORVANE_EXPORT int __wrap_fseeko(FILE *stream, off_t offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return __real_fseeko(stream, offset, whence); });
}

KORVANE_EXPORT int __wrap_fseeko64(FILE *stream, off64_t offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return __real_fseeko64(stream, offset, whence); });
}

KORVANE_EXPORT int __wrap_fsetpos(FILE *stream, const fpos_t *pos)
{
    return stdio_seek_frame(stream, [&] { return __real_fsetpos(stream, pos); });
}

KORVANE_EXPORT int __wrap_fsetpos64(FILE *stream, const fpos64_t *pos)
{
    return stdio_seek_frame(stream, [&] { return __real_fsetpos64(stream, pos); });
}

// The stream's mapping is dropped before the real close: once the C library
// frees the stream, another thread's open may get the same address, and that
// stream's new mapping must not be the one removed here. The close itself is
// recorded afterwards, whatever the real call returned.
KORVANE_EXPORT int __wrap_fclose(FILE *stream)
{
    stdio_file_record_ref *ref = nullptr;
    unsigned generation = 0;
    int saved_errno = errno;
    if (stdio_lock_active()) {
        ref = stdio_unmap_stream(stream);
        generation = stdio_runtime_generation;
        stdio_unlock();
    }
    errno = saved_errno;
    double tm1 = korvane_core_wtime();
    int ret = __real_fclose(stream);
    double tm2 = korvane_core_wtime();
    saved_errno = errno;
    if (ref) {
        pthread_mutex_lock(&stdio_runtime_mutex);
        // The module may have shut down (and even restarted) meanwhile, which
        // freed the reference.
        if (!korvane_core_disabled_instrumentation() && stdio_runtime &&
            generation == stdio_runtime_generation)
            stdio_close_step(ref, tm1, tm2);
        stdio_unlock();
    }
    errno = saved_errno;
    return ret;
}

// The record name of a stream this module tracks, or null.
KORVANE_EXPORT char *korvane_stdio_lookup_record_name(FILE *stream)
{
    char *name = nullptr;
    pthread_mutex_lock(&stdio_runtime_mutex);
    if (stdio_runtime) {
        stdio_file_record_ref *ref = stdio_stream_ref(stream);
        if (ref) name = korvane_core_lookup_record_name(ref->file_rec->base_rec.id);
    }
    stdio_unlock();
    return name;
}

} // extern "C"


// ---- shutdown -----------------------------------------------------------------

static double stdio_rec_time(const struct korvane_stdio_file *rec)
{
    return rec->fcounters[STDIO_F_READ_TIME] + rec->fcounters[STDIO_F_WRITE_TIME] +
           rec->fcounters[STDIO_F_META_TIME];
}

static int64_t stdio_rec_bytes(const struct korvane_stdio_file *rec)
{
    return rec->counters[STDIO_BYTES_WRITTEN] + rec->counters[STDIO_BYTES_READ];
}

// The earliest start of two: 0 means "never started".
static double stdio_first_nonzero(double incoming, double inout)
{
    if ((incoming > 0 && incoming < inout) || inout == 0) return incoming;
    return inout;
}

static void stdio_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                      MPI_Datatype *datatype)
{
    (void)datatype;
    auto *infile = static_cast<struct korvane_stdio_file *>(infile_v);
    auto *inoutfile = static_cast<struct korvane_stdio_file *>(inoutfile_v);
    for (int i = 0; i < *len; i++, infile++, inoutfile++) {
        struct korvane_stdio_file tmp;
        memset(&tmp, 0, sizeof(tmp));
        tmp.base_rec.id = infile->base_rec.id;
        tmp.base_rec.rank = -1;

        for (int c : {STDIO_OPENS, STDIO_FDOPENS, STDIO_READS, STDIO_WRITES, STDIO_SEEKS,
                      STDIO_FLUSHES, STDIO_BYTES_WRITTEN, STDIO_BYTES_READ})
            tmp.counters[c] = infile->counters[c] + inoutfile->counters[c];
        for (int c : {STDIO_MAX_BYTE_READ, STDIO_MAX_BYTE_WRITTEN})
            tmp.counters[c] = infile->counters[c] > inoutfile->counters[c] ? infile->counters[c]
                                                                           : inoutfile->counters[c];

        for (int f : {STDIO_F_META_TIME, STDIO_F_WRITE_TIME, STDIO_F_READ_TIME})
            tmp.fcounters[f] = infile->fcounters[f] + inoutfile->fcounters[f];
        for (int f : {STDIO_F_OPEN_START_TIMESTAMP, STDIO_F_CLOSE_START_TIMESTAMP,
                      STDIO_F_WRITE_START_TIMESTAMP, STDIO_F_READ_START_TIMESTAMP})
            tmp.fcounters[f] = stdio_first_nonzero(infile->fcounters[f], inoutfile->fcounters[f]);
        for (int f : {STDIO_F_OPEN_END_TIMESTAMP, STDIO_F_CLOSE_END_TIMESTAMP,
                      STDIO_F_WRITE_END_TIMESTAMP, STDIO_F_READ_END_TIMESTAMP})
            tmp.fcounters[f] = infile->fcounters[f] > inoutfile->fcounters[f]
                                   ? infile->fcounters[f]
                                   : inoutfile->fcounters[f];

        const struct korvane_stdio_file *fastest =
            infile->fcounters[STDIO_F_FASTEST_RANK_TIME] <
                    inoutfile->fcounters[STDIO_F_FASTEST_RANK_TIME]
                ? infile
                : inoutfile;
        tmp.counters[STDIO_FASTEST_RANK] = fastest->counters[STDIO_FASTEST_RANK];
        tmp.counters[STDIO_FASTEST_RANK_BYTES] = fastest->counters[STDIO_FASTEST_RANK_BYTES];
        tmp.fcounters[STDIO_F_FASTEST_RANK_TIME] = fastest->fcounters[STDIO_F_FASTEST_RANK_TIME];

        const struct korvane_stdio_file *slowest =
            infile->fcounters[STDIO_F_SLOWEST_RANK_TIME] >
                    inoutfile->fcounters[STDIO_F_SLOWEST_RANK_TIME]
                ? infile
                : inoutfile;
        tmp.counters[STDIO_SLOWEST_RANK] = slowest->counters[STDIO_SLOWEST_RANK];
        tmp.counters[STDIO_SLOWEST_RANK_BYTES] = slowest->counters[STDIO_SLOWEST_RANK_BYTES];
        tmp.fcounters[STDIO_F_SLOWEST_RANK_TIME] = slowest->fcounters[STDIO_F_SLOWEST_RANK_TIME];

        // The variances stay 0 here; the variance step fills them on rank 0.
        memcpy(inoutfile, &tmp, sizeof(tmp));
    }
}

// Each process's own values of the variance inputs of its shared records,
// taken before the record reduction overwrites rank 0's copies.
static void stdio_variance_inputs(const struct korvane_stdio_file *own, int shared_rec_count,
                                  korvane_variance_dt *var_time, korvane_variance_dt *var_bytes)
{
    for (int i = 0; i < shared_rec_count; i++) {
        var_time[i] = korvane_variance_dt{1.0, stdio_rec_time(&own[i]), 0.0};
        var_bytes[i] = korvane_variance_dt{1.0,
                                           (double)own[i].counters[STDIO_BYTES_WRITTEN] +
                                               (double)own[i].counters[STDIO_BYTES_READ],
                                           0.0};
    }
}

// Variance across processes of each shared file's time and bytes, from every
// process's own values (var_time, var_bytes), stored in the reduced records
// on rank 0. var_out is a scratch array of shared_rec_count elements on
// rank 0 only.
static void stdio_shared_record_variance(MPI_Comm mod_comm, struct korvane_stdio_file *outrec_array,
                                         int shared_rec_count, korvane_variance_dt *var_time,
                                         korvane_variance_dt *var_bytes,
                                         korvane_variance_dt *var_out, int rank)
{
    MPI_Datatype var_dt;
    MPI_Op var_op;
    PMPI_Type_contiguous(sizeof(korvane_variance_dt), MPI_BYTE, &var_dt);
    PMPI_Type_commit(&var_dt);
    PMPI_Op_create(korvane_variance_reduce, 1, &var_op);

    korvane_reduce_in_slices(var_time, var_out, shared_rec_count, (int)sizeof(korvane_variance_dt),
                             var_dt, var_op, 0, mod_comm);
    if (rank == 0)
        for (int i = 0; i < shared_rec_count; i++)
            outrec_array[i].fcounters[STDIO_F_VARIANCE_RANK_TIME] = var_out[i].S / var_out[i].n;

    korvane_reduce_in_slices(var_bytes, var_out, shared_rec_count, (int)sizeof(korvane_variance_dt),
                             var_dt, var_op, 0, mod_comm);
    if (rank == 0)
        for (int i = 0; i < shared_rec_count; i++)
            outrec_array[i].fcounters[STDIO_F_VARIANCE_RANK_BYTES] = var_out[i].S / var_out[i].n;

    PMPI_Type_free(&var_dt);
    PMPI_Op_free(&var_op);
}

static void stdio_mpi_redux(void *stdio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                            int shared_rec_count)
{
    pthread_mutex_lock(&stdio_runtime_mutex);
    assert(stdio_runtime);
    int stdio_rec_count = stdio_runtime->file_rec_count;
    auto *recs = static_cast<struct korvane_stdio_file *>(stdio_buf);
    int rank = 0;
    PMPI_Comm_rank(mod_comm, &rank);

    // Scratch memory first, and one agreement on it: a process that cannot
    // take part must not leave the others waiting in a reduction. If any
    // process lacks memory, nobody reduces and every record stays its
    // process's own.
    // Rank 0 reduces into its own copies of the shared records (they are the
    // ones written), so no process needs room for a second set of records;
    // the variance inputs are taken from the copies before that.
    korvane_variance_dt *var_time = nullptr, *var_bytes = nullptr, *var_out = nullptr;
    if (shared_rec_count > 0) {
        const size_t var_size = (size_t)shared_rec_count * sizeof(korvane_variance_dt);
        if (rank == 0) var_out = static_cast<korvane_variance_dt *>(malloc(var_size));
        var_time = static_cast<korvane_variance_dt *>(malloc(var_size));
        var_bytes = static_cast<korvane_variance_dt *>(malloc(var_size));
        int have_memory = var_time && var_bytes && (rank != 0 || var_out);
        int all_have_memory = 0;
        PMPI_Allreduce(&have_memory, &all_have_memory, 1, MPI_INT, MPI_MIN, mod_comm);
        if (!all_have_memory) {
            free(var_time);
            free(var_bytes);
            free(var_out);
            stdio_unlock();
            return;
        }
    }

    for (int i = 0; i < shared_rec_count; i++) {
        auto *rec_ref = static_cast<stdio_file_record_ref *>(korvane_lookup_record_ref(
            stdio_runtime->rec_id_hash, &shared_recs[i], sizeof(korvane_record_id)));
        assert(rec_ref);
        struct korvane_stdio_file *rec = rec_ref->file_rec;
        rec->counters[STDIO_FASTEST_RANK] = rec->base_rec.rank;
        rec->counters[STDIO_SLOWEST_RANK] = rec->base_rec.rank;
        rec->counters[STDIO_FASTEST_RANK_BYTES] = stdio_rec_bytes(rec);
        rec->counters[STDIO_SLOWEST_RANK_BYTES] = stdio_rec_bytes(rec);
        rec->fcounters[STDIO_F_FASTEST_RANK_TIME] = stdio_rec_time(rec);
        rec->fcounters[STDIO_F_SLOWEST_RANK_TIME] = stdio_rec_time(rec);
        rec->base_rec.rank = -1;
    }

    // Shared records go last, in record-id order, identically everywhere, so
    // that element i of every process describes the same file.
    korvane_record_sort(recs, stdio_rec_count, STDIO_REC_SIZE);
    if (shared_rec_count == 0) {
        stdio_unlock();
        return;
    }

    struct korvane_stdio_file *shared = &recs[stdio_rec_count - shared_rec_count];
    stdio_variance_inputs(shared, shared_rec_count, var_time, var_bytes);
    MPI_Datatype red_type;
    MPI_Op red_op;
    PMPI_Type_contiguous(STDIO_REC_SIZE, MPI_BYTE, &red_type);
    PMPI_Type_commit(&red_type);
    PMPI_Op_create(stdio_record_reduction_op, 1, &red_op);
    if (rank == 0)
        korvane_reduce_in_slices(MPI_IN_PLACE, shared, shared_rec_count, STDIO_REC_SIZE, red_type,
                                 red_op, 0, mod_comm);
    else
        korvane_reduce_in_slices(shared, nullptr, shared_rec_count, STDIO_REC_SIZE, red_type,
                                 red_op, 0, mod_comm);

    stdio_shared_record_variance(mod_comm, shared, shared_rec_count, var_time, var_bytes, var_out,
                                 rank);

    // The shared records lie at the end: the other processes simply do not
    // write their copies.
    if (rank != 0) stdio_runtime->file_rec_count -= shared_rec_count;

    PMPI_Type_free(&red_type);
    PMPI_Op_free(&red_op);
    free(var_time);
    free(var_bytes);
    free(var_out);
    stdio_unlock();
}

// Drops the standard-stream records nobody read or wrote (opens, seeks and
// flushes alone do not count), tears the module down and tells the core how
// many bytes of records to write from the start of the buffer.
static void stdio_shutdown(void **stdio_buf, int *stdio_buf_sz)
{
    pthread_mutex_lock(&stdio_runtime_mutex);
    assert(stdio_runtime);
    int stdio_rec_count = stdio_runtime->file_rec_count;
    const korvane_record_id std_ids[3] = {korvane_core_gen_record_id("<STDIN>"),
                                          korvane_core_gen_record_id("<STDOUT>"),
                                          korvane_core_gen_record_id("<STDERR>")};
    auto *recs = static_cast<struct korvane_stdio_file *>(*stdio_buf);
    int i = 0;
    while (i < stdio_rec_count) {
        korvane_record_id id = recs[i].base_rec.id;
        bool std_stream = id == std_ids[0] || id == std_ids[1] || id == std_ids[2];
        if (std_stream && recs[i].counters[STDIO_WRITES] == 0 &&
            recs[i].counters[STDIO_READS] == 0) {
            memmove(&recs[i], &recs[i + 1], (size_t)(stdio_rec_count - i - 1) * STDIO_REC_SIZE);
            stdio_rec_count--;
        } else {
            i++;
        }
    }

    stdio_last_stream = nullptr;
    korvane_clear_record_refs(&stdio_runtime->stream_hash, 0);
    korvane_clear_record_refs(&stdio_runtime->rec_id_hash, 1);
    free(stdio_runtime);
    stdio_runtime = nullptr;
    *stdio_buf_sz = stdio_rec_count * STDIO_REC_SIZE;
    stdio_unlock();
}
