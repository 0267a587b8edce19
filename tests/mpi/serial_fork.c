/*
 * Forked children of an instrumented program.
 * korvane-test: plain-twin
 *
 *   serial_fork <dir> own     writes 100 bytes to <dir>/parent.dat and keeps
 *                             it open; a child writes 10 bytes to
 *                             <dir>/child.dat and 7 bytes to the inherited
 *                             parent.dat descriptor (plus 5 through a dup of
 *                             it), reads 4 bytes of <dir>/input.dat (which the
 *                             parent opened and never used), closes the
 *                             inherited descriptor of <dir>/unused.dat without
 *                             using it and ends with exit(0); the parent then
 *                             writes 100 more bytes to parent.dat
 *   serial_fork <dir> exec    writes <dir>/parent.dat; a child execs `true`
 *   serial_fork <dir> busy    four threads open, write and close files of
 *                             their own without pause while the main thread
 *                             forks 20 children one after the other, each of
 *                             which writes 3 bytes to <dir>/child-<i>.dat
 *                             and ends with exit(0)
 *   serial_fork <dir> term    writes <dir>/parent.dat; a child writes 3 bytes
 *                             to <dir>/child.dat and ends by SIGTERM
 *   serial_fork <dir> streams opens the streams <dir>/stream.dat, writes 50
 *                             bytes to it and flushes, and <dir>/idle.dat; a
 *                             child writes 20 bytes to the inherited
 *                             stream.dat stream, closes both streams and ends
 *                             with exit(0); the parent then writes 30 more
 *                             bytes to stream.dat and closes both
 *   serial_fork <dir> reopen  opens the streams <dir>/moved.dat and
 *                             <dir>/idle.dat; a child reopens the inherited
 *                             moved.dat stream onto <dir>/child.dat, writes 3
 *                             bytes and closes it, reopens the idle.dat stream
 *                             onto a missing directory (which fails and
 *                             closes it), flushes it (which the C library
 *                             still answers with success) and ends with
 *                             exit(0); the parent then closes both
 *   serial_fork <dir> quick   writes 100 bytes to <dir>/parent.dat; child 0,
 *                             of vfork, ends at once with _exit(0); then
 *                             child 1 writes 3 bytes to <dir>/child-1.dat and
 *                             ends with _exit(0), child 2 the same to
 *                             child-2.dat with _Exit(0); the parent then
 *                             writes 100 more bytes to parent.dat
 *   serial_fork <dir> mpi     an MPI program: every rank writes
 *                             <dir>/rank-<r>.dat, forks a child that writes
 *                             <dir>/child-<r>.dat and ends with exit(0), and
 *                             finalizes after the child has ended
 *
 * Prints one line per child, "child <i>: <status>". Ends with status 1 when a
 * call fails.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mpi.h>

static const char *dir;
static char data[256];

static int open_in_dir(const char *name, int flags)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return open(path, flags, 0644);
}

/* Writes len bytes to a new file <dir>/name; 0 or -1. */
static int write_new_file(const char *name, size_t len)
{
    int fd = open_in_dir(name, O_CREAT | O_WRONLY | O_TRUNC);
    if (fd < 0) return -1;
    int ok = write(fd, data, len) == (ssize_t)len;
    return close(fd) == 0 && ok ? 0 : -1;
}

/* Waits for the child and prints its status; 0 when it ended with 0. */
static int await_child(pid_t pid, int i)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("child %d: %d\n", i, code);
    fflush(stdout);
    return code == 0 ? 0 : -1;
}

static int run_own(void)
{
    int fd = open_in_dir("parent.dat", O_CREAT | O_WRONLY | O_TRUNC);
    if (fd < 0 || write_new_file("input.dat", 16) != 0 || write_new_file("unused.dat", 1) != 0)
        return 1;
    int input = open_in_dir("input.dat", O_RDONLY);
    int unused = open_in_dir("unused.dat", O_RDONLY);
    if (input < 0 || unused < 0 || write(fd, data, 100) != 100) return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        char buf[4];
        int copy = dup(fd);
        int ok = write_new_file("child.dat", 10) == 0 && write(fd, data, 7) == 7 && copy >= 0 &&
                 write(copy, data, 5) == 5 && read(input, buf, 4) == 4 && close(unused) == 0;
        exit(ok ? 0 : 1);
    }
    if (await_child(pid, 0) != 0) return 1;
    if (write(fd, data, 100) != 100) return 1;
    return close(fd) == 0 && close(input) == 0 && close(unused) == 0 ? 0 : 1;
}

static int run_exec(void)
{
    if (write_new_file("parent.dat", 100) != 0) return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execlp("true", "true", (char *)NULL);
        _exit(127);
    }
    return await_child(pid, 0) == 0 ? 0 : 1;
}

static int run_term(void)
{
    if (write_new_file("parent.dat", 100) != 0) return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        if (write_new_file("child.dat", 3) != 0) _exit(1);
        raise(SIGTERM);
        _exit(2);
    }
    await_child(pid, 0);
    return 0;
}

static FILE *open_stream(const char *name)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return fopen(path, "w");
}

static int run_streams(void)
{
    FILE *stream = open_stream("stream.dat"), *idle = open_stream("idle.dat");
    if (!stream || !idle || fwrite(data, 1, 50, stream) != 50 || fflush(stream) != 0) return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int ok = fwrite(data, 1, 20, stream) == 20;
        ok = fclose(stream) == 0 && ok;
        exit(fclose(idle) == 0 && ok ? 0 : 1);
    }
    if (await_child(pid, 0) != 0) return 1;
    int ok = fwrite(data, 1, 30, stream) == 30;
    ok = fclose(stream) == 0 && ok;
    return fclose(idle) == 0 && ok ? 0 : 1;
}

static int run_reopen(void)
{
    FILE *moved = open_stream("moved.dat"), *idle = open_stream("idle.dat");
    if (!moved || !idle) return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        char path[4096];
        snprintf(path, sizeof(path), "%s/child.dat", dir);
        int ok = freopen(path, "w", moved) == moved && fwrite(data, 1, 3, moved) == 3;
        ok = fclose(moved) == 0 && ok;
        snprintf(path, sizeof(path), "%s/missing/idle.dat", dir);
        ok = freopen(path, "w", idle) == NULL && fflush(idle) == 0 && ok;
        exit(ok ? 0 : 1);
    }
    if (await_child(pid, 0) != 0) return 1;
    int ok = fclose(moved) == 0;
    return fclose(idle) == 0 && ok ? 0 : 1;
}

static int run_quick(void)
{
    int fd = open_in_dir("parent.dat", O_CREAT | O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, data, 100) != 100) return 1;
    fflush(stdout);
    pid_t pid = vfork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(0);
    if (await_child(pid, 0) != 0) return 1;
    for (int i = 1; i <= 2; i++) {
        fflush(stdout);
        pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            char name[64];
            snprintf(name, sizeof(name), "child-%d.dat", i);
            int ok = write_new_file(name, 3) == 0;
            if (i == 1) _exit(ok ? 0 : 1);
            _Exit(ok ? 0 : 1);
        }
        if (await_child(pid, i) != 0) return 1;
    }
    if (write(fd, data, 100) != 100) return 1;
    return close(fd) == 0 ? 0 : 1;
}

static volatile int stop;
static int thread_failures;

static void *busy_thread(void *arg)
{
    int t = (int)(long)arg;
    char name[64];
    for (int i = 0; !__atomic_load_n(&stop, __ATOMIC_RELAXED); i++) {
        /* New names now and then: registering a record takes the core's
         * lock as well as the module's. */
        snprintf(name, sizeof(name), "thread-%d-%d.dat", t, i % 64);
        if (write_new_file(name, 1) != 0) __atomic_add_fetch(&thread_failures, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static int run_busy(void)
{
    enum { threads = 4, children = 20 };
    pthread_t tid[threads];
    for (long t = 0; t < threads; t++)
        if (pthread_create(&tid[t], NULL, busy_thread, (void *)t) != 0) return 1;
    int failed = 0;
    for (int i = 0; i < children && !failed; i++) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            failed = 1;
            break;
        }
        if (pid == 0) {
            char name[64];
            snprintf(name, sizeof(name), "child-%d.dat", i);
            exit(write_new_file(name, 3) == 0 ? 0 : 1);
        }
        failed = await_child(pid, i) != 0;
    }
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    for (int t = 0; t < threads; t++)
        pthread_join(tid[t], NULL);
    return failed || thread_failures ? 1 : 0;
}

static int run_mpi(int *argc, char ***argv)
{
    int rank = 0;
    if (MPI_Init(argc, argv) != MPI_SUCCESS) return 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    char name[64];
    snprintf(name, sizeof(name), "rank-%d.dat", rank);
    int failed = write_new_file(name, 20) != 0;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        snprintf(name, sizeof(name), "child-%d.dat", rank);
        exit(write_new_file(name, 3) == 0 ? 0 : 1);
    }
    failed |= await_child(pid, rank) != 0;
    MPI_Finalize();
    return failed;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: serial_fork <dir> own|exec|busy|term|streams|reopen|quick|mpi\n");
        return 2;
    }
    dir = argv[1];
    memset(data, 'k', sizeof(data));
    if (!strcmp(argv[2], "own")) return run_own();
    if (!strcmp(argv[2], "exec")) return run_exec();
    if (!strcmp(argv[2], "busy")) return run_busy();
    if (!strcmp(argv[2], "term")) return run_term();
    if (!strcmp(argv[2], "quick")) return run_quick();
    if (!strcmp(argv[2], "streams")) return run_streams();
    if (!strcmp(argv[2], "reopen")) return run_reopen();
    if (!strcmp(argv[2], "mpi")) return run_mpi(&argc, &argv);
    fprintf(stderr, "serial_fork: unknown mode %s\n", argv[2]);
    return 2;
}
