/*
 * The runtime's own file I/O: straight system calls.
 *
 * The POSIX module wraps open, read, write, close, lseek, rename and the stat
 * family. Link-time wrapping rewrites every reference to those names in the
 * link, the runtime's own objects included (the shared library is linked with
 * the same options file, and a static program links the archive's objects
 * under the application's options); a preloaded binding catches them too.
 * The log, the trigger file, /proc/self/cmdline and the benchmark's titles
 * must never become records, in either binding and from any thread, so the
 * runtime reaches the kernel without going through any of those names.
 *
 * Every function returns what the C library's function of the same name
 * returns and sets errno the same way (syscall() does both).
 */
#ifndef KORVANE_SYSIO_H
#define KORVANE_SYSIO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static inline int korvane_sys_open(const char *path, int flags, mode_t mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

static inline ssize_t korvane_sys_read(int fd, void *buf, size_t count)
{
    return (ssize_t)syscall(SYS_read, fd, buf, count);
}

static inline ssize_t korvane_sys_write(int fd, const void *buf, size_t count)
{
    return (ssize_t)syscall(SYS_write, fd, buf, count);
}

static inline ssize_t korvane_sys_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
}

static inline ssize_t korvane_sys_pread(int fd, void *buf, size_t count, off_t offset)
{
    return (ssize_t)syscall(SYS_pread64, fd, buf, count, offset);
}

static inline off_t korvane_sys_lseek(int fd, off_t offset, int whence)
{
    return (off_t)syscall(SYS_lseek, fd, offset, whence);
}

static inline int korvane_sys_close(int fd)
{
    return (int)syscall(SYS_close, fd);
}

static inline int korvane_sys_rename(const char *oldpath, const char *newpath)
{
    return (int)syscall(SYS_renameat, AT_FDCWD, oldpath, AT_FDCWD, newpath);
}

static inline int korvane_sys_fstat(int fd, struct stat *st)
{
    return (int)syscall(SYS_fstat, fd, st);
}

static inline int korvane_sys_fchmod(int fd, mode_t mode)
{
    return (int)syscall(SYS_fchmod, fd, mode);
}

/* renameat2 with RENAME_NOREPLACE where flags ask for it; fails with EINVAL
 * on file systems without it. */
static inline int korvane_sys_rename_flags(const char *oldpath, const char *newpath,
                                           unsigned int flags)
{
    return (int)syscall(SYS_renameat2, AT_FDCWD, oldpath, AT_FDCWD, newpath, flags);
}

static inline int korvane_sys_link(const char *oldpath, const char *newpath)
{
    return (int)syscall(SYS_linkat, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

static inline int korvane_sys_unlink(const char *path)
{
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

#endif /* KORVANE_SYSIO_H */
