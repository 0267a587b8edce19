// A deterministic corruption sweep: well-formed logs of every kind the reader
// accepts get random byte flips and truncations, and every reader is run on
// the result. Nothing is asserted about the content; what must hold is that
// nothing crashes or overruns (the sanitizer builds check that), nothing
// hangs, results are in their documented range, and every -1 comes with an
// "Error: " line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "util/log-fixture.h"

using namespace korvane_test;

namespace
{

// A well-formed log and the label that names it in failure messages. The test damages copies of
// file and hands each to read_everything, so the base stays intact for the next round.
struct Base {
    const char *what;
    Bytes file;
};

std::vector<Base> base_logs()
{
    std::vector<Base> out;
    // The empty name of id 3 is deliberate: a name record may consist of an id and a terminator
    // alone.
    const NameList names = {{1, "/scratch/a"}, {2, "/scratch/bb"}, {3, ""}, {4, "/home/c"}};
    struct Kind {
        const char *what;
        const char *version;
        int comp;
        bool swapped;
    } kinds[] = {
        {"3.21 zlib", "3.21", KORVANE_ZLIB_COMP, false},
        {"3.21 bzip2 swapped", "3.21", KORVANE_BZIP2_COMP, true},
        {"3.20 none", "3.20", KORVANE_NO_COMP, false},
        {"3.10 zlib swapped", "3.10", KORVANE_ZLIB_COMP, true},
        {"3.00 none swapped", "3.00", KORVANE_NO_COMP, true},
        {"3.00 zlib", "3.00", KORVANE_ZLIB_COMP, false},
    };
    for (const Kind &k : kinds) {
        LogSpec spec;
        spec.version = k.version;
        spec.comp_type = k.comp;
        spec.swapped = k.swapped;
        spec.partial_flag = 3;
        spec.job = job_region(make_job(1, 2, 3, 4, 5, "a=b\n"),
                              "/bin/app -n 4\nlustre\t/scratch\next4\t/", k.swapped);
        spec.names = std::string(k.version) == "3.00" ? name_region_3_00(names, k.swapped)
                                                      : name_region(names, k.swapped);
        // Module contents are filler, not valid records, because the readers here fetch raw bytes
        // without interpreting them. Module 2 is given as two pieces of 560 bytes, so its region
        // is made of more than one stream.
        spec.mods[1] = random_bytes(3000, 1);
        spec.mod_ver[1] = 4;
        spec.mod_streams[2] = {Bytes(560, 'm'), Bytes(560, 'n')};
        spec.mod_ver[2] = 3;
        spec.mods[8] = Bytes(248, 's');
        spec.mod_ver[8] = 2;
        // The label is a string literal, so the pointer outlives the local kinds array.
        out.push_back({k.what, build_log(spec)});
    }
    return out;
}

bool has_error_line(const std::string &text)
{
    // The text must start a line: rfind with position 0 tests only the very beginning, and find
    // covers later lines. "Error: " in the middle of a line does not count.
    return text.rfind("Error: ", 0) == 0 || text.find("\nError: ") != std::string::npos;
}

// Runs every reader on the log at path; reports through gtest.
void read_everything(const std::string &path, const std::string &label)
{
    // Captures output for the whole call, as the library must report through its error functions
    // and print nothing itself.
    OutputCapture err;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        EXPECT_EQ(err.finish(), "") << label << ": the library printed";
        // Without a descriptor the message can come only from korvane_log_last_error; failures
        // after a successful open are read from the descriptor below.
        EXPECT_TRUE(has_error_line(korvane_log_last_error())) << label << ": open failed silently";
        return;
    }
    std::vector<std::pair<const char *, int>> results;
    korvane_job job;
    results.push_back({"job", korvane_log_get_job(fd, &job)});
    char exe[KORVANE_JOB_REGION_MAX] = {0};
    results.push_back({"exe", korvane_log_get_exe(fd, exe)});
    // strnlen returns the full size when there is no terminator, so this fails on unterminated
    // text without reading past the buffer. The array starts zeroed, which lets the check hold
    // when the call fails and writes nothing.
    EXPECT_LT(strnlen(exe, sizeof exe), sizeof exe) << label;
    korvane_mnt_info *mounts = nullptr;
    int count = 0;
    int ret = korvane_log_get_mounts(fd, &mounts, &count);
    results.push_back({"mounts", ret});
    if (ret == 0) {
        EXPECT_GE(count, 0) << label;
        for (int i = 0; i < count; i++) {
            EXPECT_LT(strnlen(mounts[i].mnt_type, KORVANE_EXE_TEXT_MAX),
                      size_t(KORVANE_EXE_TEXT_MAX));
            EXPECT_LT(strnlen(mounts[i].mnt_path, KORVANE_EXE_TEXT_MAX),
                      size_t(KORVANE_EXE_TEXT_MAX));
        }
    }
    free(mounts);
    korvane_name_record_ref *table = nullptr;
    results.push_back({"names", korvane_log_get_namehash(fd, &table)});
    korvane_log_free_namehash(&table);
    std::vector<char> buf(4096);
    for (int id = 0; id < KORVANE_MAX_MODULES; id++) {
        int n, loads = 0;
        // A full buffer means more may follow; a short read, 0 or -1 ends the module. The limit
        // turns an endless region into a failure after 100000 full reads, 409,600,000 bytes. The
        // intact modules all fit in one read, 3000 bytes at most.
        while ((n = korvane_log_get_mod(fd, static_cast<korvane_module_id>(id), buf.data(),
                                        int(buf.size()))) == int(buf.size()) &&
               ++loads < 100000) {
        }
        ASSERT_LT(loads, 100000) << label << ": module " << id << " never ends";
        EXPECT_GE(n, -1) << label;
        // Byte counts are reduced to 0 so that modules fit the same "0 or -1" check as the other
        // readers.
        results.push_back({"module", n < 0 ? -1 : 0});
    }
    korvane_mod_info *mods = nullptr;
    korvane_log_get_modules(fd, &mods, &count);
    EXPECT_TRUE(count >= 0 && count <= KORVANE_KNOWN_MODULES) << label;
    free(mods);
    // Copied before the close, and only after every reader has run. One error line therefore
    // satisfies the check for all readers that failed on this log.
    const std::string text = korvane_log_error(fd);
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), "") << label << ": the library printed";
    for (const auto &r : results) {
        EXPECT_TRUE(r.second == 0 || r.second == -1) << label << ": " << r.first << " " << r.second;
        if (r.second == -1) {
            EXPECT_TRUE(has_error_line(text)) << label << ": " << r.first << " failed silently";
        }
    }
}

TEST(LogFuzz, RandomFlipsAndTruncationsNeverCrash)
{
    TempDir dir;
    const std::string path = dir.path("fuzzed.korvane");
    // The fixed seed makes a failing label such as "3.20 none #17" repeatable. One generator
    // serves all bases in turn, so adding, resizing or reordering a base changes the damage done
    // to those after it.
    std::mt19937_64 rng(20261217);
    for (const Base &base : base_logs()) {
        // The unbroken log reads cleanly.
        write_file(path, base.file);
        read_everything(path, std::string(base.what) + " intact");
        for (int iter = 0; iter < 600; iter++) {
            Bytes file = base.file;
            const int flips = 1 + int(rng() % 8);
            for (int f = 0; f < flips; f++) {
                // Half of the flips land in the header, where they matter most.
                size_t limit = (rng() % 2) ? size_t(KORVANE_HEADER_SIZE) : file.size();
                // Positions are drawn independently, so two flips can hit the same bit and cancel
                // out.
                size_t at = rng() % limit;
                file[at] = static_cast<char>(file[at] ^ (1u << (rng() % 8)));
            }
            // About one file in four is cut, to anything from 0 bytes to one less than its size.
            // Flips beyond the cut vanish with it.
            if (rng() % 4 == 0) file.resize(rng() % file.size());
            write_file(path, file);
            read_everything(path, std::string(base.what) + " #" + std::to_string(iter));
            // A failed ASSERT in read_everything returns only from that function, so the sweep has
            // to be stopped here. Failed EXPECTs let it go on.
            if (HasFatalFailure()) return;
        }
    }
}

} // namespace
