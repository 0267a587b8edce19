// make-test-logs: writes the logs the Python tests read, into a directory.
//
//   make-test-logs DIR            the table of logs (below) and DIR/index.tsv
//   make-test-logs --mpiio N FILE one log of N MPI-IO records (benchmark)
//   make-test-logs --trace N FILE one log of N trace segments over 4 ranks
//
// Current logs are written by the util library's writer (zlib and bzip2);
// everything the writer does not produce (the other byte order, no
// compression, older versions and their module numbering, broken files) is
// built from the layout with the tests' fixture writer. Record contents are
// deterministic: each 8-byte slot holds, in turn, an integer or the bits of a
// double, so that both readings of a slot are exercised. index.tsv lists
// "<file>\t<kind>" with kind "good" or "corrupt".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvane-bgq-log-format.h"
#include "korvane-hdf5-log-format.h"
#include "korvane-logutils.h"
#include "korvane-lustre-log-format.h"
#include "korvane-mdhim-log-format.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-null-log-format.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "korvane-zev-log-format.h"
#include "log-fixture.h"

using korvane_test::Bytes;

namespace
{

// ---- record contents ----------------------------------------------------------

uint64_t mix(uint64_t x)
{
    // Each step can be undone, so distinct inputs give distinct outputs, and 0 maps to 0.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// A counter record of `size` bytes: id, rank, then slots alternating between
// an integer (small, zero, negative or large) and a double.
Bytes counter_record(size_t size, uint64_t id, int64_t rank, uint64_t seed, bool swapped)
{
    // size must be at least 16, or the unsigned subtraction in the loop bound wraps. The 16 bytes
    // are the id and rank; a size of 40 leaves three slots: integer, double, integer. The seed and
    // slot alone decide a value, so logs in either byte order hold the same numbers.
    Bytes out;
    korvane_test::put_u64(out, id, swapped);
    korvane_test::put_u64(out, static_cast<uint64_t>(rank), swapped);
    for (size_t slot = 0; slot < (size - 16) / 8; slot++) {
        const uint64_t r = mix(seed * 1000003 + slot);
        if (slot % 2 == 0) {
            int64_t v;
            // Zero, minus one, a small value, a value below 2^60 and one below 100 million, so
            // that sign, width and zero handling are each met. The shift by 4 keeps case 3
            // non-negative.
            switch (r % 5) {
            case 0:
                v = 0;
                break;
            case 1:
                v = -1;
                break;
            case 2:
                v = static_cast<int64_t>(r % 4096);
                break;
            case 3:
                v = static_cast<int64_t>(r >> 4);
                break;
            default:
                v = static_cast<int64_t>(r % 100000000);
                break;
            }
            korvane_test::put_u64(out, static_cast<uint64_t>(v), swapped);
        } else {
            // About a third of the values are exactly 0. The others are multiples of 1/1024
            // between 0.5 and about 977, which a double holds exactly, so a test can compare for
            // equality.
            const double d = (r % 3 == 0) ? 0.0 : static_cast<double>(r % 1000000) / 1024.0 + 0.5;
            korvane_test::put_f64(out, d, swapped);
        }
    }
    return out;
}

// The record has a variable length: id, rank, fixed counters with the width last, then the list
// the width counts. Width 3 gives the entries 3, 4, 5. Width 0 still writes one entry, a 0, so the
// list is never shorter than one slot.
Bytes lustre_record(uint64_t id, int64_t rank, int64_t width, bool swapped)
{
    Bytes out;
    korvane_test::put_u64(out, id, swapped);
    korvane_test::put_u64(out, static_cast<uint64_t>(rank), swapped);
    const int64_t counters[LUSTRE_NUM_INDICES] = {64, 4, 3, 1048576, width};
    for (int64_t c : counters)
        korvane_test::put_u64(out, static_cast<uint64_t>(c), swapped);
    for (int64_t i = 0; i < (width > 1 ? width : 1); i++)
        korvane_test::put_u64(out, static_cast<uint64_t>(width > 0 ? (3 + i) % 64 : 0), swapped);
    return out;
}

// Built like lustre_record, with doubles between the counters and the list. The contents depend on
// the rank, so records of the same id can be told apart: rank 1 with 4 servers lists 101, 201,
// 301, 401. Zero servers again leave one slot holding 0.
Bytes mdhim_record(uint64_t id, int64_t rank, int64_t servers, bool swapped)
{
    Bytes out;
    korvane_test::put_u64(out, id, swapped);
    korvane_test::put_u64(out, static_cast<uint64_t>(rank), swapped);
    const int64_t counters[MDHIM_NUM_INDICES] = {10 + rank, 20 + rank, 4096, 512, servers};
    for (int64_t c : counters)
        korvane_test::put_u64(out, static_cast<uint64_t>(c), swapped);
    const double f[MDHIM_F_NUM_INDICES] = {0.25, 0.5, 0.125 * (rank + 1), 0.0625};
    for (double d : f)
        korvane_test::put_f64(out, d, swapped);
    for (int64_t i = 0; i < (servers > 1 ? servers : 1); i++)
        korvane_test::put_u64(out, static_cast<uint64_t>(servers > 0 ? 100 * (i + 1) + rank : 0),
                              swapped);
    return out;
}

struct segment {
    int64_t offset, length;
    double start, end;
};

// Writes the fixed part, with both counts, then the write segments and the read segments of 32
// bytes each. The counts are the sole guide to where the record ends, so they and the order of the
// two groups must agree with what follows; write_table breaks exactly this relation in one of its
// corrupt logs.
Bytes trace_record(uint64_t id, int64_t rank, const std::vector<segment> &writes,
                   const std::vector<segment> &reads, bool swapped)
{
    Bytes out;
    korvane_test::put_u64(out, id, swapped);
    korvane_test::put_u64(out, static_cast<uint64_t>(rank), swapped);
    korvane_test::put_u64(out, 0, swapped);
    char host[ZEV_HOSTNAME_LEN] = {0};
    std::snprintf(host, sizeof host, "node%02d", static_cast<int>(rank));
    out.append(host, sizeof host);
    korvane_test::put_u64(out, writes.size(), swapped);
    korvane_test::put_u64(out, reads.size(), swapped);
    for (const auto *group : {&writes, &reads})
        for (const segment &s : *group) {
            korvane_test::put_u64(out, static_cast<uint64_t>(s.offset), swapped);
            korvane_test::put_u64(out, static_cast<uint64_t>(s.length), swapped);
            korvane_test::put_f64(out, s.start, swapped);
            korvane_test::put_f64(out, s.end, swapped);
        }
    return out;
}

// Makes a run of back-to-back accesses from offset 0, so size 4096 gives offsets 0, 4096, 8192.
// Each lasts 0.1 to 50 ms and is followed by a gap of 0.05 ms, so the segments are in time order
// and do not overlap. The seed varies the durations.
std::vector<segment> segments(int count, int64_t size, double t0, uint64_t seed)
{
    std::vector<segment> out;
    double t = t0;
    for (int i = 0; i < count; i++) {
        const double d = 0.0001 * static_cast<double>(1 + mix(seed + i) % 500);
        out.push_back({static_cast<int64_t>(i) * size, size, t, t + d});
        t += d + 0.00005;
    }
    return out;
}

// ---- what a log holds --------------------------------------------------------

const uint64_t kIdA = 0x1111222233334444ULL;
const uint64_t kIdB = 0x9E3779B97F4A7C15ULL; // above 2^63: printed unsigned
// Not in names(), so the records that use it have no name to look up.
const uint64_t kIdNoName = 0x0000000000abcdefULL;

// Covers a plain path, an id above 2^63, a path with a space and two-byte UTF-8 characters, and a
// name that is not a path.
korvane_test::NameList names()
{
    return {{kIdA, "/scratch/run/a.dat"},
            {kIdB, "/home/user/b.h5"},
            {0x42, "/tmp/with space and \xc3\xa9t\xc3\xa9.txt"},
            {0x43, "<STDOUT>"}};
}

// The command line, then one line per mount with type and path separated by a tab. The fixture
// writer takes the text whole; write_with_library uses the first line and repeats the mounts in a
// table of its own, so the two must be changed together.
const char *kExeText = "/usr/bin/app --steps 3 input.nml\n"
                       "lustre\t/scratch\nnfs\t/home\next4\t/\ntmpfs\t/tmp";

// Record sizes by module for a stored version.
struct kind_version {
    int mod_id;
    int version;
    size_t size;
};

// The modules whose records counter_record builds. Sizes follow the current structs, but the
// versions are literals and have to be raised along with the format.
const kind_version current_kinds[] = {
    {KORVANE_POSIX_MOD, 4, sizeof(korvane_posix_file)},
    {KORVANE_MPIIO_MOD, 3, sizeof(korvane_mpiio_file)},
    {KORVANE_H5F_MOD, 3, sizeof(korvane_hdf5_file)},
    {KORVANE_H5D_MOD, 1, sizeof(korvane_hdf5_dataset)},
    {KORVANE_PNETCDF_MOD, 2, sizeof(korvane_pnetcdf_file)},
    {KORVANE_BGQ_MOD, 2, sizeof(korvane_bgq_record)},
    {KORVANE_STDIO_MOD, 2, sizeof(korvane_stdio_file)},
};

// The records of every module of a full log, as stored (in the given byte
// order), keyed by module id.
struct module_content {
    int mod_id;
    int version;
    std::vector<Bytes> records;
};

// Builds the records of a log, encoded already in the byte order asked for. kinds chooses the
// version and size of the counter modules; the null, Lustre, trace and MDHIM records do not depend
// on it. A counter module missing from kinds is missing from the result.
std::vector<module_content> full_content(bool swapped, const kind_version *kinds, size_t n_kinds)
{
    std::vector<module_content> out;
    const uint64_t ids[] = {kIdA, kIdB, 0x42, 0x43, kIdNoName};
    module_content null_mod{KORVANE_NULL_MOD, KORVANE_NULL_VER, {}};
    for (int r = 0; r < 3; r++)
        null_mod.records.push_back(
            counter_record(sizeof(korvane_null_record), ids[r], r, 7 + r, swapped));
    out.push_back(null_mod);
    for (size_t k = 0; k < n_kinds; k++) {
        module_content m{kinds[k].mod_id, kinds[k].version, {}};
        // Ranks 0, 1, 0, 1 and then -1, a record shared by all processes, which is also the one
        // without a name. The seed combines module and record number, so different modules get
        // different contents.
        for (int r = 0; r < 5; r++)
            m.records.push_back(counter_record(kinds[k].size, ids[r], r == 4 ? -1 : r % 2,
                                               kinds[k].mod_id * 100 + r, swapped));
        out.push_back(m);
    }
    module_content lustre{KORVANE_LUSTRE_MOD, KORVANE_LUSTRE_VER, {}};
    lustre.records.push_back(lustre_record(kIdA, 0, 3, swapped));
    lustre.records.push_back(lustre_record(kIdB, 1, 0, swapped));
    lustre.records.push_back(lustre_record(0x42, -1, 1, swapped));
    out.push_back(lustre);
    module_content trace_posix{ZEV_POSIX_MOD, ZEV_POSIX_VER, {}};
    trace_posix.records.push_back(
        trace_record(kIdA, 0, segments(3, 4096, 1.0, 1), segments(2, 512, 2.0, 2), swapped));
    trace_posix.records.push_back(trace_record(kIdA, 1, segments(4, 65536, 1.5, 3), {}, swapped));
    trace_posix.records.push_back(trace_record(kIdNoName, 1, {}, {}, swapped));
    out.push_back(trace_posix);
    module_content trace_mpiio{ZEV_MPIIO_MOD, ZEV_MPIIO_VER, {}};
    trace_mpiio.records.push_back(
        trace_record(kIdB, 0, segments(2, 1048576, 0.5, 4), segments(1, 100, 3.0, 5), swapped));
    out.push_back(trace_mpiio);
    module_content mdhim{KORVANE_MDHIM_MOD, KORVANE_MDHIM_VER, {}};
    // Two ranks of one id with lists of different length, so the records differ in size and a
    // fixed stride does not fit them.
    mdhim.records.push_back(mdhim_record(0x42, 0, 2, swapped));
    mdhim.records.push_back(mdhim_record(0x42, 1, 4, swapped));
    out.push_back(mdhim);
    // Regions are written in module order.
    std::stable_sort(out.begin(), out.end(), [](const module_content &a, const module_content &b) {
        return a.mod_id < b.mod_id;
    });
    return out;
}

// Used by both writers, so logs made either way describe the same run of 123 seconds. The last
// metadata line has no equals sign, which a reader of key=value pairs has to cope with.
korvane_job the_job()
{
    return korvane_test::make_job(1000, 1700000000, 1700000123, 4, 4242,
                                  "lib_ver=3.2.1\nh=romio_no_indep_rw=true;cb_nodes=4\nbad line\n");
}

// ---- writers -----------------------------------------------------------------

bool write_with_library(const std::string &path, korvane_comp_type comp)
{
    korvane_fd fd = korvane_log_create(path.c_str(), comp, 1 << KORVANE_STDIO_MOD);
    if (!fd) return false;
    korvane_job job = the_job();
    std::string exe(kExeText);
    size_t newline = exe.find('\n');
    std::string exe_line = exe.substr(0, newline);
    // ok carries the first failure through the rest of the function: later writes are skipped,
    // while the hash is still cleared and the log still closed.
    bool ok = korvane_log_put_job(fd, &job) == 0 &&
              korvane_log_put_exe(fd, const_cast<char *>(exe_line.c_str())) == 0;
    korvane_mnt_info mounts[4];
    // strcpy fills just the front of each field, so the rest is zeroed first to keep the bytes the
    // same from run to run.
    std::memset(mounts, 0, sizeof mounts);
    const char *m[4][2] = {
        {"lustre", "/scratch"}, {"nfs", "/home"}, {"ext4", "/"}, {"tmpfs", "/tmp"}};
    for (int i = 0; i < 4; i++) {
        std::strcpy(mounts[i].mnt_type, m[i][0]);
        std::strcpy(mounts[i].mnt_path, m[i][1]);
    }
    ok = ok && korvane_log_put_mounts(fd, mounts, 4) == 0;

    korvane_name_record_ref *hash = nullptr;
    std::vector<std::vector<char>> storage;
    for (const auto &n : names()) {
        // Lays out a name record by hand: 8 bytes of id, the text, and a NUL left by the zero
        // fill. storage owns the bytes and must live until the hash has been written.
        std::vector<char> rec(sizeof(korvane_record_id) + n.second.size() + 1, '\0');
        std::memcpy(rec.data(), &n.first, sizeof n.first);
        std::memcpy(rec.data() + 8, n.second.data(), n.second.size());
        storage.push_back(std::move(rec));
    }
    // Sized up front because the hash links these elements in place; growing the vector would move
    // them and break the links.
    std::vector<korvane_name_record_ref> refs(storage.size());
    for (size_t i = 0; i < storage.size(); i++) {
        refs[i].name_record = reinterpret_cast<korvane_name_record *>(storage[i].data());
        HASH_ADD(hlink, hash, name_record->id, sizeof(korvane_record_id), &refs[i]);
    }
    ok = ok && korvane_log_put_namehash(fd, hash) == 0;
    HASH_CLEAR(hlink, hash);

    for (const module_content &mod :
         full_content(false, current_kinds, sizeof current_kinds / sizeof *current_kinds)) {
        for (const Bytes &rec : mod.records) {
            if (!ok) break;
            std::vector<char> buf(rec.begin(), rec.end());
            if (mod.mod_id == KORVANE_NULL_MOD)
                ok = korvane_log_put_mod(fd, KORVANE_NULL_MOD, buf.data(),
                                         static_cast<int>(buf.size()), KORVANE_NULL_VER) == 0;
            else
                ok = mod_logutils[mod.mod_id]->log_put_record(fd, buf.data()) == 0;
        }
    }
    korvane_log_close(fd);
    return ok;
}

bool is_trace(int mod_id)
{
    return mod_id == ZEV_POSIX_MOD || mod_id == ZEV_MPIIO_MOD;
}

// A log built from the layout: version text, byte order, compression, module
// contents and old slot numbering as given.
korvane_test::LogSpec fixture_spec(const std::string &version, bool swapped, int comp,
                                   const std::vector<module_content> &content, bool old_slots)
{
    korvane_test::LogSpec spec;
    spec.version = version;
    spec.swapped = swapped;
    spec.comp_type = comp;
    spec.partial_flag = 1u << KORVANE_POSIX_MOD;
    spec.job = korvane_test::job_region(the_job(), kExeText, swapped);
    spec.names = version == "3.00" ? korvane_test::name_region_3_00(names(), swapped)
                                   : korvane_test::name_region(names(), swapped);
    for (const module_content &mod : content) {
        int slot = mod.mod_id;
        if (old_slots) {
            if (slot == KORVANE_H5D_MOD) continue; // no such module before 3.20
            // Modules after H5D sat one slot lower before it was added, so the module numbered
            // KORVANE_H5D_MOD + 1 goes into slot KORVANE_H5D_MOD. The tests further down compare
            // mod_id, which keeps the current numbering, rather than slot.
            if (slot > KORVANE_H5D_MOD) slot -= 1;
            if (slot == 15) continue;
        }
        Bytes all;
        for (const Bytes &r : mod.records)
            all += r;
        // Several streams, as the runtime writes one per process.
        const size_t half = (mod.records.size() / 2) * mod.records[0].size();
        // The split must fall between two records, and half is a record count times the size of
        // the first one, so kinds with records of varying length stay whole. Five records of 664
        // bytes split into 2 * 664 = 1328 and 1992 bytes. A module with one record has nothing to
        // split.
        if (mod.records.size() > 1 && mod.mod_id != KORVANE_LUSTRE_MOD &&
            mod.mod_id != KORVANE_MDHIM_MOD && !is_trace(mod.mod_id))
            spec.mod_streams[slot] = {all.substr(0, half), all.substr(half)};
        else
            spec.mods[slot] = all;
        spec.mod_ver[slot] = static_cast<uint32_t>(mod.version);
        // MPI-IO traces of the old releases (version 1) carry no offsets.
        if (old_slots && mod.mod_id == ZEV_MPIIO_MOD) spec.mod_ver[slot] = 1;
    }
    return spec;
}

// When layout is given, it receives the places of the regions in the file, which the damaging
// steps in write_table need.
void write_fixture(const std::string &path, const korvane_test::LogSpec &spec,
                   korvane_test::LogLayout *layout = nullptr)
{
    korvane_test::write_file(path, korvane_test::build_log(spec, layout));
}

// Older record versions of the counter kinds, in logs of the versions that
// wrote them.
const kind_version old_kinds[] = {
    {KORVANE_POSIX_MOD, 3, 664},  {KORVANE_MPIIO_MOD, 2, 544}, {KORVANE_H5F_MOD, 2, 56},
    {KORVANE_PNETCDF_MOD, 1, 48}, {KORVANE_BGQ_MOD, 1, 120},   {KORVANE_STDIO_MOD, 1, 240},
};
// Three counter kinds, so the 3.00 log has no PnetCDF, BG/Q or STDIO records.
const kind_version oldest_kinds[] = {
    {KORVANE_POSIX_MOD, 2, 648},
    {KORVANE_MPIIO_MOD, 1, 544},
    {KORVANE_H5F_MOD, 1, 40},
};

// Writes each file and notes it in index, which is saved at the very end: a run that stops early
// leaves no new index naming files that do not exist. The file names are repeated in the index
// calls and must stay equal to those written.
int write_table(const std::string &dir)
{
    std::string index;
    auto good = [&](const std::string &name) { index += name + "\tgood\n"; };
    auto corrupt = [&](const std::string &name) { index += name + "\tcorrupt\n"; };
    const size_t n_current = sizeof current_kinds / sizeof *current_kinds;

    if (!write_with_library(dir + "/current-zlib.korvane", KORVANE_ZLIB_COMP) ||
        !write_with_library(dir + "/current-bzip2.korvane", KORVANE_BZIP2_COMP)) {
        std::fprintf(stderr, "make-test-logs: the library's writer failed\n");
        return 1;
    }
    good("current-zlib.korvane");
    good("current-bzip2.korvane");

    // The byte order is passed twice, once for the regions and once for the records. The two must
    // agree, since the records reach fixture_spec already encoded and are copied as they are.
    write_fixture(dir + "/swapped-zlib.korvane",
                  fixture_spec("3.21", true, KORVANE_ZLIB_COMP,
                               full_content(true, current_kinds, n_current), false));
    good("swapped-zlib.korvane");
    write_fixture(dir + "/uncompressed.korvane",
                  fixture_spec("3.21", false, KORVANE_NO_COMP,
                               full_content(false, current_kinds, n_current), false));
    good("uncompressed.korvane");
    write_fixture(dir + "/swapped-bzip2.korvane",
                  fixture_spec("3.21", true, KORVANE_BZIP2_COMP,
                               full_content(true, current_kinds, n_current), false));
    good("swapped-bzip2.korvane");
    write_fixture(dir + "/v3.20.korvane",
                  fixture_spec("3.20", false, KORVANE_ZLIB_COMP,
                               full_content(false, current_kinds, n_current), false));
    good("v3.20.korvane");
    const size_t n_old = sizeof old_kinds / sizeof *old_kinds;
    write_fixture(dir + "/v3.10-old-records.korvane",
                  fixture_spec("3.10", false, KORVANE_ZLIB_COMP,
                               full_content(false, old_kinds, n_old), true));
    good("v3.10-old-records.korvane");
    write_fixture(
        dir + "/v3.10-old-records-swapped.korvane",
        fixture_spec("3.10", true, KORVANE_ZLIB_COMP, full_content(true, old_kinds, n_old), true));
    good("v3.10-old-records-swapped.korvane");
    const size_t n_oldest = sizeof oldest_kinds / sizeof *oldest_kinds;
    write_fixture(dir + "/v3.00-oldest-records.korvane",
                  fixture_spec("3.00", true, KORVANE_BZIP2_COMP,
                               full_content(true, oldest_kinds, n_oldest), true));
    good("v3.00-oldest-records.korvane");

    // A log with no module at all.
    {
        korvane_test::LogSpec spec;
        spec.job = korvane_test::job_region(the_job(), "/bin/true\next4\t/", false);
        write_fixture(dir + "/empty.korvane", spec);
        good("empty.korvane");
    }

    // Broken logs, each failing in a different place of the reader.
    const auto content = full_content(false, current_kinds, n_current);
    // Refilled by each write that passes it. The damage steps read it right after the write, so
    // the offsets belong to the file at hand.
    korvane_test::LogLayout layout;
    auto spec = fixture_spec("3.21", false, KORVANE_ZLIB_COMP, content, false);
    // fixture_spec split the counter modules into two streams. Here they are joined again, one
    // stream per module, so that damage placed in a module's region hits its only stream.
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        spec.mod_streams[i].clear();
    for (const module_content &mod : content) {
        Bytes all;
        for (const Bytes &r : mod.records)
            all += r;
        spec.mods[mod.mod_id] = all;
    }
    const std::string base = dir + "/corrupt-";
    write_fixture(base + "magic.korvane", spec, &layout);
    korvane_test::set_byte(base + "magic.korvane", korvane_test::kMagicOff, 0x55);
    corrupt("corrupt-magic.korvane");
    write_fixture(base + "mpiio-stream.korvane", spec, &layout);
    korvane_test::break_stream(base + "mpiio-stream.korvane", layout.mods[KORVANE_MPIIO_MOD], 64);
    corrupt("corrupt-mpiio-stream.korvane");
    write_fixture(base + "trace-stream.korvane", spec, &layout);
    korvane_test::break_stream(base + "trace-stream.korvane", layout.mods[ZEV_POSIX_MOD], 32);
    corrupt("corrupt-trace-stream.korvane");
    write_fixture(base + "names-stream.korvane", spec, &layout);
    korvane_test::break_stream(base + "names-stream.korvane", layout.names, 16);
    corrupt("corrupt-names-stream.korvane");
    write_fixture(base + "truncated.korvane", spec, &layout);
    // The cut falls 10 bytes into the POSIX region, so what comes before it survives and its
    // stream breaks off almost at once.
    korvane_test::truncate_file(base + "truncated.korvane",
                                layout.mods[KORVANE_POSIX_MOD].off + 10);
    corrupt("corrupt-truncated.korvane");
    write_fixture(base + "header-only.korvane", spec, &layout);
    korvane_test::truncate_file(base + "header-only.korvane", 100);
    corrupt("corrupt-header-only.korvane");
    {
        auto bad = spec;
        // bad is copied afresh from spec before each change, so these files have a single defect
        // apiece.
        bad.version = "2.06";
        write_fixture(base + "version.korvane", bad);
        corrupt("corrupt-version.korvane");
        bad = spec;
        bad.mod_ver[KORVANE_MPIIO_MOD] = 9;
        write_fixture(base + "module-version.korvane", bad);
        corrupt("corrupt-module-version.korvane");
        bad = spec;
        bad.comp_type = 7;
        write_fixture(base + "compression.korvane", bad);
        corrupt("corrupt-compression.korvane");
        // A trace record whose counts claim more segments than the region holds.
        bad = spec;
        bad.mods[ZEV_MPIIO_MOD] = trace_record(kIdB, 0, segments(2, 10, 0.0, 9), {}, false);
        // The record ends in two segments of 32 bytes. Dropping 40 of those 64 bytes leaves 24,
        // less than one segment, while the write count still says 2.
        bad.mods[ZEV_MPIIO_MOD].resize(bad.mods[ZEV_MPIIO_MOD].size() - 40);
        write_fixture(base + "trace-counts.korvane", bad);
        corrupt("corrupt-trace-counts.korvane");
    }
    korvane_test::write_file(base + "empty-file.korvane", "");
    corrupt("corrupt-empty-file.korvane");

    // Outside the table: one wide record among many narrow ones (the reader
    // must not need widest x records), and records claiming absurd widths.
    {
        auto ragged = fixture_spec("3.21", false, KORVANE_ZLIB_COMP, {}, false);
        Bytes lustre, mdhim;
        // Padding each row to the widest would take 10001 * 10000 slots of 8 bytes, about 800 MB
        // per module, where 20000 entries are stored.
        for (int64_t r = 0; r < 10000; r++) {
            lustre += lustre_record(kIdA, r, 1, false);
            mdhim += mdhim_record(0x42, r, 1, false);
        }
        lustre += lustre_record(kIdB, -1, 10000, false);
        mdhim += mdhim_record(0x42, -1, 10000, false);
        ragged.mods[KORVANE_LUSTRE_MOD] = lustre;
        ragged.mod_ver[KORVANE_LUSTRE_MOD] = KORVANE_LUSTRE_VER;
        ragged.mods[KORVANE_MDHIM_MOD] = mdhim;
        ragged.mod_ver[KORVANE_MDHIM_MOD] = KORVANE_MDHIM_VER;
        write_fixture(dir + "/ragged-tails.korvane", ragged);

        // The width counter says 2^40 entries; the region holds two.
        const int64_t absurd = int64_t(1) << 40;
        Bytes wide_lustre = lustre_record(kIdA, 0, 2, false);
        Bytes wide_mdhim = mdhim_record(0x42, 0, 2, false);
        Bytes count;
        korvane_test::put_u64(count, static_cast<uint64_t>(absurd), false);
        // The counters start after 16 bytes of id and rank and take 8 bytes each, which gives the
        // offset. Eight bytes replace eight, so the record keeps its length and its two entries
        // while claiming 2^40, or 8 TiB of list.
        wide_lustre.replace(16 + 8 * LUSTRE_STRIPE_WIDTH, 8, count);
        wide_mdhim.replace(16 + 8 * MDHIM_SERVERS, 8, count);
        auto bad = fixture_spec("3.21", false, KORVANE_ZLIB_COMP, {}, false);
        bad.mods[KORVANE_LUSTRE_MOD] = wide_lustre;
        bad.mod_ver[KORVANE_LUSTRE_MOD] = KORVANE_LUSTRE_VER;
        write_fixture(dir + "/absurd-lustre-width.korvane", bad);
        bad = fixture_spec("3.21", false, KORVANE_BZIP2_COMP, {}, false);
        bad.mods[KORVANE_MDHIM_MOD] = wide_mdhim;
        bad.mod_ver[KORVANE_MDHIM_MOD] = KORVANE_MDHIM_VER;
        write_fixture(dir + "/absurd-mdhim-servers.korvane", bad);
    }

    korvane_test::write_file(dir + "/index.tsv", index);
    return 0;
}

// ---- big logs ------------------------------------------------------------------

int write_mpiio(long n, const std::string &path)
{
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    if (!fd) return 1;
    korvane_job job = the_job();
    job.nprocs = 1024;
    bool ok = korvane_log_put_job(fd, &job) == 0;
    char exe[] = "/usr/bin/bench";
    ok = ok && korvane_log_put_exe(fd, exe) == 0 && korvane_log_put_mounts(fd, nullptr, 0) == 0;
    for (long i = 0; ok && i < n; i++) {
        korvane_mpiio_file rec;
        std::memset(&rec, 0, sizeof rec);
        // 1024 records, one per rank, share a file id: record 2050 gets mix(3) and rank 2. The + 1
        // keeps the first file from getting id 0, which mix(0) would return.
        rec.base_rec.id = mix(static_cast<uint64_t>(i / 1024) + 1);
        rec.base_rec.rank = i % 1024;
        const uint64_t r = mix(static_cast<uint64_t>(i));
        rec.counters[MPIIO_COLL_OPENS] = 1;
        rec.counters[MPIIO_COLL_WRITES] = 1 + static_cast<int64_t>(r % 64);
        rec.counters[MPIIO_INDEP_READS] = static_cast<int64_t>((r >> 8) % 8);
        rec.counters[MPIIO_BYTES_WRITTEN] = rec.counters[MPIIO_COLL_WRITES] * 1048576;
        rec.counters[MPIIO_BYTES_READ] = rec.counters[MPIIO_INDEP_READS] * 4096;
        rec.counters[MPIIO_SIZE_WRITE_AGG_100K_1M] = rec.counters[MPIIO_COLL_WRITES];
        rec.counters[MPIIO_ACCESS1_ACCESS] = 1048576;
        rec.counters[MPIIO_ACCESS1_COUNT] = rec.counters[MPIIO_COLL_WRITES];
        const double start = 0.001 * static_cast<double>((r >> 16) % 100000);
        rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP] = start;
        rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP] = start + 0.0002;
        rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] = start + 0.5 * static_cast<double>(r % 97);
        rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] = rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP];
        rec.fcounters[MPIIO_F_WRITE_TIME] = 0.001 * static_cast<double>((r >> 24) % 5000);
        ok = mpiio_logutils.log_put_record(fd, &rec) == 0;
    }
    korvane_log_close(fd);
    return ok ? 0 : 1;
}

// n segments over 4 ranks and 16 files, every segment 4 KiB.
int write_trace(long n, const std::string &path)
{
    korvane_test::LogSpec spec;
    spec.job = korvane_test::job_region(the_job(), "/usr/bin/tracer\next4\t/", false);
    korvane_test::NameList file_names;
    for (int f = 0; f < 16; f++)
        file_names.push_back({0x1000 + f, "/scratch/trace/file" + std::to_string(f)});
    spec.names = korvane_test::name_region(file_names);
    // 64 is 4 ranks times 16 files. The last record takes the remainder: n = 1000 gives 15
    // segments to 63 records and 55 to the last. With n = 10 the minimum of 1 applies, and the
    // loops stop after ten records.
    const long per_record = n / 64 > 0 ? n / 64 : 1;
    long left = n;
    for (int rank = 0; rank < 4 && left > 0; rank++)
        for (int f = 0; f < 16 && left > 0; f++) {
            const long count = (rank == 3 && f == 15) ? left : std::min(per_record, left);
            // The integer halving gives reads the odd segment: 15 becomes 7 writes and 8 reads.
            auto w = segments(static_cast<int>(count / 2), 4096, 10.0 + rank, rank * 16 + f);
            auto r = segments(static_cast<int>(count - count / 2), 4096, 50.0 + rank,
                              1000 + rank * 16 + f);
            spec.mods[ZEV_POSIX_MOD] += trace_record(0x1000 + f, rank, w, r, false);
            left -= count;
        }
    spec.mod_ver[ZEV_POSIX_MOD] = ZEV_POSIX_VER;
    write_fixture(path, spec);
    return 0;
}

} // namespace

// Picks the mode by argument count and first word. A leading dash is not accepted as a directory,
// so a mistyped option ends in the usage message. Standard exceptions thrown while writing become
// a message and status 1. atol turns text that is not a number into 0.
int main(int argc, char **argv)
{
    try {
        if (argc == 2 && argv[1][0] != '-') return write_table(argv[1]);
        if (argc == 4 && std::strcmp(argv[1], "--mpiio") == 0)
            return write_mpiio(std::atol(argv[2]), argv[3]);
        if (argc == 4 && std::strcmp(argv[1], "--trace") == 0)
            return write_trace(std::atol(argv[2]), argv[3]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-test-logs: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: make-test-logs DIR | --mpiio N FILE | --trace N FILE\n");
    return 1;
}
