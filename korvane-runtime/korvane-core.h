/*
 * Inside the runtime core: the process-wide state from which the log is
 * written, the module slots and name-record table behind registration, the
 * mount table, and the steps of start-up, shutdown and log naming that the
 * core's units share with each other and with their tests.
 *
 * C++ only and not installed; instrumentation modules see the core through
 * korvane.h. The process-wide variables live in namespace korvane so that a
 * statically linked application with its own global `nprocs` or `my_rank`
 * still links.
 *
 * Locking: korvane_core_mutex guards korvane_core and every field of the
 * published state. The mount table and the exclusion lists are written only
 * before the state is published and read without the lock afterwards.
 */
#ifndef KORVANE_CORE_H
#define KORVANE_CORE_H

#include "korvane.h" /* first: mpi.h without its C++ bindings */

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

/* A table that cannot grow must not end the application: uthash then leaves
 * the entry out, which registration detects. */
#if defined(UTHASH_H) && !HASH_NONFATAL_OOM
#error "uthash.h was included before korvane-core.h without HASH_NONFATAL_OOM"
#endif
#ifndef HASH_NONFATAL_OOM
#define HASH_NONFATAL_OOM 1
#endif
#include <uthash.h>

#include "korvane-log-format.h"
#include "korvane-env.h"
#include "korvane.h"

/* The release written into every log's metadata. */
#define KORVANE_RUNTIME_VERSION "3.2.1"

#define KORVANE_DEF_MOD_MEM_QUOTA (2 * 1024 * 1024)
#define KORVANE_NAME_RECORD_BUF_SIZE (200 * 1024)
#define KORVANE_EXE_MNT_BUF_SIZE (KORVANE_EXE_TEXT_MAX + 1)
#define KORVANE_MAX_MNTS 64
#define KORVANE_MNT_PATH_SIZE 256
#define KORVANE_MNT_TYPE_SIZE 32
#define KORVANE_LOG_NAME_SIZE 4096
#define KORVANE_DEFAULT_LOG_HINTS "romio_no_indep_rw=true;cb_nodes=4"

/* One module registered in the session: its slice of the record pool and
 * its definition (null: none registered, no callbacks). */
struct korvane_core_module {
    void *rec_buf_start;
    void *rec_buf_p;
    int rec_mem_avail;
    const korvane_module_def *def;
};

/* One distinct record id registered with a name. The name record itself lives
 * in the state's name-record buffer; hlink is keyed by its 8-byte id. */
struct korvane_core_name_record_ref {
    struct korvane_name_record *name_record;
    uint64_t mod_flags;
    uint64_t global_mod_flags;
    UT_hash_handle hlink;
};

/* The process-wide state, zero-filled when created, owned by the core and
 * released at the end of shutdown. */
struct korvane_core_runtime {
    struct korvane_header *log_hdr_p;
    struct korvane_job *log_job_p;
    char *log_exemnt_p;
    char *log_name_p;
    void *log_mod_p;
    struct korvane_core_module *mod_array[KORVANE_MAX_MODULES];
    int mod_mem_used;
    struct korvane_core_name_record_ref *name_hash;
    int name_mem_used;
    double wtime_offset;
    void *comp_buf;
    MPI_Comm mpi_comm;
    /* The job's log name, fixed by rank 0 at start-up and known to every
     * process (the process-log unit's start agrees on it, since the process
     * logs are named after it); empty: none. */
    char job_log_name[KORVANE_LOG_NAME_SIZE];
};

/* One recorded mount. */
struct korvane_core_mnt_data {
    char path[KORVANE_MNT_PATH_SIZE];
    char type[KORVANE_MNT_TYPE_SIZE];
    struct korvane_fs_info fs_info;
};

/* The published state: null before start-up, after a failed start-up and from
 * the first step of shutdown on. Read without the lock by the per-call checks
 * (hence atomic); written only under korvane_core_mutex. */
extern std::atomic<korvane_core_runtime *> korvane_core;
extern pthread_mutex_t korvane_core_mutex;

namespace korvane
{

extern int using_mpi;
extern int my_rank;
extern int nprocs;
extern int korvane_mem_alignment;
extern int64_t korvane_mod_mem_quota;
/* The name buffer's size: KORVANE_NAME_RECORD_BUF_SIZE at the default record
 * memory, growing with it (korvane_core_memory_share). */
extern int64_t korvane_name_mem_quota;

extern korvane_core_mnt_data mnt_data_array[KORVANE_MAX_MNTS];
extern int mnt_data_count;

/* Null-terminated lists. fs_exclusions is emptied for good when
 * KORVANE_EXCLUDE_DIRS is set; user_korvane_path_exclusions is null unless
 * that variable names directories. */
extern const char *const *fs_exclusions;
extern const char *const *korvane_path_exclusions;
extern const char *const korvane_path_inclusions[];
extern char **user_korvane_path_exclusions;
extern void (*const mod_static_init_fns[])(void);

/* The origin of the core clock, copied out of the state when it is created so
 * that the per-call clock and shutdown's time marks never touch a state that
 * another thread may be releasing. */
extern std::atomic<double> wtime_origin;

/* The process whose core started in the serial mode (a forked child that
 * goes on recording becomes one), or 0. */
extern pid_t serial_pid;
/* Set in a forked child that records: its log name must differ from the
 * parent's even where the user fixed the name (KORVANE_LOGFILE). */
extern bool forked_core;

/* The mount table read at start-up; a test may point it at a fake table. */
extern const char *mtab_path;

} // namespace korvane

/* Absolute seconds on the clock start-up chose (korvane-clock.cpp); the
 * state's wtime_offset is its value at the origin. */
double korvane_core_wtime_absolute(void);

/* ---- start-up steps (korvane-core.cpp) ---------------------------------- */
/* The registered definitions, in the order of registration (the lifecycle's
 * order); count receives their number. */
const korvane_module_def *const *korvane_core_module_defs(int *count);
/* The metadata lines "lib_ver=..." and "h=<hints>" (hints null: the defaults),
 * leaving room for the clock's line. */
void korvane_log_record_hints_and_ver(korvane_core_runtime *core, const char *hints);
/* The command line followed by the mount table, escaped (see
 * korvane-core.cpp: control characters, and in the mount table the space);
 * resets mnt_data_count. */
void korvane_get_exe_and_mounts(korvane_core_runtime *core, int argc, char **argv);
/* Reads KORVANE_EXCLUDE_DIRS into the exclusion lists (prints on rank 0). */
void korvane_core_set_exclusions(void);
/* The mount of the longest mount point that prefixes path, or -1/-1. */
void korvane_fs_info_from_path(const char *path, struct korvane_fs_info *fs_info);
/* Releases a detached state: modules still registered get their shutdown
 * callback (their records are dropped) so that none keeps references into the
 * freed pool; then every buffer, the communicator (MPI mode) and the state
 * itself are freed. Called without the core mutex. */
void korvane_core_cleanup(korvane_core_runtime *core);

/* Takes the runtime's own copy of standard error (korvane-core.cpp), once;
 * korvane_core_fprintf(stderr, ...) prints to it from then on. */
void korvane_core_keep_stderr(void);
/* A warning whose format ends in ".\n" or "\n", printed with ": <reason>"
 * after its text and before its closing full stop (reason: strerror's text of
 * the saved errno, or the MPI library's error text). */
void korvane_core_warn_why(const char *reason, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* What a share of KORVANE_DEF_MOD_MEM_QUOTA (at_default bytes) grows to in
 * the record memory that start-up set (korvane_mod_mem_quota): the same
 * fraction of it, never less than at_default, at most INT32_MAX. A module's
 * record request (the kit) and the name buffer follow this rule, so that the
 * number of files one process can record follows KORVANE_MODMEM. */
int64_t korvane_core_memory_share(int64_t at_default);

/* Parsers of the start-up variables, exposed for their tests. */
int korvane_parse_mem_alignment(const char *value);
int64_t korvane_parse_mod_mem_quota(const char *value);

/* ---- jobs over many hosts (korvane-core-hosts.cpp) --------------------- */
#define KORVANE_HOST_NAME_SIZE 65
namespace korvane
{
/* This process's host name, the seed its node-local record ids are made
 * with, and whether the job's processes run on more than one host. */
extern char host_name[KORVANE_HOST_NAME_SIZE];
extern uint64_t host_seed;
extern bool job_spans_hosts;
} // namespace korvane
/* In MPI mode, rank 0's values of the settings that steer collective calls,
 * broadcast to every process (collective over MPI_COMM_WORLD); in serial
 * mode nothing. Before any of those settings is read. */
void korvane_agree_settings(void);
/* The value of a runtime setting: rank 0's for the agreed ones, else the
 * process's own environment (korvane_getenv). */
const char *korvane_setting(const char *name);
/* The mount table as the locality rule sees it (every mount, whatever its
 * type): emptied, then fed entry by entry while the table is read. */
void korvane_locality_reset(void);
void korvane_locality_add_mount(const char *path, const char *type);
/* Whether the file at path is one per host (node-local). */
bool korvane_path_is_node_local(const char *path);
/* After the mounts are read: the named directories, the host, and whether
 * the job spans hosts (collective over the core's communicator in MPI mode). */
void korvane_hosts_start(korvane_core_runtime *core);
/* The record id of name: id itself, or for a node-local file in a job over
 * many hosts one made from the name and the host. */
korvane_record_id korvane_host_record_id(const char *name, korvane_record_id id);
/* "@<host>" into suffix for such a file (its length), else "" (0). */
size_t korvane_host_name_suffix(const char *name, char *suffix, size_t cap);
/* The job's host table, two metadata lines that rank 0 writes at shutdown:
 * "hosts=<h0>,<h1>,..." (the distinct host names in the order of the first
 * rank on each; every byte outside letters, digits, '.', '-' and '_' as
 * "\xHH") and "rank_hosts=<i>*<n>,..." (the host index of every rank,
 * run-length encoded; "*1" left out). When the two lines do not fit in the
 * room left, "host_count=<distinct hosts>" alone. */
/* The text of the table (lines, newlines included) for count names of
 * stride bytes each (NUL-terminated within it) into out (cap bytes, cap > 0);
 * its length, 0 when not even the count fits or memory ran out. */
size_t korvane_host_table_text(const char *names, int count, size_t stride, char *out, size_t cap);
/* Rank 0 of a job over many hosts: room for every process's host name
 * (null when memory ran out); any other process, or one host: null. */
char *korvane_host_table_buffer(void);
/* Appends the table to the metadata (rank 0). gather (the same on every
 * process): collective over comm, every host name to rank 0's buffer; else
 * the job runs on this host alone. Frees buffer. */
void korvane_host_table_record(char *buffer, bool gather, MPI_Comm comm, char *metadata,
                               size_t capacity);

/* ---- log naming (korvane-core-log.cpp) ---------------------------------- */
/* Fills the 4096-byte buffer with the log's name, or leaves it empty. Rank 0,
 * once per job at start-up (the process logs take their names from it).
 * A generated name is "<dir>/<stem>.korvane_partial" (KORVANE_LOGPATH:
 * "<dir>/<year>/<month>/<day>/<stem>.korvane_partial"), the stem
 * "<user>_<program>_id<jobid>_<month>-<day>-<seconds>-<random>" with a fresh
 * random part and a program name cut to fit NAME_MAX; for a directory too
 * long for that, "<dir>/id<jobid>-<random>.korvane_partial". */
void korvane_get_logfile_name(char *logfile_name, korvane_core_runtime *core);
/* Bytes a generated log name keeps free in its last component for the
 * longest suffix that any log of its job gets: a process log's
 * "_rank<rank>-<20 digits>.korvane_partial" (korvane-core-emergency.cpp). */
#define KORVANE_LOG_SUFFIX_MAX 52
/* 64 unpredictable bits from the kernel, never blocking; async-signal-safe
 * (raw system calls only). */
uint64_t korvane_random64(void);
/* Fills a 9-byte buffer with the user name. */
void korvane_get_user_name(char *cuser);
/* Renames the closed log to its final name and makes it read-only (rank 0). */
void korvane_log_finalize(const char *logfile_name, double start_log_time);

/* Compresses the buffers, in order, into one zlib stream in out (capacity
 * out_cap bytes); *out_sz receives its size. 0 bytes in total give no stream.
 * Returns 0 or -1. */
struct korvane_deflate_piece {
    const void *buf;
    int64_t len;
};
int korvane_deflate_buffer(const korvane_deflate_piece *pieces, int count, void *out,
                           int64_t out_cap, int64_t *out_sz);

#endif /* KORVANE_CORE_H */
