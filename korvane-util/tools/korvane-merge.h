/*
 * The merge tool: combines several logs into one new log. The job record,
 * executable line and mount table come from the first input, the job's time
 * span is widened over all inputs, the name records are united, and every
 * module's records of all inputs are copied in input order. With
 * --shared-redux, the records that together hold exactly one record per
 * process of the job for a file are replaced by one aggregate record (rank -1)
 * written ahead of the module's other records.
 *
 * The program korvane-merge is a thin main over korvane_merge_main; the steps
 * are functions here so that tests run them in-process. Records are read and
 * folded through the shared reading layer (korvane-log-reader.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_MERGE_H
#define KORVANE_MERGE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-log-reader.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parsed command line. inputs points into argv. */
struct korvane_merge_options {
    const char *output;
    int shared_redux;
    int64_t job_end_time;
    char **inputs;
    int n_inputs;
    int join; /* --join: the inputs are the process logs of one job */
};

/* Prints the usage text to standard error, the first line with exe. */
void korvane_merge_usage(const char *exe);

/* Parses argv: long options only, in any position ("--name value" or
 * "--name=value"; "--" ends the options); the other arguments are the
 * inputs, in order. 0, or 1 after the usage text or the job-end-time message
 * (a usage error). opts->inputs is malloc'd (the caller frees it); on error
 * nothing is left allocated. */
int korvane_merge_parse_args(int argc, char **argv, struct korvane_merge_options *opts);

/* The shared-record table of one module (opaque): every aggregate opened for
 * a file, in the order opened, and which of them replace their records. */
struct korvane_shared_records;

/*
 * Reads the records of module mod_id from every input and builds its
 * shared-record table: a record of the initial rank (the rank of the first
 * record read, unset while records of rank -1 come first) opens a new
 * aggregate for its file; any other record is folded into the newest
 * aggregate of its file, and ignored when its file has none yet. An aggregate
 * that received exactly nprocs records replaces them in the output; the
 * others leave their records as they are. A module without an aggregation
 * function gets an empty table. rb is the caller's record buffer.
 *
 * 0 with *shared set (free it with korvane_shared_records_free), or -1 after
 * the message.
 */
int build_mod_shared_rec_hash(char **infile_list, int n_infiles, korvane_module_id mod_id,
                              int64_t nprocs, struct korvane_record_buffer *rb,
                              struct korvane_shared_records **shared);

/* Number of aggregates that replace their records, and the i-th of them (in
 * the order opened) as a record ready for log_put_record. */
int korvane_shared_records_count(const struct korvane_shared_records *shared);
void *korvane_shared_records_aggregate(const struct korvane_shared_records *shared, int i);

/* Replays the table's assignment for the records of the module read again in
 * the same order (every input, every record): returns 1 when rec was folded
 * into an aggregate that replaces it (so it is not copied), else 0. */
int korvane_shared_records_take(struct korvane_shared_records *shared,
                                const struct korvane_base_record *rec);

void korvane_shared_records_free(struct korvane_shared_records *shared);

/*
 * --join: the process logs that the processes of one job cut short wrote
 * each for itself (metadata lines "rank=<r>" and "partial=<why>") become the
 * job's log. The plan orders the inputs by rank and checks that they belong
 * to one job (same job id, user and process count, each rank once); the
 * merge then reduces the records of files that every process holds (as
 * --shared-redux does) and writes the job's metadata without the rank line,
 * with the reasons of all inputs in one "partial=" line and, when processes
 * left no log, a "missing_ranks=" line (ranges such as "2-3,7"). Of several
 * logs of one process the latest counts: its signal's, exit's or _exit's log
 * over a snapshot ("partial=snapshot", "snapshot_time=<s>"), else the latest
 * snapshot; the processes whose records end at a snapshot are named in a
 * "snapshot_ranks=" line and the times those were taken in a
 * "snapshot_times=<oldest>[-<newest>]" line (seconds since the epoch). The
 * header's partial flags are those of the inputs together. Time and memory
 * follow the number of inputs, whatever process count their job records
 * declare (the missing ranks come from the gaps between the ranks given).
 */
struct korvane_join_plan {
    char **inputs; /* malloc'd; the strings point into the options' inputs */
    int n_inputs;
    uint32_t partial_flag;
    char metadata[KORVANE_JOB_METADATA_SIZE];
};

/* Reads the inputs' job records and fills the plan. 0, or -1 after an
 * "Error: " line (nothing left allocated). Prints one "Warning: " line when
 * processes of the job left no log. */
int korvane_join_plan_make(const struct korvane_merge_options *opts,
                           struct korvane_join_plan *plan);
void korvane_join_plan_free(struct korvane_join_plan *plan);

/* Runs the merge. 0, or -1 after the messages; a failed merge leaves no
 * output file (nor does a failed final close). */
int korvane_merge(const struct korvane_merge_options *opts);

/* The whole program; returns the exit status: 0, 1 (usage), 255 (error). */
int korvane_merge_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MERGE_H */
