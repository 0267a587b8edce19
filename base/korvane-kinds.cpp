// The registry of record kinds (format/korvane-kinds.h) made into data: the
// counter names of every kind, generated from the lists of its format header,
// the table by module id, and the module names and versions. Both the
// runtime and the util library are built with this unit, so that both halves
// read one definition.
#include "korvane-kinds.h"

// The list macro is handed KORVANE_COUNTER_NAME to apply to its entries, and the braces around the
// result turn it into an array initializer.
#define KORVANE_NAMES(list)                                                                        \
    {                                                                                              \
        list(KORVANE_COUNTER_NAME)                                                                 \
    }

// Each bound is the number of counters plus one, the last place being the count's own. A list
// longer than its bound does not compile, while a shorter one would leave null pointers at the
// end, so the index enum and the name list must grow together.
const char *const null_counter_names[NULL_NUM_INDICES + 1] = KORVANE_NAMES(NULL_COUNTERS);
const char *const null_f_counter_names[NULL_F_NUM_INDICES + 1] = KORVANE_NAMES(NULL_F_COUNTERS);
const char *const posix_counter_names[POSIX_NUM_INDICES + 1] = KORVANE_NAMES(POSIX_COUNTERS);
const char *const posix_f_counter_names[POSIX_F_NUM_INDICES + 1] = KORVANE_NAMES(POSIX_F_COUNTERS);
const char *const mpiio_counter_names[MPIIO_NUM_INDICES + 1] = KORVANE_NAMES(MPIIO_COUNTERS);
const char *const mpiio_f_counter_names[MPIIO_F_NUM_INDICES + 1] = KORVANE_NAMES(MPIIO_F_COUNTERS);
const char *const h5f_counter_names[H5F_NUM_INDICES + 1] = KORVANE_NAMES(H5F_COUNTERS);
const char *const h5f_f_counter_names[H5F_F_NUM_INDICES + 1] = KORVANE_NAMES(H5F_F_COUNTERS);
const char *const h5d_counter_names[H5D_NUM_INDICES + 1] = KORVANE_NAMES(H5D_COUNTERS);
const char *const h5d_f_counter_names[H5D_F_NUM_INDICES + 1] = KORVANE_NAMES(H5D_F_COUNTERS);
const char *const pnetcdf_counter_names[PNETCDF_NUM_INDICES + 1] = KORVANE_NAMES(PNETCDF_COUNTERS);
const char *const pnetcdf_f_counter_names[PNETCDF_F_NUM_INDICES + 1] =
    KORVANE_NAMES(PNETCDF_F_COUNTERS);
const char *const bgq_counter_names[BGQ_NUM_INDICES + 1] = KORVANE_NAMES(BGQ_COUNTERS);
const char *const bgq_f_counter_names[BGQ_F_NUM_INDICES + 1] = KORVANE_NAMES(BGQ_F_COUNTERS);
const char *const lustre_counter_names[LUSTRE_NUM_INDICES + 1] = KORVANE_NAMES(LUSTRE_COUNTERS);
const char *const stdio_counter_names[STDIO_NUM_INDICES + 1] = KORVANE_NAMES(STDIO_COUNTERS);
const char *const stdio_f_counter_names[STDIO_F_NUM_INDICES + 1] = KORVANE_NAMES(STDIO_F_COUNTERS);
const char *const mdhim_counter_names[MDHIM_NUM_INDICES + 1] = KORVANE_NAMES(MDHIM_COUNTERS);
const char *const mdhim_f_counter_names[MDHIM_F_NUM_INDICES + 1] = KORVANE_NAMES(MDHIM_F_COUNTERS);
// For a row without counters of one sort: the single entry is the count's place, so names_in gives
// 1 - 1 = 0 while the row still points at a real array.
const char *const korvane_no_counter_names[1] = {"NUM_INDICES"};

namespace
{

// Entries of a name list without the count's place.
template <size_t N> constexpr int names_in(const char *const (&)[N])
{
    // N is deduced from the array's bound, so a plain pointer does not compile here. An array of 5
    // names gives 4 counters.
    return static_cast<int>(N) - 1;
}

} // namespace

// The initializer is positional: its order must follow the fields of struct korvane_kind. The id
// is not stored, since a row's place in the table stands for it. names and fnames are used twice,
// for count and pointer, and so must be true arrays.
#define KORVANE_KIND_ENTRY(id, name, version, shape, size, names, fnames, unsigned_counter,        \
                           tail_counter, tail_prefix, combine)                                     \
    {name,                                                                                         \
     version,                                                                                      \
     shape,                                                                                        \
     static_cast<int>(size),                                                                       \
     names_in(names),                                                                              \
     names_in(fnames),                                                                             \
     names,                                                                                        \
     fnames,                                                                                       \
     unsigned_counter,                                                                             \
     tail_counter,                                                                                 \
     tail_prefix,                                                                                  \
     combine},

// Places after the last row are zero-initialized, so an id without a row has a null name and zero
// counts.
const struct korvane_kind korvane_kinds[KORVANE_MAX_MODULES] = {KORVANE_KINDS(KORVANE_KIND_ENTRY)};

// The table is indexed by id: the rows must come in id order from 0.
#define KORVANE_KIND_ID(id, ...) id,
// Expands the same rows again, keeping just the ids, so the checks below test the very order the
// table was built in.
constexpr int kind_ids[] = {KORVANE_KINDS(KORVANE_KIND_ID)};
constexpr bool ids_in_order()
{
    // Compares each id with its position: ids 0, 2, 1 fail at position 1, and a repeated or
    // skipped id fails in the same way.
    for (int i = 0; i < static_cast<int>(sizeof kind_ids / sizeof kind_ids[0]); i++)
        if (kind_ids[i] != i) return false;
    return true;
}
static_assert(ids_in_order(), "KORVANE_KINDS lists the kinds by id, from 0");
// The order check alone would accept a list whose last rows are absent, because the remaining ids
// still match their positions; comparing the lengths catches that.
static_assert(sizeof kind_ids / sizeof kind_ids[0] == KORVANE_KNOWN_MODULES,
              "one row per known module id");

// These two arrays have initializers of their own, which the assertions above do not cover. Places
// without an initializer become null names and version 0.
const char *const korvane_module_names[KORVANE_MAX_MODULES] = KORVANE_MODULE_NAMES_INIT;
const int korvane_module_versions[KORVANE_MAX_MODULES] = KORVANE_MODULE_VERSIONS_INIT;
