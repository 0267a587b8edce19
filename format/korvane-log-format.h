/*
 * The Korvane log format: the only contract between the runtime that writes a
 * log at the end of a job and the util library that reads, upgrades and
 * rewrites it. Every structure here is laid out byte for byte as it is stored;
 * the static assertions at the end keep the compiler from drifting away from
 * the stored layout.
 *
 * Valid C99 and C++; no functions, only types, constants and two tables.
 */
#ifndef KORVANE_LOG_FORMAT_H
#define KORVANE_LOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_LOG_FORMAT_VERSION "3.21"
#define KORVANE_LOG_MAGIC ((int64_t)6567223)
#define KORVANE_MAX_MODULES 16

/* Region ids: the header (also "no region yet" in a stream state), the job
 * region, the name-record region; a module region's id is its module id. */
#define KORVANE_REGION_HEADER (-3)
#define KORVANE_REGION_JOB (-2)
#define KORVANE_REGION_NAMES (-1)

#define KORVANE_JOB_METADATA_SIZE 1024
#define KORVANE_EXE_TEXT_MAX 3031
#define KORVANE_JOB_REGION_MAX 4096
#define KORVANE_HEADER_SIZE 360
#define KORVANE_MAX_NAME_LEN 4096

typedef uint64_t korvane_record_id;

/* Extent of one region: absolute file offset and length in file bytes. A
 * length of 0 means the region is absent whatever the offset says. */
struct korvane_log_map {
    uint64_t off;
    uint64_t len;
};

enum korvane_comp_type {
    KORVANE_ZLIB_COMP = 0,
    KORVANE_BZIP2_COMP = 1,
    KORVANE_NO_COMP = 2
};

typedef enum {
    KORVANE_NULL_MOD = 0,
    KORVANE_POSIX_MOD = 1,
    KORVANE_MPIIO_MOD = 2,
    KORVANE_H5F_MOD = 3,
    KORVANE_H5D_MOD = 4,
    KORVANE_PNETCDF_MOD = 5,
    KORVANE_BGQ_MOD = 6,
    KORVANE_LUSTRE_MOD = 7,
    KORVANE_STDIO_MOD = 8,
    ZEV_POSIX_MOD = 9,
    ZEV_MPIIO_MOD = 10,
    KORVANE_MDHIM_MOD = 11
} korvane_module_id;

/* Number of module ids that have a module (0..11); slots 12..15 of a header
 * exist but belong to no module. */
#define KORVANE_KNOWN_MODULES 12

/* The fixed 360-byte header at offset 0, never compressed, written last. */
struct korvane_header {
    char version_string[8];
    int64_t magic_nr;
    uint8_t comp_type;
    uint8_t padding[3];
    uint32_t partial_flag;
    struct korvane_log_map name_map;
    struct korvane_log_map mod_map[KORVANE_MAX_MODULES];
    uint32_t mod_ver[KORVANE_MAX_MODULES];
};

/* The job record: first 1064 bytes of the job region, followed there by the
 * executable-and-mount text. */
struct korvane_job {
    int64_t uid;
    int64_t start_time;
    int64_t end_time;
    int64_t nprocs;
    int64_t jobid;
    char metadata[KORVANE_JOB_METADATA_SIZE];
};

/* Current form of a name record: the id, then the NUL-terminated name. The
 * record is 9 + strlen(name) bytes; the one-byte array is the first byte of
 * the name (the structure is only ever used through pointers). */
struct korvane_name_record {
    korvane_record_id id;
    char name[1];
};

/* Prefix of every module record. rank -1 stands for all processes. */
struct korvane_base_record {
    korvane_record_id id;
    int64_t rank;
};

/* Module names and current record versions, indexed by module id; entries
 * 12..15 are null / 0. Made from the registry of kinds (korvane-kinds.h) in
 * one small unit that both the runtime and the util library are built with. */
extern const char *const korvane_module_names[KORVANE_MAX_MODULES];
extern const int korvane_module_versions[KORVANE_MAX_MODULES];

#ifdef __cplusplus
} /* extern "C" */
#define KORVANE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KORVANE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

KORVANE_STATIC_ASSERT(sizeof(struct korvane_log_map) == 16, "log map is 16 bytes");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_header) == 360, "header is 360 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, magic_nr) == 8, "magic at 8");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, comp_type) == 16, "comp type at 16");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, partial_flag) == 20, "partial flag at 20");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, name_map) == 24, "name map at 24");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, mod_map) == 40, "module maps at 40");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_header, mod_ver) == 296, "module versions at 296");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_job) == 1064, "job record is 1064 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_job, metadata) == 40, "metadata at 40");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_name_record, name) == 8, "name at 8");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_base_record) == 16, "base record is 16 bytes");
KORVANE_STATIC_ASSERT(KORVANE_JOB_REGION_MAX == 1064 + KORVANE_EXE_TEXT_MAX + 1,
                      "job region is the record plus the text and its NUL");

#endif /* KORVANE_LOG_FORMAT_H */
