// The texts of the counter record kinds: print lines, diffs and descriptions
// are read by people and by scripts, so they are checked to the byte.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvane-pnetcdf-logutils.h"
#include "korvane-posix-logutils.h"
#include "records-kinds.h"

using namespace records_test;

namespace
{

// Ends each element with a newline, the last one included, because the expected texts are compared
// with output in which every line is terminated. An empty element becomes a blank line, which the
// description blocks below rely on, and an empty vector gives an empty string. So {"", "# x"}
// becomes "\n# x\n".
std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// ---- print lines ----

TEST(RecordText, PrintLinesHaveEightTabSeparatedColumns)
{
    // Value-initialisation zeroes the whole record, so only the fields set below can differ from
    // zero.
    korvane_pnetcdf_file rec{};
    // The largest 64-bit unsigned value shows that the id prints unsigned: formatted as a signed
    // number it would come out as -1. The rank on the next line is the opposite case, where -1 has
    // to keep its sign.
    rec.base_rec.id = 18446744073709551615ull;
    rec.base_rec.rank = -1;
    rec.counters[PNETCDF_INDEP_OPENS] = 5;
    rec.counters[PNETCDF_COLL_OPENS] = -1;
    rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP] = 1.5;
    rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP] = -1.0;
    // Printing keeps six decimals, so 0.0000004 rounds down to 0.000000, while 12345.6789 is
    // padded to 12345.678900.
    rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP] = 0.0000004;
    rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP] = 12345.6789;
    // The capture must exist before the print call, and finish() hands back the text only after
    // the call has run.
    korvane_test::OutputCapture out(1);
    // The casts take const off string literals. Writing through such a pointer is undefined
    // behaviour, so these calls depend on the printer only reading its path and mount arguments.
    korvane_log_print_pnetcdf_file(&rec, const_cast<char *>("/p/f.nc"), const_cast<char *>("/p"),
                                   const_cast<char *>("gpfs"));
    // The prefix supplies columns one to three (module, rank, id) and the suffix six to eight
    // (path and the two mount columns). The counter name and its value in between bring the total
    // to eight.
    const std::string prefix = "PNETCDF\t-1\t18446744073709551615\t";
    const std::string suffix = "\t/p/f.nc\t/p\tgpfs";
    // The order of the expected lines matters as much as their text: both integer counters come
    // first, then the four timestamps, even though the timestamps use a separate array with its
    // own indices.
    EXPECT_EQ(out.finish(),
              join({prefix + "PNETCDF_INDEP_OPENS\t5" + suffix,
                    prefix + "PNETCDF_COLL_OPENS\t-1" + suffix,
                    prefix + "PNETCDF_F_OPEN_START_TIMESTAMP\t1.500000" + suffix,
                    prefix + "PNETCDF_F_CLOSE_START_TIMESTAMP\t-1.000000" + suffix,
                    prefix + "PNETCDF_F_OPEN_END_TIMESTAMP\t0.000000" + suffix,
                    prefix + "PNETCDF_F_CLOSE_END_TIMESTAMP\t12345.678900" + suffix}));
}

// Every kind prints its counters, then its floating counters, in index order,
// under its own module name; POSIX_RENAMED_FROM holds a record id and prints
// unsigned.
TEST(RecordText, EveryKindPrintsEveryCounterInIndexOrder)
{
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        // The record is a plain byte buffer sized for its kind, so one loop can serve every record
        // struct. The vector owns the bytes and has to stay alive while the printer reads them.
        std::vector<unsigned char> rec = sample_record(k);
        // Counter i gets -(i + 1), so the values run -1, -2, -3 and so on. Each is distinct, which
        // exposes a line that takes its value from the wrong index, and each is negative, which
        // exposes a wrong choice between signed and unsigned printing.
        for (int i = 0; i < k.counters; i++)
            set_counter(k, rec.data(), i, -(i + 1));
        std::vector<std::string> lines;
        // The rank 3 and this id are the ones expected from sample_record, and the path, mount
        // point and file system in the lines below are the ones printed() uses when called without
        // them. Changing any of those defaults means changing the literals here too.
        const std::string prefix = std::string(k.print_name) + "\t3\t72623859790382856\t";
        for (int i = 0; i < k.counters; i++) {
            // Converting a negative number to uint64_t wraps modulo 2^64, so for i = 2 the value
            // -3 is expected as 18446744073709551613. A kind without such a counter must hold an
            // unsigned_counter outside 0 to counters - 1, or one of its lines would be expected in
            // the wrong form.
            const std::string value = i == k.unsigned_counter
                                          ? std::to_string(static_cast<uint64_t>(-(i + 1)))
                                          : std::to_string(-(i + 1));
            lines.push_back(prefix + k.counter_names[i] + "\t" + value + "\t/f\t/mnt\tlustre");
        }
        for (int i = 0; i < k.fcounters; i++) {
            char value[64];
            // The floating values follow the pattern of sample_record, which this test leaves
            // untouched: 0.250000, 1.750000, 3.250000 and so on. Multiples of 0.25 are exact in
            // binary, so rounding can't disturb the comparison.
            std::snprintf(value, sizeof value, "%.6f", 0.25 + 1.5 * i);
            lines.push_back(prefix + k.fcounter_names[i] + "\t" + value + "\t/f\t/mnt\tlustre");
        }
        EXPECT_EQ(printed(k, rec.data()), join(lines));
    }
}

// Each name table carries one entry beyond the real counters, and this test reads it at the index
// equal to the count. If a counter were added without its name, or the count and table got out of
// step otherwise, a different string would sit there and the names printed for later counters
// would be shifted.
TEST(RecordText, NameTablesEndWithTheCountEnumerator)
{
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        // The module prefix is cut from the first integer counter's name at its first underscore:
        // PNETCDF_INDEP_OPENS gives PNETCDF, so the final entries must be PNETCDF_NUM_INDICES and
        // PNETCDF_F_NUM_INDICES. The floating table is checked with this same prefix, not with one
        // from its own names.
        const std::string prefix = k.counter_names[0];
        EXPECT_EQ(std::string(k.counter_names[k.counters]),
                  prefix.substr(0, prefix.find('_')) + "_NUM_INDICES");
        EXPECT_EQ(std::string(k.fcounter_names[k.fcounters]),
                  prefix.substr(0, prefix.find('_')) + "_F_NUM_INDICES");
    }
}

// ---- diff ----

TEST(RecordText, DiffOfARecordWithItselfPrintsNothing)
{
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        // The same buffer is passed for both sides below. Silence can be expected only while the
        // sample holds no NaN, since a NaN counter counts as different even from itself.
        std::vector<unsigned char> rec = sample_record(k);
        korvane_test::OutputCapture out(1);
        k.funcs->log_print_diff(rec.data(), const_cast<char *>("a"), rec.data(),
                                const_cast<char *>("b"));
        EXPECT_EQ(out.finish(), "");
    }
}

// A null record on one side means there is nothing to compare with, so the whole of the other
// record is printed under that side's sign: minus for the first argument, plus for the second. The
// expected text is built from the ordinary print output, which ties the two formats together.
TEST(RecordText, DiffAgainstNothingPrintsEveryCounterWithItsSign)
{
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        std::vector<unsigned char> rec = sample_record(k);
        // The diff lines are the print lines with empty mount columns.
        std::string lines = printed(k, rec.data(), "/n", "", "");
        // Both expectations are built in one pass over the same lines, so they differ only in
        // their sign.
        std::string minus, plus;
        size_t start = 0;
        // The condition both finds the next newline and ends the loop when none is left. The
        // length nl + 1 - start keeps the newline in the piece: for "a\nb\n" the first piece is
        // "a\n", start moves to 2, and minus ends up as "- a\n- b\n". Text after a final newline
        // would be dropped, so this needs terminated lines.
        for (size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
            minus += "- " + lines.substr(start, nl + 1 - start);
            plus += "+ " + lines.substr(start, nl + 1 - start);
        }
        {
            // The inner braces end this capture before the next one starts, so the two calls can't
            // mix their output.
            korvane_test::OutputCapture out(1);
            // The name given for the missing side, here "other", must not show up anywhere in the
            // output; each expected line carries the path of the record that exists.
            k.funcs->log_print_diff(rec.data(), const_cast<char *>("/n"), nullptr,
                                    const_cast<char *>("other"));
            EXPECT_EQ(out.finish(), minus);
        }
        {
            korvane_test::OutputCapture out(1);
            k.funcs->log_print_diff(nullptr, const_cast<char *>("other"), rec.data(),
                                    const_cast<char *>("/n"));
            EXPECT_EQ(out.finish(), plus);
        }
    }
}

// Covers the cases of a counter present on both sides: differing integers, equal integers, NaN and
// equal floating values. Everything else stays zero in both records and has to be silent, so an
// unwanted line would break the exact match.
TEST(RecordText, DiffPrintsBothSidesOfEachDifferingCounter)
{
    korvane_posix_file a{}, b{};
    a.base_rec.id = b.base_rec.id = 9;
    // The differing ranks produce no lines of their own. They show that each line takes the rank
    // of its own side, 0 after the minus and 1 after the plus.
    a.base_rec.rank = 0;
    b.base_rec.rank = 1;
    a.counters[POSIX_READS] = 4;
    b.counters[POSIX_READS] = 5;
    a.counters[POSIX_RENAMED_FROM] = b.counters[POSIX_RENAMED_FROM] = -2; // equal: silent
    a.fcounters[POSIX_F_READ_TIME] = NAN;                                 // NaN always differs
    b.fcounters[POSIX_F_READ_TIME] = NAN;
    // Equal values that aren't zero must be silent too, so the diff can't simply print whatever
    // has been set.
    a.fcounters[POSIX_F_META_TIME] = b.fcounters[POSIX_F_META_TIME] = 0.5;
    korvane_test::OutputCapture out(1);
    korvane_log_print_posix_file_diff(&a, const_cast<char *>("x"), &b, const_cast<char *>("y"));
    // Each differing counter gives a minus line directly followed by its plus line, rather than
    // all of one side before the other, and integer counters precede floating ones. The path is
    // followed by two empty columns, so the tabs at the end are part of the format.
    EXPECT_EQ(out.finish(), "- POSIX\t0\t9\tPOSIX_READS\t4\tx\t\t\n"
                            "+ POSIX\t1\t9\tPOSIX_READS\t5\ty\t\t\n"
                            "- POSIX\t0\t9\tPOSIX_F_READ_TIME\tnan\tx\t\t\n"
                            "+ POSIX\t1\t9\tPOSIX_F_READ_TIME\tnan\ty\t\t\n");
}

// The diff has to make the same signedness choice as the plain print. Stored as -1, the id reads
// as 2^64 - 1, or 18446744073709551615, while the zero on the other side looks the same either
// way.
TEST(RecordText, DiffPrintsARecordIdCounterUnsigned)
{
    korvane_posix_file a{}, b{};
    a.counters[POSIX_RENAMED_FROM] = -1;
    korvane_test::OutputCapture out(1);
    korvane_log_print_posix_file_diff(&a, const_cast<char *>("x"), &b, const_cast<char *>("y"));
    EXPECT_EQ(out.finish(), "- POSIX\t0\t0\tPOSIX_RENAMED_FROM\t18446744073709551615\tx\t\t\n"
                            "+ POSIX\t0\t0\tPOSIX_RENAMED_FROM\t0\ty\t\t\n");
}

// ---- descriptions ----

const std::vector<std::string> posix_body = {
    "",
    "# description of POSIX counters:",
    "#   POSIX_*: posix operation counts.",
    "#   READS,WRITES,OPENS,SEEKS,STATS,MMAPS,SYNCS,FILENOS,DUPS are types of operations.",
    "#   POSIX_RENAME_SOURCES/TARGETS: total count file was source or target of a rename "
    "operation",
    "#   POSIX_RENAMED_FROM: Korvane record ID of the first rename source, if file was a rename "
    "target",
    "#   POSIX_MODE: mode that file was opened in.",
    "#   POSIX_BYTES_*: total bytes read and written.",
    "#   POSIX_MAX_BYTE_*: highest offset byte read and written.",
    "#   POSIX_CONSEC_*: number of exactly adjacent reads and writes.",
    "#   POSIX_SEQ_*: number of reads and writes from increasing offsets.",
    "#   POSIX_RW_SWITCHES: number of times access alternated between read and write.",
    "#   POSIX_*_ALIGNMENT: memory and file alignment.",
    "#   POSIX_*_NOT_ALIGNED: number of reads and writes that were not aligned.",
    "#   POSIX_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   POSIX_SIZE_*_*: histogram of read and write access sizes.",
    "#   POSIX_STRIDE*_STRIDE: the four most common strides detected.",
    "#   POSIX_STRIDE*_COUNT: count of the four most common strides.",
    "#   POSIX_ACCESS*_ACCESS: the four most common access sizes.",
    "#   POSIX_ACCESS*_COUNT: count of the four most common access sizes.",
    "#   POSIX_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   POSIX_*_RANK_BYTES: bytes transferred by the fastest and slowest ranks (for shared "
    "files).",
    "#   POSIX_F_*_START_TIMESTAMP: timestamp of first open/read/write/close.",
    "#   POSIX_F_*_END_TIMESTAMP: timestamp of last open/read/write/close.",
    "#   POSIX_F_READ/WRITE/META_TIME: cumulative time spent in read, write, or metadata "
    "operations.",
    "#   POSIX_F_MAX_*_TIME: duration of the slowest read and write operations.",
    "#   POSIX_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   POSIX_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};
// Expected for version 1 only. Its leading empty string, like that of the other blocks, becomes
// the blank line that sets it apart from the text before it.
const std::vector<std::string> posix_a = {
    "",
    "# WARNING: POSIX module log format version 1 has the following limitations:",
    "# - Korvane version 3.1.0 and earlier had only partial instrumentation of stdio stream I/O "
    "functions.",
    "#   File records with stdio counters present will be omitted from output.",
    "#   Use korvane-logutils < 3.1.0 to retrieve those records.",
};
// Applies to versions 1 and 2, so version 1 prints it after its own block. The tab after the hash
// sign is part of the checked bytes.
const std::vector<std::string> posix_b = {
    "",
    "# WARNING: POSIX module log format version <=2 has the following limitations:",
    "# - No support for the following timers:",
    "# \t- POSIX_F_CLOSE_START_TIMESTAMP",
    "# \t- POSIX_F_OPEN_END_TIMESTAMP",
};
// Applies to versions 1 to 3 and comes last in each of them.
const std::vector<std::string> posix_c = {
    "",
    "# WARNING: POSIX module log format version <=3 has the following limitations:",
    "# - No support for the following counters to properly instrument dup, fileno, and rename "
    "operations:",
    "# \t- POSIX_FILENOS",
    "# \t- POSIX_DUPS",
    "# \t- POSIX_RENAME_SOURCES",
    "# \t- POSIX_RENAME_TARGETS",
    "# \t- POSIX_RENAMED_FROM",
};
// Belongs to version 4 alone and isn't added to the older texts. The empty string in the middle
// separates two warnings that appear together.
const std::vector<std::string> posix_d = {
    "",
    "# WARNING: POSIX_OPENS counter includes both POSIX_FILENOS and POSIX_DUPS counts",
    "",
    "# WARNING: POSIX counters related to file offsets may be incorrect if a file is "
    "simultaneously accessed by both POSIX and STDIO (e.g., using fileno())",
    "# \t- Affected counters include: MAX_BYTE_{READ|WRITTEN}, CONSEC_{READS|WRITES}, "
    "SEQ_{READS|WRITES}, {MEM|FILE}_NOT_ALIGNED, STRIDE*_STRIDE",
};

// Common to all three MPIIO versions tested; version 3 prints this and nothing more.
const std::vector<std::string> mpiio_body = {
    "",
    "# description of MPIIO counters:",
    "#   MPIIO_INDEP_*: MPI independent operation counts.",
    "#   MPIIO_COLL_*: MPI collective operation counts.",
    "#   MPIIO_SPLIT_*: MPI split collective operation counts.",
    "#   MPIIO_NB_*: MPI non blocking operation counts.",
    "#   READS,WRITES,and OPENS are types of operations.",
    "#   MPIIO_SYNCS: MPI file sync operation counts.",
    "#   MPIIO_HINTS: number of times MPI hints were used.",
    "#   MPIIO_VIEWS: number of times MPI file views were used.",
    "#   MPIIO_MODE: MPI-IO access mode that file was opened with.",
    "#   MPIIO_BYTES_*: total bytes read and written at MPI-IO layer.",
    "#   MPIIO_RW_SWITCHES: number of times access alternated between read and write.",
    "#   MPIIO_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   MPIIO_SIZE_*_AGG_*: histogram of MPI datatype total sizes for read and write operations.",
    "#   MPIIO_ACCESS*_ACCESS: the four most common total access sizes.",
    "#   MPIIO_ACCESS*_COUNT: count of the four most common total access sizes.",
    "#   MPIIO_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   MPIIO_*_RANK_BYTES: total bytes transferred at MPI-IO layer by the fastest and slowest "
    "ranks (for shared files).",
    "#   MPIIO_F_*_START_TIMESTAMP: timestamp of first MPI-IO open/read/write/close.",
    "#   MPIIO_F_*_END_TIMESTAMP: timestamp of last MPI-IO open/read/write/close.",
    "#   MPIIO_F_READ/WRITE/META_TIME: cumulative time spent in MPI-IO read, write, or metadata "
    "operations.",
    "#   MPIIO_F_MAX_*_TIME: duration of the slowest MPI-IO read and write operations.",
    "#   MPIIO_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   MPIIO_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};
// Printed for version 1 only, ahead of the block that versions 1 and 2 share.
const std::vector<std::string> mpiio_v1 = {
    "",
    "# WARNING: MPIIO module log format version 1 has the following limitations:",
    "# - MPIIO_F_WRITE_START_TIMESTAMP may not be accurate.",
};
// The list entries here use a dash and a space without the tab seen in some other blocks. Such
// differences between modules must be kept, since the comparison is exact.
const std::vector<std::string> mpiio_v2 = {
    "",
    "# WARNING: MPIIO module log format version <=2 does not support the following counters:",
    "# - MPIIO_F_CLOSE_START_TIMESTAMP",
    "# - MPIIO_F_OPEN_END_TIMESTAMP",
};

// Version 0 is expected to print just this body, because neither warning block applies to it.
const std::vector<std::string> stdio_body = {
    "",
    "# description of STDIO counters:",
    "#   STDIO_{OPENS|FDOPENS|WRITES|READS|SEEKS|FLUSHES} are types of operations.",
    "#   STDIO_BYTES_*: total bytes read and written.",
    "#   STDIO_MAX_BYTE_*: highest offset byte read and written.",
    "#   STDIO_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   STDIO_*_RANK_BYTES: bytes transferred by the fastest and slowest ranks (for shared "
    "files).",
    "#   STDIO_F_*_START_TIMESTAMP: timestamp of the first call to that type of function.",
    "#   STDIO_F_*_END_TIMESTAMP: timestamp of the completion of the last call to that type of "
    "function.",
    "#   STDIO_F_*_TIME: cumulative time spent in different types of functions.",
    "#   STDIO_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   STDIO_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};
// The STDIO blocks don't accumulate as the POSIX ones do: version 1 gets this block and not the
// next one.
const std::vector<std::string> stdio_v1 = {
    "",
    "# WARNING: STDIO module log format version 1 has the following limitations:",
    "# - No support for properly instrumenting fdopen operations (STDIO_FDOPENS)",
};
// Expected for version 2 only, with two warnings in one block and a blank line between them.
const std::vector<std::string> stdio_v2 = {
    "",
    "# WARNING: STDIO_OPENS counter includes STDIO_FDOPENS count",
    "",
    "# WARNING: STDIO counters related to file offsets may be incorrect if a file is "
    "simultaneously accessed by both STDIO and POSIX (e.g., using fdopen())",
    "# \t- Affected counters include: MAX_BYTE_{READ|WRITTEN}",
};

// The heading says HDF5 rather than H5F, and the dataset description opens with the same heading,
// so only the counter lines tell the two apart.
const std::vector<std::string> h5f_body = {
    "",
    "# description of HDF5 counters:",
    "#   H5F_OPENS: HDF5 file open/create operation counts.",
    "#   H5F_FLUSHES: HDF5 file flush operation counts.",
    "#   H5F_USE_MPIIO: flag indicating whether MPI-IO was used to access this file.",
    "#   H5F_F_*_START_TIMESTAMP: timestamp of first HDF5 file open/close.",
    "#   H5F_F_*_END_TIMESTAMP: timestamp of last HDF5 file open/close.",
    "#   H5F_F_META_TIME: cumulative time spent in HDF5 metadata operations.",
};
const std::vector<std::string> h5f_v1 = {
    "",
    "# WARNING: H5F module log format version 1 does not support the following counters:",
    "# - H5F_F_CLOSE_START_TIMESTAMP",
    "# - H5F_F_OPEN_END_TIMESTAMP",
};
// Shared by versions 1 and 2. These entries have a tab before the dash while those of the version
// 1 block don't, so both kinds of spacing occur in the text for version 1.
const std::vector<std::string> h5f_v2 = {
    "",
    "# WARNING: H5F module log format version <=2 does not support the following counters:",
    "# \t- H5F_FLUSHES",
    "# \t- H5F_USE_MPIIO",
    "# \t- H5F_F_META_TIME",
};

// The whole expected text for this module: both versions tested, 1 and 7, print it without any
// warning.
const std::vector<std::string> h5d_body = {
    "",
    "# description of HDF5 counters:",
    "#   H5D_OPENS: HDF5 dataset open/create operation counts.",
    "#   H5D_READS: HDF5 dataset read operation counts.",
    "#   H5D_WRITES: HDF5 dataset write operation counts.",
    "#   H5D_FLUSHES: HDF5 dataset flush operation counts.",
    "#   H5D_BYTES_*: total bytes read and written at HDF5 dataset layer.",
    "#   H5D_RW_SWITCHES: number of times access alternated between read and write.",
    "#   H5D_*_SELECTS: number of different access selections (regular/irregular hyperslab or "
    "points).",
    "#   H5D_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   H5D_SIZE_*_AGG_*: histogram of H5D total access sizes for read and write operations.",
    "#   H5D_ACCESS*_*: the four most common total accesses, in terms of size and length/stride "
    "(in last 5 dimensions).",
    "#   H5D_ACCESS*_COUNT: count of the four most common total access sizes.",
    "#   H5D_DATASPACE_NDIMS: number of dimensions in dataset's dataspace.",
    "#   H5D_DATASPACE_NPOINTS: number of points in dataset's dataspace.",
    "#   H5D_DATATYPE_SIZE: size of each dataset element.",
    "#   H5D_CHUNK_SIZE_D*: chunk size in last 5 dimensions of dataset.",
    "#   H5D_USE_MPIIO_COLLECTIVE: flag indicating whether MPI-IO collectives were used to access "
    "this dataset.",
    "#   H5D_USE_DEPRECATED: flag indicating whether deprecated H5D calls were used.",
    "#   H5D_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "datasets).",
    "#   H5D_*_RANK_BYTES: total bytes transferred at H5D layer by the fastest and slowest ranks "
    "(for shared datasets).",
    "#   H5D_F_*_START_TIMESTAMP: timestamp of first HDF5 dataset open/read/write/close.",
    "#   H5D_F_*_END_TIMESTAMP: timestamp of last HDF5 datset open/read/write/close.",
    "#   H5D_F_READ/WRITE/META_TIME: cumulative time spent in H5D read, write, or metadata "
    "operations.",
    "#   H5D_F_MAX_*_TIME: duration of the slowest H5D read and write operations.",
    "#   H5D_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared datasets).",
    "#   H5D_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared datasets).",
};

const std::vector<std::string> pnetcdf_body = {
    "",
    "# description of PNETCDF counters:",
    "#   PNETCDF_INDEP_OPENS: PNETCDF independent file open operation counts.",
    "#   PNETCDF_COLL_OPENS: PNETCDF collective file open operation counts.",
    "#   PNETCDF_F_*_START_TIMESTAMP: timestamp of first PNETCDF file open/close.",
    "#   PNETCDF_F_*_END_TIMESTAMP: timestamp of last PNETCDF file open/close.",
};
// Version 1 adds these four lines to the six of the body, ten in all, and version 2 leaves them
// out.
const std::vector<std::string> pnetcdf_v1 = {
    "",
    "# WARNING: PNETCDF module log format version 1 does not support the following counters:",
    "# - PNETCDF_F_CLOSE_START_TIMESTAMP",
    "# - PNETCDF_F_OPEN_END_TIMESTAMP",
};

// Printed alike for versions 1 and 2, with no warning block for either.
const std::vector<std::string> bgq_body = {
    "",
    "# description of BGQ counters:",
    "#   BGQ_CSJOBID: BGQ control system job ID.",
    "#   BGQ_NNODES: number of BGQ compute nodes for this job.",
    "#   BGQ_RANKSPERNODE: number of MPI ranks per compute node.",
    "#   BGQ_DDRPERNODE: size in MB of DDR3 per compute node.",
    "#   BGQ_INODES: number of BGQ I/O nodes for this job.",
    "#   BGQ_*NODES: dimension of A, B, C, D, & E dimensions of torus.",
    "#   BGQ_TORUSENABLED: which dimensions of the torus are enabled.",
    "#   BGQ_F_TIMESTAMP: timestamp when the BGQ data was collected.",
};

// One expected description: which module's function table to call, with which version, and the
// blocks that should come out. The label and the table are only pointed to and must outlive the
// case, while the blocks are held as copies.
struct description_case {
    const char *label;
    const korvane_mod_logutil_funcs *funcs;
    int version;
    // The blocks are joined in the order listed, so that order is the expected order of the
    // output, with the module's body first.
    std::vector<std::vector<std::string>> blocks;
};

// Runs each module's description over the versions at which its warnings change. The whole text is
// compared, so a warning that is missing, extra or out of place fails just as a misspelt one does.
TEST(RecordText, DescriptionsCarryTheWarningsOfTheirVersion)
{
    // The POSIX rows show the pattern: version 1 has three warning blocks, 2 has two, 3 has one,
    // and 4 swaps the last for a block of its own. When a new version changes the warnings, it
    // needs a row here, and a block that still applies to older versions must stay in their rows.
    const std::vector<description_case> cases = {
        {"POSIX 1", &posix_logutils, 1, {posix_body, posix_a, posix_b, posix_c}},
        {"POSIX 2", &posix_logutils, 2, {posix_body, posix_b, posix_c}},
        {"POSIX 3", &posix_logutils, 3, {posix_body, posix_c}},
        {"POSIX 4", &posix_logutils, 4, {posix_body, posix_d}},
        {"MPIIO 1", &mpiio_logutils, 1, {mpiio_body, mpiio_v1, mpiio_v2}},
        {"MPIIO 2", &mpiio_logutils, 2, {mpiio_body, mpiio_v2}},
        {"MPIIO 3", &mpiio_logutils, 3, {mpiio_body}},
        {"STDIO 0", &stdio_logutils, 0, {stdio_body}},
        {"STDIO 1", &stdio_logutils, 1, {stdio_body, stdio_v1}},
        {"STDIO 2", &stdio_logutils, 2, {stdio_body, stdio_v2}},
        {"H5F 1", &hdf5_file_logutils, 1, {h5f_body, h5f_v1, h5f_v2}},
        {"H5F 2", &hdf5_file_logutils, 2, {h5f_body, h5f_v2}},
        {"H5F 3", &hdf5_file_logutils, 3, {h5f_body}},
        {"H5D 1", &hdf5_dataset_logutils, 1, {h5d_body}},
        {"H5D 7", &hdf5_dataset_logutils, 7, {h5d_body}},
        {"PNETCDF 1", &pnetcdf_logutils, 1, {pnetcdf_body, pnetcdf_v1}},
        {"PNETCDF 2", &pnetcdf_logutils, 2, {pnetcdf_body}},
        {"BGQ 1", &bgq_logutils, 1, {bgq_body}},
        {"BGQ 2", &bgq_logutils, 2, {bgq_body}},
    };
    for (const description_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string expected;
        // Nothing is inserted between blocks; the blank line comes from the empty string that
        // starts each one. For PNETCDF 1 the result is the body, a blank line and then the
        // warning.
        for (const auto &block : c.blocks)
            expected += join(block);
        // A fresh capture for each case keeps the text of one description out of the next
        // comparison.
        korvane_test::OutputCapture out(1);
        c.funcs->log_print_description(c.version);
        EXPECT_EQ(out.finish(), expected);
    }
}

} // namespace
