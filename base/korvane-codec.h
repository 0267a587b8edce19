/*
 * Byte-order codec: the one place that reverses bytes. Every reader of a log
 * written on a machine of the other byte order goes through these.
 */
#ifndef KORVANE_CODEC_H
#define KORVANE_CODEC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint64_t korvane_swap_u64(uint64_t v) { return __builtin_bswap64(v); }
static inline uint32_t korvane_swap_u32(uint32_t v) { return __builtin_bswap32(v); }

/* Reverse the 8 bytes at p in place (integers and doubles alike). */
static inline void swap64(void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

static inline void swap32(void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

/* Reverse each of n consecutive 8-byte values starting at p. */
static inline void swap64_array(void *p, size_t n)
{
    unsigned char *b = (unsigned char *)p;
    size_t i;
    for (i = 0; i < n; i++) swap64(b + 8 * i);
}

#ifdef __cplusplus
}
#endif

#endif
