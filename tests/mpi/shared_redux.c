/*
 * Checks the module kit's shared-record reduction on a table of record
 * layouts against the values it must produce.
 *
 *   shared_redux
 *
 * For each layout every process r of n holds, in a scrambled order:
 * `shared` records every process has (ids 1000 + i), one record of its own
 * (id 9000 + r) and, on every process but the last, one more (id 5000): a
 * file opened by all processes but one, which is not in the shared list and
 * must stay each process's own. The shared list is given in reverse id order.
 * The layouts differ in their rules (sums and time stamps alone; every rule
 * kind with the fastest and slowest process and the variances), in the
 * record size and in the number of shared records, several of them more
 * than one ~32 KiB slice of the reduction. Rank 0 checks every counter of
 * every reduced record; every process checks its record count and its own
 * records. Each wrong value prints "FAIL <layout> <what>"; every process
 * prints "rank <r> of <n> done".
 *
 * korvane-test: calls-runtime
 */
#include <math.h>
#include <mpi.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-common.h"

/* Counters of the test records: where each rule is tried. */
enum {
    C_SUM,
    C_MAX,
    C_INCOMING,
    C_UNNAMED, /* no rule: 0 in the reduced record */
    C_SLOW_SIZE,
    C_TOP_V, /* four values */
    C_TOP_C = C_TOP_V + 4,
    C_BYTES_READ = C_TOP_C + 4,
    C_BYTES_WRITTEN,
    C_FASTEST_RANK,
    C_FASTEST_BYTES,
    C_SLOWEST_RANK,
    C_SLOWEST_BYTES,
    C_COUNT
};
enum {
    F_SUM,
    F_FIRST_START,
    F_LAST_END,
    F_SLOW_TIME,
    F_READ_TIME,
    F_WRITE_TIME,
    F_META_TIME,
    F_FASTEST_TIME,
    F_SLOWEST_TIME,
    F_VAR_TIME,
    F_VAR_BYTES,
    F_COUNT
};
#define COUNTERS_AT ((int)sizeof(struct korvane_base_record))
#define FCOUNTERS_AT (COUNTERS_AT + C_COUNT * (int)sizeof(int64_t))
#define MIN_REC_SIZE (FCOUNTERS_AT + F_COUNT * (int)sizeof(double))

static const struct korvane_rule_range stamps_int[] = {{C_SUM, C_SUM, KORVANE_RULE_SUM}};
static const struct korvane_rule_range stamps_float[] = {
    {F_FIRST_START, F_FIRST_START, KORVANE_RULE_FIRST_START},
    {F_LAST_END, F_LAST_END, KORVANE_RULE_LAST_END}};

static const struct korvane_rule_range all_int[] = {
    {C_SUM, C_SUM, KORVANE_RULE_SUM},
    {C_MAX, C_MAX, KORVANE_RULE_MAX},
    {C_INCOMING, C_INCOMING, KORVANE_RULE_INCOMING},
    {C_BYTES_READ, C_BYTES_WRITTEN, KORVANE_RULE_SUM}};
static const struct korvane_rule_range all_float[] = {
    {F_SUM, F_SUM, KORVANE_RULE_SUM},
    {F_FIRST_START, F_FIRST_START, KORVANE_RULE_FIRST_START},
    {F_LAST_END, F_LAST_END, KORVANE_RULE_LAST_END},
    {F_READ_TIME, F_META_TIME, KORVANE_RULE_SUM}};
static const struct korvane_slowest_op all_slowest[] = {{F_SLOW_TIME, C_SLOW_SIZE}};
static const struct korvane_top_four all_top[] = {{C_TOP_V, C_TOP_C}};
static const struct korvane_process_counters all_process = {
    F_READ_TIME,    F_WRITE_TIME,    F_META_TIME,    C_BYTES_READ,   C_BYTES_WRITTEN,
    C_FASTEST_RANK, C_FASTEST_BYTES, F_FASTEST_TIME, C_SLOWEST_RANK, C_SLOWEST_BYTES,
    F_SLOWEST_TIME, F_VAR_TIME,      F_VAR_BYTES};

struct layout_case {
    const char *name;
    struct korvane_record_layout layout;
    int shared;
};

#define STAMPS(size)                                                                               \
    {                                                                                              \
        size, COUNTERS_AT, FCOUNTERS_AT, stamps_int, 1, stamps_float, 2, NULL, 0, NULL, 0, NULL    \
    }
#define ALL(size)                                                                                  \
    {                                                                                              \
        size, COUNTERS_AT, FCOUNTERS_AT, all_int, 4, all_float, 4, all_slowest, 1, all_top, 1,     \
            &all_process                                                                           \
    }

static const struct layout_case cases[] = {
    {"stamps-one", STAMPS(MIN_REC_SIZE), 1},
    {"stamps-three-slices", STAMPS(MIN_REC_SIZE), 3 * 32768 / MIN_REC_SIZE + 5},
    {"all-none-shared", ALL(MIN_REC_SIZE), 0},
    {"all-three", ALL(MIN_REC_SIZE), 3},
    {"all-three-slices", ALL(MIN_REC_SIZE), 3 * 32768 / MIN_REC_SIZE + 5},
    {"all-largest-records", ALL(KORVANE_KIT_MAX_REC_SIZE), 21}, /* 8 records a slice */
};

static int failures;

#define EXPECT_INT(lc, what, got, want)                                                            \
    do {                                                                                           \
        if ((int64_t)(got) != (int64_t)(want)) {                                                   \
            printf("FAIL %s %s: %lld, expected %lld\n", (lc)->name, what, (long long)(got),        \
                   (long long)(want));                                                             \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)
#define EXPECT_REAL(lc, what, got, want)                                                           \
    do {                                                                                           \
        if (fabs((got) - (want)) > 1e-9 * (1 + fabs(want))) {                                      \
            printf("FAIL %s %s: %.17g, expected %.17g\n", (lc)->name, what, (double)(got),         \
                   (double)(want));                                                                \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int64_t *counters(void *rec)
{
    return (int64_t *)((char *)rec + COUNTERS_AT);
}
static double *fcounters(void *rec)
{
    return (double *)((char *)rec + FCOUNTERS_AT);
}

/* Process r's record of shared file i. */
static void fill_shared(void *rec, int i, int r)
{
    int64_t *c = counters(rec);
    double *f = fcounters(rec);
    c[C_SUM] = (int64_t)(i + 1) * (r + 1);
    c[C_MAX] = (int64_t)r * 10 + i;
    c[C_INCOMING] = 7;
    c[C_UNNAMED] = 99;
    c[C_SLOW_SIZE] = 100 * (r + 1);
    c[C_TOP_V] = 8; /* each process: size 8 twice, 4096 once */
    c[C_TOP_C] = 2;
    c[C_TOP_V + 1] = 4096;
    c[C_TOP_C + 1] = 1;
    c[C_BYTES_READ] = 10 * (r + 1);
    f[F_SUM] = 0.5 * (r + 1);
    f[F_FIRST_START] = r == 0 ? 0.0 : 10.0 - r; /* 0: never */
    f[F_LAST_END] = 20.0 + r;
    f[F_SLOW_TIME] = r + 1 + 0.01 * i;
    f[F_READ_TIME] = r + 1;
}

/* A record that must come back untouched. */
static void fill_own(void *rec, int r)
{
    counters(rec)[C_SUM] = 1234 + r;
    fcounters(rec)[F_LAST_END] = 3.5;
}

static void *find(char *buf, int count, int rec_size, korvane_record_id id)
{
    for (int k = 0; k < count; k++) {
        struct korvane_base_record *base = (struct korvane_base_record *)(buf + k * rec_size);
        if (base->id == id) return base;
    }
    return NULL;
}

/* With one process no reduction takes place: the record is the process's own
 * but for its rank and, where the layout keeps them, the process counters. */
static void check_reduced(const struct layout_case *lc, void *rec, int i, int n)
{
    const int process = lc->layout.process != NULL;
    const int all = process || n == 1;
    const int64_t *c = counters(rec);
    const double *f = fcounters(rec);
    const double nn = n;
    EXPECT_INT(lc, "rank", ((struct korvane_base_record *)rec)->rank, -1);
    EXPECT_INT(lc, "sum", c[C_SUM], (int64_t)(i + 1) * n * (n + 1) / 2);
    EXPECT_REAL(lc, "first start", f[F_FIRST_START], n == 1 ? 0.0 : 10.0 - (n - 1));
    EXPECT_REAL(lc, "last end", f[F_LAST_END], 20.0 + n - 1);
    EXPECT_INT(lc, "unnamed", c[C_UNNAMED], n == 1 ? 99 : 0);
    EXPECT_INT(lc, "max", c[C_MAX], all ? (int64_t)(n - 1) * 10 + i : 0);
    EXPECT_INT(lc, "incoming", c[C_INCOMING], all ? 7 : 0);
    EXPECT_REAL(lc, "float sum", f[F_SUM], all ? 0.25 * nn * (nn + 1) : 0.0);
    EXPECT_REAL(lc, "slowest time", f[F_SLOW_TIME], all ? n + 0.01 * i : 0.0);
    EXPECT_INT(lc, "slowest size", c[C_SLOW_SIZE], all ? 100 * n : 0);
    const int64_t top_v[4] = {8, 4096, 0, 0}, top_c[4] = {2 * n, n, 0, 0};
    for (int k = 0; k < 4; k++) {
        EXPECT_INT(lc, "top value", c[C_TOP_V + k], all ? top_v[k] : 0);
        EXPECT_INT(lc, "top count", c[C_TOP_C + k], all ? top_c[k] : 0);
    }
    EXPECT_INT(lc, "bytes read", c[C_BYTES_READ], all ? 5 * n * (n + 1) : 0);
    EXPECT_INT(lc, "fastest rank", c[C_FASTEST_RANK], 0);
    EXPECT_INT(lc, "fastest bytes", c[C_FASTEST_BYTES], process ? 10 : 0);
    EXPECT_REAL(lc, "fastest time", f[F_FASTEST_TIME], process ? 1.0 : 0.0);
    EXPECT_INT(lc, "slowest rank", c[C_SLOWEST_RANK], process ? n - 1 : 0);
    EXPECT_INT(lc, "slowest bytes", c[C_SLOWEST_BYTES], process ? 10 * n : 0);
    EXPECT_REAL(lc, "slowest time", f[F_SLOWEST_TIME], process ? nn : 0.0);
    /* Population variance of 1..n, and of 10..10n. */
    EXPECT_REAL(lc, "time variance", f[F_VAR_TIME], process ? (nn * nn - 1) / 12 : 0.0);
    EXPECT_REAL(lc, "bytes variance", f[F_VAR_BYTES], process ? 100 * (nn * nn - 1) / 12 : 0.0);
}

static void run_case(const struct layout_case *lc, int rank, int n)
{
    const int size = lc->layout.rec_size;
    const int others = rank < n - 1 ? 2 : 1; /* own record, and the all-but-one file */
    const int total = lc->shared + others;
    char *buf = calloc((size_t)total, (size_t)size);
    void **refs = calloc((size_t)total, sizeof(void *));
    korvane_record_id *ids = calloc((size_t)lc->shared + 1, sizeof(korvane_record_id));
    void *hash = NULL;
    if (!buf || !refs || !ids) {
        printf("FAIL %s: out of memory\n", lc->name);
        failures++;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    /* Own records first, then the shared ones rotated by rank. */
    int k = 0;
    struct korvane_base_record *base = (struct korvane_base_record *)(buf + k++ * size);
    base->id = 9000 + rank;
    fill_own(base, rank);
    if (others == 2) {
        base = (struct korvane_base_record *)(buf + k++ * size);
        base->id = 5000;
        fill_own(base, rank);
    }
    for (int j = 0; j < lc->shared; j++) {
        int i = (j + rank) % lc->shared;
        base = (struct korvane_base_record *)(buf + k++ * size);
        base->id = 1000 + i;
        fill_shared(base, i, rank);
    }
    for (k = 0; k < total; k++) {
        base = (struct korvane_base_record *)(buf + k * size);
        base->rank = rank;
        refs[k] = base;
        korvane_add_record_ref(&hash, &base->id, sizeof(base->id), &refs[k]);
    }
    for (int j = 0; j < lc->shared; j++)
        ids[j] = 1000 + lc->shared - 1 - j;

    int count = total;
    korvane_shared_record_redux(&lc->layout, hash, buf, &count, MPI_COMM_WORLD, ids, lc->shared);

    EXPECT_INT(lc, "record count", count, rank == 0 ? total : others);
    void *own = find(buf, count, size, 9000 + rank);
    if (own) {
        EXPECT_INT(lc, "own rank", ((struct korvane_base_record *)own)->rank, rank);
        EXPECT_INT(lc, "own counter", counters(own)[C_SUM], 1234 + rank);
    } else {
        EXPECT_INT(lc, "own record missing", 1, 0);
    }
    void *all_but_one = find(buf, count, size, 5000);
    if (others == 2 && all_but_one) {
        EXPECT_INT(lc, "all-but-one rank", ((struct korvane_base_record *)all_but_one)->rank, rank);
        EXPECT_INT(lc, "all-but-one counter", counters(all_but_one)[C_SUM], 1234 + rank);
        EXPECT_REAL(lc, "all-but-one stamp", fcounters(all_but_one)[F_LAST_END], 3.5);
    } else {
        EXPECT_INT(lc, "all-but-one record present", all_but_one != NULL, others == 2);
    }
    if (rank == 0) {
        for (int i = 0; i < lc->shared; i++) {
            void *rec = find(buf, count, size, 1000 + i);
            if (rec)
                check_reduced(lc, rec, i, n);
            else
                EXPECT_INT(lc, "shared record missing", i, -1);
        }
    }
    korvane_clear_record_refs(&hash, 0);
    free(ids);
    free(refs);
    free(buf);
}

int main(int argc, char **argv)
{
    int rank, nprocs;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++)
        run_case(&cases[c], rank, nprocs);
    MPI_Finalize();
    printf("rank %d of %d done\n", rank, nprocs);
    return failures == 0 ? 0 : 1;
}
