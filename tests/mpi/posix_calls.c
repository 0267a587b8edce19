/*
 * Small POSIX programs whose every call lands on known counters:
 *
 *   posix_calls [--mpi] <scenario>...
 *
 * run in the current directory; <r> below is the process's rank (0 in a
 * serial run), and each scenario's comment lists what its files must show.
 * A failed call that should have succeeded prints "FAILED <what>" and the
 * program exits with status 3 at the end. Names are relative, so that the
 * records carry the cleaned absolute path of the working directory.
 *
 * korvane-test: plain-twin
 */
#define _GNU_SOURCE
#include <aio.h>
#include <errno.h>
#include <fcntl.h>
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* The old stat entry points, as programs built against older headers call
 * them (version 1 is the x86-64 kernel stat layout). */
int __xstat(int ver, const char *path, struct stat *buf);
int __fxstat(int ver, int fd, struct stat *buf);

static int rank = 0, nprocs = 1, use_mpi = 0, failures = 0;
static char buf[1 << 16] __attribute__((aligned(64)));

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED %s (errno %d)\n", what, errno);
        failures++;
    }
}

static const char *rank_name(const char *base)
{
    static char names[8][256];
    static int next = 0;
    char *name = names[next++ % 8];
    snprintf(name, 256, "%s.%d", base, rank);
    return name;
}

static int open_new(const char *name, int flags)
{
    int fd = open(name, O_CREAT | O_TRUNC | flags, 0640);
    check(fd >= 0, name);
    return fd;
}

/* seq.<r>: 3 writes of 100 bytes, a seek to 0, 3 reads of 100 bytes, two
 * opens (mode 0640), consecutive and sequential 2 each way, 1 switch. */
static void scenario_seq(void)
{
    int fd = open_new(rank_name("seq"), O_RDWR);
    for (int i = 0; i < 3; i++)
        check(write(fd, buf, 100) == 100, "seq write");
    check(lseek(fd, 0, SEEK_SET) == 0, "seq lseek");
    close(fd);
    fd = open(rank_name("seq"), O_RDONLY);
    for (int i = 0; i < 3; i++)
        check(read(fd, buf, 100) == 100, "seq read");
    check(read(fd, buf, 100) == 0, "seq read at the end");
    close(fd);
}

/* pread.<r>: explicit offsets never move the position: pwrite 8 at 4096,
 * pwrite 8 at 0, pread 8 at 4096, pread 4 at 2, then read 10 at 0. */
static void scenario_pread(void)
{
    int fd = open_new(rank_name("pread"), O_RDWR);
    check(pwrite(fd, buf, 8, 4096) == 8, "pwrite 4096");
    check(pwrite64(fd, buf, 8, 0) == 8, "pwrite64 0");
    check(pread(fd, buf, 8, 4096) == 8, "pread 4096");
    check(pread64(fd, buf, 4, 2) == 4, "pread64 2");
    check(read(fd, buf, 10) == 10, "read 0");
    close(fd);
}

/* vec.<r>: writev 10+20+30 at 0, pwritev 8+8 at 100, lseek 0, readv 30+30
 * at 0, preadv 16 at 100, preadv2 at the position (60) of 10 bytes. */
static void scenario_vector(void)
{
    struct iovec three[3] = {{buf, 10}, {buf + 64, 20}, {buf + 128, 30}};
    struct iovec two[2] = {{buf, 8}, {buf + 64, 8}};
    struct iovec halves[2] = {{buf, 30}, {buf + 64, 30}};
    struct iovec one = {buf, 16}, ten = {buf, 10};
    int fd = open_new(rank_name("vec"), O_RDWR);
    check(writev(fd, three, 3) == 60, "writev");
    check(pwritev(fd, two, 2, 100) == 16, "pwritev");
    check(lseek64(fd, 0, SEEK_SET) == 0, "lseek64");
    check(readv(fd, halves, 2) == 60, "readv");
    check(preadv(fd, &one, 1, 100) == 16, "preadv");
    check(preadv2(fd, &ten, 1, -1, 0) == 10, "preadv2");
    close(fd);
}

/* dup.<r>: one open and three duplicates (dup, dup2, fcntl F_DUPFD) that
 * share the position: four writes of 10 bytes land back to back. */
static void scenario_dup(void)
{
    int fd = open_new(rank_name("dup"), O_WRONLY);
    int fd2 = dup(fd);
    int fd3 = dup2(fd, 200);
    int fd4 = fcntl(fd, F_DUPFD, 300);
    check(fd2 >= 0 && fd3 == 200 && fd4 >= 300, "duplicates");
    check(write(fd, buf, 10) == 10, "write fd");
    check(write(fd2, buf, 10) == 10, "write dup");
    check(write(fd4, buf, 10) == 10, "write F_DUPFD");
    close(fd);
    close(fd2);
    check(write(fd3, buf, 10) == 10, "write dup2 after the others closed");
    close(fd3);
    close(fd4);
}

/* old.<r> -> new.<r> -> final.<r>: each rename counts a source and a
 * target; new.<r> is then stated and read, final.<r> remembers new.<r>. */
static void scenario_rename(void)
{
    int fd = open_new(rank_name("old"), O_WRONLY);
    check(write(fd, buf, 5) == 5, "old write");
    close(fd);
    check(rename(rank_name("old"), rank_name("new")) == 0, "rename old new");
    struct stat st;
    check(stat(rank_name("new"), &st) == 0 && st.st_size == 5, "stat new");
    fd = open(rank_name("new"), O_RDONLY);
    check(read(fd, buf, 5) == 5, "new read");
    close(fd);
    check(rename(rank_name("new"), rank_name("final")) == 0, "rename new final");
    check(rename(rank_name("missing"), rank_name("other")) == -1, "rename of nothing fails");
}

/* stream.<r>: opened, written 4 bytes, then a stream on the descriptor
 * (its own writes are the stream's), fileno of it, fclose (a pipe that gets
 * the number back is not the file); fopened.<r>: a stream
 * whose fileno leads to a POSIX record, written 3 bytes through it.
 * reopen.<r>: opened, written 2 bytes, then a stream on the descriptor,
 * reopened onto reopened.<r>: the reopen closes the descriptor's file. The
 * stream's descriptor (the C library keeps the number) then leads to
 * reopened.<r> through fileno, written 3 bytes through it. */
static void scenario_fdopen(void)
{
    int fd = open_new(rank_name("stream"), O_RDWR);
    check(write(fd, buf, 4) == 4, "stream write");
    FILE *f = fdopen(fd, "r+");
    check(f != NULL, "fdopen");
    check(fwrite(buf, 1, 10, f) == 10, "fwrite");
    check(fileno(f) == fd, "fileno of the fdopened stream");
    fclose(f);
    /* The closed number comes back from a call the module does not see. */
    int p[2];
    check(pipe(p) == 0, "pipe");
    check(write(p[1], "abc", 3) == 3 && read(p[0], buf, 3) == 3, "pipe io");
    close(p[0]);
    close(p[1]);

    FILE *g = fopen(rank_name("fopened"), "w");
    check(g != NULL, "fopen");
    int gd = fileno(g);
    check(write(gd, "xyz", 3) == 3, "write through fileno");
    fclose(g);

    int rd = open_new(rank_name("reopen"), O_RDWR);
    check(write(rd, buf, 2) == 2, "reopen write");
    FILE *h = fdopen(rd, "r+");
    check(h != NULL, "fdopen to reopen");
    if (!h) return;
    check(freopen(rank_name("reopened"), "w", h) == h, "freopen");
    int hd = fileno(h);
    check(write(hd, "abc", 3) == 3, "write through the reopened stream's fileno");
    fclose(h);
}

/* meta.<r>: stat, lstat, fstat, fstatat (cwd, a directory descriptor and
 * AT_EMPTY_PATH), __xstat, __fxstat: 8 stats; a second open through openat
 * relative to a directory descriptor; one mmap, one fsync, one fdatasync.
 * made.<r>: made by creat (mode 0600) and written 1 byte. Nothing is recorded for the excluded
 * /etc/hostname, a missing file, /dev/null, a pipe, or an anonymous mapping. */
static void scenario_meta(void)
{
    struct stat st;
    int fd = open_new(rank_name("meta"), O_RDWR);
    check(write(fd, buf, 4096) == 4096, "meta write");
    check(stat(rank_name("meta"), &st) == 0, "stat");
    check(lstat(rank_name("meta"), &st) == 0, "lstat");
    check(fstat(fd, &st) == 0, "fstat");
    check(fstatat(AT_FDCWD, rank_name("meta"), &st, 0) == 0, "fstatat cwd");
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    check(fstatat(dir, rank_name("meta"), &st, 0) == 0, "fstatat dir");
    int again = openat(dir, rank_name("meta"), O_RDONLY);
    check(again >= 0, "openat dir");
    close(again);
    close(dir);
    int made = creat(rank_name("made"), 0600);
    check(made >= 0 && write(made, buf, 1) == 1, "creat");
    close(made);
    check(fstatat(fd, "", &st, AT_EMPTY_PATH) == 0, "fstatat empty");
    check(__xstat(1, rank_name("meta"), &st) == 0, "__xstat");
    check(__fxstat(1, fd, &st) == 0, "__fxstat");
    void *map = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    check(map != MAP_FAILED, "mmap");
    if (map != MAP_FAILED) munmap(map, 4096);
    check(fsync(fd) == 0, "fsync");
    check(fdatasync(fd) == 0, "fdatasync");
    close(fd);

    check(stat("/etc/hostname", &st) == 0 || errno == ENOENT, "stat excluded");
    check(stat(rank_name("missing"), &st) == -1, "stat missing fails");
    int null = open("/dev/null", O_WRONLY);
    check(write(null, buf, 10) == 10, "write /dev/null");
    close(null);
    int p[2];
    check(pipe(p) == 0, "pipe");
    check(write(p[1], buf, 3) == 3 && read(p[0], buf, 3) == 3, "pipe io");
    close(p[0]);
    close(p[1]);
    void *anon = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (anon != MAP_FAILED) munmap(anon, 4096);
}

/* The calls of today's tools and language runtimes. sx.<r>: written 8
 * bytes, then 3 stats by statx (a path, a path relative to a directory
 * descriptor, the descriptor itself through AT_EMPTY_PATH). ra_old.<r> ->
 * ra_new.<r> by renameat (relative to the directory descriptor), ->
 * ra_final.<r> by renameat2 with RENAME_NOREPLACE; a renameat2 onto the
 * existing sx.<r> with RENAME_NOREPLACE fails and counts nothing. xa.<r> and
 * xb.<r> swap names (RENAME_EXCHANGE): each is source and target of the
 * other. */
static void scenario_modern(void)
{
    struct statx stx;
    int fd = open_new(rank_name("sx"), O_RDWR);
    check(write(fd, buf, 8) == 8, "sx write");
    check(statx(AT_FDCWD, rank_name("sx"), 0, STATX_SIZE, &stx) == 0 && stx.stx_size == 8,
          "statx path");
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    check(statx(dir, rank_name("sx"), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0,
          "statx dir");
    check(statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0, "statx empty path");
    check(statx(AT_FDCWD, rank_name("missing"), 0, STATX_SIZE, &stx) == -1, "statx missing fails");
    close(fd);

    close(open_new(rank_name("ra_old"), O_WRONLY));
    check(renameat(AT_FDCWD, rank_name("ra_old"), dir, rank_name("ra_new")) == 0, "renameat");
    check(renameat2(dir, rank_name("ra_new"), AT_FDCWD, rank_name("ra_final"), RENAME_NOREPLACE) ==
              0,
          "renameat2");
    check(renameat2(AT_FDCWD, rank_name("ra_final"), AT_FDCWD, rank_name("sx"), RENAME_NOREPLACE) ==
              -1,
          "renameat2 onto an existing name fails");
    close(open_new(rank_name("xa"), O_WRONLY));
    close(open_new(rank_name("xb"), O_WRONLY));
    check(renameat2(AT_FDCWD, rank_name("xa"), dir, rank_name("xb"), RENAME_EXCHANGE) == 0,
          "renameat2 exchange");
    close(dir);
}

/* fail.<r>: failed calls record nothing: a write on a read-only descriptor,
 * a read of a closed descriptor, an open of a missing file, a seek before
 * the start. One open, one read of 3 bytes, one close remain. */
static void scenario_failures(void)
{
    int fd = open_new(rank_name("fail"), O_WRONLY);
    check(write(fd, "abc", 3) == 3, "fail write");
    close(fd);
    fd = open(rank_name("fail"), O_RDONLY);
    check(write(fd, buf, 3) == -1, "write on read-only fails");
    check(lseek(fd, -10, SEEK_SET) == -1, "seek before the start fails");
    check(read(fd, buf, 3) == 3, "fail read");
    close(fd);
    check(read(fd, buf, 3) == -1, "read after close fails");
    check(open(rank_name("nowhere/missing"), O_RDONLY) == -1, "open missing fails");
}

/* strided.<r>: 16 writes of 8 bytes at 1000 i (stride 1000, 15 times);
 * random.<r>: writes of 8 bytes at 5000, 100, 9000, 2000, 9008. */
static void scenario_patterns(void)
{
    int fd = open_new(rank_name("strided"), O_WRONLY);
    for (int i = 0; i < 16; i++)
        check(pwrite(fd, buf, 8, 1000 * i) == 8, "strided pwrite");
    close(fd);
    static const off_t offsets[] = {5000, 100, 9000, 2000, 9008};
    fd = open_new(rank_name("random"), O_WRONLY);
    for (int i = 0; i < 5; i++)
        check(pwrite(fd, buf, 8, offsets[i]) == 8, "random pwrite");
    close(fd);
}

/* align.<r>: writes of 16 bytes from buffers off the 8-byte alignment twice
 * (buf + 1, buf + 4) and on it once (buf + 8), at file offsets 4096, 4097
 * and 8192. */
static void scenario_alignment(void)
{
    int fd = open_new(rank_name("align"), O_WRONLY);
    check(pwrite(fd, buf + 1, 16, 4096) == 16, "align 1");
    check(pwrite(fd, buf + 4, 16, 4097) == 16, "align 2");
    check(pwrite(fd, buf + 8, 16, 8192) == 16, "align 3");
    close(fd);
}

/* shared: every process writes 100 (r + 1) bytes at 1000 r; most: every
 * process but the last does the same (the file is not shared by all). */
static void scenario_shared(void)
{
    int fd = open("shared", O_CREAT | O_WRONLY, 0600);
    check(fd >= 0, "open shared");
    check(pwrite(fd, buf, 100 * (rank + 1), 1000 * rank) == 100 * (rank + 1), "shared pwrite");
    close(fd);
    if (rank != nprocs - 1 || nprocs == 1) {
        fd = open("most", O_CREAT | O_WRONLY, 0600);
        check(pwrite(fd, buf, 100 * (rank + 1), 1000 * rank) == 100 * (rank + 1), "most pwrite");
        close(fd);
    }
}

/* append.<r>: opened with O_APPEND after 10 bytes were written: two writes
 * of 5 bytes land at 10 and 15 whatever the position says. */
static void scenario_append(void)
{
    int fd = open_new(rank_name("append"), O_WRONLY);
    check(write(fd, buf, 10) == 10, "append first write");
    close(fd);
    fd = open(rank_name("append"), O_WRONLY | O_APPEND);
    check(write(fd, buf, 5) == 5, "append write 1");
    check(write(fd, buf, 5) == 5, "append write 2");
    close(fd);
}

/* many.<r>.<i>: 1100 files of one byte each, more than the module's 1024
 * records: the log is complete for the first ones and marked partial. */
static void scenario_many(void)
{
    char name[64];
    for (int i = 0; i < 1100; i++) {
        snprintf(name, sizeof(name), "many.%d.%d", rank, i);
        int fd = open_new(name, O_WRONLY);
        check(write(fd, buf, 1) == 1, "many write");
        close(fd);
    }
}

/* For the dynamic trace triggers. small.<r>: 20 writes of 100 bytes (all
 * small); big.<r>: 4 aligned writes of 1 MiB; unal.<r>: 4 writes of 1 MiB,
 * each 1 byte off the alignment. */
static void scenario_triggers(void)
{
    static char big[1 << 20];
    int fd = open_new(rank_name("small"), O_WRONLY);
    for (int i = 0; i < 20; i++)
        check(write(fd, buf, 100) == 100, "small write");
    close(fd);
    fd = open_new(rank_name("big"), O_WRONLY);
    for (int i = 0; i < 4; i++)
        check(pwrite(fd, big, sizeof(big), (off_t)i << 20) == (ssize_t)sizeof(big), "big write");
    close(fd);
    fd = open_new(rank_name("unal"), O_WRONLY);
    for (int i = 0; i < 4; i++)
        check(pwrite(fd, big, sizeof(big), ((off_t)i << 20) + 1) == (ssize_t)sizeof(big),
              "unal write");
    close(fd);
}

/* Copies inside the kernel. src.<r>: 1000 bytes written; read by a
 * copy_file_range of 600 at its position (which moves to 600), a read of 400
 * there (consecutive), a sendfile of 300 from offset 100 and a splice of 64
 * from offset 0 into a pipe (positions kept): 4 reads, 1364 bytes. cf.<r>:
 * the copy_file_range's 600 at 0, a write of 10 at its position 600
 * (consecutive), the pipe's 50 spliced in at offset 2000 (sequential). sf.<r>:
 * the sendfile's 300 at its position 0. */
static void scenario_copies(void)
{
    int src = open_new(rank_name("src"), O_RDWR);
    check(write(src, buf, 1000) == 1000, "src write");
    check(lseek(src, 0, SEEK_SET) == 0, "src rewind");
    int cf = open_new(rank_name("cf"), O_RDWR);
    check(copy_file_range(src, NULL, cf, NULL, 600, 0) == 600, "copy_file_range");
    check(read(src, buf, 400) == 400, "src read after the copy");
    check(write(cf, buf, 10) == 10, "cf write after the copy");
    int sf = open_new(rank_name("sf"), O_WRONLY);
    off_t from = 100;
    check(sendfile(sf, src, &from, 300) == 300 && from == 400, "sendfile");
    int pipefd[2];
    check(pipe(pipefd) == 0, "pipe");
    loff_t src_at = 0, cf_at = 2000;
    check(splice(src, &src_at, pipefd[1], NULL, 64, 0) == 64, "splice from the file");
    char drain[64];
    check(read(pipefd[0], drain, 64) == 64, "pipe drain");
    check(write(pipefd[1], buf, 50) == 50, "pipe fill");
    check(splice(pipefd[0], NULL, cf, &cf_at, 50, 0) == 50, "splice into the file");
    close(pipefd[0]);
    close(pipefd[1]);
    close(sf);
    close(cf);
    close(src);
}

/* Waits for one request and collects its result. */
static ssize_t aio_collect(struct aiocb *cb)
{
    const struct aiocb *list[1] = {cb};
    while (aio_error(cb) == EINPROGRESS)
        aio_suspend(list, 1, NULL);
    return aio_return(cb);
}

/* Asynchronous requests. aio.<r>: two writes of 4096 at 0 and 8192 in flight
 * together, a list of a read of 4096 at 0 and a write of 100 at 20000, an
 * fsync request: 3 writes (8292 bytes), 1 read, 1 fsync, once collected. A
 * write of 7 at 30000 that is never collected and a read through a
 * write-only descriptor (which fails) count nothing. */
static void scenario_async(void)
{
    static char data[3][4096];
    int fd = open_new(rank_name("aio"), O_RDWR);
    struct aiocb w1, w2, r, w3, sync, lost, bad;
    memset(&w1, 0, sizeof(w1));
    w1.aio_fildes = fd;
    w1.aio_buf = data[0];
    w1.aio_nbytes = 4096;
    w2 = w1;
    w2.aio_buf = data[1];
    w2.aio_offset = 8192;
    check(aio_write(&w1) == 0 && aio_write(&w2) == 0, "aio_write");
    check(aio_collect(&w1) == 4096 && aio_collect(&w2) == 4096, "aio_write results");

    r = w1;
    r.aio_buf = data[2];
    r.aio_lio_opcode = LIO_READ;
    w3 = w1;
    w3.aio_offset = 20000;
    w3.aio_nbytes = 100;
    w3.aio_lio_opcode = LIO_WRITE;
    struct aiocb *list[3] = {&r, NULL, &w3};
    check(lio_listio(LIO_WAIT, list, 3, NULL) == 0, "lio_listio");
    check(aio_return(&r) == 4096 && aio_return(&w3) == 100, "lio_listio results");

    sync = w1;
    check(aio_fsync(O_SYNC, &sync) == 0 && aio_collect(&sync) == 0, "aio_fsync");

    lost = w1;
    lost.aio_offset = 30000;
    lost.aio_nbytes = 7;
    check(aio_write(&lost) == 0, "uncollected aio_write");
    const struct aiocb *wait_lost[1] = {&lost};
    while (aio_error(&lost) == EINPROGRESS)
        aio_suspend(wait_lost, 1, NULL);

    int wronly = open(rank_name("aio"), O_WRONLY);
    bad = w1;
    bad.aio_fildes = wronly;
    check(aio_read(&bad) == 0 && aio_collect(&bad) == -1, "aio_read on a write-only descriptor");
    close(wronly);
    close(fd);
}

/* Truncations, preallocations, removals: metadata time only. trunc.<r>:
 * written 10 bytes, then ftruncate, fallocate, posix_fallocate, truncate by
 * name. Names that no open made (hard links, a symbolic link) get records
 * from these calls alone: tlink.<r> (truncated, then unlinked), ulink.<r>
 * (unlinkat relative to a directory descriptor), rlink.<r> (remove),
 * sym.<r> (unlinked). Directories removed by remove and unlinkat leave no
 * record: rdir.<r>, udir.<r>. */
static void scenario_removals(void)
{
    int fd = open_new(rank_name("trunc"), O_RDWR);
    check(write(fd, buf, 10) == 10, "trunc write");
    check(ftruncate(fd, 5) == 0, "ftruncate");
    check(fallocate(fd, 0, 0, 8192) == 0, "fallocate");
    check(posix_fallocate(fd, 0, 16384) == 0, "posix_fallocate");
    close(fd);
    check(truncate(rank_name("trunc"), 100) == 0, "truncate");
    check(link(rank_name("trunc"), rank_name("tlink")) == 0, "link tlink");
    check(link(rank_name("trunc"), rank_name("ulink")) == 0, "link ulink");
    check(link(rank_name("trunc"), rank_name("rlink")) == 0, "link rlink");
    check(symlink(rank_name("trunc"), rank_name("sym")) == 0, "symlink");
    check(truncate(rank_name("tlink"), 0) == 0, "truncate a link");
    check(unlink(rank_name("tlink")) == 0, "unlink");
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    check(unlinkat(dir, rank_name("ulink"), 0) == 0, "unlinkat");
    check(remove(rank_name("rlink")) == 0, "remove");
    check(unlink(rank_name("sym")) == 0, "unlink a symbolic link");
    check(mkdir(rank_name("rdir"), 0700) == 0 && remove(rank_name("rdir")) == 0,
          "remove a directory");
    check(mkdir(rank_name("udir"), 0700) == 0 &&
              unlinkat(dir, rank_name("udir"), AT_REMOVEDIR) == 0,
          "unlinkat a directory");
    check(unlink(rank_name("missing")) == -1, "unlink missing fails");
    close(dir);
}

static const struct {
    const char *name;
    void (*run)(void);
} scenarios[] = {
    {"many", scenario_many},         {"triggers", scenario_triggers},
    {"seq", scenario_seq},           {"pread", scenario_pread},
    {"vector", scenario_vector},     {"dup", scenario_dup},
    {"rename", scenario_rename},     {"fdopen", scenario_fdopen},
    {"meta", scenario_meta},         {"failures", scenario_failures},
    {"patterns", scenario_patterns}, {"alignment", scenario_alignment},
    {"shared", scenario_shared},     {"append", scenario_append},
    {"modern", scenario_modern},     {"copies", scenario_copies},
    {"async", scenario_async},       {"removals", scenario_removals},
};

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--mpi") == 0) {
        use_mpi = 1;
        first = 2;
        MPI_Init(&argc, &argv);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    }
    memset(buf, 'k', sizeof(buf));
    for (int a = first; a < argc; a++) {
        int found = 0;
        for (size_t s = 0; s < sizeof(scenarios) / sizeof(scenarios[0]); s++)
            if (strcmp(argv[a], scenarios[s].name) == 0) {
                scenarios[s].run();
                found = 1;
            }
        if (!found) {
            printf("FAILED unknown scenario %s\n", argv[a]);
            failures++;
        }
        if (use_mpi) MPI_Barrier(MPI_COMM_WORLD);
    }
    if (use_mpi) MPI_Finalize();
    return failures ? 3 : 0;
}
