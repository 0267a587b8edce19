// Trace records: a 104-byte header and write_count + read_count segments of
// 32 bytes. The reader learns a record's size from the counts in its header,
// so counts that a region cannot hold end in an error rather than in a read
// past the record.
#include "korvane-zev-logutils.h"

#include <stdio.h>
#include <string.h>

#include "korvane-codec.h"
#include "korvane-variable-record.h"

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

int get_trace(korvane_fd fd, void **buf_p, const trace_kind &kind)
{
    if (fd->mod_map[kind.mod_id].len == 0) return 0;
    uint32_t ver = fd->mod_ver[kind.mod_id];
    if (!version_readable(kind, ver)) {
        fprintf(stderr, "Error: Invalid ZEV %s module version number (got %d)\n", kind.error_name,
                (int)ver);
        return -1;
    }

    zev_file_record head;
    int got = korvane_log_get_mod(fd, kind.mod_id, &head, (int)sizeof head);
    if (got < 0) return -1;
    if (got < (int)sizeof head) return 0;
    if (fd->swap_flag) zev_swap_file_record(&head);

    if (head.write_count < 0 || head.read_count < 0) {
        fprintf(stderr, "Error: %s record has negative segment counts (%ld writes, %ld reads).\n",
                kind.record_name, (long)head.write_count, (long)head.read_count);
        return -1;
    }
    // Counts beyond any machine's memory saturate; the tail reader refuses them.
    uint64_t count = (uint64_t)head.write_count + (uint64_t)head.read_count;
    uint64_t tail =
        count > UINT64_MAX / sizeof(segment_info) ? UINT64_MAX : count * sizeof(segment_info);
    if (korvane_read_record_tail(fd, kind.mod_id, &head, sizeof head, tail, buf_p,
                                 kind.record_name) < 0)
        return -1;

    auto *rec = (zev_file_record *)*buf_p;
    if (fd->swap_flag) zev_swap_segments(rec);
    if (kind.mod_id == ZEV_MPIIO_MOD && ver == 1) {
        segment_info *seg = segments(rec);
        for (uint64_t i = 0; i < count; i++)
            seg[i].offset = -1;
    }
    return 1;
}

int put_trace(korvane_fd fd, void *buf, const trace_kind &kind)
{
    auto *rec = (zev_file_record *)buf;
    if (rec->write_count < 0 || rec->read_count < 0) {
        fprintf(stderr, "Error: %s record has negative segment counts (%ld writes, %ld reads).\n",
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

void print_segments(const zev_file_record *rec_c, const char *label, const stripe_layout *layout)
{
    auto *rec = const_cast<zev_file_record *>(rec_c);
    const segment_info *seg = segments(rec);
    struct {
        const char *direction;
        int64_t count;
    } const groups[] = {{"write", rec->write_count}, {"read", rec->read_count}};
    for (const auto &group : groups) {
        for (int64_t i = 0; i < group.count; i++, seg++) {
            printf("%8s%8ld%7s%9d%16ld%16ld%12.4f%12.4f", label, (long)rec->base_rec.rank,
                   group.direction, (int)i, (long)seg->offset, (long)seg->length, seg->start_time,
                   seg->end_time);
            if (layout) print_segment_osts(*seg, *layout);
            printf("\n");
        }
    }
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

void zev_log_print_posix_file(void *posix_file_rec, char *file_name, char *mnt_pt, char *fs_type,
                              struct lustre_record_ref *lustre_rec_ref)
{
    auto *rec = (zev_file_record *)posix_file_rec;
    print_trace_header(rec, file_name, mnt_pt, fs_type);

    if (!lustre_rec_ref || !lustre_rec_ref->rec || !fs_type || strcmp(fs_type, "lustre") != 0) {
        printf("%s\n", column_heading);
        print_segments(rec, posix_kind.label, nullptr);
        return;
    }

    korvane_lustre_record *lustre = lustre_rec_ref->rec;
    int64_t width = lustre->counters[LUSTRE_STRIPE_WIDTH];
    stripe_layout layout;
    layout.size = (int32_t)lustre->counters[LUSTRE_STRIPE_SIZE];
    layout.count = (int32_t)width;
    layout.ids = (const OST_ID *)((const char *)lustre + KORVANE_LUSTRE_FIXED_SIZE);
    // A record holds its width in ids, and at least the one of its head; a
    // width cut to 32 bits never claims more than that.
    int64_t stored = width > 1 ? width : 1;
    if (layout.count > stored) layout.count = (int32_t)stored;

    printf("# ZEV, Lustre stripe_size: %d, Lustre stripe_count: %d\n",
           (int)(int32_t)lustre->counters[LUSTRE_STRIPE_SIZE], (int)(int32_t)width);
    printf("# ZEV, Lustre OST obdidx:");
    for (int32_t i = 0; i < layout.count; i++)
        printf(" %ld", (long)layout.ids[i]);
    printf("\n");
    printf("%s  [OST]\n", column_heading);
    print_segments(rec, posix_kind.label, &layout);
}

void zev_log_print_mpiio_file(void *mpiio_file_rec, char *file_name, char *mnt_pt, char *fs_type)
{
    auto *rec = (zev_file_record *)mpiio_file_rec;
    print_trace_header(rec, file_name, mnt_pt, fs_type);
    printf("%s\n", column_heading);
    print_segments(rec, mpiio_kind.label, nullptr);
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
