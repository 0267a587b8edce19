// A module unit reduced to its wrap table and one wrapper, compiled by
// check.cmake in several variants (VARIANT): 0 a sound table and wrapper,
// 1 a row whose type is not the C library's, 2 a wrapper whose definition
// differs from its row.
#include <stdio.h>

#if VARIANT == 1
#define KORVANE_WRAP_TABLE "wrong-row-wraps.h"
#else
#define KORVANE_WRAP_TABLE "sound-wraps.h"
#endif
#include "korvane-kit-wrapping.h"

#if VARIANT == 2
extern "C" int KORVANE_WRAPPER(fputc)(long c, FILE *stream)
#else
extern "C" int KORVANE_WRAPPER(fputc)(int c, FILE *stream)
#endif
{
    return KORVANE_REAL(fputc)(c, stream);
}
