// The record memory decides how many files one process records: every
// module's share and the name buffer follow KORVANE_MODMEM, and the log says
// partial exactly when the files outnumber what the memory holds.
#include <gtest/gtest.h>

#include <set>

#include "korvane-posix-log-format.h"
#include "mpi-harness.h"

using namespace korvane_test;

namespace
{

struct memory_case {
    const char *name;
    const char *modmem; // null: unset
    int files;
    size_t want_records; // POSIX records in the log
    bool partial;
};

void PrintTo(const memory_case &c, std::ostream *os)
{
    *os << c.name;
}

class RecordMemory : public ::testing::TestWithParam<memory_case>
{
};

TEST_P(RecordMemory, FilesRecordedFollowTheMemory)
{
    const memory_case &c = GetParam();
    scratch dirs;
    env_list env = {{"KORVANE_ENABLE_NONMPI", "1"}};
    if (c.modmem) env.push_back({"KORVANE_MODMEM", c.modmem});
    run_result run =
        run_serial(dirs, "posix_many_files", {dirs.work, std::to_string(c.files)}, env);
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    const std::string log = run.single_log();
    ASSERT_NE(log, "") << run.describe();
    log_contents contents = read_log(log);
    ASSERT_TRUE(contents.ok) << contents.error;
    std::vector<char> bytes = module_bytes(log, KORVANE_POSIX_MOD);
    ASSERT_EQ(bytes.size() % sizeof(korvane_posix_file), 0u);
    const size_t n = bytes.size() / sizeof(korvane_posix_file);
    EXPECT_EQ(n, c.want_records);
    EXPECT_EQ((contents.partial_flag & (1 << KORVANE_POSIX_MOD)) != 0, c.partial)
        << contents.partial_flag;
    // Every record kept has its name, and each is a distinct file opened once.
    std::vector<korvane_posix_file> recs(n);
    memcpy(recs.data(), bytes.data(), bytes.size());
    std::set<std::string> names;
    for (const auto &rec : recs) {
        EXPECT_EQ(rec.counters[POSIX_OPENS], 1);
        names.insert(contents.names[rec.base_rec.id]);
    }
    EXPECT_EQ(names.size(), n);
    EXPECT_EQ(names.count(""), 0u);
}

// 1024 POSIX records per 2 MiB of record memory (704 bytes each), names in
// 100 KiB per MiB (at least 200 KiB).
const memory_case kCases[] = {
    {"default_2MiB_2000_files", nullptr, 2000, 1024, true},
    {"16MiB_20000_files", "16", 20000, 8192, true},
    {"40MiB_20000_files", "40", 20000, 20000, false},
};
INSTANTIATE_TEST_SUITE_P(Settings, RecordMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<memory_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
