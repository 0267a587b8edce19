/*
 * The runtime core: process-wide state, start-up from the environment, and the
 * services modules call on every intercepted I/O (registration, clock,
 * exclusion test, diagnostic print). Shutdown and the log writer are in
 * korvane-core-log.cpp.
 */
#include "korvane-core.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "korvane-clock.h"
#include "korvane-hash.h"
#include "korvane-sysio.h"
#include "korvane-paths.h"
#include "korvane-visibility.h"
#include "korvane-zev.h"

/* The real vfprintf (see print_message). When the link wraps nothing of that
 * name the weak reference stays null, and then plain vfprintf is not
 * intercepted either. */
extern "C" int __real_vfprintf(FILE *stream, const char *format, va_list ap) __attribute__((weak));

std::atomic<korvane_core_runtime *> korvane_core{nullptr};
pthread_mutex_t korvane_core_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace korvane
{

int using_mpi = 0;
int my_rank = 0;
int nprocs = 1;
int korvane_mem_alignment = 1;
int64_t korvane_mod_mem_quota = KORVANE_DEF_MOD_MEM_QUOTA;
int64_t korvane_name_mem_quota = KORVANE_NAME_RECORD_BUF_SIZE;

korvane_core_mnt_data mnt_data_array[KORVANE_MAX_MNTS];
int mnt_data_count = 0;

static const char *const builtin_fs_exclusions[] = {
    "tmpfs",      "proc", "sysfs", "devpts",     "binfmt_misc", "fusectl", "debugfs",
    "securityfs", "nfsd", "none",  "rpc_pipefs", "hugetlbfs",   "cgroup",  nullptr};
static const char *const builtin_path_exclusions[] = {"/etc/",  "/dev/",  "/usr/", "/bin/",
                                                      "/boot/", "/lib/",  "/opt/", "/sbin/",
                                                      "/sys/",  "/proc/", "/var/", nullptr};
static const char *const empty_list[] = {nullptr};

const char *const *fs_exclusions = builtin_fs_exclusions;
const char *const *korvane_path_exclusions = builtin_path_exclusions;
const char *const korvane_path_inclusions[] = {"/var/opt/cray/dws/mounts/", nullptr};
char **user_korvane_path_exclusions = nullptr;
/* No module of this system starts together with the core. */
void (*const mod_static_init_fns[])(void) = {nullptr};

/* The definitions of the modules and of the other units that take part in
 * the lifecycle (korvane_core_define_module), in the order of registration,
 * and by module id. Written only by load-time constructors. */
constexpr int max_module_defs = 24;
const korvane_module_def *module_defs[max_module_defs];
int module_def_count = 0;
const korvane_module_def *module_def_by_id[KORVANE_MAX_MODULES];

pid_t serial_pid = 0;
bool forked_core = false;

std::atomic<double> wtime_origin{0.0};
const char *mtab_path = "/etc/mtab";

} // namespace korvane

using namespace korvane;

namespace
{

/* Holds the core mutex for one scope. */
struct core_lock {
    core_lock() { pthread_mutex_lock(&korvane_core_mutex); }
    ~core_lock() { pthread_mutex_unlock(&korvane_core_mutex); }
    core_lock(const core_lock &) = delete;
    core_lock &operator=(const core_lock &) = delete;
};

// Every open and stat asks this of a dozen excluded prefixes, nearly all of
// which differ within the first few bytes: no length of the prefix first.
bool has_prefix(const char *s, const char *prefix)
{
    for (; *prefix; s++, prefix++)
        if (*s != *prefix) return false;
    return true;
}

int space_left(const char *text)
{
    return KORVANE_EXE_TEXT_MAX - (int)strlen(text);
}

/* Whether this process prints start-up's notes and warnings about settings:
 * rank 0, once per run (a forked child's core reads the same settings). */
bool start_speaks(void)
{
    return my_rank == 0 && !forked_core;
}

} // namespace

/* ---- clock and print ---------------------------------------------------- */

/* The clock itself is korvane-clock.cpp's; this is every module's way to it. */
extern "C" KORVANE_EXPORT double korvane_core_wtime(void)
{
    if (!korvane_core.load(std::memory_order_acquire)) return 0.0;
    return korvane_clock_since_origin();
}

namespace
{

/* The runtime's own copy of standard error, taken when the core first starts
 * (korvane_core_keep_stderr), and the file it was then. Programs such as dd,
 * cp, cat and tar close their standard error before they exit, which is when
 * the serial mode writes its log and warns: while descriptor 2 is closed, the
 * warning goes to the copy, so that it still reaches the user. While it is
 * open, messages go to it as they always did (a program may have sent its
 * standard error to a file on purpose). The copy is close-on-exec (no program
 * the process starts inherits it) and is used only while it still is the
 * file it was (the program may close every descriptor above 2, and the
 * number may then name one of its files). -1: no copy (standard error was
 * not open at start-up), messages go to the stream as they always did. */
int stderr_copy = -1;
dev_t stderr_copy_dev = 0;
ino_t stderr_copy_ino = 0;

/* Where the copy goes: above the numbers programs usually count on. */
constexpr int stderr_copy_lowest = 64;

/* The copy, when descriptor 2 is closed and the copy still is the file
 * standard error was at start-up; else -1. */
int usable_stderr_copy(void)
{
    if (stderr_copy < 0 || syscall(SYS_fcntl, 2, F_GETFD) != -1) return -1;
    struct stat st;
    if (korvane_sys_fstat(stderr_copy, &st) != 0 || st.st_dev != stderr_copy_dev ||
        st.st_ino != stderr_copy_ino)
        return -1;
    return stderr_copy;
}

/* Writes text whole to fd with plain system calls (never recorded). */
void write_text(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = korvane_sys_write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

/* Formats a message into line (cap bytes), or when it is longer into a
 * buffer of malloc (*text then points there and the caller frees it); when
 * there is no memory for that, the part that fitted. *text is what was
 * formatted; returns its length, or -1 when the format fails. */
int format_message(char *line, size_t cap, char **text, const char *format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    *text = line;
    const int n = vsnprintf(line, cap, format, ap);
    int len = n;
    if (n >= 0 && (size_t)n >= cap) {
        char *whole = (char *)malloc((size_t)n + 1);
        if (whole && vsnprintf(whole, (size_t)n + 1, format, again) >= 0) {
            *text = whole;
        } else {
            free(whole);
            len = (int)cap - 1;
        }
    }
    va_end(again);
    return len;
}

/* Prints a formatted message: to the copy of standard error when stream is
 * stderr, descriptor 2 is closed and the copy is usable, else to stream
 * through the real vfprintf (the stream module wraps vfprintf, and the
 * core's own messages must never be recorded). Keeps errno. */
void print_message(FILE *stream, const char *format, va_list ap)
{
    const int saved_errno = errno;
    const int fd = stream == stderr ? usable_stderr_copy() : -1;
    if (fd >= 0) {
        char line[1024];
        char *text;
        const int len = format_message(line, sizeof(line), &text, format, ap);
        if (len >= 0) write_text(fd, text, (size_t)len);
        if (text != line) free(text);
    } else if (__real_vfprintf) {
        __real_vfprintf(stream, format, ap);
    } else {
        vfprintf(stream, format, ap);
    }
    errno = saved_errno;
}

} // namespace

void korvane_core_keep_stderr(void)
{
    if (stderr_copy >= 0) return;
    /* fcntl straight to the kernel: the POSIX module wraps it. */
    int fd = (int)syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, stderr_copy_lowest);
    if (fd < 0 && errno == EINVAL) fd = (int)syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    struct stat st;
    if (korvane_sys_fstat(fd, &st) != 0) {
        korvane_sys_close(fd);
        return;
    }
    stderr_copy_dev = st.st_dev;
    stderr_copy_ino = st.st_ino;
    stderr_copy = fd;
}

extern "C" KORVANE_EXPORT void korvane_core_fprintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print_message(stream, format, ap);
    va_end(ap);
}

void korvane_core_warn_why(const char *reason, const char *format, ...)
{
    char line[1024];
    char *text;
    va_list ap;
    va_start(ap, format);
    const int n = format_message(line, sizeof(line), &text, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = (size_t)n;
    /* The reason goes after the message's own text, before its closing full
     * stop: "... log file /x/y.korvane_partial: No such file or directory." */
    if (len > 0 && text[len - 1] == '\n') len--;
    const bool full_stop = len > 0 && text[len - 1] == '.';
    if (full_stop) len--;
    korvane_core_fprintf(stderr, "%.*s: %s%s\n", (int)len, text, reason ? reason : "unknown error",
                         full_stop ? "." : "");
    if (text != line) free(text);
}

/* ---- start-up ----------------------------------------------------------- */

namespace
{

/* The process that ran korvane_core_fork_child last, and its answer. */
pid_t fork_child_pid = 0;
int fork_child_records = 0;

void after_fork_in_child(void)
{
    korvane_core_fork_child();
}

} // namespace

int korvane_parse_mem_alignment(const char *value)
{
    if (!value) return 8;
    int alignment = 0;
    if (sscanf(value, "%d", &alignment) == 1 && alignment > 0) return alignment;
    return 1;
}

int64_t korvane_parse_mod_mem_quota(const char *value)
{
    double mib = 0;
    if (value && sscanf(value, "%lf", &mib) == 1 && mib > 0) {
        double bytes = mib * 1024 * 1024;
        /* Beyond what an allocation could ever give: the allocation fails and
         * the library stays silent, as for any other failed allocation. */
        if (bytes >= 9.2e18) return INT64_MAX;
        return (int64_t)bytes;
    }
    return KORVANE_DEF_MOD_MEM_QUOTA;
}

int64_t korvane_core_memory_share(int64_t at_default)
{
    if (at_default <= 0) return 0;
    const int64_t quota = korvane_mod_mem_quota;
    if (quota <= KORVANE_DEF_MOD_MEM_QUOTA) return at_default;
    /* Beyond 2^31 - 1 the record memory itself cannot be allocated (start-up
     * cuts a smaller excess to 2047 MiB). */
    if (quota > INT32_MAX || at_default > INT32_MAX) return INT32_MAX;
    const int64_t share = at_default * (quota / 1024) / (KORVANE_DEF_MOD_MEM_QUOTA / 1024);
    return share > INT32_MAX || share < 0 ? INT32_MAX : share;
}

static int64_t read_jobid(void)
{
    const char *jobid_name = korvane_getenv("KORVANE_JOBID");
    if (!jobid_name) jobid_name = "NONE";
    const char *jobid_str = korvane_getenv(jobid_name);
    /* The whole 64 bits of the log's field: batch systems hand out ids
     * beyond 2^31. */
    long long jobid = 0;
    if (jobid_str && sscanf(jobid_str, "%lld", &jobid) == 1) return (int64_t)jobid;
    return getpid();
}

/* The job region's text (the command line, the mount table, metadata
 * values) is escaped the way the tools print names, so that nothing in it
 * can add a line or a field: a backslash becomes "\\", a newline "\n", a tab
 * "\t", a carriage return "\r", any other byte below 0x20 and 0x7f "\x" and
 * two lower-case hex digits. The mount table's fields, which readers split
 * at white space, also escape the space ("\x20"). esc (5 bytes) receives the
 * escape of c, or c itself. */
static void escape_byte(unsigned char c, bool escape_space, char esc[5])
{
    esc[0] = (char)c;
    esc[1] = '\0';
    if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
        esc[0] = '\\';
        esc[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
        esc[2] = '\0';
    } else if (c < 0x20 || c == 0x7f || (escape_space && c == ' ')) {
        snprintf(esc, 5, "\\x%02x", c);
    }
}

/* Appends the first len bytes of text, escaped, to the NUL-terminated text
 * in out (capacity cap) as far as they fit, never half an escape. Returns
 * whether all of it fitted. */
static bool append_escaped(char *out, size_t cap, const char *text, size_t len, bool escape_space)
{
    size_t used = strlen(out);
    for (size_t i = 0; i < len; i++) {
        char esc[5];
        escape_byte((unsigned char)text[i], escape_space, esc);
        const size_t n = strlen(esc);
        if (used + n + 1 > cap) return false;
        memcpy(out + used, esc, n + 1);
        used += n;
    }
    return true;
}

/* Escapes text into out (cap bytes): the metadata is one "key=value" per
 * line, and a hint holding a newline would otherwise add lines of its own.
 * Returns the escaped length, or -1 when it does not fit. */
static int escape_metadata_value(const char *text, char *out, size_t cap)
{
    out[0] = '\0';
    if (!append_escaped(out, cap, text, strlen(text), false)) return -1;
    return (int)strlen(out);
}

void korvane_log_record_hints_and_ver(korvane_core_runtime *core, const char *hints)
{
    if (!hints) hints = KORVANE_DEFAULT_LOG_HINTS;
    if (hints[0] == '\0') return;
    char *metadata = core->log_job_p->metadata;
    /* The clock's line comes after these and always has its room. */
    int remaining =
        KORVANE_JOB_METADATA_SIZE - 1 - KORVANE_CLOCK_METADATA_MAX - (int)strlen(metadata);
    const int ver_len = (int)strlen("lib_ver=" KORVANE_RUNTIME_VERSION "\n");
    if (remaining >= ver_len) {
        snprintf(metadata, KORVANE_JOB_METADATA_SIZE, "lib_ver=%s\n", KORVANE_RUNTIME_VERSION);
        remaining -= ver_len;
    }
    char escaped[KORVANE_JOB_METADATA_SIZE];
    const int escaped_len = escape_metadata_value(hints, escaped, sizeof(escaped));
    if (escaped_len >= 0 && remaining >= escaped_len + 3) {
        size_t used = strlen(metadata);
        snprintf(metadata + used, KORVANE_JOB_METADATA_SIZE - used, "h=%s\n", escaped);
    }
}

void korvane_core_set_exclusions(void)
{
    const char *value = korvane_getenv("KORVANE_EXCLUDE_DIRS");
    if (!value) return;

    /* Naming directories switches the mount-type filter off for good. */
    if (user_korvane_path_exclusions) {
        for (char **item = user_korvane_path_exclusions; *item; item++)
            free(*item);
        free(user_korvane_path_exclusions);
        user_korvane_path_exclusions = nullptr;
    }

    /* An empty value names nothing: the built-in lists stay. Only the word
     * "none" itself switches every exclusion off (a prefix of it such as
     * "n" or "no" used to do the same). */
    if (value[0] == '\0') {
        fs_exclusions = builtin_fs_exclusions;
        korvane_path_exclusions = builtin_path_exclusions;
        if (start_speaks())
            korvane_core_fprintf(stderr, "korvane_library_warning: KORVANE_EXCLUDE_DIRS is empty; "
                                         "the default exclusions stay.\n");
        return;
    }
    fs_exclusions = empty_list;

    if (strcmp(value, "none") == 0) {
        if (start_speaks())
            korvane_core_fprintf(stderr, "Korvane info: no system dirs will be excluded\n");
        korvane_path_exclusions = empty_list;
        return;
    }

    if (start_speaks())
        korvane_core_fprintf(
            stderr, "Korvane info: the following system dirs will be excluded: %s\n", value);

    /* At most one item per comma plus one. Without memory for the list the
     * built-in lists stay in force. */
    size_t max_items = 1;
    for (const char *c = value; *c; c++)
        if (*c == ',') max_items++;
    char **list = (char **)calloc(max_items + 1, sizeof(char *));
    if (!list) return;
    size_t n = 0;
    const char *item = value;
    while (*item) {
        const char *end = strchr(item, ',');
        size_t len = end ? (size_t)(end - item) : strlen(item);
        if (len > 0) {
            char *copy = strndup(item, len);
            if (!copy) {
                for (size_t i = 0; i < n; i++)
                    free(list[i]);
                free(list);
                return;
            }
            list[n++] = copy;
        }
        if (!end) break;
        item = end + 1;
    }
    user_korvane_path_exclusions = list;
}

static void add_entry(korvane_core_runtime *core, const char *path, const char *type)
{
    for (int i = 0; i < mnt_data_count; i++) {
        if (strncmp(mnt_data_array[i].path, path, KORVANE_MNT_PATH_SIZE) == 0 &&
            strncmp(mnt_data_array[i].type, type, KORVANE_MNT_PATH_SIZE) == 0)
            return;
    }
    korvane_core_mnt_data *entry = &mnt_data_array[mnt_data_count];
    memset(entry, 0, sizeof(*entry));
    strncpy(entry->path, path, KORVANE_MNT_PATH_SIZE - 1);
    strncpy(entry->type, type, KORVANE_MNT_TYPE_SIZE - 1);

    struct statfs fs;
    if (statfs(entry->path, &fs) == 0) {
        entry->fs_info.fs_type = (int)fs.f_type;
        entry->fs_info.block_size = (fs.f_type == 0x0BD00BD0) ? 1048576 : (int)fs.f_bsize;
    } else {
        /* The type of an unreachable mount is unknown, as for a name outside
         * every mount. */
        entry->fs_info.fs_type = -1;
        entry->fs_info.block_size = 4096;
    }
    entry->fs_info.ost_count = 0;
    entry->fs_info.mdt_count = 0;

    /* One line, escaped, or none: half an entry would be a wrong mount. */
    char line[4 * (KORVANE_MNT_PATH_SIZE + KORVANE_MNT_TYPE_SIZE) + 3] = "\n";
    append_escaped(line, sizeof(line), entry->type, strlen(entry->type), true);
    strcat(line, "\t");
    append_escaped(line, sizeof(line), entry->path, strlen(entry->path), true);
    char *text = core->log_exemnt_p;
    if ((int)strlen(line) <= space_left(text)) strcat(text, line);
    mnt_data_count++;
}

static bool excluded_fs_type(const char *type)
{
    for (const char *const *t = fs_exclusions; *t; t++)
        if (strcmp(type, *t) == 0) return true;
    return false;
}

static int mnt_data_cmp(const void *a, const void *b)
{
    size_t len_a = strlen(((const korvane_core_mnt_data *)a)->path);
    size_t len_b = strlen(((const korvane_core_mnt_data *)b)->path);
    return len_a > len_b ? -1 : (len_a < len_b ? 1 : 0);
}

static void record_mounts(korvane_core_runtime *core)
{
    mnt_data_count = 0;
    korvane_locality_reset();
    char strings[4096];
    struct mntent entry;

    FILE *table = setmntent(mtab_path, "r");
    if (!table) return;
    while (mnt_data_count < KORVANE_MAX_MNTS &&
           getmntent_r(table, &entry, strings, sizeof(strings))) {
        korvane_locality_add_mount(entry.mnt_dir, entry.mnt_type);
        if (excluded_fs_type(entry.mnt_type)) continue;
        if (strcmp(entry.mnt_type, "nfs") == 0) continue;
        add_entry(core, entry.mnt_dir, entry.mnt_type);
    }
    endmntent(table);

    /* NFS mounts last, so that they are the first to go when the text is full. */
    table = setmntent(mtab_path, "r");
    if (!table) return;
    while (mnt_data_count < KORVANE_MAX_MNTS &&
           getmntent_r(table, &entry, strings, sizeof(strings))) {
        if (strcmp(entry.mnt_type, "nfs") == 0) add_entry(core, entry.mnt_dir, entry.mnt_type);
    }
    endmntent(table);

    /* Longest mount point first, so that the first prefix match is the most
     * specific mount. */
    qsort(mnt_data_array, mnt_data_count, sizeof(korvane_core_mnt_data), mnt_data_cmp);
}

/* /proc/self/cmdline, its arguments each ended by a NUL, into buf (cap
 * bytes; an argument cut at the end gets its NUL); the bytes read, or -1. */
static int read_proc_cmdline(char *buf, int cap)
{
    int fd = korvane_sys_open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int got = 0;
    while (got < cap - 1) {
        ssize_t n = korvane_sys_read(fd, buf + got, cap - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (int)n;
    }
    korvane_sys_close(fd);
    if (got > 0 && buf[got - 1] != '\0') buf[got++] = '\0';
    return got;
}

/* Appends the arguments, escaped, each after a space (the first without
 * one; from /proc, each followed by one, as the kernel's separators were),
 * as far as they fit in cap. Whether all of them fitted. */
static bool append_arguments(char *text, size_t cap, int count, char **argv, const char *proc)
{
    for (int i = 0; i < count; i++) {
        const char *arg = proc ? proc : (argv[i] ? argv[i] : "");
        if (proc) proc += strlen(proc) + 1;
        if (i > 0 && !proc && !append_escaped(text, cap, " ", 1, false)) return false;
        if (!append_escaped(text, cap, arg, strlen(arg), false)) return false;
        if (proc && !append_escaped(text, cap, " ", 1, false)) return false;
    }
    return true;
}

/* The command line as the log's first line: the arguments escaped and
 * separated by spaces, so that no argument can end the line and forge
 * lines of the mount table after it. Without argv, /proc/self/cmdline. A
 * line too long (it would fill the text) ends in "<TRUNCATED>", cut at an
 * escape's boundary. text holds KORVANE_EXE_TEXT_MAX characters. */
static void append_command_line(char *text, int argc, char **argv)
{
    if (argc < 0) return;
    char scratch[KORVANE_EXE_MNT_BUF_SIZE];
    const char *proc = nullptr;
    int count = argc;
    if (argc == 0 || !argv) {
        const int len = read_proc_cmdline(scratch, sizeof(scratch));
        if (len < 0) {
            snprintf(scratch, sizeof(scratch), "%s <unknown args>", program_invocation_name);
            append_escaped(text, KORVANE_EXE_TEXT_MAX, scratch, strlen(scratch), false);
            return;
        }
        proc = scratch;
        count = 0;
        for (int i = 0; i < len; i++)
            count += scratch[i] == '\0';
    }
    if (append_arguments(text, KORVANE_EXE_TEXT_MAX, count, argv, proc)) return;
    static const char marker[] = "<TRUNCATED>";
    text[0] = '\0';
    append_arguments(text, KORVANE_EXE_TEXT_MAX + 1 - strlen(marker), count, argv, proc);
    strcat(text, marker);
}

void korvane_get_exe_and_mounts(korvane_core_runtime *core, int argc, char **argv)
{
    append_command_line(core->log_exemnt_p, argc, argv);
    record_mounts(core);
}

/* Lets every module that is still registered release its own state, so that
 * no module keeps references into the record pool once it is freed. The
 * records are dropped; buffers of the modules' own go back to them. */
static void shutdown_remaining_modules(korvane_core_runtime *core)
{
    for (int m = 0; m < KORVANE_MAX_MODULES; m++) {
        korvane_core_module *mod = core->mod_array[m];
        if (!mod) continue;
        if (mod->def && mod->def->shutdown) {
            void *buf = mod->rec_buf_start;
            int sz = (int)((char *)mod->rec_buf_p - (char *)mod->rec_buf_start);
            mod->def->shutdown(&buf, &sz);
            if (mod->def->release) mod->def->release(buf);
        }
        free(mod);
        core->mod_array[m] = nullptr;
    }
}

void korvane_core_cleanup(korvane_core_runtime *core)
{
    if (!core) return;
    shutdown_remaining_modules(core);
    korvane_core_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, core->name_hash, ref, tmp)
    {
        HASH_DELETE(hlink, core->name_hash, ref);
        free(ref);
    }
    free(core->log_hdr_p);
    free(core->log_job_p);
    free(core->log_exemnt_p);
    free(core->log_name_p);
    free(core->log_mod_p);
    if (core->mpi_comm != MPI_COMM_NULL) PMPI_Comm_free(&core->mpi_comm);
    free(core->comp_buf);
    free(core);
}

/* The state and all its buffers, allocated before anything else so that in
 * MPI mode the processes can agree on the outcome before the first call that
 * needs all of them: a process that cannot start must not leave the others
 * alone in a collective call, now or at shutdown. Sets the mode, the rank and
 * the process count; null (on every process) when any process failed. */
static korvane_core_runtime *create_core_state(void)
{
    korvane_core_runtime *core = (korvane_core_runtime *)calloc(1, sizeof(*core));
    int failed = 1;
    if (core) {
        core->mpi_comm = MPI_COMM_NULL;
        core->log_hdr_p = (korvane_header *)calloc(1, sizeof(korvane_header));
        core->log_job_p = (korvane_job *)calloc(1, sizeof(korvane_job));
        core->log_exemnt_p = (char *)calloc(1, KORVANE_EXE_MNT_BUF_SIZE);
        core->log_name_p = (char *)calloc(1, (size_t)korvane_name_mem_quota);
        core->log_mod_p = (korvane_mod_mem_quota <= INT32_MAX)
                              ? calloc(1, (size_t)korvane_mod_mem_quota)
                              : nullptr;
        failed = !(core->log_hdr_p && core->log_job_p && core->log_exemnt_p && core->log_name_p &&
                   core->log_mod_p);
    }

    int initialized = 0;
    PMPI_Initialized(&initialized);
    using_mpi = initialized ? 1 : 0;
    if (using_mpi) PMPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    if (failed) {
        korvane_core_cleanup(core);
        return nullptr;
    }
    if (using_mpi) {
        PMPI_Comm_dup(MPI_COMM_WORLD, &core->mpi_comm);
        /* The duplicate inherits the application's error handler: the
         * runtime's own calls return their errors to it instead. */
        PMPI_Comm_set_errhandler(core->mpi_comm, MPI_ERRORS_RETURN);
        PMPI_Comm_size(core->mpi_comm, &nprocs);
        PMPI_Comm_rank(core->mpi_comm, &my_rank);
    } else {
        nprocs = 1;
        my_rank = 0;
    }
    return core;
}

/* With KORVANE_INTERNAL_TIMING: the slowest process's start-up time, printed
 * by rank 0. */
static void report_init_time(korvane_core_runtime *core)
{
    double init_time = korvane_core_wtime();
    if (using_mpi) {
        if (my_rank == 0) {
            PMPI_Reduce(MPI_IN_PLACE, &init_time, 1, MPI_DOUBLE, MPI_MAX, 0, core->mpi_comm);
        } else {
            PMPI_Reduce(&init_time, nullptr, 1, MPI_DOUBLE, MPI_MAX, 0, core->mpi_comm);
            return;
        }
    }
    korvane_core_fprintf(stderr, "#korvane:<op>\t<nprocs>\t<time>\n");
    korvane_core_fprintf(stderr, "korvane:init\t%d\t%f\n", nprocs, init_time);
}

static void start_units(korvane_core_runtime *core)
{
    for (int i = 0; i < module_def_count; i++)
        if (module_defs[i]->start) module_defs[i]->start(core);
}

extern "C" KORVANE_EXPORT int korvane_core_define_module(const korvane_module_def *def)
{
    if (!def || module_def_count == max_module_defs) return -1;
    const int id = def->mod_id;
    if (id != KORVANE_NO_MODULE && (id < 0 || id >= KORVANE_MAX_MODULES || module_def_by_id[id]))
        return -1;
    if (id != KORVANE_NO_MODULE) module_def_by_id[id] = def;
    module_defs[module_def_count++] = def;
    return 0;
}

extern "C" KORVANE_EXPORT const korvane_module_def *korvane_core_module_def(int mod_id)
{
    if (mod_id < 0 || mod_id >= KORVANE_MAX_MODULES) return nullptr;
    return module_def_by_id[mod_id];
}

const korvane_module_def *const *korvane_core_module_defs(int *count)
{
    *count = module_def_count;
    return module_defs;
}

extern "C" KORVANE_EXPORT void korvane_core_initialize(int argc, char **argv)
{
    if (korvane_core.load(std::memory_order_acquire)) return;
    /* A setuid, setgid or capability-raised program obeys no environment
     * its caller set (korvane-env.h): nothing is recorded, read or written. */
    if (korvane_secure_execution()) return;
    /* Rank 0's values of the settings that steer collective calls, before
     * the first of them decides anything (korvane-core-hosts.cpp). */
    korvane_agree_settings();
    if (korvane_setting("KORVANE_DISABLE")) return;
    /* From the first start on, a forked child drops what it inherited (and
     * starts its own core in the serial mode). The preloaded library calls
     * korvane_core_fork_child from its own handler as well; the second call
     * in a child only repeats the answer. */
    static bool fork_handler_registered = false;
    if (!fork_handler_registered)
        fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    korvane_core_keep_stderr();
    const bool internal_timing = korvane_setting("KORVANE_INTERNAL_TIMING") != nullptr;
    korvane_clock_begin();

    korvane_mem_alignment = korvane_parse_mem_alignment(korvane_getenv("KORVANE_MEMALIGN"));
    const int64_t jobid = read_jobid();
    korvane_mod_mem_quota = korvane_parse_mod_mem_quota(korvane_getenv("KORVANE_MODMEM"));
    /* The record memory is written as one region of at most 2^31 - 1 bytes:
     * a larger request used to give no log at all, without a word. It gets
     * the largest whole number of MiB that fits, and a warning. Requests
     * beyond any allocation (8 EiB and more) still fail as allocations do. */
    const int64_t max_quota = (int64_t)2047 * 1024 * 1024;
    const bool quota_cut = korvane_mod_mem_quota > max_quota && korvane_mod_mem_quota < INT64_MAX;
    if (quota_cut) korvane_mod_mem_quota = max_quota;
    korvane_name_mem_quota = korvane_core_memory_share(KORVANE_NAME_RECORD_BUF_SIZE);

    korvane_core_runtime *core = create_core_state();
    if (!core) return;
    if (quota_cut && start_speaks())
        korvane_core_fprintf(stderr,
                             "korvane_library_warning: KORVANE_MODMEM of %s MiB is more "
                             "than a log can hold; 2047 MiB are used.\n",
                             korvane_getenv("KORVANE_MODMEM"));

    korvane_clock_set_origin(using_mpi);

    memcpy(core->log_hdr_p->version_string, KORVANE_LOG_FORMAT_VERSION,
           sizeof(KORVANE_LOG_FORMAT_VERSION));
    core->log_hdr_p->magic_nr = KORVANE_LOG_MAGIC;

    core->log_job_p->uid = getuid();
    core->log_job_p->start_time = time(nullptr);
    core->log_job_p->nprocs = nprocs;
    core->log_job_p->jobid = jobid;

    korvane_log_record_hints_and_ver(core, korvane_setting("KORVANE_LOGHINTS"));
    korvane_core_set_exclusions();
    korvane_get_exe_and_mounts(core, argc, argv);
    korvane_hosts_start(core);

    start_units(core);

    /* The clock's calibration ran through all of the above; the wait for the
     * rest of its window comes after the origin, so it cannot skew the
     * processes' origins against each other. */
    core->wtime_offset = korvane_clock_finish();
    wtime_origin.store(core->wtime_offset, std::memory_order_relaxed);
    korvane_clock_record_metadata(core->log_job_p->metadata, KORVANE_JOB_METADATA_SIZE);
    if (start_speaks() && korvane_clock_rejected_value())
        korvane_core_fprintf(stderr,
                             "korvane_library_warning: KORVANE_CLOCK=%s names no clock (tsc, "
                             "monotonic, mpi); the runtime chose %s.\n",
                             korvane_clock_rejected_value(), korvane_clock_name());

    {
        core_lock lock;
        korvane_core.store(core, std::memory_order_release);
    }
    for (int i = 0; mod_static_init_fns[i]; i++)
        mod_static_init_fns[i]();

    if (internal_timing) report_init_time(core);
}

/* ---- registration ------------------------------------------------------- */

/* For a copy of the process made by fork: the state it inherited is the
 * parent's, so it is dropped without a log (the memory stays with the copy),
 * and an exit hook then finds no active core. Takes no lock: the parent's
 * other threads may have held one at the fork, and they are gone; every lock
 * is put back to its initial state instead. */
static void forget_parent_state(int child_records)
{
    /* The units first: they may still read the parent's core. */
    for (int i = 0; i < module_def_count; i++)
        if (module_defs[i]->fork_drop) module_defs[i]->fork_drop(child_records);
    const pthread_mutex_t initial = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    korvane_core_mutex = initial;
    korvane_core.store(nullptr, std::memory_order_release);
}

extern "C" KORVANE_EXPORT void korvane_core_forget(void)
{
    forget_parent_state(0);
}

extern "C" KORVANE_EXPORT const char *korvane_core_inherited_name(korvane_record_id rec_id)
{
    const korvane_core_runtime *core = korvane_core.load(std::memory_order_acquire);
    if (!core) return nullptr;
    /* Complete up to name_mem_used: a record is written before the used size
     * grows over it, so a registration cut short by the fork is not seen. */
    const int used = ((const volatile int &)core->name_mem_used);
    int at = 0;
    while (at + (int)sizeof(korvane_record_id) < used) {
        const char *slot = core->log_name_p + at;
        const char *name = slot + sizeof(korvane_record_id);
        const size_t len = strnlen(name, (size_t)(used - at) - sizeof(korvane_record_id));
        if (memcmp(slot, &rec_id, sizeof(rec_id)) == 0) return name;
        at += (int)(sizeof(korvane_record_id) + len + 1);
    }
    return nullptr;
}

extern "C" KORVANE_EXPORT int korvane_core_fork_child(void)
{
    const pid_t self = getpid();
    if (fork_child_pid == self) return fork_child_records;
    fork_child_pid = self;
    /* Only a serial core that was running goes on in the child: an MPI
     * process's copy cannot take part in its job, and a process that did not
     * ask for the serial mode records nothing of its own. */
    const bool serial = serial_pid != 0 && !using_mpi && korvane_core.load() != nullptr;
    forget_parent_state(serial);
    fork_child_records = 0;
    serial_pid = 0;
    if (!serial) return 0;

    serial_pid = self;
    forked_core = true;
    korvane_clock_keep_for_child();
    korvane_core_initialize(0, nullptr);
    if (!korvane_core.load()) return 0;
    for (int i = 0; i < module_def_count; i++)
        if (module_defs[i]->fork_resume) module_defs[i]->fork_resume();
    fork_child_records = 1;
    return 1;
}

extern "C" KORVANE_EXPORT void korvane_core_register_module(korvane_module_id mod_id,
                                                            int *inout_mod_buf_size, int *rank,
                                                            int *sys_mem_alignment)
{
    if (!inout_mod_buf_size) return;
    int requested = *inout_mod_buf_size;
    *inout_mod_buf_size = 0;
    if (requested < 0) requested = 0;

    {
        core_lock lock;
        korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
        if ((int)mod_id < 0 || (int)mod_id >= KORVANE_MAX_MODULES || !core ||
            core->mod_array[mod_id])
            return;
        korvane_core_module *mod = (korvane_core_module *)calloc(1, sizeof(*mod));
        if (!mod) return;

        int64_t left = korvane_mod_mem_quota - core->mod_mem_used;
        int granted = (requested > left) ? (int)left : requested;
        mod->rec_buf_start = mod->rec_buf_p = (char *)core->log_mod_p + core->mod_mem_used;
        mod->rec_mem_avail = granted;
        mod->def = module_def_by_id[mod_id];
        core->mod_array[mod_id] = mod;
        core->mod_mem_used += granted;
        core->log_hdr_p->mod_ver[mod_id] = (uint32_t)korvane_module_versions[mod_id];
        *inout_mod_buf_size = granted;
    }
    if (sys_mem_alignment) *sys_mem_alignment = korvane_mem_alignment;
    if (rank) *rank = my_rank;
}

extern "C" KORVANE_EXPORT void korvane_core_unregister_module(korvane_module_id mod_id)
{
    if ((int)mod_id < 0 || (int)mod_id >= KORVANE_MAX_MODULES) return;
    core_lock lock;
    korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
    if (!core) return;
    free(core->mod_array[mod_id]);
    core->mod_array[mod_id] = nullptr;
    core->log_hdr_p->mod_ver[mod_id] = 0;
}

extern "C" KORVANE_EXPORT korvane_record_id korvane_core_gen_record_id(const char *name)
{
    if (!name) name = "";
    return korvane_host_record_id(name, korvane_hash(name, strlen(name), 0));
}

extern "C" KORVANE_EXPORT void *korvane_core_register_record(korvane_record_id rec_id,
                                                             const char *name,
                                                             korvane_module_id mod_id, int rec_len,
                                                             struct korvane_fs_info *fs_info)
{
    if ((int)mod_id < 0 || (int)mod_id >= KORVANE_MAX_MODULES || rec_len < 0) return nullptr;
    void *record;
    {
        core_lock lock;
        korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
        if (!core || !core->mod_array[mod_id]) return nullptr;
        korvane_core_module *mod = core->mod_array[mod_id];
        const uint32_t mod_bit = 1u << mod_id;
        if (mod->rec_mem_avail < rec_len) {
            core->log_hdr_p->partial_flag |= mod_bit;
            return nullptr;
        }

        if (name) {
            korvane_core_name_record_ref *ref = nullptr;
            HASH_FIND(hlink, core->name_hash, &rec_id, sizeof(rec_id), ref);
            if (ref) {
                ref->mod_flags |= (uint64_t)1 << mod_id;
            } else {
                /* A node-local file of a job over many hosts: its name says
                 * which host's file it is. */
                char host[KORVANE_HOST_NAME_SIZE + 1];
                const size_t host_len = korvane_host_name_suffix(name, host, sizeof(host));
                size_t size = sizeof(korvane_record_id) + strlen(name) + host_len + 1;
                if ((int64_t)core->name_mem_used + (int64_t)size > korvane_name_mem_quota) {
                    core->log_hdr_p->partial_flag |= mod_bit;
                    return nullptr;
                }
                ref = (korvane_core_name_record_ref *)calloc(1, sizeof(*ref));
                if (!ref) {
                    core->log_hdr_p->partial_flag |= mod_bit;
                    return nullptr;
                }
                /* Records are packed, so an id may sit at any address: it is
                 * copied and hashed as bytes, never read as an integer. */
                char *slot = core->log_name_p + core->name_mem_used;
                memset(slot, 0, size);
                memcpy(slot, &rec_id, sizeof(rec_id));
                strcpy(slot + sizeof(rec_id), name);
                strcat(slot + sizeof(rec_id), host);
                ref->name_record = (korvane_name_record *)slot;
                ref->mod_flags = (uint64_t)1 << mod_id;
                ref->global_mod_flags = 0;
                HASH_ADD_KEYPTR(hlink, core->name_hash, slot, sizeof(korvane_record_id), ref);
                korvane_core_name_record_ref *added = nullptr;
                HASH_FIND(hlink, core->name_hash, &rec_id, sizeof(rec_id), added);
                if (added != ref) {
                    /* The table could not grow (its allocation failed). */
                    free(ref);
                    core->log_hdr_p->partial_flag |= mod_bit;
                    return nullptr;
                }
                core->name_mem_used += (int)size;
            }
        }

        record = mod->rec_buf_p;
        mod->rec_buf_p = (char *)mod->rec_buf_p + rec_len;
        mod->rec_mem_avail -= rec_len;
    }
    if (fs_info) korvane_fs_info_from_path(name, fs_info);
    return record;
}

void korvane_fs_info_from_path(const char *path, struct korvane_fs_info *fs_info)
{
    fs_info->fs_type = -1;
    fs_info->block_size = -1;
    if (!path) return;
    for (int i = 0; i < mnt_data_count; i++) {
        const char *mount = mnt_data_array[i].path;
        if (korvane_mount_holds(path, mount, strlen(mount))) {
            *fs_info = mnt_data_array[i].fs_info;
            return;
        }
    }
}

extern "C" KORVANE_EXPORT char *korvane_core_lookup_record_name(korvane_record_id rec_id)
{
    core_lock lock;
    korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
    if (!core) return nullptr;
    korvane_core_name_record_ref *ref = nullptr;
    HASH_FIND(hlink, core->name_hash, &rec_id, sizeof(rec_id), ref);
    if (!ref) return nullptr;
    return (char *)ref->name_record + sizeof(korvane_record_id);
}

extern "C" KORVANE_EXPORT int korvane_core_excluded_path(const char *path)
{
    if (!path) return 0;
    if (user_korvane_path_exclusions) {
        for (char **item = user_korvane_path_exclusions; *item; item++)
            if (has_prefix(path, *item)) return 1;
        return 0;
    }
    bool excluded = false;
    for (const char *const *item = korvane_path_exclusions; *item && !excluded; item++)
        excluded = has_prefix(path, *item);
    if (!excluded) return 0;
    for (const char *const *item = korvane_path_inclusions; *item; item++)
        if (has_prefix(path, *item)) return 0;
    return 1;
}

extern "C" KORVANE_EXPORT int korvane_core_disabled_instrumentation(void)
{
    return korvane_core.load(std::memory_order_acquire) == nullptr;
}

extern "C" KORVANE_EXPORT void korvane_instrument_fs_data(int, const char *, int) {}
