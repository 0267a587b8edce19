/*
 * What the STDIO module offers the rest of the runtime (not installed).
 */
#ifndef KORVANE_STDIO_H
#define KORVANE_STDIO_H

#include <stdio.h>

#include "korvane-common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record name of a stream that the STDIO module tracks, or null when the
 * module is inactive or does not track the stream. Takes the module mutex. */
char *korvane_stdio_lookup_record_name(FILE *stream);

/* How the module's shared records reduce (for the reduction's tests). */
extern const struct korvane_record_layout stdio_record_layout;

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_STDIO_H */
