// Services shared by every instrumentation module: record reference tables,
// path cleaning, record sorting, common-value trees and the variance operator.
// Nothing here locks; callers hold their module mutex.
#include "korvane-common.h"

#include <assert.h>

#include <algorithm>
#include <search.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvane-visibility.h"

// A failed allocation inside the table must leave it unchanged and let the
// caller give up the record; uthash's default would end the process.
#define HASH_NONFATAL_OOM 1
#include <uthash.h>

namespace
{

// One table entry. The key copy lives directly behind the entry, in the same
// allocation, so that one free releases both.
struct korvane_record_ref_tracker {
    void *rec_ref_p;
    UT_hash_handle hlink;
};

korvane_record_ref_tracker *find_tracker(void *hash_head, const void *handle, int handle_sz)
{
    auto *head = static_cast<korvane_record_ref_tracker *>(hash_head);
    korvane_record_ref_tracker *found = nullptr;
    if (head == nullptr || handle_sz < 0) return nullptr;
    HASH_FIND(hlink, head, handle, static_cast<unsigned>(handle_sz), found);
    return found;
}

// Replaces every occurrence of pattern (which starts with '/') by a single
// '/', again and again until none is left.
void collapse(char *path, const char *pattern)
{
    const size_t drop = strlen(pattern) - 1;
    char *p;
    while ((p = strstr(path, pattern)) != nullptr)
        memmove(p + 1, p + 1 + drop, strlen(p + 1 + drop) + 1);
}

} // namespace

extern "C" {

KORVANE_EXPORT void *korvane_lookup_record_ref(void *hash_head, void *handle, int handle_sz)
{
    korvane_record_ref_tracker *tracker = find_tracker(hash_head, handle, handle_sz);
    return tracker ? tracker->rec_ref_p : nullptr;
}

KORVANE_EXPORT int korvane_add_record_ref(void **hash_head, void *handle, int handle_sz,
                                          void *rec_ref_p)
{
    if (handle_sz < 0) return 0;
    auto *tracker = static_cast<korvane_record_ref_tracker *>(
        calloc(1, sizeof(korvane_record_ref_tracker) + static_cast<size_t>(handle_sz)));
    if (tracker == nullptr) return 0;
    void *key = tracker + 1;
    memcpy(key, handle, static_cast<size_t>(handle_sz));
    tracker->rec_ref_p = rec_ref_p;

    auto *head = static_cast<korvane_record_ref_tracker *>(*hash_head);
    HASH_ADD_KEYPTR(hlink, head, key, static_cast<unsigned>(handle_sz), tracker);
    if (tracker->hlink.tbl == nullptr) {
        // uthash could not grow the table and rolled the insertion back.
        free(tracker);
        return 0;
    }
    *hash_head = head;
    return 1;
}

KORVANE_EXPORT void *korvane_delete_record_ref(void **hash_head, void *handle, int handle_sz)
{
    korvane_record_ref_tracker *tracker = find_tracker(*hash_head, handle, handle_sz);
    if (tracker == nullptr) return nullptr;
    auto *head = static_cast<korvane_record_ref_tracker *>(*hash_head);
    void *rec_ref_p = tracker->rec_ref_p;
    HASH_DELETE(hlink, head, tracker);
    free(tracker);
    *hash_head = head;
    return rec_ref_p;
}

KORVANE_EXPORT void korvane_clear_record_refs(void **hash_head, int free_flag)
{
    auto *head = static_cast<korvane_record_ref_tracker *>(*hash_head);
    korvane_record_ref_tracker *tracker, *next;
    HASH_ITER(hlink, head, tracker, next)
    {
        HASH_DELETE(hlink, head, tracker);
        if (free_flag) free(tracker->rec_ref_p);
        free(tracker);
    }
    *hash_head = nullptr;
}

KORVANE_EXPORT void korvane_iter_record_refs(void *hash_head,
                                             void (*iter_action)(void *rec_ref_p, void *user_ptr),
                                             void *user_ptr)
{
    auto *head = static_cast<korvane_record_ref_tracker *>(hash_head);
    korvane_record_ref_tracker *tracker, *next;
    // HASH_ITER takes the next entry before the body runs, so the action may
    // delete the entry it was called for.
    HASH_ITER(hlink, head, tracker, next)
    {
        iter_action(tracker->rec_ref_p, user_ptr);
    }
}

KORVANE_EXPORT void korvane_iter_record_handles(
    void *hash_head, void (*iter_action)(const void *handle, void *rec_ref_p, void *user_ptr),
    void *user_ptr)
{
    auto *head = static_cast<korvane_record_ref_tracker *>(hash_head);
    korvane_record_ref_tracker *tracker, *next;
    HASH_ITER(hlink, head, tracker, next)
    {
        iter_action(tracker->hlink.key, tracker->rec_ref_p, user_ptr);
    }
}

KORVANE_EXPORT char *korvane_clean_file_path(const char *path)
{
    if (path == nullptr || path[0] == '\0' || path[0] == '<') return nullptr;

    char cwd[4096];
    const char *dir = "";
    if (path[0] != '/') {
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return nullptr;
        dir = cwd;
    }
    // Absolute: a copy of the name; relative: "<cwd>/<name>".
    const size_t dir_len = strlen(dir), path_len = strlen(path);
    const size_t sep = path[0] == '/' ? 0 : 1;
    auto *newpath = static_cast<char *>(malloc(dir_len + sep + path_len + 1));
    if (newpath == nullptr) return nullptr;
    memcpy(newpath, dir, dir_len);
    if (sep) newpath[dir_len] = '/';
    memcpy(newpath + dir_len + sep, path, path_len + 1);

    collapse(newpath, "//");
    collapse(newpath, "/./");
    return newpath;
}

KORVANE_EXPORT int korvane_base_record_compare(const void *a, const void *b)
{
    const auto *ra = static_cast<const korvane_base_record *>(a);
    const auto *rb = static_cast<const korvane_base_record *>(b);
    if (ra->rank != rb->rank) return ra->rank > rb->rank ? -1 : 1;
    if (ra->id != rb->id) return ra->id < rb->id ? -1 : 1;
    return 0;
}

/* The records are ordered through a small table of their keys and then moved
 * into place cycle by cycle through one record of scratch space: sorting the
 * records themselves would make the C library copy the whole buffer into a
 * temporary of the same size (half a megabyte for 1024 MPI-IO records) at the
 * very moment shutdown should use little memory. */
KORVANE_EXPORT void korvane_record_sort(void *rec_buf, int rec_count, int rec_size)
{
    if (rec_buf == nullptr || rec_count <= 1 || rec_size < (int)sizeof(korvane_base_record)) return;
    struct sort_key {
        int64_t rank;
        korvane_record_id id;
        int index;
    };
    const size_t n = static_cast<size_t>(rec_count), size = static_cast<size_t>(rec_size);
    char *recs = static_cast<char *>(rec_buf);
    auto *keys = static_cast<sort_key *>(malloc(n * sizeof(sort_key)));
    int *order = static_cast<int *>(malloc(n * sizeof(int)));
    char *scratch = static_cast<char *>(malloc(size));
    if (!keys || !order || !scratch) {
        free(keys);
        free(order);
        free(scratch);
        qsort(rec_buf, n, size, korvane_base_record_compare);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const auto *base = reinterpret_cast<const korvane_base_record *>(recs + i * size);
        keys[i] = sort_key{base->rank, base->id, static_cast<int>(i)};
    }
    std::sort(keys, keys + n, [](const sort_key &a, const sort_key &b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.id != b.id) return a.id < b.id;
        return a.index < b.index;
    });
    /* order[k]: the record that belongs at position k. */
    for (size_t k = 0; k < n; k++)
        order[k] = keys[k].index;
    for (int i = 0; i < rec_count; i++) {
        if (order[i] == i) continue;
        memcpy(scratch, recs + (size_t)i * size, size);
        int j = i;
        while (order[j] != i) {
            const int from = order[j];
            memcpy(recs + (size_t)j * size, recs + (size_t)from * size, size);
            order[j] = j;
            j = from;
        }
        memcpy(recs + (size_t)j * size, scratch, size);
        order[j] = j;
    }
    free(keys);
    free(order);
    free(scratch);
}

KORVANE_EXPORT int korvane_common_vals_compare(const void *a, const void *b)
{
    const auto *va = static_cast<const korvane_common_val_counter *>(a);
    const auto *vb = static_cast<const korvane_common_val_counter *>(b);
    return memcmp(va->vals, vb->vals, static_cast<size_t>(va->nvals) * sizeof(int64_t));
}

KORVANE_EXPORT korvane_common_val_counter *
korvane_track_common_val_counters(void **root, int64_t *vals, int nvals, int *count)
{
    assert(nvals <= KORVANE_COMMON_VAL_MAX_NCOUNTERS);
    if (nvals <= 0 || nvals > KORVANE_COMMON_VAL_MAX_NCOUNTERS) return nullptr;

    korvane_common_val_counter key;
    memset(&key, 0, sizeof(key));
    memcpy(key.vals, vals, static_cast<size_t>(nvals) * sizeof(int64_t));
    key.nvals = nvals;

    void *found = tfind(&key, root, korvane_common_vals_compare);
    if (found != nullptr) {
        auto *counter = *static_cast<korvane_common_val_counter **>(found);
        counter->freq++;
        return counter;
    }

    if (*count >= KORVANE_COMMON_VAL_MAX_NODES) return nullptr;

    auto *counter =
        static_cast<korvane_common_val_counter *>(malloc(sizeof(korvane_common_val_counter)));
    if (counter == nullptr) return nullptr;
    *counter = key;
    counter->freq = 1;
    if (tsearch(counter, root, korvane_common_vals_compare) == nullptr) {
        free(counter);
        return nullptr;
    }
    (*count)++;
    return counter;
}

KORVANE_EXPORT int korvane_reduce_in_slices(const void *sendbuf, void *recvbuf, int count,
                                            int elem_size, MPI_Datatype dt, MPI_Op op, int root,
                                            MPI_Comm comm)
{
    constexpr int slice_bytes = 32768;
    const int slice = elem_size > 0 && elem_size < slice_bytes ? slice_bytes / elem_size : 1;
    int rank = 0;
    PMPI_Comm_rank(comm, &rank);
    const bool in_place = sendbuf == MPI_IN_PLACE;
    int result = MPI_SUCCESS;
    for (int done = 0; done < count; done += slice) {
        const int n = count - done < slice ? count - done : slice;
        const size_t skip = (size_t)done * (size_t)elem_size;
        const void *send = in_place ? MPI_IN_PLACE : (const char *)sendbuf + skip;
        void *recv = (rank == root && recvbuf) ? (char *)recvbuf + skip : recvbuf;
        const int rc = PMPI_Reduce(send, recv, n, dt, op, root, comm);
        if (rc != MPI_SUCCESS && result == MPI_SUCCESS) result = rc;
    }
    return result;
}

KORVANE_EXPORT void korvane_variance_reduce(void *invec, void *inoutvec, int *len,
                                            MPI_Datatype * /*dt*/)
{
    const auto *x = static_cast<const korvane_variance_dt *>(invec);
    auto *y = static_cast<korvane_variance_dt *>(inoutvec);
    for (int i = 0; i < *len; i++) {
        const double n = x[i].n + y[i].n;
        const double T = x[i].T + y[i].T;
        const double f = x[i].n / (y[i].n * n);
        const double d = (y[i].n / x[i].n) * x[i].T - y[i].T;
        const double S = (f * d) * d + (x[i].S + y[i].S);
        y[i].n = n;
        y[i].T = T;
        y[i].S = S;
    }
}

} // extern "C"
