// Trace records: a 104-byte header and write_count + read_count segments of
// 32 bytes. The reader learns a record's size from the counts in its header,
// so counts that a region cannot hold end in an error rather than in a read
// past the record.
#include "korvane-zev-logutils.h"

#include <stdio.h>
#include <string.h>

#include "korvane-codec.h"
#include "korvane-variable-record.h"
#include "korvane-logutils-internal.h"

namespace
{

struct trace_kind {
    korvane_module_id mod_id;
    const char *label;       // first column of a segment line
    const char *error_name;  // in the version message
    const char *record_name; // in the truncation message
    int current_ver;
};

const trace_kind posix_kind = {ZEV_POSIX_MOD, "X_POSIX", "POSIX", "ZEV POSIX", ZEV_POSIX_VER};
const trace_kind mpiio_kind = {ZEV_MPIIO_MOD, "X_MPIIO", "MPIIO", "ZEV MPIIO", ZEV_MPIIO_VER};

segment_info *segments(zev_file_record *rec)
{
    return (segment_info *)(rec + 1);
}

bool version_readable(const trace_kind &kind, uint32_t ver)
{
    // MPI-IO version 1 has the same layout, only without valid offsets.
    return ver == (uint32_t)kind.current_ver || (kind.mod_id == ZEV_MPIIO_MOD && ver == 1);
}

const trace_kind *kind_of(korvane_module_id mod_id)
{
    if (mod_id == ZEV_POSIX_MOD) return &posix_kind;
    if (mod_id == ZEV_MPIIO_MOD) return &mpiio_kind;
    return nullptr;
}

int get_head(korvane_fd fd, zev_file_record *head, const trace_kind &kind)
{
    if (fd->mod_map[kind.mod_id].len == 0) return 0;
    uint32_t ver = fd->mod_ver[kind.mod_id];
    if (!version_readable(kind, ver)) {
        korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                         "Error: Invalid ZEV %s module version number (got %d)\n", kind.error_name,
                         (int)ver);
        return -1;
    }

    int got = korvane_log_get_mod(fd, kind.mod_id, head, (int)sizeof *head);
    if (got < 0) return -1;
    if (got < (int)sizeof *head) return 0;
    if (fd->swap_flag) zev_swap_file_record(head);

    if (head->write_count < 0 || head->read_count < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: %s record has negative segment counts (%ld writes, %ld reads).\n",
                         kind.record_name, (long)head->write_count, (long)head->read_count);
        return -1;
    }
    // The segments a region cannot hold are refused before anything is
    // allocated or read for them.
    const uint64_t count = (uint64_t)head->write_count + (uint64_t)head->read_count;
    if (count > korvane_region_capacity(fd, kind.mod_id) / sizeof(segment_info)) {
        korvane_log_fail(
            fd, KORVANE_STATUS_CORRUPT,
            "Error: %s record claims more segments (%ld writes, %ld reads) than its module "
            "region can hold.\n",
            kind.record_name, (long)head->write_count, (long)head->read_count);
        return -1;
    }
    return 1;
}

// Puts the segments just read into host order and the current version.
void fix_segments(korvane_fd fd, segment_info *segs, uint64_t count, const trace_kind &kind)
{
    if (fd->swap_flag) swap64_array(segs, 4 * (size_t)count);
    if (kind.mod_id == ZEV_MPIIO_MOD && fd->mod_ver[kind.mod_id] == 1)
        for (uint64_t i = 0; i < count; i++)
            segs[i].offset = -1;
}

int get_trace(korvane_fd fd, void **buf_p, const trace_kind &kind)
{
    zev_file_record head;
    int ret = get_head(fd, &head, kind);
    if (ret != 1) return ret;
    const uint64_t count = (uint64_t)head.write_count + (uint64_t)head.read_count;
    if (korvane_read_record_tail(fd, kind.mod_id, &head, sizeof head, count * sizeof(segment_info),
                                 buf_p, kind.record_name) < 0)
        return -1;
    fix_segments(fd, segments((zev_file_record *)*buf_p), count, kind);
    return 1;
}

int put_trace(korvane_fd fd, void *buf, const trace_kind &kind)
{
    auto *rec = (zev_file_record *)buf;
    if (rec->write_count < 0 || rec->read_count < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: %s record has negative segment counts (%ld writes, %ld reads).\n",
                         kind.record_name, (long)rec->write_count, (long)rec->read_count);
        return -1;
    }
    uint64_t size = sizeof(zev_file_record) +
                    sizeof(segment_info) * ((uint64_t)rec->write_count + (uint64_t)rec->read_count);
    return korvane_write_record(fd, kind.mod_id, rec, size, kind.current_ver);
}

const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

void print_trace_header(const zev_file_record *rec, const char *file_name, const char *mnt_pt,
                        const char *fs_type)
{
    printf("\n# ZEV, file_id: %lu, file_name: %s\n", (unsigned long)rec->base_rec.id,
           or_null(file_name));
    // The host name fills all 64 bytes, without a NUL, when it is that long.
    printf("# ZEV, rank: %ld, hostname: %.*s\n", (long)rec->base_rec.rank, ZEV_HOSTNAME_LEN,
           rec->hostname);
    printf("# ZEV, write_count: %ld, read_count: %ld\n", (long)rec->write_count,
           (long)rec->read_count);
    printf("# ZEV, mnt_pt: %s, fs_type: %s\n", or_null(mnt_pt), or_null(fs_type));
}

const char column_heading[] =
    "# Module    Rank  Wt/Rd  Segment          Offset       Length    Start(s)      End(s)";

// The Lustre striping of a traced file, as the segment lines use it.
struct stripe_layout {
    int32_t size;      // bytes per stripe
    int32_t count;     // stripes per round
    const OST_ID *ids; // at least `count` entries when size and count are positive
};

// Appends to a segment line the OSTs of the stripes the segment touches,
// starting with the stripe of its first byte, each at most once. A layout
// whose stripe size or count is not positive cannot place a byte on an OST and
// lists none.
void print_segment_osts(const segment_info &seg, const stripe_layout &layout)
{
    if (layout.size <= 0 || layout.count <= 0) return;
    int64_t index = (seg.offset / layout.size) % layout.count;
    if (index < 0) index += layout.count; // an unrecorded offset (-1) starts at the first
    int64_t end;
    if (__builtin_add_overflow(seg.offset, seg.length, &end)) end = INT64_MAX;
    int64_t position = seg.offset;
    for (int32_t listed = 0; position < end && listed < layout.count; listed++) {
        printf("  [%3ld]", (long)layout.ids[index]);
        int64_t next;
        if (__builtin_add_overflow(position / layout.size, 1, &next) ||
            __builtin_mul_overflow(next, (int64_t)layout.size, &next))
            break;
        position = next;
        index = index + 1 == layout.count ? 0 : index + 1;
    }
}

// Segments first .. first + count - 1 of a record (writes, then reads,
// numbered within their group).
void print_segment_range(const zev_file_record *rec, const char *label, const segment_info *seg,
                         int64_t first, int64_t count, const stripe_layout *layout)
{
    for (int64_t k = 0; k < count; k++, seg++) {
        const int64_t at = first + k;
        const bool write = at < rec->write_count;
        printf("%8s%8ld%7s%9d%16ld%16ld%12.4f%12.4f", label, (long)rec->base_rec.rank,
               write ? "write" : "read", (int)(write ? at : at - rec->write_count),
               (long)seg->offset, (long)seg->length, seg->start_time, seg->end_time);
        if (layout) print_segment_osts(*seg, *layout);
        printf("\n");
    }
}

// The striping a POSIX trace record's segment lines use, when there is one.
bool lustre_layout(const char *fs_type, const lustre_record_ref *ref, stripe_layout *layout)
{
    if (!ref || !ref->rec || !fs_type || strcmp(fs_type, "lustre") != 0) return false;
    const korvane_lustre_record *lustre = ref->rec;
    int64_t width = lustre->counters[LUSTRE_STRIPE_WIDTH];
    layout->size = (int32_t)lustre->counters[LUSTRE_STRIPE_SIZE];
    layout->count = (int32_t)width;
    layout->ids = (const OST_ID *)((const char *)lustre + KORVANE_LUSTRE_FIXED_SIZE);
    // A record holds its width in ids, and at least the one of its head; a
    // width cut to 32 bits never claims more than that.
    int64_t stored = width > 1 ? width : 1;
    if (layout->count > stored) layout->count = (int32_t)stored;
    return true;
}

} // namespace

size_t zev_record_size(const struct zev_file_record *rec)
{
    int64_t writes = rec->write_count > 0 ? rec->write_count : 0;
    int64_t reads = rec->read_count > 0 ? rec->read_count : 0;
    return ZEV_RECORD_SIZE(writes, reads);
}

void zev_swap_file_record(struct zev_file_record *file_rec)
{
    swap64(&file_rec->base_rec.id);
    swap64(&file_rec->base_rec.rank);
    swap64(&file_rec->shared_record);
    swap64(&file_rec->write_count);
    swap64(&file_rec->read_count);
}

void zev_swap_segments(struct zev_file_record *file_rec)
{
    swap64_array(segments(file_rec),
                 4 * ((size_t)file_rec->write_count + (size_t)file_rec->read_count));
}

int zev_log_get_trace_head(korvane_fd fd, korvane_module_id mod_id, struct zev_file_record *head)
{
    const trace_kind *kind = kind_of(mod_id);
    if (!kind) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: module %d has no trace records.\n",
                         (int)mod_id);
        return -1;
    }
    return get_head(fd, head, *kind);
}

int zev_log_get_segments(korvane_fd fd, korvane_module_id mod_id, struct segment_info *segs,
                         int64_t count)
{
    const trace_kind *kind = kind_of(mod_id);
    if (!kind || count < 0 || (uint64_t)count > INT32_MAX / sizeof(segment_info)) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: invalid request for %ld trace segments.\n", (long)count);
        return -1;
    }
    const int len = (int)(count * (int64_t)sizeof(segment_info));
    const int got = korvane_log_get_mod(fd, mod_id, segs, len);
    if (got < 0) return -1;
    if (got < len) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: %s record ends beyond its module region.\n", kind->record_name);
        return -1;
    }
    fix_segments(fd, segs, (uint64_t)count, *kind);
    return 0;
}

int zev_log_get_posix_file(korvane_fd fd, void **zev_posix_buf_p)
{
    return get_trace(fd, zev_posix_buf_p, posix_kind);
}

int zev_log_get_mpiio_file(korvane_fd fd, void **zev_mpiio_buf_p)
{
    return get_trace(fd, zev_mpiio_buf_p, mpiio_kind);
}

int zev_log_put_posix_file(korvane_fd fd, void *zev_posix_buf)
{
    return put_trace(fd, zev_posix_buf, posix_kind);
}

int zev_log_put_mpiio_file(korvane_fd fd, void *zev_mpiio_buf)
{
    return put_trace(fd, zev_mpiio_buf, mpiio_kind);
}

void zev_log_print_trace_head(korvane_module_id mod_id, const struct zev_file_record *rec,
                              const char *file_name, const char *mnt_pt, const char *fs_type,
                              const struct lustre_record_ref *lustre_rec_ref)
{
    print_trace_header(rec, file_name, mnt_pt, fs_type);
    stripe_layout layout;
    if (mod_id != ZEV_POSIX_MOD || !lustre_layout(fs_type, lustre_rec_ref, &layout)) {
        printf("%s\n", column_heading);
        return;
    }
    const korvane_lustre_record *lustre = lustre_rec_ref->rec;
    printf("# ZEV, Lustre stripe_size: %d, Lustre stripe_count: %d\n",
           (int)(int32_t)lustre->counters[LUSTRE_STRIPE_SIZE],
           (int)(int32_t)lustre->counters[LUSTRE_STRIPE_WIDTH]);
    printf("# ZEV, Lustre OST obdidx:");
    for (int32_t i = 0; i < layout.count; i++)
        printf(" %ld", (long)layout.ids[i]);
    printf("\n");
    printf("%s  [OST]\n", column_heading);
}

void zev_log_print_segments(korvane_module_id mod_id, const struct zev_file_record *rec,
                            const struct segment_info *segs, int64_t first, int64_t count,
                            const char *fs_type, const struct lustre_record_ref *lustre_rec_ref)
{
    const trace_kind *kind = kind_of(mod_id);
    if (!kind) return;
    stripe_layout layout;
    const bool striped = mod_id == ZEV_POSIX_MOD && lustre_layout(fs_type, lustre_rec_ref, &layout);
    print_segment_range(rec, kind->label, segs, first, count, striped ? &layout : nullptr);
}

void zev_log_print_posix_file(void *posix_file_rec, char *file_name, char *mnt_pt, char *fs_type,
                              struct lustre_record_ref *lustre_rec_ref)
{
    auto *rec = (zev_file_record *)posix_file_rec;
    zev_log_print_trace_head(ZEV_POSIX_MOD, rec, file_name, mnt_pt, fs_type, lustre_rec_ref);
    zev_log_print_segments(ZEV_POSIX_MOD, rec, segments(rec), 0, rec->write_count + rec->read_count,
                           fs_type, lustre_rec_ref);
}

void zev_log_print_mpiio_file(void *mpiio_file_rec, char *file_name, char *mnt_pt, char *fs_type)
{
    auto *rec = (zev_file_record *)mpiio_file_rec;
    zev_log_print_trace_head(ZEV_MPIIO_MOD, rec, file_name, mnt_pt, fs_type, nullptr);
    zev_log_print_segments(ZEV_MPIIO_MOD, rec, segments(rec), 0, rec->write_count + rec->read_count,
                           nullptr, nullptr);
}

void zev_log_print_posix_file_korvane(void *, char *, char *, char *) {}
void zev_log_print_mpiio_file_korvane(void *, char *, char *, char *) {}

const struct korvane_mod_logutil_funcs zev_posix_logutils = {
    zev_log_get_posix_file,
    zev_log_put_posix_file,
    zev_log_print_posix_file_korvane,
    nullptr,
    nullptr,
    nullptr,
};
const struct korvane_mod_logutil_funcs zev_mpiio_logutils = {
    zev_log_get_mpiio_file,
    zev_log_put_mpiio_file,
    zev_log_print_mpiio_file_korvane,
    nullptr,
    nullptr,
    nullptr,
};
