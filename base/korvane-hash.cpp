#include "korvane-hash.h"

#include <xxhash.h>

#include "korvane-log-format.h"
#include "korvane-visibility.h"

KORVANE_EXPORT uint64_t korvane_hash(const void *bytes, size_t length, uint64_t seed)
{
    return XXH64(bytes, length, seed);
}

/* The module tables live beside the hash because both the runtime and the
 * util library are built with this unit. */
const char *const korvane_module_names[KORVANE_MAX_MODULES] =
    KORVANE_MODULE_NAMES_INIT;
const int korvane_module_versions[KORVANE_MAX_MODULES] =
    KORVANE_MODULE_VERSIONS_INIT;
