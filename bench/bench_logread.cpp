// Reading a log: every record of a log of 100,000 MPI-IO records through
// korvane_log_get_record (open, read all, close), against merely inflating the
// same region bytes, already in memory, with zlib. Both in one run.
//
// Benchmark names follow the suite's convention BM_<group>_<variant>, the
// variant "raw" being the baseline of its group (see scripts/bench).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "korvane-logutils.h"
#include "korvane-mpiio-log-format.h"

namespace
{

constexpr int kRecords = 100000;

// main fills these three before the benchmarks run; the benchmarks only read them.
std::string log_path;
std::vector<unsigned char> region; // the MPI-IO region's compressed bytes
// Found once by main through inflate_region, then used as the size the raw variant must reproduce
// and as the byte count both variants report.
uint64_t region_plain_size = 0;

uint64_t next_random(uint64_t &state)
{
    // A linear congruential step modulo 2^64, relying on unsigned wraparound.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat quickly, so only the top 31 are returned; the result
    // always fits a positive int64_t.
    return state >> 33;
}

// Records shaped like those of a write-heavy job: a few dozen counters set,
// the rest zero, times and timestamps varying from record to record.
korvane_mpiio_file sample_record(int i, uint64_t &state)
{
    korvane_mpiio_file rec;
    // Clears padding as well as counters, so no stack garbage reaches the log and its compressed
    // size stays repeatable.
    memset(&rec, 0, sizeof(rec));
    // The multiplier is odd, so different i give different ids modulo 2^64, and i + 1 keeps the
    // first id from being 0.
    rec.base_rec.id = 0x9E3779B97F4A7C15ULL * (uint64_t)(i + 1);
    // Ranks run from 0 to 1023, in step with the nprocs of 1024 that write_log stores.
    rec.base_rec.rank = i % 1024;
    rec.counters[MPIIO_COLL_OPENS] = 1;
    // Between 1 and 64 writes. The byte total, size bucket and access count below derive from this
    // number: 3 writes give 3145728 bytes.
    rec.counters[MPIIO_COLL_WRITES] = 1 + (int64_t)(next_random(state) % 64);
    rec.counters[MPIIO_INDEP_READS] = (int64_t)(next_random(state) % 8);
    rec.counters[MPIIO_SYNCS] = (int64_t)(next_random(state) % 2);
    rec.counters[MPIIO_MODE] = 2;
    rec.counters[MPIIO_BYTES_WRITTEN] = rec.counters[MPIIO_COLL_WRITES] * 1048576;
    rec.counters[MPIIO_BYTES_READ] = rec.counters[MPIIO_INDEP_READS] * 4096;
    rec.counters[MPIIO_RW_SWITCHES] = (int64_t)(next_random(state) % 3);
    rec.counters[MPIIO_SIZE_WRITE_AGG_100K_1M] = rec.counters[MPIIO_COLL_WRITES];
    rec.counters[MPIIO_SIZE_READ_AGG_1K_10K] = rec.counters[MPIIO_INDEP_READS];
    rec.counters[MPIIO_ACCESS1_ACCESS] = 1048576;
    rec.counters[MPIIO_ACCESS1_COUNT] = rec.counters[MPIIO_COLL_WRITES];
    // A record without reads gets access size 0 along with count 0, so the pair stays consistent.
    rec.counters[MPIIO_ACCESS2_ACCESS] = rec.counters[MPIIO_INDEP_READS] ? 4096 : 0;
    rec.counters[MPIIO_ACCESS2_COUNT] = rec.counters[MPIIO_INDEP_READS];
    rec.counters[MPIIO_MAX_WRITE_TIME_SIZE] = 1048576;
    // Start times fall between 0 and 99.999 seconds, in steps of a millisecond.
    const double start = 0.001 * (double)(next_random(state) % 100000);
    rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP] = start;
    rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP] = start + 0.0001;
    rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP] = start + 0.0002;
    rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] = start + 0.5 * (double)(next_random(state) % 97);
    rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP] = rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP];
    rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] = rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] + 0.01;
    rec.fcounters[MPIIO_F_WRITE_TIME] = 0.001 * (double)(next_random(state) % 5000);
    rec.fcounters[MPIIO_F_META_TIME] = 0.0001 * (double)(next_random(state) % 500);
    rec.fcounters[MPIIO_F_MAX_WRITE_TIME] = rec.fcounters[MPIIO_F_WRITE_TIME] / 2;
    return rec;
}

bool write_log(const std::string &path)
{
    // The log must be zlib-compressed, because inflate_region decodes the region with zlib
    // directly.
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    if (!fd) return false;
    korvane_job job;
    memset(&job, 0, sizeof(job));
    job.nprocs = 1024;
    job.start_time = 1700000000;
    job.end_time = 1700003600;
    job.jobid = 42;
    bool ok = korvane_log_put_job(fd, &job) == 0;
    // The fixed seed gives every run the same records.
    uint64_t state = 1;
    // Testing ok in the condition ends the loop at the first record that cannot be written.
    for (int i = 0; ok && i < kRecords; i++) {
        korvane_mpiio_file rec = sample_record(i, state);
        ok = mpiio_logutils.log_put_record(fd, &rec) == 0;
    }
    korvane_log_close(fd);
    return ok;
}

bool load_region(const std::string &path)
{
    // The log is opened just to learn where the region lies; its bytes are then read from the file
    // as they are, still compressed.
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) return false;
    // Copied by value before the close, since fd must not be used afterwards.
    korvane_log_map map = fd->mod_map[KORVANE_MPIIO_MOD];
    korvane_log_close(fd);
    std::ifstream in(path, std::ios::binary);
    region.resize(map.len);
    in.seekg((std::streamoff)map.off);
    in.read(reinterpret_cast<char *>(region.data()), (std::streamsize)map.len);
    // A short read or a file that did not open leaves the stream not good; an empty region is
    // refused too.
    return in.good() && map.len > 0;
}

// Inflates every zlib stream of the region into a reused buffer; returns the
// uncompressed size, 0 on any error.
uint64_t inflate_region(std::vector<unsigned char> &out)
{
    z_stream s;
    // Null allocator fields make zlib use its default allocator, and inflateInit also expects the
    // input fields to be set.
    memset(&s, 0, sizeof(s));
    if (inflateInit(&s) != Z_OK) return 0;
    s.next_in = region.data();
    s.avail_in = (uInt)region.size();
    uint64_t total = 0;
    for (;;) {
        // Each round overwrites the buffer: only the number of bytes matters, so memory stays
        // bounded whatever the region's size.
        s.next_out = out.data();
        s.avail_out = (uInt)out.size();
        int rc = inflate(&s, Z_NO_FLUSH);
        // Adds what this call produced: with 1048576 bytes of room and 1000000 left over, that is
        // 48576.
        total += out.size() - s.avail_out;
        if (rc == Z_STREAM_END) {
            if (s.avail_in == 0) break;
            // Input remains, so another stream follows. The reset keeps next_in and avail_in, and
            // reuses the allocated state.
            if (inflateReset(&s) != Z_OK) {
                total = 0;
                break;
            }
        } else if (rc != Z_OK) {
            // Input that ends in mid-stream also arrives here, as inflate returns Z_BUF_ERROR once
            // it can make no progress.
            total = 0;
            break;
        }
    }
    // All ways out of the loop lead here, so zlib's state is released on errors too.
    inflateEnd(&s);
    return total;
}

void BM_logread_getrecord(benchmark::State &state)
{
    korvane_mpiio_file rec;
    for (auto _ : state) {
        // Open and close are inside the timed loop, so their cost is part of each iteration.
        korvane_fd fd = korvane_log_open(log_path.c_str());
        if (!fd) {
            state.SkipWithError("cannot open the log");
            return;
        }
        void *buf = &rec;
        int n = 0, rc;
        while ((rc = korvane_log_get_record(fd, KORVANE_MPIIO_MOD, &buf)) == 1)
            n++;
        korvane_log_close(fd);
        // The loop stops at any result other than 1; only 0 together with the full count passes as
        // a complete read.
        if (rc != 0 || n != kRecords) {
            state.SkipWithError("the log did not read back whole");
            return;
        }
        benchmark::DoNotOptimize(rec);
    }
    // Both variants report the same records and uncompressed bytes, so their rates compare
    // directly.
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * (int64_t)region_plain_size);
}

void BM_logread_raw(benchmark::State &state)
{
    // Allocated outside the timed loop, so only inflating is measured.
    std::vector<unsigned char> out(1 << 20);
    for (auto _ : state) {
        if (inflate_region(out) != region_plain_size) {
            state.SkipWithError("the region did not inflate");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * (int64_t)region_plain_size);
}

BENCHMARK(BM_logread_getrecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_logread_raw)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/korvane-bench-logread-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    log_path = std::string(dir) + "/mpiio-100000.korvane";
    int status = 1;
    std::vector<unsigned char> out(1 << 20);
    if (!write_log(log_path) || !load_region(log_path)) {
        fprintf(stderr, "bench_logread: cannot build the log\n");
    } else if ((region_plain_size = inflate_region(out)) != (uint64_t)kRecords * 560) {
        // A failed inflate ends here as well, with size 0. The expected size is 100,000 records of
        // 560 bytes, 56,000,000 in all.
        fprintf(stderr, "bench_logread: the region holds %llu bytes, not %d records\n",
                (unsigned long long)region_plain_size, kRecords);
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    // Reached after success and failure alike; the file goes first because rmdir removes only
    // empty directories.
    unlink(log_path.c_str());
    rmdir(dir);
    return status;
}
