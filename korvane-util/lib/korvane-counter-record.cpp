// The machinery shared by every counter record kind: read with version
// upgrade and byte swapping, write, print, diff, description and aggregation.
#include "korvane-counter-record.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane-codec.h"
#include "korvane-logutils-internal.h"
#include "korvane-variable-record.h"

namespace korvane::records
{

namespace
{

// A record is laid out as the base record, then the signed counters, then the doubles, and for
// counted-tail kinds the entries. The accessors here and below find each part by offset alone, so
// the registry's counter_count must match the record's real layout.
int64_t *counters_of(void *rec)
{
    return reinterpret_cast<int64_t *>(static_cast<unsigned char *>(rec) +
                                       sizeof(korvane_base_record));
}
const int64_t *counters_of(const void *rec)
{
    return reinterpret_cast<const int64_t *>(static_cast<const unsigned char *>(rec) +
                                             sizeof(korvane_base_record));
}
double *fcounters_of(const counter_kind &kind, void *rec)
{
    // The doubles start right after the last integer counter, so a kind with 10 counters has its
    // first double 80 bytes behind the first counter.
    return reinterpret_cast<double *>(counters_of(rec) + kind.entry().counter_count);
}
const double *fcounters_of(const counter_kind &kind, const void *rec)
{
    return reinterpret_cast<const double *>(counters_of(rec) + kind.entry().counter_count);
}
const korvane_base_record *base_of(const void *rec)
{
    return static_cast<const korvane_base_record *>(rec);
}

// Two's-complement addition without the undefined behaviour of a signed
// overflow: counters of corrupt or huge logs must not stop a tool.
int64_t add_wrapping(int64_t a, int64_t b)
{
    // The sum is formed in unsigned arithmetic, which is defined to wrap: INT64_MAX plus 1 comes
    // out as INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A double that does not fit a 64-bit integer is clamped rather than
// converted, which would be undefined.
int64_t truncate_to_int64(double value)
{
    // Only a NaN differs from itself; it has no integer value, so it becomes 0.
    if (!(value == value)) return 0;
    // As a double this constant rounds up to 2 to the power 63, the first value too large for
    // int64_t, so the comparison has to include equality.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

} // namespace

// ---------------------------------------------------------------------------
// Reading and writing

int upgrade_stored_record(const counter_kind &kind, int version, unsigned char *scratch,
                          bool *filled)
{
    // size follows the record's current length through all steps; the moves need it to know where
    // the remainder ends.
    int size = kind.versions[version - 1].stored_size;
    // Runs one version step at a time: a version 1 record of a kind with three versions goes
    // through the operations of versions[0], then those of versions[1]. Within a step the order
    // matters, because each slot number refers to the record as the earlier operations left it.
    for (int v = version; v < kind.version_count; v++) {
        const version_layout &layout = kind.versions[v - 1];
        for (int i = 0; i < layout.to_next_count; i++) {
            const upgrade_op &op = layout.to_next[i];
            const int at = op.slot * 8;
            switch (op.kind) {
            case upgrade_op::move: {
                // A positive shift opens a gap: slot 5 by 2 in an 80-byte record moves bytes 40 to
                // 79 up to 56, zeroes slots 5 and 6 and gives 96 bytes. A negative shift drops the
                // slots just before op.slot: slot 7 by -2 moves bytes 56 to 79 down to 40, over
                // slots 5 and 6, and leaves 64 bytes.
                const int by = op.shift * 8;
                assert(at <= size && at + by >= 0 && size + by <= upgrade_scratch_size);
                std::memmove(scratch + at + by, scratch + at, size - at);
                // The marks travel with their slots, so a value filled by an earlier step is still
                // recognised after a later step has moved it.
                std::memmove(filled + op.slot + op.shift, filled + op.slot,
                             (size - at) / 8 * sizeof(bool));
                if (by > 0) {
                    // The gap receives fill values from the following steps.
                    std::memset(scratch + at, 0, by);
                    std::memset(filled + op.slot, 0, op.shift * sizeof(bool));
                } else {
                    // Clears the old end of the record after a downward move, so that the area
                    // beyond the new size is zero again, as later steps expect.
                    std::memset(scratch + size + by, 0, -by);
                    std::memset(filled + (size + by) / 8, 0, -op.shift * sizeof(bool));
                }
                size += by;
                break;
            }
            case upgrade_op::fill_int:
                // Fill values are written in the host's byte order while the stored fields still
                // have the log's order. The mark keeps swap_counter_record from reversing them.
                std::memcpy(scratch + at, &op.int_value, 8);
                filled[op.slot] = true;
                // A fill may also append: writing slot 10 of an 80-byte record extends it to 88
                // bytes.
                if (at + 8 > size) size = at + 8;
                break;
            case upgrade_op::fill_double:
                std::memcpy(scratch + at, &op.double_value, 8);
                filled[op.slot] = true;
                if (at + 8 > size) size = at + 8;
                break;
            }
        }
    }
    // The steps of a kind must add up to the registry's record size, since the caller copies
    // exactly that many bytes out of the scratch area.
    assert(size == kind.rec_size());
    return size;
}

// Treats the record as a plain run of 8-byte slots, id and rank included. Integers and doubles
// have the same width, so no type information is needed.
void swap_counter_record(const counter_kind &kind, void *rec, const bool *filled)
{
    unsigned char *bytes = static_cast<unsigned char *>(rec);
    for (int slot = 0; slot < kind.rec_size() / 8; slot++)
        if (!filled || !filled[slot]) swap64(bytes + 8 * slot);
}

namespace
{

// Entries of a record with a counted tail: its count, 0 when not positive.
int64_t tail_entries(const counter_kind &kind, const void *rec)
{
    // The count comes from the log and may be negative. Mapping that to 0 makes the print and diff
    // loops skip the tail.
    const int64_t count = counters_of(rec)[kind.entry().tail_counter];
    return count > 0 ? count : 0;
}

// rec_size covers only the fixed part of a counted-tail kind, so the first entry lies exactly
// rec_size bytes into the record.
int64_t *tail_of(const counter_kind &kind, void *rec)
{
    return reinterpret_cast<int64_t *>(static_cast<unsigned char *>(rec) + kind.rec_size());
}
const int64_t *tail_of(const counter_kind &kind, const void *rec)
{
    return reinterpret_cast<const int64_t *>(static_cast<const unsigned char *>(rec) +
                                             kind.rec_size());
}

// A record with a counted tail: the stored head (the fixed part and the first
// entry), then the entries behind it, read as the head's count says.
int get_tail_record(const counter_kind &kind, korvane_fd fd, void **buf_p)
{
    const int mod = kind.mod_id;
    const int version = static_cast<int>(fd->mod_ver[mod]);
    // Counted-tail kinds have no step-by-step conversion here. Unless the region reader does the
    // version check, anything but the current version is an error.
    if (!kind.version_checked_by_region_reader && version != kind.entry().version) {
        korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                         "Error: Invalid %s module version number (got %d)\n", kind.version_name,
                         version);
        return -1;
    }
    unsigned char head[upgrade_scratch_size];
    // One entry is read together with the fixed part, so a stored record occupies at least
    // rec_size plus 8 bytes even when its count is 0.
    const int head_size = kind.rec_size() + 8;
    const int got = korvane_log_get_mod(fd, kind.mod_id, head, head_size);
    if (got < 0) return -1;
    // Too few bytes for a head means the region has no further record; the caller sees 0, not an
    // error.
    if (got < head_size) return 0;
    // The swap has to come before the count is read, because the count decides how many more bytes
    // belong to this record.
    if (fd->swap_flag) swap64_array(head, head_size / 8);

    const int64_t count = counters_of(head)[kind.entry().tail_counter];
    // The head already holds the first entry, so a count of 5 leaves 4 entries, or 32 bytes, to
    // read. A count of 1, 0 or less leaves none.
    const uint64_t more = count > 1 ? static_cast<uint64_t>(count - 1) : 0;
    // A count beyond any machine's memory saturates; the tail reader refuses it.
    const uint64_t tail = more > UINT64_MAX / 8 ? UINT64_MAX : more * 8;
    if (korvane_read_record_tail(fd, kind.mod_id, head, head_size, tail, buf_p, kind.version_name) <
        0)
        return -1;
    // Entry 0 was swapped with the head, so only the entries behind it are swapped here; starting
    // at the first one would reverse it twice.
    if (fd->swap_flag) swap64_array(tail_of(kind, *buf_p) + 1, more);
    return 1;
}

} // namespace

// Returns 1 with a record, 0 when there is none left and -1 on failure. *buf_p may be null, in
// which case a buffer is allocated and passes to the caller on success; otherwise the caller's
// buffer must hold at least a current-layout record.
int get_counter_record(const counter_kind &kind, korvane_fd fd, void **buf_p)
{
    const int mod = kind.mod_id;
    // Tested before the version, so a log without data for this module gives 0 whatever its
    // version field holds.
    if (fd->mod_map[mod].len == 0) return 0;
    if (kind.entry().shape == KORVANE_SHAPE_COUNTED_TAIL) return get_tail_record(kind, fd, buf_p);

    const int version = static_cast<int>(fd->mod_ver[mod]);
    // versions is indexed by version minus 1 below, so this range check also guards the table
    // access.
    if (version < 1 || version > kind.version_count) {
        if (!kind.silent_on_bad_version)
            korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                             "Error: Invalid %s module version number (got %d)\n",
                             kind.version_name, version);
        return -1;
    }

    void *buf = *buf_p;
    if (!buf) {
        buf = std::malloc(kind.rec_size());
        if (!buf) return -1;
    }

    const bool swap = fd->swap_flag != 0;
    int result = 1;
    bool filled[upgrade_scratch_slots] = {};
    bool converted = false;
    if (version == kind.version_count) {
        // A record of the current version needs no conversion and is read straight into the result
        // buffer.
        const int got = korvane_log_get_mod(fd, kind.mod_id, buf, kind.rec_size());
        if (got < 0)
            result = -1;
        else if (got < kind.rec_size())
            result = 0;
    } else {
        const int stored_size = kind.versions[version - 1].stored_size;
        unsigned char scratch[upgrade_scratch_size];
        for (;;) {
            // The conversion relies on zeros beyond the stored bytes, so the area is cleared for
            // every record tried.
            std::memset(scratch, 0, sizeof scratch);
            const int got = korvane_log_get_mod(fd, kind.mod_id, scratch, stored_size);
            if (got < 0) {
                result = -1;
                break;
            }
            if (got < stored_size) {
                result = 0;
                break;
            }
            // The filter sees the record as stored, before any swap, which is why it is told the
            // byte order. A rejected record is passed over and the loop reads on until one is kept
            // or the region ends.
            if (kind.keep_stored && !kind.keep_stored(scratch, version, swap)) continue;
            upgrade_stored_record(kind, version, scratch, filled);
            std::memcpy(buf, scratch, kind.rec_size());
            converted = true;
            break;
        }
    }

    if (result != 1) {
        // Frees only a buffer allocated in this call. One supplied by the caller remains the
        // caller's, and *buf_p is unchanged either way.
        if (!*buf_p) std::free(buf);
        return result;
    }
    // Swapping follows the conversion, so filled slots must be left out. A record read directly
    // has no fills and is swapped whole.
    if (swap) swap_counter_record(kind, buf, converted ? filled : nullptr);
    *buf_p = buf;
    return 1;
}

int put_counter_record(const counter_kind &kind, korvane_fd fd, void *buf)
{
    // The length of a counted-tail record depends on its contents, so it is computed from the
    // record; the other kinds always write the fixed size.
    if (kind.entry().shape == KORVANE_SHAPE_COUNTED_TAIL)
        return korvane_write_record(
            fd, kind.mod_id, buf, korvane_tail_record_size(kind.mod_id, buf), kind.entry().version);
    const int ret = korvane_log_put_mod(fd, kind.mod_id, buf, kind.rec_size(),
                                        kind.versions[kind.version_count - 1].version);
    return ret < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Printing

namespace
{

void print_int_line(const counter_kind &kind, const void *rec, int index, const char *file_name,
                    const char *mnt_pt, const char *fs_type)
{
    const korvane_base_record *base = base_of(rec);
    const int64_t value = counters_of(rec)[index];
    // At most one counter of a kind is registered as unsigned. It is printed with %lu, so a value
    // with the top bit set does not show as negative.
    if (index == kind.entry().unsigned_counter)
        std::printf("%s\t%ld\t%lu\t%s\t%lu\t%s\t%s\t%s\n", kind.entry().name,
                    static_cast<long>(base->rank), static_cast<unsigned long>(base->id),
                    kind.entry().counter_names[index], static_cast<unsigned long>(value), file_name,
                    mnt_pt, fs_type);
    else
        std::printf("%s\t%ld\t%lu\t%s\t%ld\t%s\t%s\t%s\n", kind.entry().name,
                    static_cast<long>(base->rank), static_cast<unsigned long>(base->id),
                    kind.entry().counter_names[index], static_cast<long>(value), file_name, mnt_pt,
                    fs_type);
}

void print_float_line(const counter_kind &kind, const void *rec, int index, const char *file_name,
                      const char *mnt_pt, const char *fs_type)
{
    const korvane_base_record *base = base_of(rec);
    std::printf("%s\t%ld\t%lu\t%s\t%f\t%s\t%s\t%s\n", kind.entry().name,
                static_cast<long>(base->rank), static_cast<unsigned long>(base->id),
                kind.entry().fcounter_names[index], fcounters_of(kind, rec)[index], file_name,
                mnt_pt, fs_type);
}

} // namespace

void print_counter_record(const counter_kind &kind, const void *rec, const char *file_name,
                          const char *mnt_pt, const char *fs_type)
{
    for (int i = 0; i < kind.entry().counter_count; i++)
        print_int_line(kind, rec, i, file_name, mnt_pt, fs_type);
    for (int i = 0; i < kind.entry().fcounter_count; i++)
        print_float_line(kind, rec, i, file_name, mnt_pt, fs_type);
    if (kind.entry().shape != KORVANE_SHAPE_COUNTED_TAIL) return;
    char name[KORVANE_TAIL_NAME_MAX + 1];
    for (int64_t i = 0; i < tail_entries(kind, rec); i++) {
        korvane_tail_entry_name(name, kind.entry().tail_prefix, i);
        korvane_print_int_line("", kind.entry().name, base_of(rec), name, tail_of(kind, rec)[i],
                               file_name, mnt_pt, fs_type);
    }
}

// A missing record is passed as null and the other one is then printed in full, with "- " for the
// first log and "+ " for the second. At least one of the two must be present.
void print_counter_diff(const counter_kind &kind, const void *rec1, const char *name1,
                        const void *rec2, const char *name2)
{
    for (int i = 0; i < kind.entry().counter_count; i++) {
        if (!rec2) {
            std::printf("- ");
            print_int_line(kind, rec1, i, name1, "", "");
        } else if (!rec1) {
            std::printf("+ ");
            print_int_line(kind, rec2, i, name2, "", "");
        } else if (counters_of(rec1)[i] != counters_of(rec2)[i]) {
            std::printf("- ");
            print_int_line(kind, rec1, i, name1, "", "");
            std::printf("+ ");
            print_int_line(kind, rec2, i, name2, "", "");
        }
    }
    for (int i = 0; i < kind.entry().fcounter_count; i++) {
        if (!rec2) {
            std::printf("- ");
            print_float_line(kind, rec1, i, name1, "", "");
        } else if (!rec1) {
            std::printf("+ ");
            // A NaN equals nothing, so a counter that is NaN in both records is still printed as a
            // difference.
            print_float_line(kind, rec2, i, name2, "", "");
        } else if (!(fcounters_of(kind, rec1)[i] == fcounters_of(kind, rec2)[i])) {
            std::printf("- ");
            print_float_line(kind, rec1, i, name1, "", "");
            std::printf("+ ");
            print_float_line(kind, rec2, i, name2, "", "");
        }
    }
    if (kind.entry().shape != KORVANE_SHAPE_COUNTED_TAIL) return;
    // For a missing record the tail is given as null with a count of 0, so no pointer is computed
    // from a null record.
    korvane_diff_tail(kind.entry().name, kind.entry().tail_prefix, rec1 ? base_of(rec1) : nullptr,
                      rec1 ? tail_of(kind, rec1) : nullptr, rec1 ? tail_entries(kind, rec1) : 0,
                      name1, rec2 ? base_of(rec2) : nullptr, rec2 ? tail_of(kind, rec2) : nullptr,
                      rec2 ? tail_entries(kind, rec2) : 0, name2);
}

void print_counter_description(const counter_kind &kind, int version)
{
    std::printf("\n# description of %s counters:\n", kind.description_title);
    for (int i = 0; i < kind.description_count; i++)
        std::printf("%s\n", kind.description[i]);
    for (int w = 0; w < kind.warning_count; w++) {
        const description_warning &warning = kind.warnings[w];
        // Both bounds are inclusive, and the blocks are tested independently, so several can be
        // printed for one version.
        if (version < warning.min_version || version > warning.max_version) continue;
        for (int i = 0; i < warning.line_count; i++)
            std::printf("%s\n", warning.lines[i]);
    }
}

// ---------------------------------------------------------------------------
// Aggregation

namespace
{

// Values of a top-four group are `width` consecutive counters; two values are
// the same only if all of them are equal.
constexpr int max_value_width = 12;

bool same_value(const int64_t *a, const int64_t *b, int width)
{
    for (int i = 0; i < width; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The top-four update in adding mode: the candidate's count is its own plus
// that of the slot that already holds its value, formed in 32-bit arithmetic
// as the runtime forms it.
void top_four_insert(const korvane_top_four &rule, int64_t *V, int64_t *C, const int64_t *value,
                     int64_t count)
{
    // A rule that leaves width at 0 means single-counter values.
    const int w = rule.width > 0 ? rule.width : 1;
    uint32_t sum = static_cast<uint32_t>(count);
    // top_four_merge has already cleared every incoming value the aggregate held, so a match here
    // comes from the incoming group naming the same value twice.
    for (int k = 0; k < 4; k++) {
        if (same_value(V + k * w, value, w)) {
            sum += static_cast<uint32_t>(C[k]);
            break;
        }
    }
    const int64_t candidate = static_cast<int32_t>(sum);

    int k = 0;
    // Finds the candidate's rank: higher counts come first, and equal counts are ordered by the
    // larger first counter. With count 5 and value 30 it passes a slot of count 5 and value 40 but
    // stops at one of count 5 and value 20.
    while (k < 4 && (C[k] > candidate || (C[k] == candidate && V[k * w] > value[0])))
        k++;
    if (k == 4) return;

    // The slots from k on are rewritten from this copy, because writing in place would overwrite
    // entries that still have to move down.
    int64_t old_values[4 * max_value_width];
    int64_t old_counts[4];
    std::memcpy(old_values, V, sizeof(int64_t) * 4 * w);
    std::memcpy(old_counts, C, sizeof old_counts);

    int out = k;
    std::memcpy(V + out * w, value, sizeof(int64_t) * w);
    C[out] = candidate;
    out++;
    bool left_out = false;
    // Values 10, 20, 30, 40 with counts 9, 5, 3, 1 and an incoming 30 with count 4 give a
    // candidate of 7 at slot 1. The old 30 is left out, so the result is 10, 30, 20, 40 with
    // counts 9, 7, 5, 1. Without a duplicate the last slot drops off.
    for (int old = k; old < 4 && out < 4; old++) {
        if (!left_out && same_value(old_values + old * w, value, w)) {
            left_out = true;
            continue;
        }
        std::memcpy(V + out * w, old_values + old * w, sizeof(int64_t) * w);
        C[out] = old_counts[old];
        out++;
    }
}

// The combine rules as the tools apply them to an aggregate: integer sums
// wrap, a counter no rule names keeps the first record's value.
void apply_int_rule(korvane_counter_rule rule, int64_t in, int64_t *agg)
{
    switch (rule) {
    case KORVANE_RULE_SUM:
        *agg = add_wrapping(*agg, in);
        break;
    case KORVANE_RULE_SUM_KNOWN:
        *agg = add_wrapping(*agg, in);
        // Any negative total is stored as -1, so -1 plus -1 stays -1 instead of drifting to -2.
        if (*agg < 0) *agg = -1;
        break;
    case KORVANE_RULE_INCOMING:
        *agg = in;
        break;
    case KORVANE_RULE_MAX:
    case KORVANE_RULE_LAST_END:
        if (in > *agg) *agg = in;
        break;
    case KORVANE_RULE_ANY_POSITIVE:
        if (in > 0) *agg = 1;
        break;
    case KORVANE_RULE_FIRST_START:
        // Zero stands for "no time recorded": an incoming 0 is ignored and an aggregate of 0 takes
        // the first positive value. Starting from 0, the inputs 7, 3 and 0 leave 3.
        if (in > 0 && (*agg == 0 || *agg > in)) *agg = in;
        break;
    }
}

void apply_float_rule(korvane_counter_rule rule, double in, double *agg)
{
    switch (rule) {
    case KORVANE_RULE_SUM:
    case KORVANE_RULE_SUM_KNOWN:
        *agg += in;
        break;
    case KORVANE_RULE_FIRST_START:
        if (in > 0 && (*agg == 0 || *agg > in)) *agg = in;
        break;
    case KORVANE_RULE_MAX:
    case KORVANE_RULE_LAST_END:
        if (in > *agg) *agg = in;
        break;
    case KORVANE_RULE_INCOMING:
        *agg = in;
        break;
    case KORVANE_RULE_ANY_POSITIVE:
        if (in > 0) *agg = 1;
        break;
    }
}

// One step of the running variance, dividing by n rather than n - 1. For 2 and then 6 the mean
// goes from 2 to 4, S becomes (6 - 4) * 4 = 8 and the variance is 4. The initialising call only
// sets the state and leaves *variance as it was.
void welford_step(var_t &state, double x, int init_flag, double *variance)
{
    if (init_flag) {
        state.n = 1.0;
        state.M = x;
        state.S = 0.0;
        return;
    }
    state.n += 1.0;
    // The distance to the old mean has to be taken before M changes; S needs both this and the
    // distance to the new mean.
    const double d = x - state.M;
    state.M += d / state.n;
    state.S += (x - state.M) * d;
    *variance = state.S / state.n;
}

} // namespace

void top_four_merge(const korvane_top_four &rule, int64_t *rec_counters, int64_t *agg_counters)
{
    const int w = rule.width > 0 ? rule.width : 1;
    // top_four_insert copies the slots into a fixed array dimensioned for this width.
    assert(w <= max_value_width);
    int64_t *v = rec_counters + rule.values;
    int64_t *c = rec_counters + rule.counts;
    int64_t *V = agg_counters + rule.values;
    int64_t *C = agg_counters + rule.counts;

    if (rule.skip_when_first_empty && v[0] == 0) return;

    // Equal values are added before anything is inserted. Otherwise an insertion could push out a
    // slot whose count a later incoming value would have raised. Merged entries are zeroed in the
    // incoming record so that the second pass skips them.
    for (int j = 0; j < 4; j++) {
        for (int k = 0; k < 4; k++) {
            if (same_value(v + j * w, V + k * w, w)) {
                C[k] = add_wrapping(C[k], c[j]);
                std::memset(v + j * w, 0, sizeof(int64_t) * w);
                c[j] = 0;
            }
        }
    }
    for (int j = 0; j < 4; j++)
        if (v[j * w] != 0) top_four_insert(rule, V, C, v + j * w, c[j]);
}

void aggregate_kind(const counter_kind &kind, void *rec, void *agg, int init_flag)
{
    if (kind.aggregate)
        kind.aggregate(rec, agg, init_flag);
    else
        aggregate_counter_record(kind, rec, agg, init_flag);
}

// init_flag affects only the process section at the end. The rules before it combine into whatever
// agg already holds, so the caller decides its starting values.
void aggregate_counter_record(const counter_kind &kind, void *rec, void *agg, int init_flag)
{
    const korvane_combine_rules &rules = *kind.entry().combine;
    int64_t *rc = counters_of(rec);
    int64_t *ac = counters_of(agg);
    double *rf = fcounters_of(kind, rec);
    double *af = fcounters_of(kind, agg);

    for (int r = 0; r < rules.int_rule_count; r++) {
        const korvane_rule_range &range = rules.int_rules[r];
        for (int i = range.first; i <= range.last; i++) {
            apply_int_rule(range.rule, rc[i], &ac[i]);
        }
    }

    for (int r = 0; r < rules.float_rule_count; r++) {
        const korvane_rule_range &range = rules.float_rules[r];
        for (int i = range.first; i <= range.last; i++) {
            apply_float_rule(range.rule, rf[i], &af[i]);
        }
    }

    for (int r = 0; r < rules.slowest_op_count; r++) {
        // The size belongs to the slowest operation and changes only together with its time; a tie
        // keeps the aggregate's pair. The float rules have already run, so a maximum rule covering
        // the same max_time_f would make this test fail and leave the size behind.
        const korvane_slowest_op &op = rules.slowest_ops[r];
        if (rf[op.max_time_f] > af[op.max_time_f]) {
            af[op.max_time_f] = rf[op.max_time_f];
            ac[op.size] = rc[op.size];
        }
    }

    for (int r = 0; r < rules.top_four_count; r++)
        top_four_merge(rules.top_fours[r], rc, ac);

    if (const korvane_process_counters *p = rules.process) {
        const double time = rf[p->read_time_f] + rf[p->write_time_f] + rf[p->meta_time_f];
        const double bytes =
            static_cast<double>(rc[p->bytes_read]) + static_cast<double>(rc[p->bytes_written]);
        const int64_t rank = base_of(rec)->rank;

        // The first record sets both extremes unconditionally, since the aggregate's initial time
        // is no real measurement. Later records must be strictly faster or slower, so on a tie the
        // earlier rank stays.
        if (init_flag || time < af[p->fastest_time_f]) {
            ac[p->fastest_rank] = rank;
            ac[p->fastest_bytes] = truncate_to_int64(bytes);
            af[p->fastest_time_f] = time;
        }
        if (init_flag || time > af[p->slowest_time_f]) {
            ac[p->slowest_rank] = rank;
            ac[p->slowest_bytes] = truncate_to_int64(bytes);
            af[p->slowest_time_f] = time;
        }

        // The running state lives in the caller's buffer right behind the
        // record; the buffer, not the aggregate, carries it from call to call.
        unsigned char *state_at = static_cast<unsigned char *>(rec) + kind.rec_size();
        // The states are copied out and back with memcpy, so their place behind the record needs
        // no particular alignment.
        var_t time_state, bytes_state;
        std::memcpy(&time_state, state_at, sizeof time_state);
        std::memcpy(&bytes_state, state_at + sizeof time_state, sizeof bytes_state);
        welford_step(time_state, time, init_flag, &af[p->variance_time_f]);
        welford_step(bytes_state, bytes, init_flag, &af[p->variance_bytes_f]);
        std::memcpy(state_at, &time_state, sizeof time_state);
        std::memcpy(state_at + sizeof time_state, &bytes_state, sizeof bytes_state);
    }
}

} // namespace korvane::records
