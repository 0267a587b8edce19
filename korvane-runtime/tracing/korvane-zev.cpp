// The tracing runtime: per-file read and write segments of the POSIX and
// MPI-IO layers, kept in memory of its own within one shared budget and
// serialized at shutdown into the trace-record layout, which the core writes
// as the layer's module region.
//
// Lock order: the instrumentation module's mutex (held by our callers), then
// zev_runtime_mutex, then the core's mutex (registration, name look-up and
// partial-data reports).
#include "korvane-zev.h"

#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "korvane-common.h"
#include "korvane-env.h"
#include "korvane-kit.h"
#include "korvane-visibility.h"
#include "korvane-zev-internal.h"
#include "korvane-zev-log-format.h"
#include "korvane.h"

extern "C" {
// Trigger state: all zero without a configuration, so that only
// ZEV_ENABLE_IO_TRACE turns tracing on.
struct zev_trigger_info zev_triggers[ZEV_MAX_TRIGGERS];
int32_t num_zev_triggers = 0;
int zev_use_file_triggers = 0;
int zev_use_rank_triggers = 0;
int zev_use_dynamic_triggers = 0;
int zev_trace_all = 0;
int zev_mpiio_running = 0;
int zev_posix_running = 0;

int32_t zev_mem_remaining = 0;
int zev_my_rank = -1;
}

// Older C libraries lack the name; a kernel that lacks the advice refuses it
// harmlessly.
#ifdef MADV_POPULATE_WRITE
#define KORVANE_MADV_POPULATE_WRITE MADV_POPULATE_WRITE
#else
#define KORVANE_MADV_POPULATE_WRITE 23
#endif

namespace
{

constexpr int64_t ZEV_RECORD_COST = sizeof(zev_file_record);
constexpr int64_t ZEV_SEGMENT_COST = sizeof(segment_info);
constexpr int64_t ZEV_FIRST_SEGMENTS = 64;

// One traced file of one layer. The reference owns the record header and both
// segment arrays; the layer's table owns the reference.
struct zev_file_record_ref {
    zev_file_record *file_rec;
    int64_t write_available_buf;
    int64_t read_available_buf;
    segment_info *write_traces;
    segment_info *read_traces;
    char trace_enabled; // a file trigger selected the file
};

struct zev_runtime {
    void *rec_id_hash; // record id -> zev_file_record_ref, owning
    // The file recorded last and its reference (null when none): most calls
    // in a row go to one file. Forgotten whenever a reference is freed.
    korvane_record_id last_id;
    zev_file_record_ref *last_ref;
    int32_t file_rec_count;
    char *record_buf;
    int32_t record_buf_size;
};

zev_runtime *zev_posix_runtime = nullptr;
zev_runtime *zev_mpiio_runtime = nullptr;

// The tracing mutex: the kit's lock (one atomic operation to take, a store to
// let go, where a pthread mutex pays two and a recursive one more), since a
// traced call takes it once per segment. Re-entrant per thread, and it knows
// its holder: a process-log writer in a signal handler must know whether it
// interrupted the holder, since it may not wait for itself (emergency_write
// below).
korvane::module_mutex zev_runtime_mutex;

class zev_lock
{
  public:
    zev_lock() { zev_runtime_mutex.lock(); }
    ~zev_lock() { zev_runtime_mutex.unlock(); }
    zev_lock(const zev_lock &) = delete;
    zev_lock &operator=(const zev_lock &) = delete;
};

struct zev_layer {
    korvane_module_id mod_id;
    zev_runtime **state;
};

const zev_layer posix_layer = {ZEV_POSIX_MOD, &zev_posix_runtime};
const zev_layer mpiio_layer = {ZEV_MPIIO_MOD, &zev_mpiio_runtime};

// The core refuses a record of 1 byte for a module that holds no record
// memory, and in refusing marks the module's data as partial in the header.
void report_partial_data(const zev_layer &layer)
{
    korvane_core_register_record(0, nullptr, layer.mod_id, 1, nullptr);
}

void free_file_record_ref(void *rec_ref_p, void * /*user_ptr*/)
{
    auto *ref = static_cast<zev_file_record_ref *>(rec_ref_p);
    free(ref->write_traces);
    free(ref->read_traces);
    free(ref->file_rec);
    ref->write_traces = ref->read_traces = nullptr;
    ref->file_rec = nullptr;
}

// Frees the layer's records, arrays, references and state.
void destroy_runtime(zev_runtime *runtime)
{
    korvane_iter_record_refs(runtime->rec_id_hash, free_file_record_ref, nullptr);
    korvane_clear_record_refs(&runtime->rec_id_hash, 1);
    free(runtime->record_buf);
    free(runtime);
}

// Caller holds zev_runtime_mutex.
zev_file_record_ref *track_new_file_record(const zev_layer &layer, korvane_record_id rec_id)
{
    zev_runtime *runtime = *layer.state;
    if (zev_mem_remaining < ZEV_RECORD_COST) {
        report_partial_data(layer);
        return nullptr;
    }

    auto *ref = static_cast<zev_file_record_ref *>(calloc(1, sizeof(zev_file_record_ref)));
    auto *rec = static_cast<zev_file_record *>(calloc(1, sizeof(zev_file_record)));
    if (ref == nullptr || rec == nullptr ||
        !korvane_add_record_ref(&runtime->rec_id_hash, &rec_id, sizeof(rec_id), ref)) {
        free(ref);
        free(rec);
        return nullptr;
    }
    zev_mem_remaining -= ZEV_RECORD_COST;

    rec->base_rec.id = rec_id;
    rec->base_rec.rank = zev_my_rank;
    // The field holds 64 bytes, NUL-terminated only when the name is shorter.
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof(host)) == 0) {
        host[HOST_NAME_MAX] = '\0';
        memcpy(rec->hostname, host, strnlen(host, sizeof(rec->hostname)));
    }
    ref->file_rec = rec;
    runtime->file_rec_count++;
    return ref;
}

// Makes room for one more segment in a full array, within the budget: the
// array doubles (64 segments at first) or takes whatever whole segments the
// budget has left. Caller holds zev_runtime_mutex. A failed resize gives the
// budget back and leaves the array as it was, full.
__attribute__((noinline)) void check_trace_buf(segment_info **traces, int64_t count,
                                               int64_t *available)
{
    if (count < *available) return;
    int64_t growth = *available > 0 ? *available : ZEV_FIRST_SEGMENTS;
    if (zev_mem_remaining < ZEV_SEGMENT_COST * growth)
        growth = zev_mem_remaining / ZEV_SEGMENT_COST;
    if (growth <= 0) return;
    zev_mem_remaining -= static_cast<int32_t>(ZEV_SEGMENT_COST * growth);

    const size_t bytes = static_cast<size_t>(*available + growth) * sizeof(segment_info);
    auto *grown = static_cast<segment_info *>(realloc(*traces, bytes));
    if (grown == nullptr) {
        zev_mem_remaining += static_cast<int32_t>(ZEV_SEGMENT_COST * growth);
        return;
    }
    *traces = grown;
    // Fault in the new part's whole pages at once: one system call per
    // growth instead of a page fault on the first segment of every page,
    // which the traced calls would otherwise pay one by one. Advice only.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from =
        (reinterpret_cast<uintptr_t>(grown + *available) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(grown) + bytes;
    if (to >= from + page)
        madvise(reinterpret_cast<void *>(from), (to - from) & ~(page - 1),
                KORVANE_MADV_POPULATE_WRITE);
    *available += growth;
}

// The reference of a file that is not the layer's last one: looked up, or
// created when a trigger selects the file; null when the file is not traced.
// Remembered as the last one. Caller holds zev_runtime_mutex.
__attribute__((noinline)) zev_file_record_ref *
find_traced_file(const zev_layer &layer, zev_runtime *runtime, korvane_record_id rec_id)
{
    auto *ref = static_cast<zev_file_record_ref *>(
        korvane_lookup_record_ref(runtime->rec_id_hash, &rec_id, sizeof(rec_id)));
    if (ref == nullptr) {
        if (zev_use_file_triggers && zev_should_trace_file(rec_id)) {
            ref = track_new_file_record(layer, rec_id);
            if (ref == nullptr) return nullptr;
            ref->trace_enabled = 1;
        } else if (zev_trace_all || zev_use_dynamic_triggers) {
            ref = track_new_file_record(layer, rec_id);
            if (ref == nullptr) return nullptr;
        } else {
            return nullptr;
        }
    }
    runtime->last_id = rec_id;
    runtime->last_ref = ref;
    return ref;
}

// Appends one segment to the file's array for its kind. Every traced call
// comes here: the common case (the layer's last file again, room in the
// array) is kept short, the rest is out of line.
inline void record_segment(const zev_layer &layer, bool is_write, korvane_record_id rec_id,
                           int64_t offset, int64_t length, double start_time, double end_time)
{
    zev_lock lock;
    zev_runtime *runtime = *layer.state;
    if (runtime == nullptr) return;

    zev_file_record_ref *ref = runtime->last_ref;
    if (__builtin_expect(ref == nullptr || runtime->last_id != rec_id, 0)) {
        ref = find_traced_file(layer, runtime, rec_id);
        if (ref == nullptr) return;
    }

    segment_info **traces = is_write ? &ref->write_traces : &ref->read_traces;
    int64_t *count = is_write ? &ref->file_rec->write_count : &ref->file_rec->read_count;
    int64_t *available = is_write ? &ref->write_available_buf : &ref->read_available_buf;

    if (__builtin_expect(*count == *available, 0)) {
        check_trace_buf(traces, *count, available);
        if (*count == *available) {
            report_partial_data(layer);
            return;
        }
    }
    (*traces)[*count] = segment_info{offset, length, start_time, end_time};
    (*count)++;
}

// Every change of a layer's state goes through here, so that the modules'
// unlocked checks always match the layer.
void set_layer_state(const zev_layer &layer, zev_runtime *runtime)
{
    *layer.state = runtime;
    int *running = layer.mod_id == ZEV_MPIIO_MOD ? &zev_mpiio_running : &zev_posix_running;
    __atomic_store_n(running, runtime != nullptr ? 1 : 0, __ATOMIC_RELAXED);
}

void runtime_initialize(const zev_layer &layer)
{
    zev_lock lock;
    if (korvane_getenv("ZEV_ENABLE_IO_TRACE") != nullptr)
        zev_trace_all = 1;
    else if (korvane_getenv("ZEV_DISABLE_IO_TRACE") != nullptr)
        return;

    // The core fills the rank only when it accepts the module; a refusal (no
    // core, or the layer already registered in this session) leaves any
    // running layer alone.
    int granted = 0;
    int rank = INT_MIN;
    korvane_core_register_module(layer.mod_id, &granted, &rank, nullptr);
    if (rank == INT_MIN) return;
    if (granted != 0) {
        korvane_core_unregister_module(layer.mod_id);
        return;
    }
    zev_my_rank = rank;

    if (zev_should_trace_rank(zev_my_rank)) {
        zev_trace_all = 1;
    } else if (!zev_trace_all && !zev_use_file_triggers && !zev_use_dynamic_triggers) {
        korvane_core_unregister_module(layer.mod_id);
        return;
    }

    // A state left from an earlier core session whose shutdown never called
    // back holds traces that no log will carry.
    if (*layer.state != nullptr) {
        destroy_runtime(*layer.state);
        set_layer_state(layer, nullptr);
    }
    auto *runtime = static_cast<zev_runtime *>(calloc(1, sizeof(zev_runtime)));
    if (runtime == nullptr) {
        korvane_core_unregister_module(layer.mod_id);
        return;
    }
    // One budget for both layers, set when the first of them starts: the
    // layers together never hold more than ZEV_MEM_BUDGET bytes of records and
    // segments, so neither layer's serialized traces can outgrow it.
    const zev_runtime *other =
        layer.mod_id == ZEV_POSIX_MOD ? zev_mpiio_runtime : zev_posix_runtime;
    if (other == nullptr) zev_mem_remaining = ZEV_MEM_BUDGET;
    set_layer_state(layer, runtime);
}

struct emergency_ctx {
    korvane_emit_func emit;
    void *emit_ctx;
    int failed;
};

void emit_file_record(void *rec_ref_p, void *user_ptr)
{
    auto *ref = static_cast<zev_file_record_ref *>(rec_ref_p);
    auto *ctx = static_cast<emergency_ctx *>(user_ptr);
    const zev_file_record *rec = ref->file_rec;
    if (rec == nullptr || (rec->write_count == 0 && rec->read_count == 0)) return;
    if (ctx->emit(ctx->emit_ctx, rec, sizeof(*rec)) != 0 ||
        ctx->emit(ctx->emit_ctx, ref->write_traces, rec->write_count * ZEV_SEGMENT_COST) != 0 ||
        ctx->emit(ctx->emit_ctx, ref->read_traces, rec->read_count * ZEV_SEGMENT_COST) != 0)
        ctx->failed = 1;
}

// The layer's traces for a process log, in the layout runtime_shutdown
// serializes, written straight from the arrays. Runs in a signal handler:
// the segment arrays move when they grow, so they are read only under
// zev_runtime_mutex, taken by try-lock for at most about 200 ms (the holder
// is another thread, which goes on running). When the interrupted thread is
// the holder, or the lock stays taken, nothing is written and the region is
// reported incomplete. The layer's state is left as it is.
int emergency_write(const zev_layer &layer, korvane_emit_func emit, void *emit_ctx)
{
    if (zev_runtime_mutex.held_by_caller()) return 1;
    bool locked = false;
    for (int i = 0; i < 200 && !locked; i++) {
        locked = zev_runtime_mutex.try_lock();
        if (!locked) {
            struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (!locked) return 1;
    emergency_ctx ctx = {emit, emit_ctx, 0};
    if (*layer.state != nullptr)
        korvane_iter_record_refs((*layer.state)->rec_id_hash, emit_file_record, &ctx);
    zev_runtime_mutex.unlock();
    return ctx.failed ? -1 : 0;
}

int zev_posix_emergency(const void *, int64_t, korvane_emit_func emit, void *emit_ctx)
{
    return emergency_write(posix_layer, emit, emit_ctx);
}

int zev_mpiio_emergency(const void *, int64_t, korvane_emit_func emit, void *emit_ctx)
{
    return emergency_write(mpiio_layer, emit, emit_ctx);
}

struct serialize_ctx {
    char *out;     // null while sizing
    int64_t bytes; // bytes needed, or written so far
};

void serialize_file_record(void *rec_ref_p, void *user_ptr)
{
    auto *ref = static_cast<zev_file_record_ref *>(rec_ref_p);
    auto *ctx = static_cast<serialize_ctx *>(user_ptr);
    const zev_file_record *rec = ref->file_rec;
    if (rec->write_count == 0 && rec->read_count == 0) return;
    const int64_t write_bytes = rec->write_count * ZEV_SEGMENT_COST;
    const int64_t read_bytes = rec->read_count * ZEV_SEGMENT_COST;
    if (ctx->out != nullptr) {
        char *p = ctx->out + ctx->bytes;
        memcpy(p, rec, sizeof(*rec));
        p += sizeof(*rec);
        if (write_bytes) memcpy(p, ref->write_traces, static_cast<size_t>(write_bytes));
        p += write_bytes;
        if (read_bytes) memcpy(p, ref->read_traces, static_cast<size_t>(read_bytes));
    }
    ctx->bytes += ZEV_RECORD_COST + write_bytes + read_bytes;
}

// Hands the layer's traces to the core, which writes and then frees *buf.
// Records follow the order in which tracing of each file began; files without
// a segment are left out. The buffer is sized to the data, so it can never be
// overrun; when nothing is to be written (or no memory is left) *buf is null.
void runtime_shutdown(const zev_layer &layer, void **buf, int *buf_sz)
{
    // The core calls this after detaching itself, but a thread that passed
    // its module's checks just before may still be recording.
    zev_lock lock;
    *buf = nullptr;
    *buf_sz = 0;
    zev_runtime *runtime = *layer.state;
    if (runtime == nullptr) return;

    serialize_ctx ctx = {nullptr, 0};
    korvane_iter_record_refs(runtime->rec_id_hash, serialize_file_record, &ctx);
    if (ctx.bytes > 0 && ctx.bytes <= INT_MAX) {
        runtime->record_buf = static_cast<char *>(malloc(static_cast<size_t>(ctx.bytes)));
        if (runtime->record_buf != nullptr) {
            ctx = serialize_ctx{runtime->record_buf, 0};
            korvane_iter_record_refs(runtime->rec_id_hash, serialize_file_record, &ctx);
            runtime->record_buf_size = static_cast<int32_t>(ctx.bytes);
            *buf = runtime->record_buf;
            *buf_sz = runtime->record_buf_size;
            runtime->record_buf = nullptr; // now the core's
        }
    }
    destroy_runtime(runtime);
    set_layer_state(layer, nullptr);
    // Whether everything is traced is decided again when a layer starts in
    // a later core session (from the environment and the rank triggers);
    // this session's answer must not carry over.
    if (zev_posix_runtime == nullptr && zev_mpiio_runtime == nullptr) zev_trace_all = 0;
}

// Frees one file's traces in a layer, if the layer holds any for it.
void drop_file_traces(zev_runtime *runtime, korvane_record_id rec_id)
{
    auto *ref = static_cast<zev_file_record_ref *>(
        korvane_lookup_record_ref(runtime->rec_id_hash, &rec_id, sizeof(rec_id)));
    if (ref == nullptr || ref->trace_enabled) return;
    if (runtime->last_ref == ref) runtime->last_ref = nullptr;
    korvane_delete_record_ref(&runtime->rec_id_hash, &rec_id, sizeof(rec_id));
    free_file_record_ref(ref, nullptr);
    free(ref);
    runtime->file_rec_count--;
}

struct drop_ctx {
    int (*keep)(korvane_record_id rec_id, void *arg);
    void *arg;
};

// Called for each POSIX trace record; may drop the record it was called for,
// which the table's iteration allows.
void drop_posix_file_unless_kept(void *rec_ref_p, void *user_ptr)
{
    auto *ref = static_cast<zev_file_record_ref *>(rec_ref_p);
    auto *ctx = static_cast<drop_ctx *>(user_ptr);
    if (ref->trace_enabled) return;
    const korvane_record_id rec_id = ref->file_rec->base_rec.id;
    if (ctx->keep(rec_id, ctx->arg)) return;
    if (zev_mpiio_runtime != nullptr) drop_file_traces(zev_mpiio_runtime, rec_id);
    drop_file_traces(zev_posix_runtime, rec_id);
}

// A forked child: the tracing lock is put back and both layers' states are
// dropped (their memory stays: another thread may have been growing an array
// at the fork). A child that goes on recording starts the layers again with
// its own POSIX and MPI-IO modules.
void zev_forget_in_child(int)
{
    zev_runtime_mutex.reset_after_fork();
    set_layer_state(posix_layer, nullptr);
    set_layer_state(mpiio_layer, nullptr);
}

// Each layer is a module of its own to the core: its region of the log, its
// process-log writer. The POSIX layer's definition carries the tracing
// unit's step in a forked child (for both layers).
const korvane_module_def zev_posix_def = {
    .mod_id = ZEV_POSIX_MOD,
    .fork_drop = zev_forget_in_child,
    .shutdown = zev_posix_shutdown,
    .release = free,
    .process_log = zev_posix_emergency,
};
KORVANE_DEFINE_MODULE(zev_posix_def)
const korvane_module_def zev_mpiio_def = {
    .mod_id = ZEV_MPIIO_MOD,
    .shutdown = zev_mpiio_shutdown,
    .release = free,
    .process_log = zev_mpiio_emergency,
};
KORVANE_DEFINE_MODULE(zev_mpiio_def)

} // namespace

extern "C" {

void zev_posix_drop_traces_unless(int (*keep)(korvane_record_id rec_id, void *arg), void *arg)
{
    zev_lock lock;
    if (zev_posix_runtime == nullptr) return;
    drop_ctx ctx = {keep, arg};
    korvane_iter_record_refs(zev_posix_runtime->rec_id_hash, drop_posix_file_unless_kept, &ctx);
}

int zev_should_trace_rank(int my_rank)
{
    if (!zev_use_rank_triggers) return 0;
    char rank_str[16];
    snprintf(rank_str, sizeof(rank_str), "%d", my_rank);
    for (int i = 0; i < num_zev_triggers && i < ZEV_MAX_TRIGGERS; i++) {
        if (zev_triggers[i].type != ZEV_RANK_TRIGGER) continue;
        if (regexec(&zev_triggers[i].u.rank.regex, rank_str, 0, nullptr, 0) == 0) return 1;
    }
    return 0;
}

int zev_should_trace_file(korvane_record_id rec_id)
{
    if (!zev_use_file_triggers) return 0;
    const char *name = korvane_core_lookup_record_name(rec_id);
    if (name == nullptr) return 0;
    for (int i = 0; i < num_zev_triggers && i < ZEV_MAX_TRIGGERS; i++) {
        if (zev_triggers[i].type != ZEV_FILE_TRIGGER) continue;
        if (regexec(&zev_triggers[i].u.file.regex, name, 0, nullptr, 0) == 0) return 1;
    }
    return 0;
}

KORVANE_EXPORT void zev_posix_runtime_initialize(void)
{
    runtime_initialize(posix_layer);
}
KORVANE_EXPORT void zev_mpiio_runtime_initialize(void)
{
    runtime_initialize(mpiio_layer);
}

KORVANE_EXPORT void zev_posix_write(korvane_record_id rec_id, int64_t offset, int64_t length,
                                    double start_time, double end_time)
{
    record_segment(posix_layer, true, rec_id, offset, length, start_time, end_time);
}

KORVANE_EXPORT void zev_posix_read(korvane_record_id rec_id, int64_t offset, int64_t length,
                                   double start_time, double end_time)
{
    record_segment(posix_layer, false, rec_id, offset, length, start_time, end_time);
}

KORVANE_EXPORT void zev_mpiio_write(korvane_record_id rec_id, int64_t offset, int64_t length,
                                    double start_time, double end_time)
{
    record_segment(mpiio_layer, true, rec_id, offset, length, start_time, end_time);
}

KORVANE_EXPORT void zev_mpiio_read(korvane_record_id rec_id, int64_t offset, int64_t length,
                                   double start_time, double end_time)
{
    record_segment(mpiio_layer, false, rec_id, offset, length, start_time, end_time);
}

// The MPI-IO module's names for the two (not exported: a direct call).
void zev_mpiio_write_segment(korvane_record_id rec_id, int64_t offset, int64_t length,
                             double start_time, double end_time)
    __attribute__((alias("zev_mpiio_write")));
void zev_mpiio_read_segment(korvane_record_id rec_id, int64_t offset, int64_t length,
                            double start_time, double end_time)
    __attribute__((alias("zev_mpiio_read")));

KORVANE_EXPORT void zev_posix_shutdown(void **buf, int *buf_sz)
{
    runtime_shutdown(posix_layer, buf, buf_sz);
}

KORVANE_EXPORT void zev_mpiio_shutdown(void **buf, int *buf_sz)
{
    runtime_shutdown(mpiio_layer, buf, buf_sz);
}

} // extern "C"
