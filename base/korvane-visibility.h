/* Symbol visibility: libraries are built with hidden visibility; the public C
 * entry points, the wrappers and the tables are marked with KORVANE_EXPORT. */
#ifndef KORVANE_VISIBILITY_H
#define KORVANE_VISIBILITY_H

#if defined(__GNUC__)
#define KORVANE_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_EXPORT
#endif

#endif
