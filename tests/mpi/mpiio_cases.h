/*
 * The calls that tests/mpi/mpiio_calls.c makes, one file each, shared with
 * its test driver: which call, how many bytes, through which file position.
 * What each call must count is stated separately, in the driver.
 */
#ifndef MPIIO_CASES_H
#define MPIIO_CASES_H

enum mpiio_case_position {
    MPIIO_CASE_EXPLICIT,   /* offset argument */
    MPIIO_CASE_INDIVIDUAL, /* individual file pointer, moved there by MPI_File_seek */
    MPIIO_CASE_SHARED      /* shared file pointer, moved there by MPI_File_seek_shared */
};

/* Where each kind of call accesses its file, in bytes from the start. */
#define MPIIO_CASE_EXPLICIT_OFFSET 48
#define MPIIO_CASE_INDIVIDUAL_OFFSET 16
#define MPIIO_CASE_SHARED_OFFSET 32

struct mpiio_case {
    const char *call; /* MPI_File_<call>; also the file's name, "<call>.<rank>" */
    int is_write;
    enum mpiio_case_position position;
    long long size; /* bytes requested (MPI_BYTE elements) */
};

/* Sizes sit on both sides of the histogram's bounds. */
static const struct mpiio_case mpiio_cases[] = {
    {"read", 0, MPIIO_CASE_INDIVIDUAL, 0},
    {"read_at", 0, MPIIO_CASE_EXPLICIT, 100},
    {"read_all", 0, MPIIO_CASE_INDIVIDUAL, 101},
    {"read_at_all", 0, MPIIO_CASE_EXPLICIT, 1024},
    {"read_shared", 0, MPIIO_CASE_SHARED, 1025},
    {"read_ordered", 0, MPIIO_CASE_SHARED, 10240},
    {"read_all_begin", 0, MPIIO_CASE_INDIVIDUAL, 10241},
    {"read_at_all_begin", 0, MPIIO_CASE_EXPLICIT, 102400},
    {"read_ordered_begin", 0, MPIIO_CASE_SHARED, 102401},
    {"iread", 0, MPIIO_CASE_INDIVIDUAL, 1048576},
    {"iread_at", 0, MPIIO_CASE_EXPLICIT, 1048577},
    {"iread_shared", 0, MPIIO_CASE_SHARED, 4194304},
    {"write", 1, MPIIO_CASE_INDIVIDUAL, 100},
    {"write_at", 1, MPIIO_CASE_EXPLICIT, 101},
    {"write_all", 1, MPIIO_CASE_INDIVIDUAL, 0},
    {"write_at_all", 1, MPIIO_CASE_EXPLICIT, 1025},
    {"write_shared", 1, MPIIO_CASE_SHARED, 1024},
    {"write_ordered", 1, MPIIO_CASE_SHARED, 10241},
    {"write_all_begin", 1, MPIIO_CASE_INDIVIDUAL, 10240},
    {"write_at_all_begin", 1, MPIIO_CASE_EXPLICIT, 102401},
    {"write_ordered_begin", 1, MPIIO_CASE_SHARED, 102400},
    {"iwrite", 1, MPIIO_CASE_INDIVIDUAL, 1048577},
    {"iwrite_at", 1, MPIIO_CASE_EXPLICIT, 1048576},
    {"iwrite_shared", 1, MPIIO_CASE_SHARED, 4194305},
};
#define MPIIO_NUM_CASES ((int)(sizeof(mpiio_cases) / sizeof(mpiio_cases[0])))

/* Accesses too large to hold in memory go to a link to /dev/null, alternately
 * written and read (write_at, then read_at, per size), from a buffer that is
 * mapped but never touched. The last is above 2 GiB. */
static const long long mpiio_big_sizes[] = {10485760,   10485761,   104857600,   104857601,
                                            1073741824, 1073741825, 2147484672LL};
#define MPIIO_NUM_BIG_SIZES ((int)(sizeof(mpiio_big_sizes) / sizeof(mpiio_big_sizes[0])))

/* Access sizes written to the "access" file, in this order. */
static const int mpiio_access_pattern[] = {8, 8, 16, 16, 4};

#endif
