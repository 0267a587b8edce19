/*
 * Timestamps and overlap-free times of the stream module, exactly: this
 * serial program replaces the process clock with a scripted one, so that
 * every wrapped call sees the start and end times the script gives it.
 *
 *   KORVANE_ENABLE_NONMPI=1 stdio_timing <dir>
 *
 * The clock stands still at BASE (the core's origin) unless the next two
 * readings are scripted with at(start, end), relative to the origin. Calls
 * scripted to overlap stand for calls of several threads recorded in the
 * order they took the module's lock. Expected records, all times relative:
 *
 * <dir>/timing: OPENS 2, WRITES 3, FLUSHES 1, BYTES_WRITTEN 21,
 *   MAX_BYTE_WRITTEN 20, READS 2, BYTES_READ 21, MAX_BYTE_READ 20, SEEKS 2;
 *   META_TIME 6.25, WRITE_TIME 4, READ_TIME 2; OPEN 1 .. 17, WRITE 3 .. 8,
 *   READ 11 .. 13, CLOSE 14 .. 20.
 * <dir>/reuse-a: OPENS 1, no reads or writes; OPEN 23 .. 24, CLOSE 25 .. 26,
 *   META_TIME 2.
 * <dir>/reuse-b: OPENS 1, WRITES 1 of 5 bytes; OPEN 26 .. 26, WRITE 27 .. 28,
 *   CLOSE 29 .. 30, WRITE_TIME 1, META_TIME 1. It is opened from inside the
 *   close of reuse-a, between the real fclose and the end reading, as another
 *   thread could: the stream comes back at the address just freed, and the
 *   close of reuse-a must not take the new stream's mapping with it.
 * "<STDOUT>": OPENS 1, WRITES 1 of 7 bytes ("done 1\n" when the address was
 *   reused); OPEN 0 .. 0, WRITE 31 .. 32, WRITE_TIME 1, META_TIME 0.
 * <dir>/reopen-old: OPENS 1, WRITES 1 of 3 bytes; OPEN 33 .. 34, WRITE 35 .. 36,
 *   CLOSE 37 .. 38 (its stream reopened onto reopen-new), META_TIME 2.
 * <dir>/reopen-new: OPENS 1, WRITES 1 of 3 bytes, no flush; OPEN 37 .. 38,
 *   WRITE 39 .. 40, CLOSE 41 .. 42 (a reopen onto a missing directory fails
 *   and leaves the stream closed: the flush at 43 .. 44 that the C library
 *   still answers with success, and the fclose at 45 .. 46, count for no
 *   file), META_TIME 2.
 * <dir>/mode-only: OPENS 1, WRITES 1 of 4 bytes; OPEN 47 .. 48, WRITE 51 .. 52,
 *   CLOSE 53 .. 54, META_TIME 2. Its stream is reopened without a path, to
 *   another mode, at 49 .. 50 (nothing closed, nothing opened), then without
 *   a path to an invalid mode at 53 .. 54, which fails and closes it (the
 *   fclose at 55 .. 56 counts for no file).
 *
 * korvane-test: cflags -O2
 */
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#define BASE 1000.0

static double script[2];
static int scripted = 0;
static double now = BASE;
/* Run once, right after the second scripted reading. */
static void (*after_end_reading)(void);

static double next_reading(void)
{
    if (scripted > 0) {
        now = BASE + script[2 - scripted];
        scripted--;
        if (scripted == 0 && after_end_reading) {
            void (*hook)(void) = after_end_reading;
            after_end_reading = NULL;
            hook();
        }
    }
    return now;
}

/* Every clock the runtime might read, answered from the script. */
int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    double t = next_reading();
    tv->tv_sec = (time_t)t;
    tv->tv_usec = (suseconds_t)((t - (double)tv->tv_sec) * 1000000.0 + 0.5);
    return 0;
}

int clock_gettime(clockid_t clk, struct timespec *ts)
{
    (void)clk;
    double t = next_reading();
    ts->tv_sec = (time_t)t;
    ts->tv_nsec = (long)((t - (double)ts->tv_sec) * 1000000000.0 + 0.5);
    return 0;
}

static void at(double start, double end)
{
    script[0] = start;
    script[1] = end;
    scripted = 2;
}

static char reuse_b_path[4096];
static FILE *reuse_b;

static void open_reuse_b(void)
{
    reuse_b = fopen(reuse_b_path, "w");
}

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    char path[4096], reuse_a_path[4096];
    snprintf(reuse_a_path, sizeof(reuse_a_path), "%s/reuse-a", argv[1]);
    snprintf(reuse_b_path, sizeof(reuse_b_path), "%s/reuse-b", argv[1]);
    snprintf(path, sizeof(path), "%s/timing", argv[1]);
    char buf[32] = "0123456789";

    fflush(NULL); /* starts the stream module; matches no stream */

    at(1, 2);
    FILE *f = fopen(path, "w+");
    if (!f) return 1;
    at(3, 5);
    fwrite(buf, 1, 10, f);
    at(4, 6); /* overlaps the previous write: adds 1 */
    fwrite(buf, 1, 10, f);
    at(4.5, 5.5); /* inside an earlier write: adds nothing, end stays 6 */
    fputc('x', f);
    at(7, 8);
    fflush(f); /* write time, not a write */
    at(9, 10);
    fseek(f, 0, SEEK_SET);
    at(11, 12.5);
    if (fread(buf, 1, 20, f) != 20) return 1;
    at(12, 13); /* overlaps the previous read: adds 0.5 */
    if (fgetc(f) != 'x') return 1;
    at(14, 16);
    fclose(f);
    at(15, 17); /* overlaps the close: adds 1 of metadata time */
    f = fopen(path, "r");
    if (!f) return 1;
    at(18, 18.25);
    rewind(f);
    at(19, 20);
    fclose(f);

    at(23, 24);
    FILE *a = fopen(reuse_a_path, "w");
    if (!a) return 1;
    FILE *volatile a_address = a; /* only its value is compared */
    after_end_reading = open_reuse_b;
    at(25, 26);
    fclose(a);
    if (!reuse_b) return 1;
    at(27, 28);
    fputs("after", reuse_b);
    at(29, 30);
    fclose(reuse_b);

    at(31, 32);
    printf("done %d\n", reuse_b == a_address);

    char old_path[4096], new_path[4096], missing_path[4096], mode_path[4096];
    snprintf(old_path, sizeof(old_path), "%s/reopen-old", argv[1]);
    snprintf(new_path, sizeof(new_path), "%s/reopen-new", argv[1]);
    snprintf(missing_path, sizeof(missing_path), "%s/missing/reopen", argv[1]);
    snprintf(mode_path, sizeof(mode_path), "%s/mode-only", argv[1]);
    at(33, 34);
    FILE *g = fopen(old_path, "w");
    if (!g) return 1;
    at(35, 36);
    fputs("old", g);
    at(37, 38);
    if (freopen(new_path, "w", g) != g) return 1;
    at(39, 40);
    fputs("new", g);
    at(41, 42);
    if (freopen(missing_path, "w", g)) return 1;
    at(43, 44);
    if (fflush(g) != 0) return 1;
    at(45, 46);
    fclose(g);

    at(47, 48);
    FILE *h = fopen(mode_path, "w");
    if (!h) return 1;
    at(49, 50);
    if (freopen(NULL, "a", h) != h) return 1;
    at(51, 52);
    fputs("mode", h);
    at(53, 54);
    if (freopen(NULL, "z", h)) return 1;
    at(55, 56);
    fclose(h);
    return 0;
}
