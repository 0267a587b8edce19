// Counter records through real logs: every kind's current record round-trips
// through the util writer and reads the same from a log of the other byte
// order; every older version, built here from the stored layouts, reads with
// each stored value at its current index and the documented fill values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "records-kinds.h"

using namespace records_test;
using korvane_test::Bytes;
using korvane_test::OutputCapture;
using korvane_test::TempDir;

namespace
{

// Builds small logs in a temporary directory, reads them back through a kind's function table and
// compares the records byte for byte with what was put in. The kinds come from counter_kinds(),
// which supplies their sizes, stored layouts and functions. For an older version one layout entry
// serves twice: old_record turns a current sample into stored bytes, and expected_upgrade says
// what the reader must make of them. module_log writes the region to a file, open_log wraps the
// handle so that it closes at the end of its scope, and read_all drains the region. The remaining
// tests cover buffer ownership, damaged or missing regions and the version 1 POSIX filter.
struct log_closer {
    void operator()(korvane_fd_s *fd) const { korvane_log_close(fd); }
};
using log_handle = std::unique_ptr<korvane_fd_s, log_closer>;

// A failed open is recorded with ADD_FAILURE, since the ASSERT macros work only in functions
// returning void. The caller still gets a null handle, which read_all turns into an empty list.
log_handle open_log(const std::string &path)
{
    log_handle fd(korvane_log_open(path.c_str()));
    if (!fd) ADD_FAILURE() << "cannot open " << path;
    return fd;
}

// Reads every record of the kind's region through a caller's buffer.
std::vector<std::vector<unsigned char>> read_all(const kind_case &k, const std::string &path)
{
    std::vector<std::vector<unsigned char>> out;
    log_handle fd = open_log(path);
    if (!fd) return out;
    // The buffer has the size of the current layout even when the log holds an older version,
    // because the reader hands out records already upgraded.
    std::vector<unsigned char> buf(k.rec_size);
    void *p = buf.data();
    int ret;
    while ((ret = k.funcs->log_get_record(fd.get(), &p)) == 1) {
        // A reader given a buffer must fill it and leave the pointer alone; a changed pointer
        // would mean the copy below takes stale bytes.
        EXPECT_EQ(p, buf.data());
        // Copies the buffer, as the next call overwrites it.
        out.push_back(buf);
    }
    // The loop also stops on -1, so this separates a clean end of the region from an error.
    // Records read before an error are still returned.
    EXPECT_EQ(ret, 0);
    return out;
}

// A stored record of an older version, built from the layout table: every
// stored value is the one the current record `rec` holds at that index;
// stored values without a current counterpart get `dropped_value`.
Bytes old_record(const kind_case &k, const stored_version &v, const std::vector<unsigned char> &rec,
                 bool swapped, int64_t dropped_value = 0)
{
    // The first 16 bytes, id and rank, are the same in the old and the current layout and are
    // taken over unchanged.
    std::vector<unsigned char> raw(16);
    std::memcpy(raw.data(), rec.data(), 16);
    // Integers and doubles are both 8 bytes wide, so one helper copies either as raw bytes.
    auto append = [&](const void *p) {
        raw.insert(raw.end(), static_cast<const unsigned char *>(p),
                   static_cast<const unsigned char *>(p) + 8);
    };
    // The position in v.ints is the place in the stored record, the value is the index in the
    // current one. Index 2, for example, is fetched from byte 16 + 8 * 2 = 32 of `rec`.
    for (int idx : v.ints) {
        if (idx == none)
            append(&dropped_value);
        else
            append(rec.data() + 16 + 8 * idx);
    }
    // The doubles of the current record follow its integers, so their offset counts k.counters,
    // the current number of integers, and not the number this old version stored.
    for (int idx : v.floats)
        append(rec.data() + 16 + 8 * (k.counters + idx));
    // Catches a layout entry whose index lists and stated size disagree, before the log reader
    // sees the bytes.
    EXPECT_EQ(raw.size(), static_cast<size_t>(v.size));
    // The record is put together in host order and converted once at the end, which also covers
    // dropped_value.
    return stored_bytes(raw, swapped);
}

// What reading that old record must give: stored values in place, the fill
// values elsewhere. Fails the test if the layout table leaves a counter out.
std::vector<unsigned char> expected_upgrade(const kind_case &k, const stored_version &v,
                                            const std::vector<unsigned char> &rec)
{
    // Starting from the sample puts each stored value at its current index already, so just the
    // fills remain to be written.
    std::vector<unsigned char> out(rec);
    std::vector<bool> int_seen(k.counters), float_seen(k.fcounters);
    for (int idx : v.ints)
        if (idx != none) int_seen[idx] = true;
    for (int idx : v.floats)
        float_seen[idx] = true;
    // Fills come after the copy because they must replace the sample's values, which the old
    // version had no room to store.
    for (const auto &fill : v.int_fills) {
        set_counter(k, out.data(), fill.first, fill.second);
        int_seen[fill.first] = true;
    }
    for (const auto &fill : v.float_fills) {
        set_fcounter(k, out.data(), fill.first, fill.second);
        float_seen[fill.first] = true;
    }
    // An index found in neither list would keep the sample's value in `out`, although the old
    // record never held it. This names that index, where the byte comparison would merely fail.
    for (int i = 0; i < k.counters; i++)
        EXPECT_TRUE(int_seen[i]) << "counter " << i;
    for (int i = 0; i < k.fcounters; i++)
        EXPECT_TRUE(float_seen[i]) << "fcounter " << i;
    return out;
}

TEST(RecordLogs, CurrentRecordsRoundTripThroughTheWriter)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        const std::string path = dir.path(std::string("w-") + std::to_string(k.mod));
        std::vector<unsigned char> a = sample_record(k, 0), b = sample_record(k, 7);
        {
            // The block around the writer ends its handle, and with it closes the log, before
            // read_all opens the same path.
            log_handle fd(korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0));
            ASSERT_TRUE(fd);
            korvane_job job = korvane_test::make_job(1, 2, 3, 4, 5);
            ASSERT_EQ(korvane_log_put_job(fd.get(), &job), 0);
            ASSERT_EQ(k.funcs->log_put_record(fd.get(), a.data()), 0);
            ASSERT_EQ(k.funcs->log_put_record(fd.get(), b.data()), 0);
            // The puts must leave the kind's version in the writer's handle. The check after
            // reopening looks for the same number again, this time read from the file.
            EXPECT_EQ(fd->mod_ver[k.mod], static_cast<uint32_t>(k.current_version));
        }
        auto got = read_all(k, path);
        // Stops here on a wrong count, since got[0] and got[1] would otherwise be read out of
        // range.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
        log_handle fd = open_log(path);
        EXPECT_EQ(fd->mod_ver[k.mod], static_cast<uint32_t>(k.current_version));
    }
}

TEST(RecordLogs, OtherByteOrderReadsTheSameRecordAndPrintsTheSameLines)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        std::vector<unsigned char> rec = sample_record(k, 1);
        std::vector<std::string> prints;
        // Index 0 of `prints` is the host order log and index 1 the swapped one.
        for (bool swapped : {false, true}) {
            const std::string path =
                module_log(dir, std::string(k.label) + (swapped ? "-s" : "-n"), k.mod,
                           k.current_version, stored_bytes(rec, swapped), swapped);
            auto got = read_all(k, path);
            ASSERT_EQ(got.size(), 1u);
            // The comparison is with the host order sample in both passes, so the reader must have
            // converted the swapped record fully.
            EXPECT_EQ(got[0], rec);
            prints.push_back(printed(k, got[0].data()));
        }
        EXPECT_EQ(prints[0], prints[1]);
        // Comparing with the print of the sample itself rules out two logs that agree on the same
        // wrong lines.
        EXPECT_EQ(prints[0], printed(k, rec.data()));
    }
}

TEST(RecordLogs, OlderVersionsReadWithStoredValuesInPlaceAndFillsElsewhere)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        for (const stored_version &v : k.old_versions) {
            for (bool swapped : {false, true}) {
                SCOPED_TRACE(std::string(k.label) + " version " + std::to_string(v.version) +
                             (swapped ? " swapped" : " native"));
                const std::vector<unsigned char> first = sample_record(k, 2),
                                                 second = sample_record(k, 9);
                // Two stored records lie back to back, so the second comes out right only if the
                // reader moves on by the old version's size and not by the larger or smaller
                // current one.
                const Bytes region =
                    old_record(k, v, first, swapped) + old_record(k, v, second, swapped);
                const std::string path = module_log(
                    dir, std::string(k.label) + std::to_string(v.version) + (swapped ? "s" : "n"),
                    k.mod, v.version, region, swapped);
                auto got = read_all(k, path);
                ASSERT_EQ(got.size(), 2u);
                EXPECT_EQ(got[0], expected_upgrade(k, v, first));
                EXPECT_EQ(got[1], expected_upgrade(k, v, second));
            }
        }
    }
}

TEST(RecordLogs, FillValuesPrintAsMinusOne)
{
    // The position in counter_kinds() is fixed here by number; the assertion below fails if the
    // list is reordered.
    const kind_case k = counter_kinds()[1]; // MPI-IO, version 2
    ASSERT_EQ(k.mod, KORVANE_MPIIO_MOD);
    TempDir dir;
    std::vector<unsigned char> rec = sample_record(k);
    // The literal 2 written to the log and the layout old_versions[1] must describe the same
    // version, or the reader would split the bytes by another layout.
    const std::string path =
        module_log(dir, "m", k.mod, 2, old_record(k, k.old_versions[1], rec, true), true);
    auto got = read_all(k, path);
    ASSERT_EQ(got.size(), 1u);
    const std::string text = printed(k, got[0].data());
    // The tabs belong to the search text: they tie the value to this very counter and make both
    // match as whole columns.
    EXPECT_NE(text.find("\tMPIIO_F_CLOSE_START_TIMESTAMP\t-1.000000\t"), std::string::npos);
    EXPECT_NE(text.find("\tMPIIO_F_OPEN_END_TIMESTAMP\t-1.000000\t"), std::string::npos);
}

// The concrete examples of the record formats, spelled out.
TEST(RecordLogs, VersionOneExamples)
{
    TempDir dir;
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "native");
        {
            // Laid out by hand, without the layout table the other tests share: id, rank, one
            // integer and two doubles, 40 bytes in all.
            Bytes h5f;
            korvane_test::put_u64(h5f, 77, swapped);
            korvane_test::put_u64(h5f, 0, swapped);
            korvane_test::put_u64(h5f, 2, swapped);
            korvane_test::put_f64(h5f, 1.5, swapped);
            korvane_test::put_f64(h5f, 9.0, swapped);
            log_handle fd = open_log(
                module_log(dir, swapped ? "h5s" : "h5n", KORVANE_H5F_MOD, 1, h5f, swapped));
            // Deliberately compared field by field: the struct starts uninitialised, so every
            // value checked below has to come from the reader.
            korvane_hdf5_file rec;
            void *p = &rec;
            ASSERT_EQ(hdf5_file_logutils.log_get_record(fd.get(), &p), 1);
            EXPECT_EQ(rec.base_rec.id, 77u);
            EXPECT_EQ(rec.counters[H5F_OPENS], 2);
            EXPECT_EQ(rec.counters[H5F_FLUSHES], -1);
            EXPECT_EQ(rec.counters[H5F_USE_MPIIO], -1);
            // The two stored doubles, 1.5 and 9.0, end up at the open start and the close end. The
            // two timestamps between them were not stored and read as -1.
            EXPECT_EQ(rec.fcounters[H5F_F_OPEN_START_TIMESTAMP], 1.5);
            EXPECT_EQ(rec.fcounters[H5F_F_CLOSE_START_TIMESTAMP], -1.0);
            EXPECT_EQ(rec.fcounters[H5F_F_OPEN_END_TIMESTAMP], -1.0);
            EXPECT_EQ(rec.fcounters[H5F_F_CLOSE_END_TIMESTAMP], 9.0);
            EXPECT_EQ(rec.fcounters[H5F_F_META_TIME], -1.0);
        }
        {
            // Id 5, rank 1, then 3 independent and 4 collective opens; with the two doubles this
            // makes 48 bytes.
            Bytes nc;
            for (uint64_t v : {5u, 1u, 3u, 4u})
                korvane_test::put_u64(nc, v, swapped);
            korvane_test::put_f64(nc, 2.0, swapped);
            korvane_test::put_f64(nc, 7.0, swapped);
            log_handle fd = open_log(
                module_log(dir, swapped ? "ncs" : "ncn", KORVANE_PNETCDF_MOD, 1, nc, swapped));
            korvane_pnetcdf_file rec;
            void *p = &rec;
            ASSERT_EQ(pnetcdf_logutils.log_get_record(fd.get(), &p), 1);
            EXPECT_EQ(rec.counters[PNETCDF_INDEP_OPENS], 3);
            EXPECT_EQ(rec.counters[PNETCDF_COLL_OPENS], 4);
            EXPECT_EQ(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP], 2.0);
            EXPECT_EQ(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP], -1.0);
            EXPECT_EQ(rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP], -1.0);
            EXPECT_EQ(rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP], 7.0);
        }
    }
}

// ---- the buffer rule and the end of a region ----

TEST(RecordLogs, ANullBufferIsAllocatedOnceAndFreedAtTheEnd)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        std::vector<unsigned char> a = sample_record(k, 0), b = sample_record(k, 1);
        const std::string path = module_log(dir, k.label, k.mod, k.current_version,
                                            stored_bytes(a, false) + stored_bytes(b, false), false);
        log_handle fd = open_log(path);
        // A null pointer asks the reader to allocate the record. The later calls get the same
        // pointer back and must reuse that memory.
        void *p = nullptr;
        ASSERT_EQ(k.funcs->log_get_record(fd.get(), &p), 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p, a.data(), k.rec_size), 0);
        void *first = p;
        ASSERT_EQ(k.funcs->log_get_record(fd.get(), &p), 1);
        EXPECT_EQ(p, first);
        EXPECT_EQ(std::memcmp(p, b.data(), k.rec_size), 0);
        EXPECT_EQ(k.funcs->log_get_record(fd.get(), &p), 0);
        EXPECT_EQ(p, first); // the caller's buffer now, the caller frees it
        std::free(p);
    }
}

TEST(RecordLogs, AbsentOrTruncatedRegionsYieldNoRecord)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        // No region for the module: 0, and a null buffer stays null.
        {
            // Any module but the one under test will do: POSIX for the others, MPI-IO when POSIX
            // itself is tested.
            const korvane_module_id other =
                k.mod == KORVANE_POSIX_MOD ? KORVANE_MPIIO_MOD : KORVANE_POSIX_MOD;
            // The filler bytes are no valid record, which does not matter because the reader must
            // look for its own region and find none.
            const std::string path = module_log(dir, "absent", other, 1, Bytes(700, 'x'), false);
            log_handle fd = open_log(path);
            void *p = nullptr;
            EXPECT_EQ(k.funcs->log_get_record(fd.get(), &p), 0);
            EXPECT_EQ(p, nullptr);
        }
        // A region that ends inside a record, for the current and the oldest
        // version: the complete record, then 0.
        std::vector<int> versions = {k.current_version};
        if (!k.old_versions.empty()) versions.push_back(k.old_versions[0].version);
        for (int version : versions) {
            SCOPED_TRACE(version);
            const int size = version == k.current_version ? k.rec_size : k.old_versions[0].size;
            // One whole record and one that lacks its last byte: a size of 40 gives 79 bytes. Zero
            // bytes also suit version 1 POSIX, whose filter drops a record just for a positive
            // stdio count.
            Bytes region = Bytes(size, '\0') + Bytes(size - 1, '\0');
            const std::string path = module_log(dir, "cut", k.mod, version, region, false);
            log_handle fd = open_log(path);
            void *p = nullptr;
            EXPECT_EQ(k.funcs->log_get_record(fd.get(), &p), 1);
            EXPECT_EQ(k.funcs->log_get_record(fd.get(), &p), 0);
            std::free(p);
            p = nullptr;
        }
    }
}

TEST(RecordLogs, UnknownVersionsAreRejectedWithTheKindsMessage)
{
    TempDir dir;
    for (const kind_case &k : counter_kinds()) {
        // One version below the first and one above the current, the two nearest numbers outside
        // the accepted range.
        for (int version : {0, k.current_version + 1}) {
            SCOPED_TRACE(std::string(k.label) + " version " + std::to_string(version));
            // The region has room for two current records, so the rejection cannot be blamed on a
            // short region.
            const std::string path =
                module_log(dir, "bad", k.mod, version, Bytes(k.rec_size * 2, '\0'), false);
            log_handle fd = open_log(path);
            void *p = nullptr;
            OutputCapture err(2);
            EXPECT_EQ(k.funcs->log_get_record(fd.get(), &p), -1);
            EXPECT_EQ(p, nullptr);
            std::string expected;
            // A kind without a message of its own must leave the handle's error text empty.
            // Otherwise the message is a format string that takes the version number.
            if (k.bad_version_message) {
                char line[128];
                std::snprintf(line, sizeof line, k.bad_version_message, version);
                expected = line;
            }
            EXPECT_EQ(korvane_log_error(fd.get()), expected);
            // The text belongs in the handle alone, and nothing may reach standard error.
            EXPECT_EQ(err.finish(), "");
        }
    }
}

TEST(RecordLogs, AFailedRegionReadIsAnError)
{
    TempDir dir;
    const kind_case k = counter_kinds()[2]; // STDIO
    ASSERT_EQ(k.mod, KORVANE_STDIO_MOD);
    korvane_test::LogLayout where;
    korvane_test::LogSpec spec;
    spec.job = korvane_test::job_region(korvane_test::make_job(1, 2, 3, 4, 5), "exe");
    spec.mods[k.mod] = korvane_test::random_bytes(4000);
    spec.mod_ver[k.mod] = 1;
    const std::string path = dir.path("broken");
    // build_log fills `where` with the position of each region, which break_stream needs to damage
    // the right one.
    korvane_test::write_file(path, korvane_test::build_log(spec, &where));
    korvane_test::break_stream(path, where.mods[k.mod]);
    log_handle fd = open_log(path);
    void *p = nullptr;
    int ret;
    OutputCapture err(2);
    // How many records come out before the damage is reached is left open; what counts is that the
    // loop ends with an error and not with 0.
    while ((ret = k.funcs->log_get_record(fd.get(), &p)) == 1) {
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(std::string(korvane_log_error(fd.get())).find("Error: "), 0u);
    EXPECT_EQ(err.finish(), "");
    std::free(p); // allocated by an earlier call: the caller's now
}

// ---- the version 1 POSIX filter ----

// Version 1 POSIX records whose first stdio counter is positive come from a
// release that recorded stdio streams only partly: they are skipped.
TEST(RecordLogs, PosixVersionOneSkipsRecordsWithStdioCounts)
{
    const kind_case k = counter_kinds()[0];
    ASSERT_EQ(k.mod, KORVANE_POSIX_MOD);
    const stored_version &v1 = k.old_versions[0];
    TempDir dir;
    struct filter_case {
        const char *label;
        std::vector<int64_t> first_stdio_counters; // one record each
        std::vector<size_t> kept;                  // which of them are read
    };
    // `kept` holds positions in the first list. In the mixed case 3, 0, 7, -1, 9 the values 0 and
    // -1 are not positive, so records 1 and 3 remain.
    const std::vector<filter_case> cases = {
        {"all skipped", {1, 5, 128}, {}},
        {"mixed", {3, 0, 7, -1, 9}, {1, 3}},
        {"none skipped", {0, -4}, {0, 1}},
        // 128 reads as a negative number when taken in the stored order of
        // the other byte order; the count is compared in host order.
        {"large counts", {128, 1 << 20, 0}, {2}},
    };
    for (const filter_case &c : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (swapped ? " swapped" : " native"));
            Bytes region;
            std::vector<std::vector<unsigned char>> records;
            for (size_t i = 0; i < c.first_stdio_counters.size(); i++) {
                records.push_back(sample_record(k, 10 * i));
                // The 55 goes into stored fields without a current counterpart, so a leak of such
                // a field into the upgraded record would show.
                Bytes stored = old_record(k, v1, records.back(), swapped, 55);
                Bytes counter;
                korvane_test::put_u64(counter, static_cast<uint64_t>(c.first_stdio_counters[i]),
                                      swapped);
                // The seventh stored integer starts at byte 16 + 8 * 6 = 64. Replacing 8 bytes by
                // 8 keeps the record's length, so the records behind it stay aligned.
                stored.replace(16 + 8 * 6, 8, counter);
                region += stored;
            }
            const std::string path = module_log(dir, "v1", k.mod, 1, region, swapped);
            auto got = read_all(k, path);
            // A skipped record must not appear as an empty entry or end the reading early: the
            // kept ones follow each other in their stored order.
            ASSERT_EQ(got.size(), c.kept.size());
            for (size_t i = 0; i < c.kept.size(); i++)
                EXPECT_EQ(got[i], expected_upgrade(k, v1, records[c.kept[i]]));
        }
    }
}

TEST(RecordLogs, ModuleTableHoldsEachKindAtItsId)
{
    for (const kind_case &k : counter_kinds()) {
        SCOPED_TRACE(k.label);
        // Compares addresses, so the table must point to the kind's own function set and not to an
        // equal copy.
        EXPECT_EQ(mod_logutils[k.mod], k.funcs);
        EXPECT_EQ(std::string(korvane_module_names[k.mod]), k.print_name);
        EXPECT_EQ(korvane_module_versions[k.mod], k.current_version);
    }
}

} // namespace
