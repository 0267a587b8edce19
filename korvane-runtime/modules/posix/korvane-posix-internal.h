/*
 * Inside the POSIX module (not installed): the per-file state, the open file
 * descriptions and the descriptor table, and the counting rules that turn one
 * intercepted call into counter updates of a korvane_posix_file record.
 *
 * The rules are plain functions of a file's state, the call's arguments, its
 * result and its two clock readings; they know nothing of wrappers, locks or
 * the core, so that tests can drive them call by call.
 *
 * Locking: the descriptor table, the descriptions' mapping and the state as
 * a whole change only with the POSIX module mutex held and the module's gate
 * closed (korvane::module_gate). A call on one descriptor (read, write, seek,
 * stat, sync) enters the gate shared and then holds its file's own lock
 * (posix_file_record_ref::lock) for the counting: the file's state, its
 * record and its descriptions' positions are changed only under that lock
 * or with the gate closed. posix_fd_maybe_tracked is the unlocked hint of
 * the wrappers' fast path.
 */
#ifndef KORVANE_POSIX_INTERNAL_H
#define KORVANE_POSIX_INTERNAL_H

#include <stdint.h>

#include "korvane-common.h"
#include "korvane-posix-log-format.h"

/* A common-value tree (distinct access sizes or strides with their counts,
 * at most KORVANE_COMMON_VAL_MAX_NODES) and the value it counted last.
 * Regular patterns count that value call after call: its count is kept in
 * the file's state, beside the rest of what an access touches, and written
 * back into its node only when another value comes (the node's freq lags
 * until then). last_count is 0 while no value was counted. */
struct posix_common_last {
    int64_t value;
    int64_t count;
};
struct posix_common_tree {
    struct korvane_common_val_counter *last; /* the node of the value counted last */
    void *root;
    int count; /* nodes in the tree */
};

/* One per file that the module records; lives from the file's first recorded
 * call until the module shuts down. Every descriptor of the file shares it.
 * What every read or write touches comes first, in as few cache lines as
 * the fields allow: the rest of an intercepted call is cheap next to the
 * cache misses it takes after a system call. */
struct posix_file_record_ref {
    struct korvane_posix_file *rec; /* in the core's record memory; first, as the kit wants */
    int lock;                       /* the file's own lock (module_gate::record_guard) */
    int last_io_type;               /* 0, KORVANE_IO_READ or KORVANE_IO_WRITE */
    struct posix_common_last last_stride;
    struct posix_common_last last_access;
    /* Alignments the accesses are checked against; 0 disables the check. */
    int64_t mem_alignment;
    int64_t file_alignment;
    /* The byte after the previous read (write) ended, where it started (-1
     * before the first) and when the latest one ended. */
    int64_t next_read_offset;
    int64_t last_read_start;
    double last_read_end;
    int64_t next_write_offset;
    int64_t last_write_start;
    double last_write_end;
    double last_meta_end;
    struct posix_common_tree strides;
    struct posix_common_tree accesses;
};

/* One open file description: what open() creates and dup() shares. The
 * position is the module's own idea of the file offset, moved by reads,
 * writes and seeks through any descriptor of the description, under its
 * file's lock. */
struct posix_open_file {
    struct posix_file_record_ref *file;
    int64_t offset;
    int refs;    /* descriptors that lead here */
    bool append; /* O_APPEND: writes go to the end, wherever that is */
    /* A forked child's description inherited from its parent and not used
     * yet: file is null and this is the file's name (owned), until the first
     * call that is recorded gives the file its record in the child. */
    char *inherited_name;
};

/* ---- the descriptor table -------------------------------------------------
 * Descriptor number -> open file description, for descriptors below
 * POSIX_FD_LIMIT. The table is plain, statically zeroed memory (chunks are
 * allocated on first use and kept for the life of the process), so wrappers
 * may consult it before main and after shutdown. */
#define POSIX_FD_CHUNK 4096
#define POSIX_FD_CHUNKS 256
#define POSIX_FD_LIMIT (POSIX_FD_CHUNK * POSIX_FD_CHUNKS)

/* chunks[i] covers descriptors i * POSIX_FD_CHUNK .. (i + 1) * POSIX_FD_CHUNK - 1.
 * Entries are read without the lock by the fast path (posix_fd_maybe_tracked)
 * and written under it, hence the atomic builtins on plain data. Inline
 * readers below: every descriptor call asks the table twice. */
extern struct posix_open_file **posix_fd_chunks[POSIX_FD_CHUNKS];

/* The slot of fd, or null when fd is out of range or its chunk is missing. */
static inline struct posix_open_file **posix_fd_slot(int fd)
{
    if ((unsigned)fd >= (unsigned)POSIX_FD_LIMIT) return nullptr;
    struct posix_open_file **chunk =
        __atomic_load_n(&posix_fd_chunks[fd / POSIX_FD_CHUNK], __ATOMIC_ACQUIRE);
    return chunk ? &chunk[fd % POSIX_FD_CHUNK] : nullptr;
}

/* Without the lock: false when fd certainly leads nowhere. A true answer is
 * only a hint; the caller looks the descriptor up again under the lock. */
static inline bool posix_fd_maybe_tracked(int fd)
{
    struct posix_open_file **slot = posix_fd_slot(fd);
    return slot && __atomic_load_n(slot, __ATOMIC_RELAXED) != nullptr;
}

/* The description of fd, or null. */
static inline struct posix_open_file *posix_fd_lookup(int fd)
{
    struct posix_open_file **slot = posix_fd_slot(fd);
    return slot ? *slot : nullptr;
}
/* Maps fd to a new description of file at offset 0; whatever fd led to
 * before is released. Returns the description, or null when out of memory or
 * fd is out of range (then fd leads nowhere). */
struct posix_open_file *posix_fd_open(int fd, struct posix_file_record_ref *file, bool append);
/* Maps fd to a new description without a record (see inherited_name), which
 * takes name over, at the given position. Returns false when out of memory
 * or fd is out of range (then fd leads nowhere and name is freed). */
bool posix_fd_inherit(int fd, char *name, int64_t offset, bool append);
/* Maps fd to the description of from (a dup): both share the position.
 * Whatever fd led to before is released. Returns false when the table could
 * not take fd (then fd leads nowhere). */
bool posix_fd_dup(int fd, struct posix_open_file *from);
/* Unmaps fd; the description goes when its last descriptor does. Returns the
 * file fd led to, or null. */
struct posix_file_record_ref *posix_fd_close(int fd);
/* Unmaps every descriptor and frees every description (module shutdown). */
void posix_fd_clear(void);
/* Unmaps every descriptor and frees nothing: a forked child's table, whose
 * descriptions a gone thread may have been changing. */
void posix_fd_forget(void);

/* ---- counting rules ------------------------------------------------------- */

/* Histogram bin 0..9 of an access size, by inclusive upper bound: 100, 1K,
 * 10K, 100K, 1M, 4M, 10M, 100M, 1G, above. */
int posix_size_bin(int64_t size);

/* A fresh file state for rec (zero-filled by the core); sets the record's
 * alignment counters. */
void posix_file_init(struct posix_file_record_ref *ref, struct korvane_posix_file *rec,
                     int64_t mem_alignment, int64_t file_alignment);
/* Frees the file state's trees (not the record, not ref itself). */
void posix_file_release(struct posix_file_record_ref *ref);

/* Kinds of open: each counts in POSIX_OPENS, dups and filenos in their own
 * counter as well. */
enum posix_open_kind { POSIX_OPEN_PLAIN, POSIX_OPEN_DUP, POSIX_OPEN_FILENO };

/* One read or write of `bytes` bytes (the call's result, 0 at the end of a
 * file) starting at file offset `offset`, with its buffer address
 * (vectored calls: the first misaligned buffer, else the first). */
struct posix_access {
    int io_type; /* KORVANE_IO_READ or KORVANE_IO_WRITE */
    int64_t offset;
    int64_t bytes;
    const void *buf;
    double tm1, tm2;
};

void posix_count_open(struct posix_file_record_ref *ref, enum posix_open_kind kind, bool has_mode,
                      int64_t mode, double tm1, double tm2);
void posix_count_close(struct posix_file_record_ref *ref, double tm1, double tm2);
/* The wrappers count through the inline posix_count_rw of
 * korvane-posix-access.h; this is its out-of-line form. */
void posix_count_access(struct posix_file_record_ref *ref, const struct posix_access *a);

/* The mix of a record's plain reads and writes that the trace filter judges
 * a file by: all of them, those of at most 10 KiB, the unaligned ones. */
void posix_access_mix_of(const struct korvane_posix_file *rec, struct korvane_access_mix *mix);
/* Seeks, stats and mmaps: a count and metadata time; errno stays. */
void posix_count_meta(struct posix_file_record_ref *ref, int counter, double tm1, double tm2);
/* Calls that the record has no counter for (truncations, preallocations,
 * removals): their time in metadata time, nothing else. */
void posix_count_meta_time(struct posix_file_record_ref *ref, double tm1, double tm2);
/* fsync and fdatasync: a count and write time, no timestamps. */
void posix_count_sync(struct posix_file_record_ref *ref, int counter, double tm1, double tm2);
/* A rename from `from` to `to` (either may be null: not recorded). */
void posix_count_rename(struct posix_file_record_ref *from, struct posix_file_record_ref *to,
                        double tm1, double tm2);

/* How the copies that every process keeps of a shared file's record combine
 * into one (korvane_shared_record_redux): sums, maxima, the creator's
 * (non-zero) mode, the incoming record's alignments, first starts and last ends, the slowest read
 * and write with their sizes, the four most common strides and access sizes,
 * fastest and slowest process and the variances. */
extern const struct korvane_record_layout posix_record_layout;

#endif /* KORVANE_POSIX_INTERNAL_H */
