/*
 * Checks the PnetCDF record reduction operator on hand-made record pairs.
 * The operator is the module's own (not part of any public header); the
 * program reaches it because it links the module's archive. It first creates
 * one dataset, so that the module is running, as it is whenever the core
 * reduces. Usage: pnetcdf_reduction_op DIR (one process). Exit status 0 when
 * every case holds; each failing case is printed.
 */
#include <mpi.h>
#include <pnetcdf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The record layout, from the source tree (test programs get no include path). */
#include "../../format/korvane-pnetcdf-log-format.h"

void pnetcdf_record_reduction_op(void *infile_v, void *inoutfile_v, int *len,
                                 MPI_Datatype *datatype);

struct stamp_case {
    const char *what;
    int field;
    double in, inout, want;
};

static const struct stamp_case stamp_cases[] = {
    {"open start, in-out never set", PNETCDF_F_OPEN_START_TIMESTAMP, 1.5, 0.0, 1.5},
    {"open start, incoming never set", PNETCDF_F_OPEN_START_TIMESTAMP, 0.0, 1.5, 1.5},
    {"open start, incoming earlier", PNETCDF_F_OPEN_START_TIMESTAMP, 1.5, 2.5, 1.5},
    {"open start, in-out earlier", PNETCDF_F_OPEN_START_TIMESTAMP, 2.5, 1.5, 1.5},
    {"open start, neither set", PNETCDF_F_OPEN_START_TIMESTAMP, 0.0, 0.0, 0.0},
    {"close start, in-out never set", PNETCDF_F_CLOSE_START_TIMESTAMP, 4.0, 0.0, 4.0},
    {"close start, incoming never set", PNETCDF_F_CLOSE_START_TIMESTAMP, 0.0, 4.0, 4.0},
    {"close start, incoming earlier", PNETCDF_F_CLOSE_START_TIMESTAMP, 4.0, 6.0, 4.0},
    {"open end, incoming later", PNETCDF_F_OPEN_END_TIMESTAMP, 3.0, 2.0, 3.0},
    {"open end, in-out later", PNETCDF_F_OPEN_END_TIMESTAMP, 2.0, 3.0, 3.0},
    {"open end, incoming never set", PNETCDF_F_OPEN_END_TIMESTAMP, 0.0, 2.0, 2.0},
    {"close end, in-out never set", PNETCDF_F_CLOSE_END_TIMESTAMP, 7.0, 0.0, 7.0},
    {"close end, in-out later", PNETCDF_F_CLOSE_END_TIMESTAMP, 5.0, 7.0, 7.0},
};

static int failures;

static void expect_eq(const char *what, double got, double want)
{
    if (got != want) {
        printf("FAIL %s: got %g, expected %g\n", what, got, want);
        failures++;
    }
}

static struct korvane_pnetcdf_file make(uint64_t id, int64_t rank, int64_t indep, int64_t coll)
{
    struct korvane_pnetcdf_file r;
    memset(&r, 0, sizeof r);
    r.base_rec.id = id;
    r.base_rec.rank = rank;
    r.counters[PNETCDF_INDEP_OPENS] = indep;
    r.counters[PNETCDF_COLL_OPENS] = coll;
    return r;
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    char path[4096];
    int ncid, one = 1;
    MPI_Datatype dt = MPI_BYTE;
    snprintf(path, sizeof path, "%s/started.nc", argv[1]);
    if (ncmpi_create(MPI_COMM_SELF, path, NC_CLOBBER, MPI_INFO_NULL, &ncid) != NC_NOERR ||
        ncmpi_enddef(ncid) != NC_NOERR || ncmpi_close(ncid) != NC_NOERR) {
        fprintf(stderr, "could not create %s\n", path);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }

    /* Timestamps: each case alone, every other field zero. */
    for (size_t i = 0; i < sizeof stamp_cases / sizeof stamp_cases[0]; i++) {
        const struct stamp_case *c = &stamp_cases[i];
        struct korvane_pnetcdf_file in = make(9, 3, 0, 0), inout = make(9, 1, 0, 0);
        in.fcounters[c->field] = c->in;
        inout.fcounters[c->field] = c->inout;
        pnetcdf_record_reduction_op(&in, &inout, &one, &dt);
        expect_eq(c->what, inout.fcounters[c->field], c->want);
    }

    /* Several elements at once: counts add up, the id is the incoming one,
     * the rank says "all processes", and the incoming records stay as they
     * were. */
    {
        struct korvane_pnetcdf_file in[2], inout[2], in_before[2];
        int two = 2;
        in[0] = make(11, 2, 1, 0);
        in[1] = make(12, 2, 0, 3);
        inout[0] = make(11, 0, 2, 5);
        inout[1] = make(12, 0, 4, 0);
        in[1].fcounters[PNETCDF_F_OPEN_START_TIMESTAMP] = 1.0;
        inout[1].fcounters[PNETCDF_F_OPEN_START_TIMESTAMP] = 0.5;
        memcpy(in_before, in, sizeof in);
        pnetcdf_record_reduction_op(in, inout, &two, &dt);
        expect_eq("element 0 id", (double)inout[0].base_rec.id, 11);
        expect_eq("element 1 id", (double)inout[1].base_rec.id, 12);
        expect_eq("element 0 rank", (double)inout[0].base_rec.rank, -1);
        expect_eq("element 1 rank", (double)inout[1].base_rec.rank, -1);
        expect_eq("element 0 independent opens", (double)inout[0].counters[PNETCDF_INDEP_OPENS], 3);
        expect_eq("element 0 collective opens", (double)inout[0].counters[PNETCDF_COLL_OPENS], 5);
        expect_eq("element 1 independent opens", (double)inout[1].counters[PNETCDF_INDEP_OPENS], 4);
        expect_eq("element 1 collective opens", (double)inout[1].counters[PNETCDF_COLL_OPENS], 3);
        expect_eq("element 1 open start", inout[1].fcounters[PNETCDF_F_OPEN_START_TIMESTAMP], 0.5);
        expect_eq("incoming records untouched", memcmp(in, in_before, sizeof in), 0);
    }

    MPI_Finalize();
    return failures ? 1 : 0;
}
