/*
 * A serial program (no MPI calls at all) that calls foo; it writes a log
 * only with KORVANE_ENABLE_NONMPI set.
 * korvane-test: needs-foo
 *
 *   serial_foo [--threads T N | --fork]
 *
 * Without options: foo("/serial/a", 5) twice and foo("/serial/b", 2) once.
 * With --threads: T threads start together and each calls foo("/threads/all",
 * t) and foo("/threads/<t>", 1) N times each (t = thread number from 1),
 * for exact counts under concurrency. With --fork: the calls without options,
 * then a child forks, calls foo("/child", 1) and ends with exit(0), and the
 * parent waits for it. Prints "serial done"; a wrong result of foo ends it
 * with status 3.
 */
#include <sys/wait.h>
#include <unistd.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int foo(const char *name, int arg);

static int iterations;
static int failures;
static pthread_barrier_t start;
static pthread_mutex_t failures_mutex = PTHREAD_MUTEX_INITIALIZER;

static void call(const char *name, int arg)
{
    if (foo(name, arg) != (int)strlen(name)) {
        pthread_mutex_lock(&failures_mutex);
        failures++;
        pthread_mutex_unlock(&failures_mutex);
    }
}

static void *worker(void *arg)
{
    int t = (int)(long)arg;
    char own[64];
    snprintf(own, sizeof(own), "/threads/%d", t);
    pthread_barrier_wait(&start);
    for (int i = 0; i < iterations; i++) {
        call("/threads/all", t);
        call(own, 1);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    int threads = 0, fork_child = 0;
    if (argc == 2 && !strcmp(argv[1], "--fork")) {
        fork_child = 1;
    } else if (argc == 4 && !strcmp(argv[1], "--threads")) {
        threads = atoi(argv[2]);
        iterations = atoi(argv[3]);
    } else if (argc != 1) {
        fprintf(stderr, "usage: serial_foo [--threads T N | --fork]\n");
        return 2;
    }
    if (threads > 0) {
        pthread_t tids[64];
        if (threads > 64) threads = 64;
        pthread_barrier_init(&start, NULL, (unsigned)threads);
        for (int t = 0; t < threads; t++)
            pthread_create(&tids[t], NULL, worker, (void *)(long)(t + 1));
        for (int t = 0; t < threads; t++)
            pthread_join(tids[t], NULL);
        pthread_barrier_destroy(&start);
    } else {
        call("/serial/a", 5);
        call("/serial/a", 5);
        call("/serial/b", 2);
    }
    if (fork_child) {
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            call("/child", 1);
            exit(failures ? 3 : 0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || status != 0) failures++;
    }
    printf("serial done\n");
    return failures ? 3 : 0;
}
