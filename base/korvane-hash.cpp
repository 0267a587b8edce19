/*
 * Computes xxHash's 64-bit XXH64 over the bytes, passing the seed through unchanged.
 */
#include "korvane-hash.h"

#include <xxhash.h>

#include "korvane-log-format.h"
#include "korvane-visibility.h"

KORVANE_EXPORT uint64_t korvane_hash(const void *bytes, size_t length, uint64_t seed)
{
    return XXH64(bytes, length, seed);
}
