/*
 * The preloaded library's own part (see korvane-preload.h): which process
 * records, loading the runtime into it, the modules switched off by the
 * environment, looking up the next definitions, and fork.
 *
 * This library depends on the C library only and is built without the C++
 * runtime: it must cost next to nothing in every process it is preloaded
 * into. Everything here is plain, statically initialised data, because the
 * entries run from the first moment the library is mapped, before its
 * constructor and in every thread.
 *
 * Environment:
 *   KORVANE_PRELOAD_PID       the id of the process to record (set by
 *                             korvane-run; set here by a process that
 *                             records when it was missing)
 *   KORVANE_DISABLE_MODULES   names of modules whose calls pass through
 *                             unrecorded, separated by commas or spaces, as
 *                             the log names them (POSIX, MPI-IO or MPIIO,
 *                             STDIO, PNETCDF, NULL), any case
 *   KORVANE_DISABLE           nothing is recorded; the runtime is not loaded
 *   KORVANE_ENABLE_NONMPI     the serial mode: the runtime is loaded at
 *                             start-up instead of in MPI_Init
 */
#include <ctype.h>
#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "korvane-preload.h"
#include "korvane-env.h"
#include "korvane-kinds.h"
#include "korvane-visibility.h"

KORVANE_EXPORT __thread unsigned char korvane_preload_depth[KORVANE_PRELOAD_HOOKS + 1]
    __attribute__((tls_model("initial-exec")));

namespace
{

/* The process's role, decided by the constructor. Until then (calls from
 * other libraries' constructors) everything passes through. */
enum : int { ROLE_UNDECIDED = 0, ROLE_RECORD, ROLE_PASS };
int process_role = ROLE_UNDECIDED;

enum : int { RUNTIME_ABSENT = 0, RUNTIME_LOADING, RUNTIME_LOADED, RUNTIME_FAILED };
int runtime_state = RUNTIME_ABSENT;
pthread_mutex_t runtime_mutex = PTHREAD_MUTEX_INITIALIZER;

bool module_off[KORVANE_PRELOAD_HOOKS + 1];

/* The runtime's korvane_core_fork_child: drops the state a forked copy
 * inherited and, in the serial mode, starts the copy's own core. */
int (*runtime_fork_child)(void);

constexpr const char runtime_file[] = "libkorvane-preload-runtime.so";

/* A warning on standard error, written with the next write() so that
 * nothing here is recorded. The runtime is not there to print for us. */
void preload_warn(const char *what, const char *detail)
{
    char line[1024];
    int n = snprintf(line, sizeof(line), "korvane_library_warning: %s%s%s\n", what,
                     detail ? ": " : "", detail ? detail : "");
    if (n <= 0) return;
    if (n >= (int)sizeof(line)) n = (int)sizeof(line) - 1;
    typedef ssize_t (*write_fn)(int, const void *, size_t);
    write_fn real_write = (write_fn)dlsym(RTLD_NEXT, "write");
    if (real_write) (void)real_write(2, line, (size_t)n);
}

/* The process korvane-run started to record without the serial mode, until
 * it loads the runtime (MPI_Init): if it never does, it records nothing, and
 * says so at exit (say_nothing_recorded). Its own copy of standard error,
 * taken at start-up and close-on-exec, carries that line even when the
 * program closed its standard error before exiting (dd, cat and cp do): it
 * is used while descriptor 2 is closed and it is still the file it was. */
pid_t unrecorded_pid = 0;
int stderr_copy = -1;
struct stat stderr_copy_stat;

void keep_stderr()
{
    int fd = (int)syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 64);
    if (fd < 0 && errno == EINVAL) fd = (int)syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    if (syscall(SYS_fstat, fd, &stderr_copy_stat) != 0) {
        syscall(SYS_close, fd);
        return;
    }
    stderr_copy = fd;
}

void drop_stderr_copy()
{
    if (stderr_copy >= 0) syscall(SYS_close, stderr_copy);
    stderr_copy = -1;
}

/* At the end of the process korvane-run started (the exit handlers, or an
 * _exit or _Exit, which skip them), once. */
__attribute__((destructor)) void say_nothing_recorded()
{
    if (unrecorded_pid == 0 || unrecorded_pid != getpid() ||
        __atomic_load_n(&process_role, __ATOMIC_ACQUIRE) != ROLE_RECORD ||
        __atomic_load_n(&runtime_state, __ATOMIC_ACQUIRE) != RUNTIME_ABSENT)
        return;
    /* An exit handler that calls _exit after this destructor ran, or two
     * threads ending the process at once, must not say it twice. */
    if (__atomic_exchange_n(&unrecorded_pid, 0, __ATOMIC_ACQ_REL) == 0) return;
    static const char line[] =
        "korvane_library_warning: nothing recorded: this program never called MPI_Init; run it "
        "with korvane-run --serial to record a program without MPI.\n";
    const int saved_errno = errno;
    int fd = 2;
    struct stat st;
    if (stderr_copy >= 0 && syscall(SYS_fcntl, 2, F_GETFD) == -1 &&
        syscall(SYS_fstat, stderr_copy, &st) == 0 && st.st_dev == stderr_copy_stat.st_dev &&
        st.st_ino == stderr_copy_stat.st_ino)
        fd = stderr_copy;
    (void)syscall(SYS_write, fd, line, sizeof(line) - 1);
    drop_stderr_copy();
    errno = saved_errno;
}

/* _exit and _Exit end the process without its exit handlers, so without the
 * destructor above (dash ends so, and Python's os._exit). Until the runtime
 * is loaded, their entries' wrapper slots hold these, which say it and
 * return to the entry, which goes on to the real call; loading the runtime
 * puts its own wrappers there, and a forked copy empties them. */
void unrecorded_exit(int)
{
    say_nothing_recorded();
}

void watch_unrecorded_exits()
{
    for (int i = 0; i < korvane_preload_slot_count; i++)
        if (strcmp(korvane_preload_names[i], "_exit") == 0 ||
            strcmp(korvane_preload_names[i], "_Exit") == 0)
            __atomic_store_n(&korvane_preload_slots[i].wrap, (void *)&unrecorded_exit,
                             __ATOMIC_RELEASE);
}

/* Whether `word` (length len) names module id: the log's module name in any
 * case, with or without its '-' ("MPI-IO", "mpiio"). */
bool names_module(const char *word, size_t len, const char *module_name)
{
    size_t i = 0;
    for (const char *m = module_name; *m; m++) {
        if (*m == '-' && (i >= len || word[i] != '-')) continue;
        if (i >= len || toupper((unsigned char)word[i]) != toupper((unsigned char)*m)) return false;
        i++;
    }
    return i == len;
}

void read_disabled_modules()
{
    static const char *const module_names[KORVANE_MAX_MODULES] = KORVANE_MODULE_NAMES_INIT;
    const char *list = korvane_getenv("KORVANE_DISABLE_MODULES");
    if (!list) return;
    const char *p = list;
    while (*p) {
        while (*p == ',' || isspace((unsigned char)*p))
            p++;
        const char *start = p;
        while (*p && *p != ',' && !isspace((unsigned char)*p))
            p++;
        const size_t len = (size_t)(p - start);
        if (len == 0) continue;
        bool known = false;
        for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
            if (module_names[id] && names_module(start, len, module_names[id])) {
                module_off[id] = true;
                known = true;
            }
        }
        if (!known) {
            char word[64];
            snprintf(word, sizeof(word), "%.*s", (int)(len < 63 ? len : 63), start);
            preload_warn("KORVANE_DISABLE_MODULES names no module", word);
        }
    }
}

/* The launchers of MPI jobs and their daemons, by program name: a batch
 * script that preloads the library by hand in front of one of them means
 * the processes it starts. Names that begin with "mpiexec." or "mpirun."
 * (the alternatives of a distribution: mpiexec.openmpi, mpiexec.hydra) are
 * launchers too. korvane-run knows the same list. */
constexpr const char *launcher_names[] = {
    "mpiexec", "mpirun", "orterun", "orted",           "prterun",   "prte",
    "prted",   "prun",   "srun",    "hydra_pmi_proxy", "pmi_proxy",
};

bool names_launcher(const char *name)
{
    if (strncmp(name, "mpiexec.", 8) == 0 || strncmp(name, "mpirun.", 7) == 0) return true;
    for (const char *launcher : launcher_names)
        if (strcmp(name, launcher) == 0) return true;
    return false;
}

/* Whether this process is a launcher: by the name it was started under (a
 * link such as mpiexec) or by its program file (what the link leads to). */
bool is_launcher()
{
    if (names_launcher(program_invocation_short_name)) return true;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char *slash = strrchr(exe, '/');
    return names_launcher(slash ? slash + 1 : exe);
}

/* Set when this process records without a KORVANE_PRELOAD_PID of its own
 * (LD_PRELOAD set by hand): it claims the id when it loads the runtime. */
bool claim_on_load = false;

/* The process to record is the one whose id korvane-run left in
 * KORVANE_PRELOAD_PID (exec keeps the id); any other process that loads the
 * library, a command the program started or one a forked copy execs, passes
 * everything through. (A forked copy that goes on running never loads it
 * again: after_fork_in_child decides for it.)
 *
 * Without the variable every process may record, and the first one that
 * does, loading the runtime, sets it to its own id for the processes it
 * starts. A process that never records (a shell, a launcher, a program that
 * neither calls MPI_Init nor runs in the serial mode) claims nothing, so
 * that what it starts can still record: each rank that mpiexec started
 * claims its own id. A launcher itself never records. Nor does a process in
 * secure execution (korvane-env.h), whatever its environment says. */
int decide_role()
{
    if (korvane_secure_execution() || korvane_getenv("KORVANE_DISABLE")) return ROLE_PASS;
    const char *marker = korvane_getenv("KORVANE_PRELOAD_PID");
    if (!marker || !*marker) {
        if (is_launcher()) return ROLE_PASS;
        claim_on_load = true;
        return ROLE_RECORD;
    }
    char *end = nullptr;
    errno = 0;
    const long wanted = strtol(marker, &end, 10);
    if (errno || *end || wanted != (long)getpid() || is_launcher()) return ROLE_PASS;
    return ROLE_RECORD;
}

/* Marks this process as the one that records, for the processes it starts.
 * Runs before the runtime is loaded: in the serial mode in the constructor,
 * otherwise in the MPI_Init entry before the MPI library starts threads. */
void claim_recording()
{
    if (!claim_on_load) return;
    claim_on_load = false;
    char value[32];
    snprintf(value, sizeof(value), "%ld", (long)getpid());
    setenv("KORVANE_PRELOAD_PID", value, 1);
}

/* In a forked copy: the parent's records are not this process's, and the
 * locks the parent's other threads held are held for good. The runtime drops
 * what the copy inherited and puts its locks back; in the serial mode it
 * starts the copy's own core, and the copy goes on recording its own calls.
 * Otherwise every call passes straight through from now on (no wrapper, no
 * lock), and no exit hook writes the parent's records. */
void after_fork_in_child()
{
    const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    runtime_mutex = initial;
    /* The copy is the recording process's own: a child that detaches from
     * its terminal must not keep it open. */
    drop_stderr_copy();
    if (runtime_fork_child && runtime_fork_child()) return;
    __atomic_store_n(&process_role, ROLE_PASS, __ATOMIC_RELEASE);
    for (int i = 0; i < korvane_preload_slot_count; i++)
        __atomic_store_n(&korvane_preload_slots[i].wrap, nullptr, __ATOMIC_RELEASE);
}

/* The runtime's file: beside this library. */
bool runtime_path(char *path, size_t size)
{
    Dl_info info;
    if (!dladdr((void *)&korvane_preload_slots, &info) || !info.dli_fname) return false;
    const char *slash = strrchr(info.dli_fname, '/');
    const int dir_len = slash ? (int)(slash - info.dli_fname) : 1;
    const char *dir = slash ? info.dli_fname : ".";
    const int n = snprintf(path, size, "%.*s/%s", dir_len, dir, runtime_file);
    return n > 0 && (size_t)n < size;
}

/* Loads the runtime and points the slots of every module that is on at its
 * wrappers. Caller holds runtime_mutex. */
bool load_runtime_locked()
{
    /* Every next definition first: the runtime's __real_ functions may run
     * as soon as its constructors do. */
    for (int i = 0; i < korvane_preload_slot_count; i++)
        korvane_preload_real(i);
    char path[PATH_MAX];
    if (!runtime_path(path, sizeof(path))) {
        preload_warn("cannot locate the runtime library", runtime_file);
        return false;
    }
    claim_recording();
    void *runtime = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!runtime) {
        preload_warn("cannot load the runtime library", dlerror());
        return false;
    }
    drop_stderr_copy();
    runtime_fork_child = (int (*)(void))dlsym(runtime, "korvane_core_fork_child");
    char wrapper[256];
    for (int i = 0; i < korvane_preload_slot_count; i++) {
        if (module_off[korvane_preload_modules[i]]) continue;
        snprintf(wrapper, sizeof(wrapper), "__wrap_%s", korvane_preload_names[i]);
        __atomic_store_n(&korvane_preload_slots[i].wrap, dlsym(runtime, wrapper), __ATOMIC_RELEASE);
    }
    return true;
}

__attribute__((constructor)) void korvane_preload_start()
{
    const int saved_errno = errno;
    const int role = decide_role();
    if (role == ROLE_RECORD) {
        read_disabled_modules();
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    }
    __atomic_store_n(&process_role, role, __ATOMIC_RELEASE);
    if (role == ROLE_RECORD && korvane_getenv("KORVANE_ENABLE_NONMPI")) {
        korvane_preload_load_runtime();
    } else if (role == ROLE_RECORD && !claim_on_load) {
        unrecorded_pid = getpid();
        keep_stderr();
        watch_unrecorded_exits();
    }
    errno = saved_errno;
}

/* Stands in for a function that has no definition after this library. */
long korvane_preload_absent()
{
    errno = ENOSYS;
    return -1;
}

/* The next definition of a name in a library loaded into a local scope, which
 * RTLD_NEXT does not search: Python loads an extension module and with it the
 * MPI library that way, and the extension's calls still reach our entries.
 * The objects after this library in load order are asked in turn. */
struct local_search {
    const char *name;
    const char *self;
    bool after_self;
    void *found;
};

int search_object(struct dl_phdr_info *info, size_t, void *data)
{
    local_search *search = static_cast<local_search *>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    if (!search->after_self) {
        search->after_self = strcmp(info->dlpi_name, search->self) == 0;
        return 0;
    }
    void *object = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (!object) return 0;
    search->found = dlsym(object, search->name);
    dlclose(object);
    return search->found != nullptr;
}

void *next_in_local_scopes(const char *name)
{
    Dl_info self;
    if (!dladdr((void *)&korvane_preload_slots, &self) || !self.dli_fname) return nullptr;
    local_search search = {name, self.dli_fname, false, nullptr};
    dl_iterate_phdr(search_object, &search);
    return search.found;
}

} // namespace

extern "C" {

void *korvane_preload_resolve(int idx)
{
    const int saved_errno = errno;
    void *real = dlsym(RTLD_NEXT, korvane_preload_names[idx]);
    if (!real) real = next_in_local_scopes(korvane_preload_names[idx]);
    errno = saved_errno;
    if (real) __atomic_store_n(&korvane_preload_slots[idx].real, real, __ATOMIC_RELEASE);
    return real;
}

void *korvane_preload_resolve_target(int idx)
{
    void *wrap = __atomic_load_n(&korvane_preload_slots[idx].wrap, __ATOMIC_ACQUIRE);
    if (wrap) return wrap;
    void *real = korvane_preload_real(idx);
    return real ? real : (void *)&korvane_preload_absent;
}

/* Runs while the dynamic linker binds the runtime's references, so it only
 * reads what load_runtime_locked looked up before loading the runtime. */
korvane_preload_fn korvane_preload_real_target(int idx)
{
    void *real = __atomic_load_n(&korvane_preload_slots[idx].real, __ATOMIC_ACQUIRE);
    return (korvane_preload_fn)(real ? real : (void *)&korvane_preload_absent);
}

int korvane_preload_load_runtime(void)
{
    if (__atomic_load_n(&process_role, __ATOMIC_ACQUIRE) != ROLE_RECORD) return 0;
    int state = __atomic_load_n(&runtime_state, __ATOMIC_ACQUIRE);
    if (state == RUNTIME_LOADED) return 1;
    if (state != RUNTIME_ABSENT) return 0;
    const int saved_errno = errno;
    pthread_mutex_lock(&runtime_mutex);
    state = __atomic_load_n(&runtime_state, __ATOMIC_ACQUIRE);
    if (state == RUNTIME_ABSENT) {
        /* LOADING keeps a call made while the runtime's constructors run
         * from loading it again. */
        __atomic_store_n(&runtime_state, RUNTIME_LOADING, __ATOMIC_RELEASE);
        state = load_runtime_locked() ? RUNTIME_LOADED : RUNTIME_FAILED;
        __atomic_store_n(&runtime_state, state, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&runtime_mutex);
    errno = saved_errno;
    return state == RUNTIME_LOADED;
}

} // extern "C"

/* The variadic entries' way to their target when the slot is still empty:
 * save every register that may carry an argument (the six integer ones, the
 * eight vector ones and al, their count), look the target up, restore and
 * jump. r11 holds the slot. */
__asm__(".pushsection .text\n"
        ".p2align 4\n"
        ".globl korvane_preload_variadic_stub\n"
        ".hidden korvane_preload_variadic_stub\n"
        ".type korvane_preload_variadic_stub, @function\n"
        "korvane_preload_variadic_stub:\n"
        "    .cfi_startproc\n"
        "    pushq %rbp\n"
        "    .cfi_def_cfa_offset 16\n"
        "    .cfi_offset %rbp, -16\n"
        "    movq %rsp, %rbp\n"
        "    .cfi_def_cfa_register %rbp\n"
        "    subq $192, %rsp\n"
        "    movq %rdi, 0(%rsp)\n"
        "    movq %rsi, 8(%rsp)\n"
        "    movq %rdx, 16(%rsp)\n"
        "    movq %rcx, 24(%rsp)\n"
        "    movq %r8, 32(%rsp)\n"
        "    movq %r9, 40(%rsp)\n"
        "    movq %rax, 48(%rsp)\n"
        "    movaps %xmm0, 64(%rsp)\n"
        "    movaps %xmm1, 80(%rsp)\n"
        "    movaps %xmm2, 96(%rsp)\n"
        "    movaps %xmm3, 112(%rsp)\n"
        "    movaps %xmm4, 128(%rsp)\n"
        "    movaps %xmm5, 144(%rsp)\n"
        "    movaps %xmm6, 160(%rsp)\n"
        "    movaps %xmm7, 176(%rsp)\n"
        "    movl %r11d, %edi\n"
        "    call korvane_preload_resolve_target\n"
        "    movq %rax, %r11\n"
        "    movq 0(%rsp), %rdi\n"
        "    movq 8(%rsp), %rsi\n"
        "    movq 16(%rsp), %rdx\n"
        "    movq 24(%rsp), %rcx\n"
        "    movq 32(%rsp), %r8\n"
        "    movq 40(%rsp), %r9\n"
        "    movq 48(%rsp), %rax\n"
        "    movaps 64(%rsp), %xmm0\n"
        "    movaps 80(%rsp), %xmm1\n"
        "    movaps 96(%rsp), %xmm2\n"
        "    movaps 112(%rsp), %xmm3\n"
        "    movaps 128(%rsp), %xmm4\n"
        "    movaps 144(%rsp), %xmm5\n"
        "    movaps 160(%rsp), %xmm6\n"
        "    movaps 176(%rsp), %xmm7\n"
        "    leave\n"
        "    .cfi_def_cfa %rsp, 8\n"
        "    jmp *%r11\n"
        "    .cfi_endproc\n"
        ".size korvane_preload_variadic_stub, .-korvane_preload_variadic_stub\n"
        ".popsection\n");
