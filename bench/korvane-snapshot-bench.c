/*
 * What snapshots cost a busy I/O loop: every call of an 8-byte pwrite loop
 * timed alone, with and without KORVANE_SNAPSHOT_SECONDS.
 *
 *   KORVANE_ENABLE_NONMPI=1 [KORVANE_SNAPSHOT_SECONDS=1] \
 *       korvane-snapshot-bench DIR SECONDS
 *
 * Runs in the serial mode (no MPI). Writes 8 bytes at a time with pwrite to
 * one file in DIR (a tmpfs such as /dev/shm, so that the device adds
 * nothing) for SECONDS, each call between two readings of CLOCK_MONOTONIC,
 * and prints:
 *
 *   snapshot:calls\t<n>
 *   snapshot:ns_per_call\t<loop's wall time / calls>
 *   snapshot:cpu_ns_per_call\t<the loop thread's CPU time / calls>
 *   snapshot:process_cpu_ns_per_call\t<the whole process's CPU time (the
 *                                     snapshot thread's included) / calls>
 *   snapshot:p50_ns, p99_ns, p999_ns, max_ns\t<one call's time>
 *   snapshot:over_1ms\t<calls that took longer than 1 ms>
 *   snapshot:seen\t<1 when a snapshot of this process was in KORVANE_LOG_DIR at the end>
 *
 * The two runs differ only in the variable; the ratio of the per-call times is
 * the cost of the snapshots (on the loop thread's CPU clock, which other work
 * on the machine does not inflate, but which a call sleeping on a lock does
 * not charge either), the tail the longest any call waited for one.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { max_samples = 1 << 25 };

static uint64_t ns_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t cpu_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
    const uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

/* Whether KORVANE_LOG_DIR holds a process log (a snapshot: nothing else
 * writes one while the process runs). */
static int snapshot_seen(void)
{
    const char *dir = getenv("KORVANE_LOG_DIR");
    DIR *d = dir ? opendir(dir) : NULL;
    if (!d) return 0;
    int seen = 0;
    for (struct dirent *e; (e = readdir(d));) {
        size_t len = strlen(e->d_name);
        if (len > 14 && strcmp(e->d_name + len - 14, "_rank0.korvane") == 0) seen = 1;
    }
    closedir(d);
    return seen;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR SECONDS\n", argv[0]);
        return 1;
    }
    const double seconds = atof(argv[2]);
    char path[4096];
    snprintf(path, sizeof(path), "%s/snapshot-bench-%d", argv[1], (int)getpid());
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    uint32_t *samples = malloc(sizeof(uint32_t) * max_samples);
    if (!samples) return 1;
    const char bytes[8] = "korvane";
    const uint64_t cpu_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t process_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t start = ns_now();
    const uint64_t stop = start + (uint64_t)(seconds * 1e9);
    size_t calls = 0;
    uint64_t t = start;
    while (calls < max_samples && t < stop) {
        const uint64_t t0 = ns_now();
        if (pwrite(fd, bytes, sizeof(bytes), (off_t)(calls % 4096) * 8) != (ssize_t)sizeof(bytes)) {
            perror("pwrite");
            return 1;
        }
        t = ns_now();
        const uint64_t d = t - t0;
        samples[calls++] = d > UINT32_MAX ? UINT32_MAX : (uint32_t)d;
    }
    const uint64_t end = ns_now();
    const uint64_t cpu_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t process_end = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int seen = snapshot_seen();
    close(fd);
    unlink(path);
    qsort(samples, calls, sizeof(uint32_t), by_value);
    size_t over = 0;
    for (size_t i = calls; i > 0 && samples[i - 1] > 1000000u; i--)
        over++;
    printf("snapshot:calls\t%zu\n", calls);
    printf("snapshot:ns_per_call\t%.2f\n", (double)(end - start) / (double)calls);
    printf("snapshot:cpu_ns_per_call\t%.2f\n", (double)(cpu_end - cpu_start) / (double)calls);
    printf("snapshot:process_cpu_ns_per_call\t%.2f\n",
           (double)(process_end - process_start) / (double)calls);
    printf("snapshot:p50_ns\t%u\n", samples[calls / 2]);
    printf("snapshot:p99_ns\t%u\n", samples[(size_t)(calls * 0.99)]);
    printf("snapshot:p999_ns\t%u\n", samples[(size_t)(calls * 0.999)]);
    printf("snapshot:max_ns\t%u\n", samples[calls - 1]);
    printf("snapshot:over_1ms\t%zu\n", over);
    printf("snapshot:seen\t%d\n", seen);
    free(samples);
    return 0;
}
