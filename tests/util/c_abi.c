/*
 * The util library from C: every public header compiles as C99, and a log
 * written and read through the C entry points round-trips. Exit status 0 on
 * success; each failed check prints its line and makes the status 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvane-codec.h"
#include "korvane-hash.h"
#include "korvane-kinds.h"
#include "korvane-log-format.h"
#include "korvane-log-print.h"
#include "korvane-log-reader.h"
#include "korvane-logutils.h"

/* main first compares constants and tables, then builds a job, a mount, a hashed name and a record
   that carries the name's id, writes them through one handle and reads them back through a second.
   The last checks cover the error state of a handle and of a failed open. CHECK counts in failures
   and lets the run go on; only a log that cannot be created or opened ends it early. */
static int failures = 0;

/* cond is evaluated once, so a call with effects may stand in it, and unlike assert it stays
   active under NDEBUG. The do-while makes the macro a single statement. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* Returns the head of the table, which changes when the table was empty, so the caller must store
   the result. free_names releases both allocations. */
static struct korvane_name_record_ref *add_name(struct korvane_name_record_ref *table,
                                                const char *name)
{
    size_t len = strlen(name);
    /* The name is stored behind the id in the same block, with one byte for its NUL. */
    struct korvane_name_record *rec = malloc(sizeof(korvane_record_id) + len + 1);
    struct korvane_name_record_ref *ref = calloc(1, sizeof *ref);
    rec->id = korvane_hash(name, len, 0);
    memcpy(rec->name, name, len + 1);
    ref->name_record = rec;
    /* uthash keeps the pointer to the key, not a copy, so rec must live as long as its entry. */
    HASH_ADD_KEYPTR(hlink, table, &rec->id, sizeof rec->id, ref);
    return table;
}

/* Takes the address of the head because deleting the last entry sets it to NULL. An empty table is
   fine. */
static void free_names(struct korvane_name_record_ref **table)
{
    struct korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, *table, ref, tmp)
    {
        /* The entry leaves the table before its memory goes, since uthash still reads the links in
           it; tmp already holds the next one. */
        HASH_DELETE(hlink, *table, ref);
        free(ref->name_record);
        free(ref);
    }
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "c_abi.korvane";
    struct korvane_job job;
    struct korvane_mnt_info mnt;
    struct korvane_name_record_ref *names = NULL, *back_names = NULL;
    struct korvane_base_record rec = {0, 3};
    struct korvane_mod_info *mods = NULL;
    struct korvane_mnt_info *mounts = NULL;
    int count = 0;
    char exe[4096];
    uint64_t v = 0x0102030405060708ull;
    korvane_fd fd;

    swap64(&v);
    CHECK(v == 0x0807060504030201ull);
    CHECK(sizeof(struct korvane_header) == 360);
    CHECK(korvane_module_versions[KORVANE_POSIX_MOD] == 4);
    CHECK(strcmp(korvane_module_names[KORVANE_MPIIO_MOD], "MPI-IO") == 0);
    /* The registry of kinds from C: the same names, versions and shapes. */
    CHECK(strcmp(korvane_kinds[KORVANE_MPIIO_MOD].name, "MPI-IO") == 0);
    CHECK(korvane_kinds[KORVANE_POSIX_MOD].version == korvane_module_versions[KORVANE_POSIX_MOD]);
    CHECK(korvane_kinds[KORVANE_POSIX_MOD].counter_count == POSIX_NUM_INDICES);
    /* The cast avoids comparing a signed with an unsigned value. */
    CHECK(korvane_kinds[KORVANE_POSIX_MOD].rec_size == (int)sizeof(struct korvane_posix_file));
    CHECK(korvane_kinds[KORVANE_LUSTRE_MOD].shape == KORVANE_SHAPE_COUNTED_TAIL);
    CHECK(korvane_kinds[ZEV_MPIIO_MOD].shape == KORVANE_SHAPE_TRACE);
    CHECK(korvane_kinds[KORVANE_KNOWN_MODULES].shape == KORVANE_SHAPE_NONE);

    memset(&job, 0, sizeof job);
    job.nprocs = 8;
    strcpy(job.metadata, "lang=c");
    memset(&mnt, 0, sizeof mnt);
    strcpy(mnt.mnt_type, "xfs");
    strcpy(mnt.mnt_path, "/data");
    names = add_name(names, "/data/in.dat");
    /* Ties the record to the name; the id read back from the name table is compared with it. */
    rec.id = names->name_record->id;

    /* Removes a file left by an earlier run. When there is none, unlink fails and that does not
       matter. */
    unlink(path);
    fd = korvane_log_create(path, KORVANE_ZLIB_COMP, 0);
    CHECK(fd != NULL);
    if (!fd) return 1;
    CHECK(korvane_log_put_job(fd, &job) == 0);
    CHECK(korvane_log_put_exe(fd, "./c_abi") == 0);
    CHECK(korvane_log_put_mounts(fd, &mnt, 1) == 0);
    CHECK(korvane_log_put_namehash(fd, names) == 0);
    /* The last argument is the module version, which the module list must give back as 1. */
    CHECK(korvane_log_put_mod(fd, KORVANE_NULL_MOD, &rec, sizeof rec, 1) == 0);
    korvane_log_close(fd);

    fd = korvane_log_open(path);
    CHECK(fd != NULL);
    if (!fd) return 1;
    /* Cleared so that the values checked next can only come from the log. */
    memset(&job, 0, sizeof job);
    CHECK(korvane_log_get_job(fd, &job) == 0);
    CHECK(job.nprocs == 8);
    /* The text was stored without a newline and comes back with one. */
    CHECK(strcmp(job.metadata, "lang=c\n") == 0);
    memset(exe, 0, sizeof exe);
    CHECK(korvane_log_get_exe(fd, exe) == 0);
    CHECK(strcmp(exe, "./c_abi") == 0);
    CHECK(korvane_log_get_mounts(fd, &mounts, &count) == 0);
    CHECK(count == 1 && strcmp(mounts[0].mnt_path, "/data") == 0);
    /* The array was allocated by the library and belongs to the caller, like mods below. */
    free(mounts);
    CHECK(korvane_log_get_namehash(fd, &back_names) == 0);
    CHECK(HASH_CNT(hlink, back_names) == 1);
    CHECK(back_names && back_names->name_record->id == rec.id);
    /* Must come after the check of the name's id, which still needs rec.id. */
    memset(&rec, 0, sizeof rec);
    CHECK(korvane_log_get_mod(fd, KORVANE_NULL_MOD, &rec, sizeof rec) == (int)sizeof rec);
    CHECK(rec.rank == 3);
    korvane_log_get_modules(fd, &mods, &count);
    CHECK(count == 1 && mods[0].idx == KORVANE_NULL_MOD && mods[0].ver == 1);
    free(mods);
    CHECK(mod_logutils[KORVANE_NULL_MOD] == NULL);
    /* Failures are values: the status of the handle, the last error of an
     * open. */
    CHECK(strcmp(korvane_log_error(fd), "") == 0);
    /* 16 is no valid module id; the call returns -1 and leaves its message and code in the handle
       until they are cleared. */
    CHECK(korvane_log_get_mod(fd, (korvane_module_id)16, &rec, sizeof rec) == -1);
    CHECK(strcmp(korvane_log_error(fd), "Error: invalid Korvane module id.\n") == 0);
    CHECK(korvane_log_error_code(fd) == KORVANE_STATUS_INVALID);
    korvane_log_clear_error(fd);
    CHECK(korvane_log_error_code(fd) == KORVANE_STATUS_OK);
    korvane_log_close(fd);
    /* A failed open gives no handle to ask, so the message comes from korvane_log_last_error. */
    CHECK(korvane_log_open("/nonexistent/c_abi.korvane") == NULL);
    CHECK(strcmp(korvane_log_last_error(),
                 "Error: failed to open korvane log file /nonexistent/c_abi.korvane.\n") == 0);

    free_names(&names);
    free_names(&back_names);
    unlink(path);
    /* An exit status keeps only eight bits, so returning the count itself would turn 256 failures
       into 0. */
    return failures ? 1 : 0;
}
