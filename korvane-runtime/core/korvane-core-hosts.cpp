/*
 * A job over many hosts: the settings every process must share, the host a
 * process runs on, and which files are one per host.
 *
 * Settings. A launcher hands its environment to the processes on other
 * hosts only when told to, so a variable may be set on some hosts and not on
 * others. The settings that decide which collective calls the runtime makes
 * (or their contents) are taken from rank 0 at start-up, in one broadcast,
 * before anything depends on them; every process then reads rank 0's value.
 *
 * Node-local files. A path on a network or parallel file system names one
 * file for every process of the job; the same path on a node-local file
 * system (tmpfs, a local disk) names a different file on every host. In a
 * job that spans hosts, a node-local file's record id is made from its name
 * and its host, and its name record carries the host ("<path>@<host>"), so
 * that records of the different files never fold into one, neither in the
 * shared reduction nor in a reader's per-file totals. Whether a file is node
 * local is decided on the host that did the I/O, by the type of the mount
 * that holds it; KORVANE_SHARED_MOUNTS and KORVANE_LOCAL_MOUNTS name
 * directories to be taken as shared or node-local whatever their type.
 */
#include "korvane-core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "korvane-hash.h"
#include "korvane-paths.h"

namespace korvane
{

char host_name[KORVANE_HOST_NAME_SIZE] = "";
uint64_t host_seed = 0;
bool job_spans_hosts = false;

} // namespace korvane

using namespace korvane;

/* ---- settings ----------------------------------------------------------- */

namespace
{

/* Every variable that changes which collective calls the runtime makes or
 * what they carry: whether it starts at all, whether the shared reduction
 * runs, whether the timing reductions run, and the hints of the collective
 * open (which the MPI-IO layer expects to be the same everywhere). */
const char *const agreed_names[] = {"KORVANE_DISABLE", "KORVANE_DISABLE_SHARED_REDUCTION",
                                    "KORVANE_INTERNAL_TIMING", "KORVANE_LOGHINTS"};
constexpr int agreed_count = sizeof(agreed_names) / sizeof(agreed_names[0]);

/* Rank 0's values, one after the other: a byte '1' (set) or '0' (unset), the
 * value, a NUL. A value that does not fit is taken as unset. */
constexpr int agreed_text_size = 16384;
char agreed_text[agreed_text_size];
const char *agreed_values[agreed_count];
bool settings_agreed = false;

int agreed_index(const char *name)
{
    for (int i = 0; i < agreed_count; i++)
        if (strcmp(name, agreed_names[i]) == 0) return i;
    return -1;
}

} // namespace

void korvane_agree_settings(void)
{
    settings_agreed = false;
    int initialized = 0;
    PMPI_Initialized(&initialized);
    if (!initialized) return;
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int len = 0;
    if (rank == 0) {
        for (int i = 0; i < agreed_count; i++) {
            const char *value = korvane_getenv(agreed_names[i]);
            const size_t need = value ? strlen(value) + 2 : 2;
            if (!value || (size_t)len + need > (size_t)agreed_text_size) {
                agreed_text[len++] = '0';
                agreed_text[len++] = '\0';
            } else {
                agreed_text[len] = '1';
                memcpy(agreed_text + len + 1, value, need - 1);
                len += (int)need;
            }
        }
    }
    /* The whole buffer: its size is the same everywhere, so one call does. */
    PMPI_Bcast(agreed_text, agreed_text_size, MPI_CHAR, 0, MPI_COMM_WORLD);
    agreed_text[agreed_text_size - 1] = '\0';
    const char *at = agreed_text;
    for (int i = 0; i < agreed_count; i++) {
        agreed_values[i] = at[0] == '1' ? at + 1 : nullptr;
        at += strlen(at) + 1;
        if (at >= agreed_text + agreed_text_size) at = agreed_text + agreed_text_size - 1;
    }
    settings_agreed = true;
}

const char *korvane_setting(const char *name)
{
    const int i = settings_agreed ? agreed_index(name) : -1;
    return i >= 0 ? agreed_values[i] : korvane_getenv(name);
}

/* ---- mounts ------------------------------------------------------------- */

namespace
{

/* Network and parallel file systems: a path there names the same file on
 * every host that mounts it. Every other type is taken as node-local. */
const char *const shared_fs_types[] = {
    "nfs",      "nfs4",       "lustre",         "gpfs",      "cifs",
    "smb3",     "smbfs",      "ceph",           "fuse.ceph", "fuse.ceph-fuse",
    "beegfs",   "glusterfs",  "fuse.glusterfs", "panfs",     "pvfs2",
    "orangefs", "ocfs2",      "gfs2",           "afs",       "dvs",
    "wekafs",   "fuse.sshfs", "fuse.juicefs",   "quobyte",   nullptr};

/* Every mount of the table (also those the file-system lookup leaves out,
 * such as tmpfs) and every directory the two settings name: the longest that
 * holds a path decides, a named directory before a mount of the same length. */
struct place {
    char path[KORVANE_MNT_PATH_SIZE];
    bool local;
    bool named;
};
constexpr int max_places = 256;
place places[max_places];
int place_count = 0;

void add_place(const char *path, size_t len, bool local, bool named)
{
    if (place_count == max_places || len == 0 || len >= KORVANE_MNT_PATH_SIZE) return;
    place &p = places[place_count++];
    memcpy(p.path, path, len);
    p.path[len] = '\0';
    p.local = local;
    p.named = named;
}

/* The comma-separated directories of a setting. */
void add_named(const char *value, bool local)
{
    if (!value) return;
    while (*value) {
        const char *end = strchr(value, ',');
        const size_t len = end ? (size_t)(end - value) : strlen(value);
        add_place(value, len, local, true);
        if (!end) break;
        value = end + 1;
    }
}

int place_cmp(const void *a, const void *b)
{
    const place *x = (const place *)a, *y = (const place *)b;
    const size_t lx = strlen(x->path), ly = strlen(y->path);
    if (lx != ly) return lx > ly ? -1 : 1;
    return (int)y->named - (int)x->named;
}

} // namespace

void korvane_locality_reset(void)
{
    place_count = 0;
}

void korvane_locality_add_mount(const char *path, const char *type)
{
    bool shared = false;
    for (const char *const *t = shared_fs_types; *t && !shared; t++)
        shared = strcmp(type, *t) == 0;
    add_place(path, strlen(path), !shared, false);
}

bool korvane_path_is_node_local(const char *path)
{
    if (!path || path[0] != '/') return false;
    for (int i = 0; i < place_count; i++)
        if (korvane_mount_holds(path, places[i].path, strlen(places[i].path)))
            return places[i].local;
    return false;
}

/* ---- hosts -------------------------------------------------------------- */

void korvane_hosts_start(korvane_core_runtime *core)
{
    add_named(korvane_getenv("KORVANE_SHARED_MOUNTS"), false);
    add_named(korvane_getenv("KORVANE_LOCAL_MOUNTS"), true);
    qsort(places, place_count, sizeof(place), place_cmp);

    if (gethostname(host_name, sizeof(host_name)) != 0) host_name[0] = '\0';
    host_name[sizeof(host_name) - 1] = '\0';
    host_seed = korvane_hash(host_name, strlen(host_name), 0);
    job_spans_hosts = false;
    if (!using_mpi) return;
    /* Every process's host, as a hash: the largest and (negated) the
     * smallest differ when the job spans more than one host. */
    uint64_t seeds[2] = {host_seed, ~host_seed};
    PMPI_Allreduce(MPI_IN_PLACE, seeds, 2, MPI_UINT64_T, MPI_MAX, core->mpi_comm);
    job_spans_hosts = seeds[0] != ~seeds[1];
}

korvane_record_id korvane_host_record_id(const char *name, korvane_record_id id)
{
    if (!job_spans_hosts || !korvane_path_is_node_local(name)) return id;
    return korvane_hash(name, strlen(name), host_seed);
}

size_t korvane_host_name_suffix(const char *name, char *suffix, size_t cap)
{
    suffix[0] = '\0';
    if (!job_spans_hosts || !korvane_path_is_node_local(name)) return 0;
    const int n = snprintf(suffix, cap, "@%s", host_name);
    if (n < 0 || (size_t)n >= cap) {
        suffix[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

/* ---- the host table ----------------------------------------------------- */

namespace
{

/* Appends text to out (used bytes of cap, a NUL kept); false when it does
 * not fit. */
bool append(char *out, size_t cap, size_t &used, const char *text, size_t len)
{
    if (used + len + 1 > cap) return false;
    memcpy(out + used, text, len);
    used += len;
    out[used] = '\0';
    return true;
}

/* A host name as the table holds it: a name may hold any byte, and a comma,
 * an equals sign or a newline would end its field or line. */
bool append_host(char *out, size_t cap, size_t &used, const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)name[i];
        char esc[5];
        size_t n = 1;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_')
            esc[0] = (char)c;
        else
            n = (size_t)snprintf(esc, sizeof(esc), "\\x%02x", c);
        if (!append(out, cap, used, esc, n)) return false;
    }
    return true;
}

bool append_number(char *out, size_t cap, size_t &used, const char *format, long long value)
{
    char text[32];
    const int n = snprintf(text, sizeof(text), format, value);
    return n > 0 && append(out, cap, used, text, (size_t)n);
}

/* The host index of every rank (first-rank order) into host_of; the number
 * of hosts, -1 when memory ran out. first[h] is host h's first rank. */
int index_hosts(const char *names, int count, size_t stride, int *host_of, int *first)
{
    auto name = [&](int r) { return names + (size_t)r * stride; };
    int *order = (int *)malloc(sizeof(int) * (size_t)count);
    if (!order) return -1;
    for (int r = 0; r < count; r++)
        order[r] = r;
    /* Ranks of one host side by side, each group in rank order. */
    std::sort(order, order + count, [&](int a, int b) {
        const int c = strncmp(name(a), name(b), stride);
        return c != 0 ? c < 0 : a < b;
    });
    /* A group's first rank stands for it until the groups are numbered. */
    for (int k = 0; k < count; k++)
        host_of[order[k]] = (k > 0 && strncmp(name(order[k]), name(order[k - 1]), stride) == 0)
                                ? host_of[order[k - 1]]
                                : order[k];
    free(order);
    int hosts = 0;
    for (int r = 0; r < count; r++) {
        if (host_of[r] == r) {
            first[hosts] = r;
            host_of[r] = -1 - hosts++; /* numbered, told apart from ranks */
        } else {
            host_of[r] = host_of[host_of[r]];
        }
    }
    for (int r = 0; r < count; r++)
        host_of[r] = -1 - host_of[r];
    return hosts;
}

} // namespace

size_t korvane_host_table_text(const char *names, int count, size_t stride, char *out, size_t cap)
{
    out[0] = '\0';
    if (count <= 0 || stride == 0) return 0;
    int *host_of = (int *)malloc(sizeof(int) * (size_t)count * 2);
    if (!host_of) return 0;
    int *first = host_of + count;
    const int hosts = index_hosts(names, count, stride, host_of, first);
    size_t used = 0;
    bool fits = hosts > 0 && append(out, cap, used, "hosts=", 6);
    for (int h = 0; fits && h < hosts; h++) {
        const char *name = names + (size_t)first[h] * stride;
        fits = (h == 0 || append(out, cap, used, ",", 1)) &&
               append_host(out, cap, used, name, strnlen(name, stride));
    }
    fits = fits && append(out, cap, used, "\nrank_hosts=", 12);
    for (int r = 0; fits && r < count;) {
        int run = 1;
        while (r + run < count && host_of[r + run] == host_of[r])
            run++;
        fits = (r == 0 || append(out, cap, used, ",", 1)) &&
               append_number(out, cap, used, "%lld", host_of[r]) &&
               (run == 1 || append_number(out, cap, used, "*%lld", run));
        r += run;
    }
    fits = fits && append(out, cap, used, "\n", 1);
    free(host_of);
    if (fits) return used;
    /* Too many hosts, or too long names, for the log: their number alone. */
    used = 0;
    out[0] = '\0';
    if (hosts > 0 && append_number(out, cap, used, "host_count=%lld\n", hosts)) return used;
    out[0] = '\0';
    return 0;
}

char *korvane_host_table_buffer(void)
{
    if (!using_mpi || my_rank != 0 || !job_spans_hosts || nprocs <= 0) return nullptr;
    return (char *)malloc((size_t)nprocs * KORVANE_HOST_NAME_SIZE);
}

void korvane_host_table_record(char *buffer, bool gather, MPI_Comm comm, char *metadata,
                               size_t capacity)
{
    bool have = my_rank == 0 && !job_spans_hosts;
    if (gather) {
        have = PMPI_Gather(host_name, KORVANE_HOST_NAME_SIZE, MPI_CHAR, buffer,
                           KORVANE_HOST_NAME_SIZE, MPI_CHAR, 0, comm) == MPI_SUCCESS &&
               my_rank == 0;
    }
    const size_t used = strnlen(metadata, capacity);
    if (have && used + 1 < capacity) {
        /* One host: every rank's name is this one. */
        const char *names = gather ? buffer : host_name;
        const int count = gather ? nprocs : 1;
        char *out = metadata + used;
        korvane_host_table_text(names, count, KORVANE_HOST_NAME_SIZE, out, capacity - used);
        if (!gather && strncmp(out, "hosts=", 6) == 0 && nprocs > 1) {
            /* "rank_hosts=0" of the one name becomes every rank's. */
            size_t end = strlen(out) - 1;
            size_t room = capacity - used;
            out[end] = '\0';
            if (!append_number(out, room, end, "*%lld", nprocs) || !append(out, room, end, "\n", 1))
                out[0] = '\0';
        }
    }
    free(buffer);
}
