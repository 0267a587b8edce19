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

#include <stddef.h>

#include "korvane-common.h"
#include "korvane-kit.h"
#include "korvane-stdio.h"
#include "korvane-stdio-log-format.h"
#include "korvane-visibility.h"
#include "korvane-zev.h"
#include "korvane.h"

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
    struct korvane_stdio_file *file_rec; // first: the kit's record pointer
    // Our own notion of the byte position, shared by every stream on the file.
    int64_t offset;
    double last_meta_end;
    double last_read_end;
    double last_write_end;
    int32_t fs_type;
};

struct stdio_state {
    korvane::record_tracker<stdio_file_record_ref, FILE *> records;
};

void stdio_mpi_redux(void *stdio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                     int shared_rec_count);
void stdio_shutdown(void **stdio_buf, int *stdio_buf_sz);
void stdio_track_std_streams(void);

// All of the module state is guarded by stdio_mod.mutex and statically
// initialized, so wrappers may run before main and after shutdown.
korvane::module<stdio_state> stdio_mod = KORVANE_MODULE_INIT;

// A forked child's streams that it inherited from its parent and has not
// used yet (see "a forked child" below); guarded by stdio_mod.mutex.
struct inherited_stream {
    FILE *stream;
    char *name;
    int64_t offset;
};
inherited_stream *inherited_streams = nullptr;
int inherited_stream_count = 0;

const korvane::module_info stdio_info = {KORVANE_STDIO_MOD, STDIO_REC_SIZE, STDIO_MAX_RECORDS};

} // namespace

// ---- references -----------------------------------------------------------

static stdio_file_record_ref *stdio_adopt_inherited(FILE *stream);

static inline stdio_file_record_ref *stdio_stream_ref(FILE *stream)
{
    stdio_file_record_ref *ref = stdio_mod.state->records.by_handle(stream);
    if (__builtin_expect(!ref && inherited_stream_count > 0, 0))
        ref = stdio_adopt_inherited(stream);
    return ref;
}

// Drops an inherited stream from the list (its name freed); false when the
// stream is not on it.
static bool stdio_drop_inherited(FILE *stream, inherited_stream *taken = nullptr)
{
    for (int i = 0; i < inherited_stream_count; i++) {
        if (inherited_streams[i].stream != stream) continue;
        if (taken)
            *taken = inherited_streams[i];
        else
            free(inherited_streams[i].name);
        inherited_streams[i] = inherited_streams[--inherited_stream_count];
        return true;
    }
    return false;
}

// Empties the list of inherited streams, their names freed.
static void stdio_free_inherited(void)
{
    for (int i = 0; i < inherited_stream_count; i++)
        free(inherited_streams[i].name);
    free(inherited_streams);
    inherited_streams = nullptr;
    inherited_stream_count = 0;
}

// The stream no longer leads to its file (closed, or opened anew at the same
// address): returns the reference it led to, or null.
static stdio_file_record_ref *stdio_unmap(FILE *stream)
{
    if (__builtin_expect(inherited_stream_count > 0, 0)) stdio_drop_inherited(stream);
    return stdio_mod.state->records.unmap(stream);
}

// The file's reference, created when new; a new record learns its file
// system.
static stdio_file_record_ref *stdio_file_ref(korvane_record_id rec_id, const char *name)
{
    auto &records = stdio_mod.state->records;
    if (stdio_file_record_ref *ref = records.by_id(rec_id)) return ref;
    struct korvane_fs_info fs_info = {-1, -1, 0, 0};
    stdio_file_record_ref *ref =
        records.create(KORVANE_STDIO_MOD, stdio_mod.rank, rec_id, name, STDIO_REC_SIZE, &fs_info);
    if (ref) ref->fs_type = fs_info.fs_type;
    return ref;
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
    stdio_mod.state->records.map(stream, ref);
}

static void stdio_open_step(FILE *stream, const char *path, double tm1, double tm2)
{
    stdio_unmap(stream);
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

// ---- process logs -----------------------------------------------------------

// The standard streams' record ids, worked out at start-up: the process-log
// writer below runs in a signal handler.
static korvane_record_id stdio_std_ids[3];

// This process's records for a process log, as stdio_shutdown would leave
// them (without the standard streams nobody read or wrote), read from the
// slice as they stand. Async-signal-safe; changes nothing.
static int stdio_emergency(const void *stdio_buf, int64_t stdio_buf_sz, korvane_emit_func emit,
                           void *emit_ctx)
{
    const auto *recs = static_cast<const struct korvane_stdio_file *>(stdio_buf);
    const int64_t count = stdio_buf_sz / STDIO_REC_SIZE;
    for (int64_t i = 0; i < count; i++) {
        const korvane_record_id id = recs[i].base_rec.id;
        const bool std_stream =
            id == stdio_std_ids[0] || id == stdio_std_ids[1] || id == stdio_std_ids[2];
        if (std_stream && recs[i].counters[STDIO_WRITES] == 0 && recs[i].counters[STDIO_READS] == 0)
            continue;
        if (emit(emit_ctx, &recs[i], STDIO_REC_SIZE) != 0) return -1;
    }
    return 0;
}

// ---- start-up and the wrapper frame ----------------------------------------

// Run once the module has started: the standard streams were opened before
// anyone could time them, one open each with zero timestamps.
namespace
{
void stdio_track_std_streams(void)
{
    stdio_std_ids[0] = korvane_core_gen_record_id("<STDIN>");
    stdio_std_ids[1] = korvane_core_gen_record_id("<STDOUT>");
    stdio_std_ids[2] = korvane_core_gen_record_id("<STDERR>");
    if (stdin) stdio_open_step(stdin, "<STDIN>", 0, 0);
    if (stdout) stdio_open_step(stdout, "<STDOUT>", 0, 0);
    if (stderr) stdio_open_step(stderr, "<STDERR>", 0, 0);
}
} // namespace

// The module mutex, held for the scope when calls are recorded (see
// korvane::active_lock); starts the module on the first such call.
static inline korvane::active_lock stdio_active(void)
{
    return korvane::active_lock(stdio_mod, stdio_info, stdio_track_std_streams);
}

// The frame of every wrapper: the real call between two clock readings,
// outside every lock; then, if the module is active, `step` with the result
// under the module mutex. The application gets the real result and the errno
// the real call left.
template <typename Real, typename Step>
static inline auto stdio_frame(Real real, Step step) -> decltype(real())
{
    double tm1 = korvane::core_wtime();
    auto ret = real();
    double tm2 = korvane::core_wtime();
    int saved_errno = errno;
    if (auto lock = stdio_active(); lock) step(ret, tm1, tm2);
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
    double tm1 = korvane::core_wtime();
    int64_t before = ftello(stream);
    errno = saved_errno;
    int ret = real();
    saved_errno = errno;
    int64_t after = ftello(stream);
    double tm2 = korvane::core_wtime();
    if (auto lock = stdio_active(); lock) {
        if (ret != 0) stdio_read_step(stream, after - before, tm1, tm2);
    }
    errno = saved_errno;
    return ret;
}

// Seeks: a failed call does not even take the lock; the new position is read
// right after the call, before the lock is taken.
template <typename Real> static inline int stdio_seek_frame(FILE *stream, Real real)
{
    double tm1 = korvane::core_wtime();
    int ret = real();
    double tm2 = korvane::core_wtime();
    if (ret < 0) return ret;
    int saved_errno = errno;
    int64_t position = ftello(stream);
    if (auto lock = stdio_active(); lock) {
        stdio_seek_step(stream, position, tm1, tm2);
    }
    errno = saved_errno;
    return ret;
}

// freopen closes the stream's file inside the C library, whether it then
// succeeds or fails, and on success leaves the stream on the new file (or on
// nothing, if that file is excluded). The old file gets its close as from
// fclose, timed by the freopen call: the STDIO record the stream led to and
// the POSIX record of its descriptor. A failed reopen leaves the stream
// closed: its later calls count for no file.
//
// Without a path the stream stays on its file with another mode: nothing is
// closed unless the call fails, in which case the C library has closed the
// stream (and its descriptor, at the end of the call). Only then does the
// stream leave its file, and its descriptor is forgotten after the call
// (another thread's open may have got the number back in between; with a
// path the number is forgotten beforehand, as in fclose).
template <typename Real>
static inline FILE *stdio_reopen_frame(const char *path, FILE *stream, Real real)
{
    int saved_errno = errno;
    const int fd = stream ? fileno_unlocked(stream) : -1;
    stdio_file_record_ref *old_ref = nullptr;
    unsigned generation = 0;
    korvane_fd_ticket posix_ticket = {nullptr, 0, KORVANE_NO_MODULE};
    if (path) {
        if (auto lock = stdio_active(); lock) {
            old_ref = stdio_unmap(stream);
            generation = stdio_mod.generation;
        }
        posix_ticket = korvane_kit_fd_closing(fd);
    }
    errno = saved_errno;
    double tm1 = korvane::core_wtime();
    FILE *ret = real();
    double tm2 = korvane::core_wtime();
    saved_errno = errno;
    if (!path && !ret) posix_ticket = korvane_kit_fd_closing(fd);
    if (path || !ret) korvane_kit_fd_closed(posix_ticket, tm1, tm2);
    if (auto lock = stdio_active(); lock) {
        if (!path && !ret) {
            old_ref = stdio_unmap(stream);
            generation = stdio_mod.generation;
        }
        // The module may have shut down and restarted while the lock was
        // released, which freed the old reference.
        if (old_ref && generation == stdio_mod.generation) stdio_close_step(old_ref, tm1, tm2);
        if (ret && path) stdio_open_step(ret, path, tm1, tm2);
    }
    errno = saved_errno;
    return ret;
}

// ---- wrappers ---------------------------------------------------------------

extern "C" {

FILE *KORVANE_WRAPPER(fopen)(const char *path, const char *mode)
{
    return stdio_open_frame(path, [&] { return KORVANE_REAL(fopen)(path, mode); });
}

FILE *KORVANE_WRAPPER(fopen64)(const char *path, const char *mode)
{
    return stdio_open_frame(path, [&] { return KORVANE_REAL(fopen64)(path, mode); });
}

FILE *KORVANE_WRAPPER(freopen)(const char *path, const char *mode, FILE *stream)
{
    return stdio_reopen_frame(path, stream,
                              [&] { return KORVANE_REAL(freopen)(path, mode, stream); });
}

FILE *KORVANE_WRAPPER(freopen64)(const char *path, const char *mode, FILE *stream)
{
    return stdio_reopen_frame(path, stream,
                              [&] { return KORVANE_REAL(freopen64)(path, mode, stream); });
}

// A stream on a descriptor is recorded under the name the POSIX module gave
// that descriptor; without one, the stream is not tracked. The name is the
// record name as is: no cleaning, no exclusion test.
FILE *KORVANE_WRAPPER(fdopen)(int fd, const char *mode)
{
    double tm1 = korvane::core_wtime();
    FILE *ret = KORVANE_REAL(fdopen)(fd, mode);
    double tm2 = korvane::core_wtime();
    if (!ret) return ret;
    int saved_errno = errno;
    const char *name = korvane_kit_fd_record_name(fd);
    if (name) {
        korvane_record_id rec_id = korvane_core_gen_record_id(name);
        if (auto lock = stdio_active(); lock) {
            stdio_unmap(ret);
            stdio_file_record_ref *ref = stdio_file_ref(rec_id, name);
            if (ref) {
                ref->file_rec->counters[STDIO_FDOPENS] += 1;
                stdio_count_open(ref, ret, tm1, tm2);
            }
        }
    }
    errno = saved_errno;
    return ret;
}

size_t KORVANE_WRAPPER(fwrite)(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(fwrite)(ptr, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0)
                               stdio_write_step(stream, (int64_t)(size * ret), tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(fputc)(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return KORVANE_REAL(fputc)(c, stream); });
}

int KORVANE_WRAPPER(_IO_putc)(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return KORVANE_REAL(_IO_putc)(c, stream); });
}

int KORVANE_WRAPPER(putc)(int c, FILE *stream)
{
    return stdio_putc_frame(stream, [&] { return KORVANE_REAL(putc)(c, stream); });
}

int KORVANE_WRAPPER(putw)(int w, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(putw)(w, stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret != EOF) stdio_write_step(stream, sizeof(int), tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(fputs)(const char *s, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(fputs)(s, stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stream, strlen(s), tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(vfprintf)(FILE *stream, const char *format, va_list ap)
{
    return stdio_printf_frame(stream, [&] { return KORVANE_REAL(vfprintf)(stream, format, ap); });
}

int KORVANE_WRAPPER(fprintf)(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret =
        stdio_printf_frame(stream, [&] { return KORVANE_REAL(vfprintf)(stream, format, ap); });
    va_end(ap);
    return ret;
}

// printf and friends record nothing for a negative result and count the
// result otherwise (a 0-byte printf is not a write).
int KORVANE_WRAPPER(vprintf)(const char *format, va_list ap)
{
    return stdio_frame([&] { return KORVANE_REAL(vprintf)(format, ap); },
                       [](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stdout, ret, tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(printf)(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = KORVANE_WRAPPER(vprintf)(format, ap);
    va_end(ap);
    return ret;
}

// The checking variants of programs built with _FORTIFY_SOURCE count like
// the calls they stand for.
int KORVANE_WRAPPER(__vfprintf_chk)(FILE *stream, int flag, const char *format, va_list ap)
{
    return stdio_printf_frame(
        stream, [&] { return KORVANE_REAL(__vfprintf_chk)(stream, flag, format, ap); });
}

int KORVANE_WRAPPER(__fprintf_chk)(FILE *stream, int flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = stdio_printf_frame(
        stream, [&] { return KORVANE_REAL(__vfprintf_chk)(stream, flag, format, ap); });
    va_end(ap);
    return ret;
}

int KORVANE_WRAPPER(__vprintf_chk)(int flag, const char *format, va_list ap)
{
    return stdio_frame([&] { return KORVANE_REAL(__vprintf_chk)(flag, format, ap); },
                       [](int ret, double tm1, double tm2) {
                           if (ret > 0) stdio_write_step(stdout, ret, tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(__printf_chk)(int flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = KORVANE_WRAPPER(__vprintf_chk)(flag, format, ap);
    va_end(ap);
    return ret;
}

// puts writes the string and a newline.
int KORVANE_WRAPPER(puts)(const char *s)
{
    return stdio_frame([&] { return KORVANE_REAL(puts)(s); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret >= 0)
                               stdio_write_step(stdout, (int64_t)strlen(s) + 1, tm1, tm2, false);
                       });
}

int KORVANE_WRAPPER(putchar)(int c)
{
    return stdio_frame([&] { return KORVANE_REAL(putchar)(c); },
                       [](int ret, double tm1, double tm2) {
                           if (ret != EOF) stdio_write_step(stdout, 1, tm1, tm2, false);
                       });
}

// fflush(NULL) flushes every stream and matches none.
int KORVANE_WRAPPER(fflush)(FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(fflush)(stream); },
                       [&](int ret, double tm1, double tm2) {
                           if (ret >= 0) stdio_write_step(stream, 0, tm1, tm2, true);
                       });
}

size_t KORVANE_WRAPPER(fread)(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(fread)(ptr, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0) stdio_read_step(stream, (int64_t)(size * ret), tm1, tm2);
                       });
}

size_t KORVANE_WRAPPER(__fread_chk)(void *ptr, size_t ptrlen, size_t size, size_t nmemb,
                                    FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(__fread_chk)(ptr, ptrlen, size, nmemb, stream); },
                       [&](size_t ret, double tm1, double tm2) {
                           if (ret != 0) stdio_read_step(stream, (int64_t)(size * ret), tm1, tm2);
                       });
}

int KORVANE_WRAPPER(fgetc)(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return KORVANE_REAL(fgetc)(stream); });
}

int KORVANE_WRAPPER(_IO_getc)(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return KORVANE_REAL(_IO_getc)(stream); });
}

int KORVANE_WRAPPER(getc)(FILE *stream)
{
    return stdio_getc_frame(stream, [&] { return KORVANE_REAL(getc)(stream); });
}

// A word equal to EOF is a legitimate read: only the error indicator tells a
// failed call apart. It is read right after the call, outside the lock.
int KORVANE_WRAPPER(getw)(FILE *stream)
{
    bool counted = false;
    return stdio_frame(
        [&] {
            int ret = KORVANE_REAL(getw)(stream);
            int saved_errno = errno;
            counted = ret != EOF || !ferror(stream);
            errno = saved_errno;
            return ret;
        },
        [&](int, double tm1, double tm2) {
            if (counted) stdio_read_step(stream, sizeof(int), tm1, tm2);
        });
}

int KORVANE_WRAPPER(vfscanf)(FILE *stream, const char *format, va_list ap)
{
    return stdio_scanf_frame(stream, [&] { return KORVANE_REAL(vfscanf)(stream, format, ap); });
}

int KORVANE_WRAPPER(fscanf)(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = stdio_scanf_frame(stream, [&] { return KORVANE_REAL(vfscanf)(stream, format, ap); });
    va_end(ap);
    return ret;
}

// The C99 entry points keep their own conversion rules (%a is a float there).
int KORVANE_WRAPPER(__isoc99_vfscanf)(FILE *stream, const char *format, va_list ap)
{
    return stdio_scanf_frame(stream,
                             [&] { return KORVANE_REAL(__isoc99_vfscanf)(stream, format, ap); });
}

int KORVANE_WRAPPER(__isoc99_fscanf)(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = stdio_scanf_frame(stream,
                                [&] { return KORVANE_REAL(__isoc99_vfscanf)(stream, format, ap); });
    va_end(ap);
    return ret;
}

char *KORVANE_WRAPPER(fgets)(char *s, int size, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(fgets)(s, size, stream); },
                       [&](char *ret, double tm1, double tm2) {
                           if (ret) stdio_read_step(stream, strlen(ret), tm1, tm2);
                       });
}

char *KORVANE_WRAPPER(__fgets_chk)(char *s, size_t len, int size, FILE *stream)
{
    return stdio_frame([&] { return KORVANE_REAL(__fgets_chk)(s, len, size, stream); },
                       [&](char *ret, double tm1, double tm2) {
                           if (ret) stdio_read_step(stream, strlen(ret), tm1, tm2);
                       });
}

void KORVANE_WRAPPER(rewind)(FILE *stream)
{
    double tm1 = korvane::core_wtime();
    KORVANE_REAL(rewind)(stream);
    double tm2 = korvane::core_wtime();
    int saved_errno = errno;
    if (auto lock = stdio_active(); lock) {
        stdio_seek_step(stream, 0, tm1, tm2);
    }
    errno = saved_errno;
}

int KORVANE_WRAPPER(fseek)(FILE *stream, long offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return KORVANE_REAL(fseek)(stream, offset, whence); });
}

int KORVANE_WRAPPER(fseeko)(FILE *stream, off_t offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return KORVANE_REAL(fseeko)(stream, offset, whence); });
}

int KORVANE_WRAPPER(fseeko64)(FILE *stream, off64_t offset, int whence)
{
    return stdio_seek_frame(stream, [&] { return KORVANE_REAL(fseeko64)(stream, offset, whence); });
}

int KORVANE_WRAPPER(fsetpos)(FILE *stream, const fpos_t *pos)
{
    return stdio_seek_frame(stream, [&] { return KORVANE_REAL(fsetpos)(stream, pos); });
}

int KORVANE_WRAPPER(fsetpos64)(FILE *stream, const fpos64_t *pos)
{
    return stdio_seek_frame(stream, [&] { return KORVANE_REAL(fsetpos64)(stream, pos); });
}

// The stream's mapping is dropped before the real close: once the C library
// frees the stream, another thread's open may get the same address, and that
// stream's new mapping must not be the one removed here. The close itself is
// recorded afterwards, whatever the real call returned.
int KORVANE_WRAPPER(fclose)(FILE *stream)
{
    stdio_file_record_ref *ref = nullptr;
    unsigned generation = 0;
    int saved_errno = errno;
    if (auto lock = stdio_active(); lock) {
        ref = stdio_unmap(stream);
        generation = stdio_mod.generation;
    }
    // The descriptor closes inside the C library, where the POSIX module
    // cannot see it; its number must not keep leading to the stream's file,
    // and the POSIX record of a descriptor it tracked gets the close.
    korvane_fd_ticket posix_ticket = {nullptr, 0, KORVANE_NO_MODULE};
    if (stream) posix_ticket = korvane_kit_fd_closing(fileno_unlocked(stream));
    errno = saved_errno;
    double tm1 = korvane::core_wtime();
    int ret = KORVANE_REAL(fclose)(stream);
    double tm2 = korvane::core_wtime();
    saved_errno = errno;
    // After EBADF the descriptor was not open: nothing was closed.
    if (!(ret == EOF && saved_errno == EBADF)) korvane_kit_fd_closed(posix_ticket, tm1, tm2);
    if (ref) {
        korvane::scoped_lock lock(stdio_mod.mutex);
        // The module may have shut down (and even restarted) meanwhile, which
        // freed the reference.
        if (korvane::core_active() && stdio_mod.state && generation == stdio_mod.generation)
            stdio_close_step(ref, tm1, tm2);
    }
    errno = saved_errno;
    return ret;
}

} // extern "C"

// The record name of a stream this module tracks, or null (the kit's
// korvane_kit_stream_record_name asks it for the other modules).
static const char *stdio_stream_record_name(FILE *stream)
{
    korvane::scoped_lock lock(stdio_mod.mutex);
    if (!stdio_mod.state) return nullptr;
    stdio_file_record_ref *ref = stdio_stream_ref(stream);
    return ref ? korvane_core_lookup_record_name(ref->file_rec->base_rec.id) : nullptr;
}

// ---- shutdown -----------------------------------------------------------------

// How the copies of a file that every process used reduce to one record: the
// registry's STDIO rules (korvane-kinds.h).
extern "C" const korvane_record_layout stdio_record_layout =
    KORVANE_KIND_LAYOUT(korvane_stdio_file, korvane::kinds::stdio);

namespace
{

void stdio_mpi_redux(void *stdio_buf, MPI_Comm mod_comm, korvane_record_id *shared_recs,
                     int shared_rec_count)
{
    korvane::reduce_module(stdio_mod, stdio_record_layout, stdio_buf, mod_comm, shared_recs,
                           shared_rec_count);
}

// Drops the standard-stream records nobody read or wrote (opens, seeks and
// flushes alone do not count) from the records at the start of the buffer.
void stdio_drop_unused_std_streams(struct korvane_stdio_file *recs, int *rec_count)
{
    const korvane_record_id std_ids[3] = {korvane_core_gen_record_id("<STDIN>"),
                                          korvane_core_gen_record_id("<STDOUT>"),
                                          korvane_core_gen_record_id("<STDERR>")};
    int i = 0;
    while (i < *rec_count) {
        korvane_record_id id = recs[i].base_rec.id;
        bool std_stream = id == std_ids[0] || id == std_ids[1] || id == std_ids[2];
        if (std_stream && recs[i].counters[STDIO_WRITES] == 0 &&
            recs[i].counters[STDIO_READS] == 0) {
            memmove(&recs[i], &recs[i + 1], (size_t)(*rec_count - i - 1) * STDIO_REC_SIZE);
            (*rec_count)--;
        } else {
            i++;
        }
    }
}

// Tears the module down and tells the core how many bytes of records to
// write from the start of the buffer.
void stdio_shutdown(void **stdio_buf, int *stdio_buf_sz)
{
    korvane::scoped_lock lock(stdio_mod.mutex);
    KORVANE_CHECK(stdio_mod.state);
    stdio_free_inherited();
    stdio_drop_unused_std_streams(static_cast<struct korvane_stdio_file *>(*stdio_buf),
                                  &stdio_mod.state->records.rec_count);
    korvane::shutdown_module(stdio_mod, STDIO_REC_SIZE, stdio_buf_sz);
}

} // namespace

// ---- a forked child -------------------------------------------------------------
//
// A stream the child inherited, other than the standard streams (which every
// process tracks from its start), is the child's I/O from the fork on: the
// child's first recorded call on it gives its file a record in the child's
// log, holding the child's calls and no open (the parent opened it), with the
// position going on from the parent's. A stream the child only closes leaves
// no record. The parent's tables are read only when the module mutex was free
// at the fork: otherwise a thread that is gone may have left them half
// changed, and the child starts without its inherited streams.

namespace
{

struct inherited_collector {
    inherited_stream *out;
    int count;
    int capacity;
};

void keep_inherited(inherited_collector *c, FILE *stream, const char *name, int64_t offset)
{
    if (stream == stdin || stream == stdout || stream == stderr || !name) return;
    for (int i = 0; i < c->count; i++)
        if (c->out[i].stream == stream) return;
    if (c->count == c->capacity) {
        const int capacity = c->capacity ? 2 * c->capacity : 16;
        auto *grown = static_cast<inherited_stream *>(
            realloc(c->out, (size_t)capacity * sizeof(inherited_stream)));
        if (!grown) return;
        c->out = grown;
        c->capacity = capacity;
    }
    char *copy = strdup(name);
    if (!copy) return;
    c->out[c->count++] = {stream, copy, offset};
}

void stdio_forget_in_child(int child_records)
{
    stdio_state *parent = nullptr;
    const bool whole = korvane::forget_in_child(stdio_mod, &parent);
    // What the parent had not adopted itself (it was a child too) goes on to
    // this child with the streams it tracked.
    inherited_collector c = {nullptr, 0, 0};
    if (whole && child_records) {
        if (parent)
            korvane_iter_record_handles(
                parent->records.handle_hash,
                [](const void *handle, void *rec_ref, void *user) {
                    FILE *stream;
                    memcpy(&stream, handle, sizeof(stream));
                    auto *ref = static_cast<stdio_file_record_ref *>(rec_ref);
                    keep_inherited(static_cast<inherited_collector *>(user), stream,
                                   korvane_core_inherited_name(ref->file_rec->base_rec.id),
                                   ref->offset);
                },
                &c);
        for (int i = 0; i < inherited_stream_count; i++)
            keep_inherited(&c, inherited_streams[i].stream, inherited_streams[i].name,
                           inherited_streams[i].offset);
    }
    // The parent's list is dropped, not freed, when it may be half changed.
    if (whole) stdio_free_inherited();
    inherited_streams = c.out;
    inherited_stream_count = c.count;
}

const korvane_module_def stdio_def = {
    .mod_id = KORVANE_STDIO_MOD,
    .fork_drop = stdio_forget_in_child,
    .redux = stdio_mpi_redux,
    .shutdown = stdio_shutdown,
    .process_log = stdio_emergency,
    .stream_record_name = stdio_stream_record_name,
};
KORVANE_DEFINE_MODULE(stdio_def)

} // namespace

// A stream's first recorded call in the child that inherited it: its file's
// record, created as the parent named it. Module mutex held, module active.
static stdio_file_record_ref *stdio_adopt_inherited(FILE *stream)
{
    inherited_stream taken;
    if (!stdio_drop_inherited(stream, &taken)) return nullptr;
    stdio_file_record_ref *ref = stdio_file_ref(korvane_core_gen_record_id(taken.name), taken.name);
    free(taken.name);
    if (!ref) return nullptr;
    ref->offset = taken.offset;
    stdio_mod.state->records.map(stream, ref);
    return ref;
}
