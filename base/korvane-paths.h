/*
 * Path rules both halves apply alike: the runtime when it gives a record the
 * file system of its file, the tools when they print a record's mount point.
 */
#ifndef KORVANE_PATHS_H
#define KORVANE_PATHS_H

#include <string.h>

/* Whether the mount point `mount` (its first mount_len bytes) holds the file
 * `name`: the same path, or one under it (the byte of name after the mount
 * point is a '/', or the mount point ends with one). "/scratch" holds
 * "/scratch" and "/scratch/x", never "/scratch2/x"; an empty mount point
 * holds nothing. Of several mount points that hold a name, the longest is
 * its file system's. */
static inline int korvane_mount_holds(const char *name, const char *mount, size_t mount_len)
{
    if (mount_len == 0 || strncmp(mount, name, mount_len) != 0) return 0;
    return name[mount_len] == '\0' || name[mount_len] == '/' || mount[mount_len - 1] == '/';
}

#endif /* KORVANE_PATHS_H */
