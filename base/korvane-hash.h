/*
 * korvane_hash: the seeded 64-bit hash from which record ids are made. Both
 * halves use it, so that a name gives the same id in every process, every run
 * and every tool that compares logs. A pure function of the bytes and the seed.
 */
#ifndef KORVANE_HASH_H
#define KORVANE_HASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t korvane_hash(const void *bytes, size_t length, uint64_t seed);

#ifdef __cplusplus
}
#endif

#endif
