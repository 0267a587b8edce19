// korvane-merge --join: the process logs of one job cut short, checked and
// ordered by rank, and the metadata of the job's log made from theirs. See
// korvane-merge.h.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-merge.h"

namespace
{

// The value of the metadata line "key=value" (without its newline), or
// false when the metadata has no such line.
bool metadata_value(const char *metadata, const char *key, std::string *value)
{
    const size_t key_len = strlen(key);
    const char *line = metadata;
    while (*line) {
        const char *end = strchr(line, '\n');
        const size_t len = end ? (size_t)(end - line) : strlen(line);
        if (len > key_len && strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
            value->assign(line + key_len + 1, len - key_len - 1);
            return true;
        }
        if (!end) break;
        line = end + 1;
    }
    return false;
}

// The metadata without the lines of the given keys.
std::string metadata_without(const char *metadata, const std::vector<std::string> &keys)
{
    std::string out;
    const char *line = metadata;
    while (*line) {
        const char *end = strchr(line, '\n');
        const size_t len = end ? (size_t)(end - line) + 1 : strlen(line);
        bool drop = false;
        for (const std::string &key : keys)
            drop = drop || (len > key.size() && strncmp(line, key.c_str(), key.size()) == 0 &&
                            line[key.size()] == '=');
        if (!drop) out.append(line, len);
        line += len;
    }
    return out;
}

struct process_log {
    char *path;
    int64_t rank;
    korvane_job job;
    uint32_t partial_flag;
    std::string why;
    // A snapshot (partial=snapshot) and when it was taken; a later process
    // log of the same process supersedes it.
    bool snapshot = false;
    int64_t snapshot_time = 0;
};

// Reads what the plan needs from one input. 0 or -1 after the message.
int read_process_log(char *path, process_log *out)
{
    korvane_fd fd = korvane_log_open(path);
    if (!fd) {
        korvane_log_report_last_error();
        fprintf(stderr, "Error: unable to open input Korvane log file %s.\n", path);
        return -1;
    }
    int rc = korvane_log_get_job(fd, &out->job);
    out->partial_flag = (uint32_t)fd->partial_flag;
    if (rc < 0) korvane_log_report_error(fd);
    korvane_log_close(fd);
    if (rc < 0) {
        fprintf(stderr, "Error: unable to read job data from input Korvane log file %s.\n", path);
        return -1;
    }
    out->job.metadata[KORVANE_JOB_METADATA_SIZE - 1] = '\0';
    out->path = path;
    std::string rank;
    char *end = nullptr;
    if (!metadata_value(out->job.metadata, "rank", &rank) ||
        !metadata_value(out->job.metadata, "partial", &out->why) || rank.empty() ||
        (out->rank = strtoll(rank.c_str(), &end, 10), *end != '\0')) {
        fprintf(stderr, "Error: %s is not a process log (its metadata has no rank).\n", path);
        return -1;
    }
    out->snapshot = out->why == "snapshot";
    std::string taken;
    if (out->snapshot)
        out->snapshot_time = metadata_value(out->job.metadata, "snapshot_time", &taken)
                                 ? strtoll(taken.c_str(), nullptr, 10)
                                 : out->job.end_time;
    return 0;
}

// Of several logs of one process (sorted by rank) keeps the latest: a
// signal's, an exit's or _exit's log over any snapshot, else the latest
// snapshot. Two logs of one process that are not snapshots stay, for
// check_one_job to refuse.
void keep_latest_per_process(std::vector<process_log> *logs)
{
    std::vector<process_log> kept;
    for (process_log &log : *logs) {
        if (kept.empty() || kept.back().rank != log.rank) {
            kept.push_back(std::move(log));
            continue;
        }
        process_log &held = kept.back();
        if (held.snapshot && (!log.snapshot || log.snapshot_time > held.snapshot_time))
            held = std::move(log);
        else if (!held.snapshot && !log.snapshot)
            kept.push_back(std::move(log));
    }
    logs->swap(kept);
}

// The inputs belong to one job: same id, user and process count, ranks
// within the job and each at most once. 0 or -1 after the message.
int check_one_job(const std::vector<process_log> &logs)
{
    const korvane_job &first = logs[0].job;
    for (size_t i = 0; i < logs.size(); i++) {
        const process_log &log = logs[i];
        if (log.job.jobid != first.jobid || log.job.uid != first.uid ||
            log.job.nprocs != first.nprocs) {
            fprintf(stderr, "Error: process logs %s and %s belong to different jobs.\n",
                    logs[0].path, log.path);
            return -1;
        }
        if (log.rank < 0 || log.rank >= log.job.nprocs) {
            fprintf(stderr, "Error: process log %s has rank %lld in a job of %lld processes.\n",
                    log.path, (long long)log.rank, (long long)log.job.nprocs);
            return -1;
        }
        if (i > 0 && logs[i - 1].rank == log.rank) {
            fprintf(stderr, "Error: process logs %s and %s are both of rank %lld.\n",
                    logs[i - 1].path, log.path, (long long)log.rank);
            return -1;
        }
    }
    return 0;
}

constexpr size_t kMaxList = 400;

// Ranks (ascending) as ranges ("1,3-5"); a list longer than 400 bytes keeps
// its start and ends in ",...".
std::string rank_ranges(const std::vector<int64_t> &ranks)
{
    std::string list;
    for (size_t i = 0; i < ranks.size() && list.size() <= kMaxList;) {
        size_t j = i;
        while (j + 1 < ranks.size() && ranks[j + 1] == ranks[j] + 1)
            j++;
        if (!list.empty()) list += ",";
        list += std::to_string(ranks[i]);
        if (j > i) list += "-" + std::to_string(ranks[j]);
        i = j + 1;
    }
    if (list.size() > kMaxList) list = list.substr(0, list.rfind(',', kMaxList)) + ",...";
    return list;
}

// The ranks of the job that left no log, as ranges ("1,3-5"), from the gaps
// between the ranks present (sorted and checked): time and memory follow the
// number of logs, never the job's declared process count. A list longer than
// 400 bytes keeps its start and ends in ",...".
std::string missing_ranks(const std::vector<process_log> &logs)
{
    std::string list;
    int64_t next = 0; // the lowest rank not yet accounted for
    auto add_gap = [&](int64_t first, int64_t last) {
        if (first > last || list.size() > kMaxList) return;
        if (!list.empty()) list += ",";
        list += std::to_string(first);
        if (last > first) list += "-" + std::to_string(last);
    };
    for (const process_log &log : logs) {
        add_gap(next, log.rank - 1);
        next = log.rank + 1;
    }
    add_gap(next, logs.back().job.nprocs - 1);
    if (list.size() > kMaxList) list = list.substr(0, list.rfind(',', kMaxList)) + ",...";
    return list;
}

// The joined log's metadata: the lowest rank's lines without its own rank
// and reason, then the reasons of all inputs (each once, in rank order) and
// the ranks that left no log. Lines that do not fit are dropped from the
// end of the inherited ones, never the two added.
void make_metadata(const std::vector<process_log> &logs, char *metadata)
{
    std::vector<std::string> reasons;
    std::string why;
    for (const process_log &log : logs) {
        if (std::find(reasons.begin(), reasons.end(), log.why) != reasons.end()) continue;
        reasons.push_back(log.why);
        why += (why.empty() ? "" : ",") + log.why;
    }
    std::string added = "partial=" + why + "\n";
    const std::string missing = missing_ranks(logs);
    if (!missing.empty()) added += "missing_ranks=" + missing + "\n";
    // The processes whose records end at a snapshot, and the span of the
    // times those were taken (seconds since the epoch; "a-b" when they
    // differ).
    std::vector<int64_t> snapshot_ranks;
    int64_t oldest = INT64_MAX, newest = INT64_MIN;
    for (const process_log &log : logs) {
        if (!log.snapshot) continue;
        snapshot_ranks.push_back(log.rank);
        oldest = std::min(oldest, log.snapshot_time);
        newest = std::max(newest, log.snapshot_time);
    }
    if (!snapshot_ranks.empty()) {
        added += "snapshot_ranks=" + rank_ranges(snapshot_ranks) + "\n";
        added += "snapshot_times=" + std::to_string(oldest) +
                 (newest != oldest ? "-" + std::to_string(newest) : "") + "\n";
    }
    std::string kept =
        metadata_without(logs[0].job.metadata, {"rank", "partial", "missing_ranks", "snapshot_time",
                                                "snapshot_ranks", "snapshot_times"});
    while (!kept.empty() && kept.size() + added.size() >= KORVANE_JOB_METADATA_SIZE) {
        size_t cut = kept.rfind('\n', kept.size() - 2);
        kept.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    std::string all = kept + added;
    if (all.size() >= KORVANE_JOB_METADATA_SIZE) all.resize(KORVANE_JOB_METADATA_SIZE - 1);
    memset(metadata, 0, KORVANE_JOB_METADATA_SIZE);
    memcpy(metadata, all.data(), all.size());
}

} // namespace

int korvane_join_plan_make(const korvane_merge_options *opts, korvane_join_plan *plan)
{
    memset(plan, 0, sizeof(*plan));
    if (opts->n_inputs == 0) {
        fprintf(stderr, "Error: --join needs the process logs of a job.\n");
        return -1;
    }
    std::vector<process_log> logs;
    try {
        logs.resize((size_t)opts->n_inputs);
        for (int i = 0; i < opts->n_inputs; i++)
            if (read_process_log(opts->inputs[i], &logs[(size_t)i]) < 0) return -1;
        std::stable_sort(logs.begin(), logs.end(), [](const process_log &a, const process_log &b) {
            return a.rank < b.rank;
        });
        keep_latest_per_process(&logs);
        if (check_one_job(logs) < 0) return -1;
        make_metadata(logs, plan->metadata);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "Error: failed to allocate memory for the process logs.\n");
        return -1;
    }

    plan->inputs = static_cast<char **>(calloc(logs.size(), sizeof(char *)));
    if (!plan->inputs) {
        fprintf(stderr, "Error: failed to allocate memory for the process logs.\n");
        return -1;
    }
    for (const process_log &log : logs) {
        plan->inputs[plan->n_inputs++] = log.path;
        plan->partial_flag |= log.partial_flag;
    }
    const int64_t nprocs = logs[0].job.nprocs;
    if ((int64_t)logs.size() < nprocs)
        fprintf(stderr,
                "Warning: %lld of the job's %lld processes left no process log; their records are "
                "missing and the files they shared are not reduced.\n",
                (long long)(nprocs - (int64_t)logs.size()), (long long)nprocs);
    return 0;
}

void korvane_join_plan_free(korvane_join_plan *plan)
{
    free(plan->inputs);
    plan->inputs = nullptr;
    plan->n_inputs = 0;
}
