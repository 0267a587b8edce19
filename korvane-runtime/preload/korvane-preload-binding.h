/*
 * The macros of the generated preload binding (korvane-preload.cmake writes
 * one row per wrapped name). Each entry is defined under a C++ name of its
 * own and given the function's name as its symbol, so that the system
 * headers' declarations (noexcept, fortified inline versions) never clash.
 *
 * The variadic entries are x86-64 code: C cannot pass variable arguments on,
 * so they jump through the slot with every argument register untouched.
 */
#ifndef KORVANE_PRELOAD_BINDING_H
#define KORVANE_PRELOAD_BINDING_H

/* The types of the rows' parameters. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#ifndef OMPI_SKIP_MPICXX
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>

#include <type_traits>

#include "korvane-preload.h"
#include "korvane-visibility.h"

#if !defined(__x86_64__)
#error "the preload binding's variadic entries are written for x86-64"
#endif

/* What a call returns when the function has no next definition at all (a
 * name this library defines but no library after it does): failure, ENOSYS. */
template <typename T> static inline T korvane_preload_missing()
{
    errno = ENOSYS;
    if constexpr (std::is_pointer<T>::value)
        return nullptr;
    else
        return (T)-1;
}

#define KORVANE_PRELOAD_WRAP_(idx, fn_t)                                                           \
    (fn_t) __atomic_load_n(&korvane_preload_slots[idx].wrap, __ATOMIC_ACQUIRE)

/* A module's entry: a jump to the wrapper unless this thread is inside a
 * wrapper of the module already, else the next definition. The wrapper sets
 * and clears the guard itself (korvane-preload-guard.h), so that the entry
 * leaves no frame of its own between the program and the wrapper (a void
 * function too: C++ returns its call as the entry's result). */
#define KORVANE_PRELOAD_ENTRY_JUMP(idx, mod, ret, name, params, args)                              \
    static __attribute__((noinline, cold)) ret korvane_pass_##name params                          \
    {                                                                                              \
        typedef ret(*fn_t) params;                                                                 \
        fn_t real = (fn_t)korvane_preload_real(idx);                                               \
        if (__builtin_expect(!real, 0)) return korvane_preload_missing<ret>();                     \
        return real args;                                                                          \
    }                                                                                              \
    extern "C" KORVANE_EXPORT ret korvane_entry_##name params __asm__(#name);                      \
    ret korvane_entry_##name params                                                                \
    {                                                                                              \
        typedef ret(*fn_t) params;                                                                 \
        fn_t wrap = KORVANE_PRELOAD_WRAP_(idx, fn_t);                                              \
        if (__builtin_expect(wrap != nullptr, 1) && !korvane_preload_depth[mod]) return wrap args; \
        return korvane_pass_##name args;                                                           \
    }

/* The start-up hooks' and signal actions' entry: the wrapper unless this
 * thread is inside one of them already, else the next definition. These
 * wrappers are the core's and take no guard of their own, so the entry
 * takes it around the call. The start-up hooks' entries (_HOOK) load the
 * runtime first. */
#define KORVANE_PRELOAD_ENTRY_(idx, mod, ret, name, params, args, start, call_wrap)                \
    extern "C" KORVANE_EXPORT ret korvane_entry_##name params __asm__(#name);                      \
    ret korvane_entry_##name params                                                                \
    {                                                                                              \
        typedef ret(*fn_t) params;                                                                 \
        fn_t wrap = KORVANE_PRELOAD_WRAP_(idx, fn_t);                                              \
        start;                                                                                     \
        if (wrap && !korvane_preload_depth[mod]) {                                                 \
            korvane_preload_depth[mod] = 1;                                                        \
            call_wrap;                                                                             \
        }                                                                                          \
        fn_t real = (fn_t)korvane_preload_real(idx);                                               \
        if (__builtin_expect(!real, 0)) return korvane_preload_missing<ret>();                     \
        return real args;                                                                          \
    }

#define KORVANE_PRELOAD_CALL_(mod, args)                                                           \
    auto result = wrap args;                                                                       \
    korvane_preload_depth[mod] = 0;                                                                \
    return result
#define KORVANE_PRELOAD_CALL_VOID_(mod, args)                                                      \
    wrap args;                                                                                     \
    korvane_preload_depth[mod] = 0;                                                                \
    return
#define KORVANE_PRELOAD_START_(idx, fn_t)                                                          \
    if (!wrap && korvane_preload_load_runtime()) wrap = KORVANE_PRELOAD_WRAP_(idx, fn_t)

#define KORVANE_PRELOAD_ENTRY(idx, mod, ret, name, params, args)                                   \
    KORVANE_PRELOAD_ENTRY_(idx, mod, ret, name, params, args, (void)0,                             \
                           KORVANE_PRELOAD_CALL_(mod, args))
#define KORVANE_PRELOAD_ENTRY_VOID(idx, mod, ret, name, params, args)                              \
    KORVANE_PRELOAD_ENTRY_(idx, mod, ret, name, params, args, (void)0,                             \
                           KORVANE_PRELOAD_CALL_VOID_(mod, args))
#define KORVANE_PRELOAD_ENTRY_HOOK(idx, mod, ret, name, params, args)                              \
    KORVANE_PRELOAD_ENTRY_(idx, mod, ret, name, params, args, KORVANE_PRELOAD_START_(idx, fn_t),   \
                           KORVANE_PRELOAD_CALL_(mod, args))

/* A function that never returns (_exit): its wrapper ends the process, so the
 * guard is not taken around it. Taken, it would stay taken, and in the child
 * of vfork, which runs on its parent's thread, it would stay taken in the
 * parent. */
#define KORVANE_PRELOAD_ENTRY_NORETURN(idx, mod, ret, name, params, args)                          \
    extern "C" KORVANE_EXPORT ret korvane_entry_##name params __asm__(#name);                      \
    ret korvane_entry_##name params                                                                \
    {                                                                                              \
        typedef ret(*fn_t) params;                                                                 \
        fn_t wrap = KORVANE_PRELOAD_WRAP_(idx, fn_t);                                              \
        if (wrap && !korvane_preload_depth[mod]) wrap args;                                        \
        fn_t real = (fn_t)korvane_preload_real(idx);                                               \
        if (real) real args;                                                                       \
        for (;;)                                                                                   \
            syscall(SYS_exit_group, args);                                                         \
    }

/* __real_<name>, which the runtime's wrappers call: an indirect function
 * whose resolver gives the next definition itself, so that the runtime's
 * calls to the real function go straight there, as they do from the
 * link-time library. The runtime is only loaded (and its references bound)
 * once every next definition has been looked up. */
#define KORVANE_PRELOAD_REAL(idx, name)                                                            \
    extern "C" korvane_preload_fn korvane_real_resolver_##name(void)                               \
    {                                                                                              \
        return korvane_preload_real_target(idx);                                                   \
    }                                                                                              \
    extern "C" KORVANE_EXPORT void __real_##name(void)                                             \
        __attribute__((ifunc("korvane_real_resolver_" #name)));

/* A variadic entry: jump to the wrapper if set, else to the next definition;
 * when neither is known yet, korvane_preload_variadic_stub looks them up with
 * every argument register saved (r11 carries the slot). */
#define KORVANE_PRELOAD_VARIADIC_ENTRY(idx, name)                                                  \
    __asm__(".pushsection .text\n"                                                                 \
            ".p2align 4\n"                                                                         \
            ".globl " #name "\n"                                                                   \
            ".type " #name ", @function\n" #name ":\n"                                             \
            "    movq korvane_preload_slots+16*" #idx "(%rip), %r11\n"                             \
            "    testq %r11, %r11\n"                                                               \
            "    jnz 1f\n"                                                                         \
            "    movq korvane_preload_slots+16*" #idx "+8(%rip), %r11\n"                           \
            "    testq %r11, %r11\n"                                                               \
            "    jz 2f\n"                                                                          \
            "1:  jmp *%r11\n"                                                                      \
            "2:  movl $" #idx ", %r11d\n"                                                          \
            "    jmp korvane_preload_variadic_stub\n"                                              \
            ".size " #name ", .-" #name "\n"                                                       \
            ".popsection\n");

#endif /* KORVANE_PRELOAD_BINDING_H */
