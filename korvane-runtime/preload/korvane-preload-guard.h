/*
 * The exported wrappers of the preloaded runtime's module units, which the
 * build appends to each unit (korvane-preload.cmake): one per row of the
 * module's wrap table, around the module's own definition
 * (korvane_unguarded_<name>, see korvane-kit-wrapping.h).
 *
 * The wrapper sets the module's re-entry guard for its calling thread while
 * the definition runs: what the runtime itself calls meanwhile (the C
 * library for its own bookkeeping, the MPI library implementing one MPI
 * function with another) reaches the preloaded entries again, and they pass
 * it to the next definition instead of recording it. Setting the guard here,
 * where the definition is inlined, lets the entry in front jump to the
 * wrapper rather than call it: one call frame less on every recorded call.
 *
 * A variadic row cannot pass its arguments on, and its entry never takes the
 * guard; its exported name is the definition itself. So is a function that
 * never returns, which would never put the guard down.
 */
#ifndef KORVANE_PRELOAD_GUARD_H
#define KORVANE_PRELOAD_GUARD_H

#include "korvane-preload.h"
#include "korvane-visibility.h"

#define KORVANE_PRELOAD_GUARDED(mod, ret, name, params, args)                                      \
    extern "C" KORVANE_EXPORT ret __wrap_##name params;                                            \
    ret __wrap_##name params                                                                       \
    {                                                                                              \
        korvane_preload_depth[mod] = 1;                                                            \
        ret result = korvane_unguarded_##name args;                                                \
        korvane_preload_depth[mod] = 0;                                                            \
        return result;                                                                             \
    }

#define KORVANE_PRELOAD_GUARDED_VOID(mod, ret, name, params, args)                                 \
    extern "C" KORVANE_EXPORT ret __wrap_##name params;                                            \
    ret __wrap_##name params                                                                       \
    {                                                                                              \
        korvane_preload_depth[mod] = 1;                                                            \
        korvane_unguarded_##name args;                                                             \
        korvane_preload_depth[mod] = 0;                                                            \
    }

/* The profiling name of an MPI row: the same wrapper. */
#define KORVANE_PRELOAD_GUARDED_ALIAS(ret, other, name, params)                                    \
    extern "C" KORVANE_EXPORT ret __wrap_##other params __attribute__((alias("__wrap_" #name)));

/* A variadic row, or one that never returns: exported unguarded. */
#define KORVANE_PRELOAD_UNGUARDED(ret, name, params)                                               \
    extern "C" KORVANE_EXPORT ret __wrap_##name params                                             \
        __attribute__((alias("korvane_unguarded_" #name)));

#endif /* KORVANE_PRELOAD_GUARD_H */
