/*
 * A module's wrap table, expanded. A module unit names its table and includes
 * this header once, after the headers that declare the wrapped functions:
 *
 *     #define KORVANE_WRAP_TABLE "korvane-stdio-wraps.h"
 *     #include "korvane-kit-wrapping.h"
 *
 * A table (modules/<module>/korvane-<module>-wraps.h) has one row per wrapped function,
 * each row starting a line, the return type and the name on that line:
 *
 *     KORVANE_WRAP(int, fputc, (int c, FILE *stream))
 *         a function of the C library (or any library linked after us)
 *     KORVANE_WRAP_WEAK(int, foo, (const char *name, int arg))
 *         a function that programs define themselves: the real function may
 *         be missing (KORVANE_REAL(foo) is then null), and a program linked
 *         with the runtime exports it
 *     KORVANE_WRAP_MPI(int, MPI_File_open, (MPI_Comm comm, ...))
 *         an MPI function: the wrapper answers the MPI and the profiling
 *         name (PMPI_File_open, one function, two symbols) and calls the
 *         profiling entry, KORVANE_REAL(PMPI_File_open)
 *     KORVANE_WRAP_NORETURN(void, _exit, (int status))
 *         a function that never returns: as KORVANE_WRAP, but the preloaded
 *         entry in front of the wrapper takes no re-entry guard (nothing
 *         would put it down again)
 *
 * From the same rows the build writes the linker's --wrap options
 * (korvane-runtime/CMakeLists.txt, korvane_wrap_options), and this header
 * derives, per binding:
 *
 *   link-time binding (default): the declaration of __real_<name> and of
 *     the exported wrapper __wrap_<name>; KORVANE_WRAPPER(name) is
 *     __wrap_<name>, KORVANE_REAL(name) is __real_<name>.
 *   preloaded runtime (KORVANE_PRELOAD defined, the module units of
 *     libkorvane-preload-runtime.so): KORVANE_WRAPPER(name) is a function
 *     of the unit, korvane_unguarded_<name>; the exported __wrap_<name>,
 *     which the build appends to the unit, sets the module's re-entry
 *     guard around it (preload/korvane-preload-guard.h). KORVANE_REAL(name)
 *     is __real_<name>, as at link time.
 *
 * and, in both, a compile-time check that the row's type is the type the
 * system headers give the function (a name no header declares must be
 * declared by the module before this include). The module's definitions
 * then use the names of the row's parameters:
 *
 *     extern "C" int KORVANE_WRAPPER(fputc)(int c, FILE *stream)
 *     {
 *         ... KORVANE_REAL(fputc)(c, stream) ...
 *     }
 *
 * and the compiler rejects a definition whose type differs from its row.
 */
#ifndef KORVANE_WRAP_TABLE
#error                                                                                             \
    "define KORVANE_WRAP_TABLE to the module's wrap table before including korvane-kit-wrapping.h"
#endif

#include <type_traits>

#include "korvane-kit.h"
#include "korvane-visibility.h"

/* The type check: the row against the system's declaration. */
#define KORVANE_WRAP_CHECK_(ret, name, params)                                                     \
    static_assert(                                                                                 \
        std::is_same<korvane::c_function_type<decltype(&name)>::type, ret(*) params>::value,       \
        "the wrap table's type of " #name " differs from its declaration");

#ifndef KORVANE_PRELOAD

#define KORVANE_WRAPPER(name) __wrap_##name
#define KORVANE_REAL(name) __real_##name

#define KORVANE_WRAP_DECLARE_(ret, name, params, real_attr)                                        \
    extern "C" ret __real_##name params real_attr;                                                 \
    extern "C" KORVANE_EXPORT ret __wrap_##name params;

#define KORVANE_WRAP(ret, name, params)                                                            \
    KORVANE_WRAP_DECLARE_(ret, name, params, )                                                     \
    KORVANE_WRAP_CHECK_(ret, name, params)
#define KORVANE_WRAP_WEAK(ret, name, params)                                                       \
    KORVANE_WRAP_DECLARE_(ret, name, params, __attribute__((weak)))                                \
    KORVANE_WRAP_CHECK_(ret, name, params)
#define KORVANE_WRAP_NORETURN(ret, name, params) KORVANE_WRAP(ret, name, params)
#define KORVANE_WRAP_MPI(ret, name, params)                                                        \
    extern "C" ret __real_P##name params;                                                          \
    extern "C" KORVANE_EXPORT ret __wrap_##name params;                                            \
    extern "C" KORVANE_EXPORT ret __wrap_P##name params __attribute__((alias("__wrap_" #name)));   \
    KORVANE_WRAP_CHECK_(ret, name, params)                                                         \
    KORVANE_WRAP_CHECK_(ret, P##name, params)

#else /* KORVANE_PRELOAD */

/* The module's definition is a function of this unit only; the exported
 * wrapper, __wrap_<name>, is written after it by the build
 * (korvane-preload.cmake, korvane-preload-guard.h) and sets the module's
 * re-entry guard around it, so that the preloaded entry in front of it
 * only jumps. */
#define KORVANE_WRAPPER(name) korvane_unguarded_##name
#define KORVANE_REAL(name) __real_##name

#define KORVANE_WRAP_DECLARE_(ret, name, real_name, params, real_attr)                             \
    extern "C" ret __real_##real_name params real_attr;                                            \
    extern "C" {                                                                                   \
    static ret korvane_unguarded_##name params;                                                    \
    }

#define KORVANE_WRAP(ret, name, params)                                                            \
    KORVANE_WRAP_DECLARE_(ret, name, name, params, )                                               \
    KORVANE_WRAP_CHECK_(ret, name, params)
#define KORVANE_WRAP_WEAK(ret, name, params)                                                       \
    KORVANE_WRAP_DECLARE_(ret, name, name, params, __attribute__((weak)))                          \
    KORVANE_WRAP_CHECK_(ret, name, params)
#define KORVANE_WRAP_NORETURN(ret, name, params) KORVANE_WRAP(ret, name, params)
#define KORVANE_WRAP_MPI(ret, name, params)                                                        \
    KORVANE_WRAP_DECLARE_(ret, name, P##name, params, )                                            \
    KORVANE_WRAP_CHECK_(ret, name, params)                                                         \
    KORVANE_WRAP_CHECK_(ret, P##name, params)

#endif /* KORVANE_PRELOAD */

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include KORVANE_WRAP_TABLE
#pragma GCC diagnostic pop

#undef KORVANE_WRAP
#undef KORVANE_WRAP_WEAK
#undef KORVANE_WRAP_NORETURN
#undef KORVANE_WRAP_MPI
