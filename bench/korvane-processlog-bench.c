/*
 * The time from SIGTERM to a process log in place, against its floor.
 *
 *   korvane-processlog-bench RUNS DIR [traced]
 *
 * The driver (this program, the runtime inactive in it: no MPI, no
 * KORVANE_ENABLE_NONMPI) starts RUNS children of each kind in turn, each in
 * a log directory of its own under DIR:
 *
 *   korvane  the serial mode (KORVANE_ENABLE_NONMPI=1): the child creates
 *            1024 files through POSIX and 1024 through streams (with
 *            "traced": ZEV_ENABLE_IO_TRACE=1 and 8 writes to each file,
 *            8,192 POSIX segments; streams are not traced), tells the
 *            driver it is ready and waits; on SIGTERM the runtime's handler
 *            writes the process log into the file it prepared at start-up
 *            and links it to its name.
 *   floor    the same child without the runtime's serial mode, with a plain
 *            handler of its own doing the same with as many bytes as the
 *            first korvane run's log holds: write them in 64 KiB pieces to
 *            an unnamed file (O_TMPFILE) opened at start-up, make it
 *            read-only, link it to its name.
 *
 * The driver watches the log directory with inotify, reads the clock, sends
 * SIGTERM and reads the clock again when a name ending in ".korvane" appears
 * there. Prints, per run:
 *
 *   processlog:korvane_s\t<seconds>
 *   processlog:floor_s\t<seconds>
 * and once
 *   processlog:log_bytes\t<bytes>
 *   processlog:records\t<files created by the child>
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { files_per_module = 1024, traced_writes = 8 };

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* ---- the child ------------------------------------------------------------ */

/* The floor's handler: its file, name and byte count, set before the
 * handler is installed. */
static int floor_fd = -1;
static char floor_link[64];
static char floor_name[PATH_MAX];
static long floor_bytes;
static char floor_buf[64 * 1024];

static void floor_handler(int sig)
{
    long left = floor_bytes;
    while (left > 0) {
        size_t n = left < (long)sizeof(floor_buf) ? (size_t)left : sizeof(floor_buf);
        ssize_t w = syscall(SYS_write, floor_fd, floor_buf, n);
        if (w <= 0) break;
        left -= w;
    }
    syscall(SYS_fchmod, floor_fd, S_IRUSR);
    syscall(SYS_linkat, AT_FDCWD, floor_link, AT_FDCWD, floor_name, AT_SYMLINK_FOLLOW);
    syscall(SYS_close, floor_fd);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void make_files(int traced)
{
    char name[64];
    char bytes[8] = "korvane";
    for (int i = 0; i < files_per_module; i++) {
        snprintf(name, sizeof(name), "posix-%d", i);
        int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) {
            perror(name);
            exit(1);
        }
        for (int k = 0; k < (traced ? traced_writes : 1); k++)
            if (write(fd, bytes, sizeof(bytes)) != (ssize_t)sizeof(bytes)) exit(1);
        close(fd);
        snprintf(name, sizeof(name), "stdio-%d", i);
        FILE *f = fopen(name, "w");
        if (!f) {
            perror(name);
            exit(1);
        }
        for (int k = 0; k < (traced ? traced_writes : 1); k++)
            fwrite(bytes, 1, sizeof(bytes), f);
        fclose(f);
    }
}

/* argv: child korvane|floor LOGDIR READY_FD TRACED [FLOOR_BYTES] */
static int child(char **argv)
{
    const int floor = strcmp(argv[2], "floor") == 0;
    const char *dir = argv[3];
    const int ready = atoi(argv[4]);
    const int traced = atoi(argv[5]);
    if (floor) {
        floor_bytes = atol(argv[6]);
        memset(floor_buf, 'k', sizeof(floor_buf));
        floor_fd = (int)syscall(SYS_openat, AT_FDCWD, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (floor_fd < 0) {
            perror("O_TMPFILE");
            return 1;
        }
        snprintf(floor_link, sizeof(floor_link), "/proc/self/fd/%d", floor_fd);
        snprintf(floor_name, sizeof(floor_name), "%s/floor_rank0.korvane", dir);
        signal(SIGTERM, floor_handler);
    }
    make_files(traced);
    syscall(SYS_write, ready, "r", 1);
    for (;;)
        pause();
}

/* ---- the driver ----------------------------------------------------------- */

/* One child of the kind; the seconds from SIGTERM to its log's name, or -1.
 * *bytes: the log's size. */
static double one_run(const char *self, const char *base, const char *kind, int run, int traced,
                      long floor_bytes, long *bytes)
{
    char dir[PATH_MAX], work[PATH_MAX + 8];
    snprintf(dir, sizeof(dir), "%s/%s-%d", base, kind, run);
    snprintf(work, sizeof(work), "%s/work", dir);
    if (mkdir(dir, 0700) != 0 || mkdir(work, 0700) != 0) {
        perror(dir);
        return -1;
    }
    char logs[PATH_MAX + 8];
    snprintf(logs, sizeof(logs), "%s/logs", dir);
    if (mkdir(logs, 0700) != 0) return -1;
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, logs, IN_CREATE | IN_MOVED_TO) < 0) {
        perror("inotify");
        return -1;
    }
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(pipefd[0]);
        close(in);
        if (chdir(work) != 0) _exit(1);
        setenv("KORVANE_LOG_DIR", logs, 1);
        if (strcmp(kind, "korvane") == 0)
            setenv("KORVANE_ENABLE_NONMPI", "1", 1);
        else
            unsetenv("KORVANE_ENABLE_NONMPI");
        if (traced) setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
        char fdtext[16], tr[4], fb[32];
        snprintf(fdtext, sizeof(fdtext), "%d", pipefd[1]);
        snprintf(tr, sizeof(tr), "%d", traced);
        snprintf(fb, sizeof(fb), "%ld", floor_bytes);
        execl(self, self, "child", kind, strcmp(kind, "floor") == 0 ? logs : ".", fdtext, tr, fb,
              (char *)NULL);
        _exit(127);
    }
    close(pipefd[1]);
    char c;
    if (read(pipefd[0], &c, 1) != 1) {
        fprintf(stderr, "%s child %d did not start\n", kind, run);
        close(pipefd[0]);
        waitpid(pid, NULL, 0);
        return -1;
    }
    close(pipefd[0]);
    char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    double t0 = now(), t1 = -1;
    kill(pid, SIGTERM);
    while (t1 < 0) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(in, events, sizeof(events));
        const double t = now();
        for (char *e = events; n > 0 && e < events + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)e;
            size_t len = ev->len ? strlen(ev->name) : 0;
            if (len > 8 && strcmp(ev->name + len - 8, ".korvane") == 0) {
                t1 = t;
                char path[2 * PATH_MAX];
                struct stat st;
                snprintf(path, sizeof(path), "%s/%s", logs, ev->name);
                if (bytes && stat(path, &st) == 0) *bytes = st.st_size;
                break;
            }
            e += sizeof(*ev) + ev->len;
        }
    }
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        fprintf(stderr, "%s child %d did not end on SIGTERM (status %d)\n", kind, run, status);
    return t1 < 0 ? -1 : t1 - t0;
}

int main(int argc, char **argv)
{
    if (argc >= 7 && strcmp(argv[1], "child") == 0) return child(argv);
    if (argc < 3) {
        fprintf(stderr, "usage: %s RUNS DIR [traced]\n", argv[0]);
        return 1;
    }
    const int runs = atoi(argv[1]);
    const int traced = argc > 3 && strcmp(argv[3], "traced") == 0;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    long bytes = 0;
    int failed = 0;
    for (int r = 1; r <= runs; r++) {
        long b = 0;
        double k = one_run(self, argv[2], "korvane", r, traced, 0, &b);
        if (k < 0 || b <= 0) {
            failed++;
            continue;
        }
        if (!bytes) bytes = b;
        double f = one_run(self, argv[2], "floor", r, traced, bytes, NULL);
        if (f < 0) {
            failed++;
            continue;
        }
        printf("processlog:korvane_s\t%.6f\n", k);
        printf("processlog:floor_s\t%.6f\n", f);
    }
    printf("processlog:log_bytes\t%ld\n", bytes);
    printf("processlog:records\t%d\n", 2 * files_per_module);
    return failed ? 1 : 0;
}
