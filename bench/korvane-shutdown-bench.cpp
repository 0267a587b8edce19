// Driver of the core's shutdown benchmark.
//
//   mpiexec -n N korvane-shutdown-bench [--floor REPEATS]
//
// Initializes MPI (whose hook starts a core, which the benchmark drops), opens
// and closes one file collectively so that the MPI library has loaded its
// MPI-IO components before the first measured shutdown (an application that
// is ending has long done so), and runs korvane_shutdown_bench: with KORVANE_INTERNAL_TIMING set,
// rank 0 prints each case's title and the timing report of its shutdown to standard error, and
// every case writes a complete log where KORVANE_LOG_DIR (or the other log variables) say.
//
// With --floor, the same processes then measure the floor of the fourth case
// in the same run: the records that case creates, taken from the core's own
// record memory, merely deflated by each process and written with one
// collective MPI-IO write, REPEATS times. Rank 0 prints one line per
// repetition to standard output:
//
//   floor:all_records\t<nprocs>\t<seconds>      every process its own records
//   floor:written_records\t<nprocs>\t<seconds>  rank 0 alone, as many bytes as
//                                               the reduced records it writes
//   latency:allreduce\t<nprocs>\t<seconds>      one MPI_Allreduce of one int,
//                                               the median of 21
//
// All are times of the slowest process, like the timing report. The latency
// of one collective step says what the many collective steps of a shutdown
// cost on this machine at this process count, beside the data they move.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane-core.h"
#include "korvane-bench.h"
#include "korvane-zev.h"

namespace
{

// The bytes of every module's records once a test case is set up, in module
// order, as shutdown would hand them to the compressor. The core is released
// again without writing a log.
std::vector<char> case_records(int argc, char **argv, int test_case)
{
    std::vector<char> bytes;
    korvane_core_initialize(argc, argv);
    korvane_posix_shutdown_bench_setup(test_case);
    korvane_mpiio_shutdown_bench_setup(test_case);

    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *core = korvane_core.load();
    korvane_core.store(nullptr);
    pthread_mutex_unlock(&korvane_core_mutex);
    if (!core) return bytes;
    for (korvane_core_module *mod : core->mod_array) {
        if (!mod) continue;
        const char *start = static_cast<const char *>(mod->rec_buf_start);
        bytes.insert(bytes.end(), start, static_cast<const char *>(mod->rec_buf_p));
    }
    korvane_core_cleanup(core);
    return bytes;
}

// One collective file in the log directory, opened with the log's own hints.
MPI_File open_scratch_file(std::string &path)
{
    char name[4096] = {0};
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        const char *dir = getenv("KORVANE_LOG_DIR");
        snprintf(name, sizeof(name), "%s/korvane-shutdown-scratch.%ld", dir && *dir ? dir : "/tmp",
                 (long)getpid());
    }
    PMPI_Bcast(name, sizeof(name), MPI_CHAR, 0, MPI_COMM_WORLD);
    path = name;
    MPI_Info info;
    PMPI_Info_create(&info);
    PMPI_Info_set(info, "romio_no_indep_rw", "true");
    MPI_File fh = MPI_FILE_NULL;
    if (PMPI_File_open(MPI_COMM_WORLD, name, MPI_MODE_CREATE | MPI_MODE_WRONLY, info, &fh) !=
        MPI_SUCCESS)
        fh = MPI_FILE_NULL;
    PMPI_Info_free(&info);
    return fh;
}

// Deflates len bytes and writes the pieces of all processes back to back
// with one collective write; the slowest process's time, on rank 0.
double deflate_and_write(MPI_File fh, const char *bytes, size_t len)
{
    std::vector<char> out(compressBound(len) + 64);
    PMPI_Barrier(MPI_COMM_WORLD);
    double start = PMPI_Wtime();
    korvane_deflate_piece piece = {bytes, (int64_t)len};
    int64_t comp_sz = 0;
    if (korvane_deflate_buffer(&piece, 1, out.data(), (int64_t)out.size(), &comp_sz) != 0)
        comp_sz = 0;
    MPI_Offset send = comp_sz, end = 0;
    PMPI_Scan(&send, &end, 1, MPI_OFFSET, MPI_SUM, MPI_COMM_WORLD);
    PMPI_File_write_at_all(fh, end - comp_sz, out.data(), (int)comp_sz, MPI_BYTE,
                           MPI_STATUS_IGNORE);
    double elapsed = PMPI_Wtime() - start, slowest = 0;
    PMPI_Reduce(&elapsed, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    return slowest;
}

// The median time of one MPI_Allreduce of one int, slowest process.
double allreduce_latency(void)
{
    std::vector<double> times;
    PMPI_Barrier(MPI_COMM_WORLD);
    for (int i = 0; i < 21; i++) {
        int value = 1, sum = 0;
        double start = PMPI_Wtime();
        PMPI_Allreduce(&value, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        times.push_back(PMPI_Wtime() - start);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2], slowest = 0;
    PMPI_Reduce(&median, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    return slowest;
}

void measure_floor(int argc, char **argv, int repeats)
{
    int rank = 0, nprocs = 1;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    PMPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    const std::vector<char> records = case_records(argc, argv, 4);

    std::string path;
    MPI_File fh = open_scratch_file(path);
    int failed = fh == MPI_FILE_NULL, any_failed = 0;
    PMPI_Allreduce(&failed, &any_failed, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    if (any_failed) {
        if (rank == 0) fprintf(stderr, "korvane-shutdown-bench: cannot open %s\n", path.c_str());
        return;
    }
    for (int i = 0; i < repeats; i++) {
        double all = deflate_and_write(fh, records.data(), records.size());
        double written = deflate_and_write(fh, records.data(), rank == 0 ? records.size() : 0);
        double latency = allreduce_latency();
        if (rank == 0) {
            printf("floor:all_records\t%d\t%f\n", nprocs, all);
            printf("floor:written_records\t%d\t%f\n", nprocs, written);
            printf("latency:allreduce\t%d\t%f\n", nprocs, latency);
        }
    }
    PMPI_File_close(&fh);
    if (rank == 0) unlink(path.c_str());
}

// The MPI library sets up its MPI-IO layer on the first collective open and
// its collective-write machinery on the first collective write (several
// milliseconds at 8 processes here): one of each on a scratch file, so that
// case 1 is not charged for what any application that already used MPI-IO
// has paid.
void warm_up_mpi_io(void)
{
    std::string path;
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_File fh = open_scratch_file(path);
    int failed = fh == MPI_FILE_NULL, any_failed = 0;
    PMPI_Allreduce(&failed, &any_failed, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    if (!any_failed) {
        char byte = 0;
        PMPI_File_write_at_all(fh, rank, &byte, 1, MPI_BYTE, MPI_STATUS_IGNORE);
    }
    if (fh != MPI_FILE_NULL) PMPI_File_close(&fh);
    PMPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) unlink(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    int floor_repeats = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--floor") && i + 1 < argc) {
            floor_repeats = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: korvane-shutdown-bench [--floor REPEATS]\n");
            return 1;
        }
    }
    MPI_Init(&argc, &argv);
    warm_up_mpi_io();
    korvane_shutdown_bench(argc, argv);
    if (floor_repeats > 0) measure_floor(argc, argv, floor_repeats);
    MPI_Finalize();
    return 0;
}
