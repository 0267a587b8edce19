/*
 * The preloaded binding: what a program gets with
 *
 *     LD_PRELOAD=libkorvane-preload.so program      (korvane-run program)
 *
 * Two libraries. libkorvane-preload.so is the small one that is preloaded
 * into every process of the command. It depends on the C library only, so
 * that a program that records nothing (a shell, `ls`, a serial program
 * without KORVANE_ENABLE_NONMPI) pays a few dozen microseconds and is
 * otherwise untouched. For every wrapped function it defines an entry under
 * the function's own name, and for every wrapped function the __real_ name
 * that the wrappers call (an indirect function bound to the next definition);
 * both are generated from the modules' wrap tables
 * (korvane-preload-binding.cpp in the build tree).
 *
 * libkorvane-preload-runtime.so is the runtime itself, linked without the
 * --wrap options: its wrappers are the __wrap_ functions, and their __real_
 * references resolve through this library's __real_ symbols to the next
 * definition after this library (the C library's, the MPI library's). Its
 * core is the same objects as libkorvane.so's; its module units are built
 * once more, each wrapper setting its module's re-entry guard
 * (korvane-preload-guard.h). It is loaded (dlopen, local scope) only in
 * the process that is to record, when that process calls MPI_Init or
 * MPI_Init_thread, or at start-up in the serial mode.
 *
 * An entry passes the call straight to the next definition unless the
 * runtime is loaded, the entry's module is on (KORVANE_DISABLE_MODULES) and
 * this thread is not already inside a wrapper of the same module (the MPI
 * library may implement an MPI_ function through a PMPI_ one, and that call
 * must not be counted twice; the runtime's own calls into the C library are
 * not the program's). A module's entry then jumps to the wrapper, which
 * holds the guard while it runs; the start-up hooks' and signal actions'
 * entries call theirs and hold the guard around the call. Calls made before the runtime is loaded, and
 * everything in a process that is not the one to record, go straight through.
 *
 * The process to record: korvane-run puts its own process id into
 * KORVANE_PRELOAD_PID and then execs the command, which keeps that id. A
 * process whose id differs (a child the command started, or a program a
 * forked copy execs) inherits the library through the environment but
 * records nothing. A copy made by fork that goes on running is the runtime's
 * to decide (korvane_core_fork_child): it records its own calls in the serial
 * mode and passes everything through otherwise. Without the variable
 * (LD_PRELOAD set by hand) the first process that records sets it to its own
 * id as it loads the runtime; a process that never records (a shell, an MPI
 * launcher) leaves it unset, so that each rank it starts records. A launcher
 * never records, and nor does a process in secure execution (korvane-env.h).
 */
#ifndef KORVANE_PRELOAD_H
#define KORVANE_PRELOAD_H

#include "korvane-log-format.h"

/* The module index of the start-up and finalize hooks, which belong to no
 * module and cannot be switched off. */
#define KORVANE_PRELOAD_HOOKS KORVANE_MAX_MODULES

/* One wrapped name. wrap is the runtime's __wrap_ function, null while calls
 * pass through (runtime not loaded, module switched off, a forked copy that
 * does not record);
 * real is the next definition after this library, null until looked up. */
struct korvane_preload_slot {
    void *wrap;
    void *real;
};

extern "C" {

/* The generated tables, one row per entry (korvane-preload-binding.cpp). */
extern struct korvane_preload_slot korvane_preload_slots[];
extern const char *const korvane_preload_names[];
extern const unsigned char korvane_preload_modules[];
extern const int korvane_preload_slot_count;

/* Per thread and module: 1 while this thread runs a wrapper of the module. */
extern __thread unsigned char korvane_preload_depth[KORVANE_PRELOAD_HOOKS + 1]
    __attribute__((tls_model("initial-exec")));

/* Looks up the next definition of slot idx and stores it (errno kept); null
 * when there is none. */
void *korvane_preload_resolve(int idx);

/* Called by the variadic entries' resolver stub: the slot's target (the
 * wrapper when set, else the next definition, else a stand-in that fails
 * with ENOSYS). */
void *korvane_preload_resolve_target(int idx);

/* The next definition of slot idx as a function to call, or the stand-in
 * that fails with ENOSYS when there is none (the __real_ resolvers). */
typedef void (*korvane_preload_fn)(void);
korvane_preload_fn korvane_preload_real_target(int idx);

/* Called by the MPI start-up hooks' entries: loads the runtime when this is
 * the process to record and it is not loaded yet. Nonzero when loaded. */
int korvane_preload_load_runtime(void);
}

/* The next definition of slot idx, looked up on first use. */
static inline void *korvane_preload_real(int idx)
{
    void *real = __atomic_load_n(&korvane_preload_slots[idx].real, __ATOMIC_ACQUIRE);
    if (__builtin_expect(real != nullptr, 1)) return real;
    return korvane_preload_resolve(idx);
}

#endif /* KORVANE_PRELOAD_H */
