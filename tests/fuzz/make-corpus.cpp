// Writes the seed corpus of the fuzz targets into the directory given: small
// logs of every format version, byte order and compression type, holding
// records of every kind (two processes' records of one shared file per
// counter kind, so that the merge's reduction and the parser's totals run).
// Most seeds are uncompressed, so that mutations reach the record readers
// rather than stopping at a stream checksum.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/log-fixture.h"
#include "util/records-kinds.h"
#include "util/variable-records.h"

using namespace korvane_test;

namespace
{

// One row of the table in main: build turns it into a complete log in memory, and main writes that
// to a file called after name. The flag traces adds the two trace modules and also lets the large
// counter kinds in.
struct Seed {
    const char *name;
    const char *version;
    int comp_type;
    bool swapped;
    bool traces;
};

// Both records are copies of sample 0 of the kind, differing only in the 8 bytes at offset 8,
// which hold rank 0 and then rank 1. The rank is patched in native order, so this must happen
// before stored_bytes applies the byte order.
Bytes counter_records(const records_test::kind_case &k, bool swapped)
{
    Bytes out;
    for (int64_t rank = 0; rank < 2; rank++) {
        std::vector<unsigned char> rec = records_test::sample_record(k, 0);
        std::memcpy(&rec[8], &rank, 8);
        out += records_test::stored_bytes(rec, swapped);
    }
    return out;
}

Bytes build(const Seed &s)
{
    const bool old_slots = std::string(s.version) == "3.00" || std::string(s.version) == "3.10";
    // Logs of 3.00 and 3.10 number the modules above 4 one lower: module 5 goes to slot 4, while 0
    // to 4 keep their number. Bytes and version of a module must both be indexed through slot, or
    // they part.
    auto slot = [&](int mod) { return old_slots && mod > 4 ? mod - 1 : mod; };
    LogSpec spec;
    spec.version = s.version;
    spec.comp_type = s.comp_type;
    spec.swapped = s.swapped;
    spec.job = job_region(make_job(1000, 1700000000, 1700000099, 2, 42, "lib_ver=3.2.1\nh=a=b\n"),
                          "/bin/app -n 2\nlustre\t/lus\next4\t/\nnfs\t/home", s.swapped);
    // The eight bytes all differ, so a reader that forgets to swap sees another id,
    // 0x0807060504030201.
    const uint64_t shared_id = 0x0102030405060708ull;
    NameList names = {{shared_id, "/lus/shared.dat"}, {1, "/home/a"}, {2, "/tmp/b"}};
    spec.names = std::string(s.version) == "3.00" ? name_region_3_00(names, s.swapped)
                                                  : name_region(names, s.swapped);
    for (const records_test::kind_case &k : records_test::counter_kinds()) {
        if (old_slots && k.mod == KORVANE_H5D_MOD) continue;
        // Keep the seeds small: the large kinds only in some of them.
        if (!s.traces && (k.mod == KORVANE_H5D_MOD || k.mod == KORVANE_POSIX_MOD)) continue;
        spec.mods[slot(k.mod)] = counter_records(k, s.swapped);
        spec.mod_ver[slot(k.mod)] = static_cast<uint32_t>(k.current_version);
    }
    // The stripes wrap round the 8 OSTs: starting at 6, three stripes fall on 6, 7 and 0.
    LustreSpec l;
    l.id = shared_id;
    l.osts = 8;
    l.stripe_offset = 6;
    l.stripe_size = 65536;
    l.ost_ids = {6, 7, 0};
    spec.mods[slot(KORVANE_LUSTRE_MOD)] = lustre_bytes(l, s.swapped);
    spec.mod_ver[slot(KORVANE_LUSTRE_MOD)] = 1;
    MdhimSpec m;
    m.id = 1;
    m.puts = 3;
    m.histogram = {1, 2};
    spec.mods[slot(KORVANE_MDHIM_MOD)] = mdhim_bytes(m, s.swapped);
    spec.mod_ver[slot(KORVANE_MDHIM_MOD)] = 1;
    if (s.traces) {
        TraceSpec t;
        t.id = shared_id;
        t.hostname = "nid001";
        t.writes = {{0, 65536, 0.5, 0.75}, {131072, 200000, 1.0, 1.5}};
        t.reads = {{10, 10, 2.0, 2.25}};
        // Id 99 is not in names, so the trace reader also meets a record without a path. It
        // follows the named record directly in the same region.
        TraceSpec unnamed;
        unnamed.id = 99;
        unnamed.rank = 1;
        unnamed.reads = {{0, 1, 0.1, 0.2}};
        spec.mods[slot(ZEV_POSIX_MOD)] =
            trace_bytes(t, s.swapped) + trace_bytes(unnamed, s.swapped);
        spec.mod_ver[slot(ZEV_POSIX_MOD)] = 1;
        spec.mods[slot(ZEV_MPIIO_MOD)] = trace_bytes(t, s.swapped);
        spec.mod_ver[slot(ZEV_MPIIO_MOD)] = 2;
    }
    return build_log(spec);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <corpus directory>\n", argv[0]);
        return 1;
    }
    // A directory that already exists is accepted, so the corpus can be written again in place.
    // Missing parents are not created.
    if (mkdir(argv[1], 0755) != 0 && errno != EEXIST) {
        perror(argv[1]);
        return 1;
    }
    // H5D records occur only in the 3.21 seeds with traces, since older slots have no place for
    // them. The POSIX counters are in those and in none-3.00.
    const Seed seeds[] = {
        {"none-3.21", "3.21", KORVANE_NO_COMP, false, false},
        {"none-3.21-traces", "3.21", KORVANE_NO_COMP, false, true},
        {"none-3.21-swapped", "3.21", KORVANE_NO_COMP, true, true},
        {"none-3.20", "3.20", KORVANE_NO_COMP, false, false},
        {"none-3.10-swapped", "3.10", KORVANE_NO_COMP, true, false},
        {"none-3.00", "3.00", KORVANE_NO_COMP, false, true},
        {"zlib-3.21", "3.21", KORVANE_ZLIB_COMP, false, true},
        {"bzip2-3.21-swapped", "3.21", KORVANE_BZIP2_COMP, true, false},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(argv[1]) + "/" + s.name + ".korvane";
        // The first seed that fails ends the run with status 1; files written before it stay.
        try {
            write_file(path, build(s));
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    return 0;
}
