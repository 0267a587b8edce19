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

/* How the module's shared records reduce (for the reduction's tests). */
extern const struct korvane_record_layout stdio_record_layout;

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_STDIO_H */
