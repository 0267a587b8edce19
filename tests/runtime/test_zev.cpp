// The tracing runtime against a stand-in core: layer start, recording, the
// memory budget, partial-data reports and serialization of both layers.
//
// This program defines the few core functions the tracing unit calls, so the
// linker takes them from here and leaves the real core out of the program.
#include <gtest/gtest.h>

#include <limits.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc-fault.h"
#include "korvane-zev-internal.h"
#include "korvane-zev-log-format.h"
#include "korvane-zev.h"
#include "korvane.h"

namespace
{

struct RegisterCall {
    korvane_module_id mod_id;
    int requested;
};

struct RecordCall {
    korvane_record_id rec_id;
    bool named;
    korvane_module_id mod_id;
    int rec_len;
};

// What the stand-in core grants and what it was asked.
struct FakeCore {
    bool active = true;
    int rank = 0;
    int grant = 0;
    std::set<int> registered;
    std::vector<RegisterCall> registrations;
    std::vector<korvane_module_id> unregistrations;
    std::vector<RecordCall> records;
    std::map<korvane_record_id, std::string> names;

    int partial_reports(korvane_module_id mod) const
    {
        int n = 0;
        for (const RecordCall &r : records)
            if (r.mod_id == mod && r.rec_id == 0 && !r.named && r.rec_len == 1) n++;
        return n;
    }
};

FakeCore core;

// The definitions the units registered when the test program loaded, by
// module id (the stand-in core's table; filled before main).
std::map<int, const korvane_module_def *> &definitions()
{
    static std::map<int, const korvane_module_def *> defs;
    return defs;
}

} // namespace

extern "C" {
int korvane_core_define_module(const korvane_module_def *def)
{
    if (def->mod_id != KORVANE_NO_MODULE) definitions()[def->mod_id] = def;
    return 0;
}

const korvane_module_def *korvane_core_module_def(int mod_id)
{
    auto it = definitions().find(mod_id);
    return it == definitions().end() ? nullptr : it->second;
}

void korvane_core_register_module(korvane_module_id mod_id, int *inout_mod_buf_size, int *rank,
                                  int * /*sys_mem_alignment*/)
{
    const int requested = *inout_mod_buf_size;
    *inout_mod_buf_size = 0;
    core.registrations.push_back({mod_id, requested});
    if (!core.active || core.registered.count(mod_id)) return; // refused
    core.registered.insert(mod_id);
    *inout_mod_buf_size = core.grant;
    if (rank) *rank = core.rank;
}

void korvane_core_unregister_module(korvane_module_id mod_id)
{
    core.unregistrations.push_back(mod_id);
    core.registered.erase(mod_id);
}

void *korvane_core_register_record(korvane_record_id rec_id, const char *name,
                                   korvane_module_id mod_id, int rec_len,
                                   struct korvane_fs_info * /*fs_info*/)
{
    core.records.push_back({rec_id, name != nullptr, mod_id, rec_len});
    return nullptr; // the tracing modules hold no record memory
}

char *korvane_core_lookup_record_name(korvane_record_id rec_id)
{
    auto it = core.names.find(rec_id);
    return it == core.names.end() ? nullptr : const_cast<char *>(it->second.c_str());
}
}

namespace
{

struct Record {
    zev_file_record header;
    std::vector<segment_info> writes, reads;
};

// Reads a serialized region back record by record.
std::vector<Record> parse(const void *buf, int size)
{
    std::vector<Record> out;
    const char *p = static_cast<const char *>(buf);
    const char *end = p + size;
    while (p < end) {
        Record r;
        EXPECT_GE(end - p, (long)sizeof(zev_file_record));
        if (end - p < (long)sizeof(zev_file_record)) break;
        memcpy(&r.header, p, sizeof(r.header));
        p += sizeof(r.header);
        const int64_t n = r.header.write_count + r.header.read_count;
        EXPECT_GE(end - p, n * 32);
        if (end - p < n * 32) break;
        r.writes.resize(r.header.write_count);
        r.reads.resize(r.header.read_count);
        if (!r.writes.empty()) memcpy(r.writes.data(), p, r.writes.size() * 32);
        p += r.writes.size() * 32;
        if (!r.reads.empty()) memcpy(r.reads.data(), p, r.reads.size() * 32);
        p += r.reads.size() * 32;
        out.push_back(std::move(r));
    }
    return out;
}

struct Shutdown {
    int size = -1;
    std::vector<Record> records;
    bool null_buf = false;
};

// What the core does at the end of a session for one tracing module: take the
// buffer, write it, free it, release the slot.
Shutdown shut(korvane_module_id mod)
{
    Shutdown s;
    void *buf = reinterpret_cast<void *>(0x1); // the slice start the core passes in
    int size = 12345;
    if (mod == ZEV_POSIX_MOD)
        zev_posix_shutdown(&buf, &size);
    else
        zev_mpiio_shutdown(&buf, &size);
    s.size = size;
    s.null_buf = buf == nullptr;
    if (buf) s.records = parse(buf, size);
    free(buf);
    core.registered.erase(mod);
    return s;
}

std::string host_name()
{
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof(host));
    return std::string(host).substr(0, 63);
}

class Zev : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        core = FakeCore{};
        unsetenv("ZEV_ENABLE_IO_TRACE");
        unsetenv("ZEV_DISABLE_IO_TRACE");
        zev_trace_all = 0;
        zev_use_file_triggers = zev_use_rank_triggers = zev_use_dynamic_triggers = 0;
        num_zev_triggers = 0;
    }
    void TearDown() override
    {
        // Leave no layer running for the next test.
        shut(ZEV_POSIX_MOD);
        shut(ZEV_MPIIO_MOD);
        for (int i = 0; i < num_zev_triggers; i++)
            if (zev_triggers[i].type == ZEV_FILE_TRIGGER ||
                zev_triggers[i].type == ZEV_RANK_TRIGGER)
                regfree(&zev_triggers[i].u.file.regex);
        num_zev_triggers = 0;
        unsetenv("ZEV_ENABLE_IO_TRACE");
        unsetenv("ZEV_DISABLE_IO_TRACE");
    }

    void add_trigger(zev_trigger_type type, const char *regex)
    {
        zev_trigger_info &t = zev_triggers[num_zev_triggers];
        t.type = type;
        ASSERT_EQ(regcomp(&t.u.file.regex, regex, REG_EXTENDED), 0);
        num_zev_triggers++;
        if (type == ZEV_FILE_TRIGGER) zev_use_file_triggers = 1;
        if (type == ZEV_RANK_TRIGGER) zev_use_rank_triggers = 1;
    }

    static void start_both()
    {
        zev_posix_runtime_initialize();
        zev_mpiio_runtime_initialize();
    }
};

TEST_F(Zev, OffWithoutVariablesOrTriggers)
{
    start_both();
    // Each layer asked for its slot and gave it back, because nothing is traced.
    ASSERT_EQ(core.registrations.size(), 2u);
    EXPECT_EQ(core.unregistrations, (std::vector<korvane_module_id>{ZEV_POSIX_MOD, ZEV_MPIIO_MOD}));
    zev_posix_write(1, 0, 10, 1.0, 2.0);
    zev_mpiio_read(2, 0, 10, 1.0, 2.0);
    for (korvane_module_id mod : {ZEV_POSIX_MOD, ZEV_MPIIO_MOD}) {
        Shutdown s = shut(mod);
        EXPECT_EQ(s.size, 0);
        EXPECT_TRUE(s.null_buf);
    }
    EXPECT_TRUE(core.records.empty());
}

TEST_F(Zev, DisableVariableKeepsTheLayersFromStarting)
{
    setenv("ZEV_DISABLE_IO_TRACE", "1", 1);
    start_both();
    EXPECT_TRUE(core.registrations.empty());
    zev_mpiio_write(1, 0, 10, 1.0, 2.0);
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).size, 0);
}

TEST_F(Zev, EnableVariableTracesEveryFileOfBothLayers)
{
    setenv("ZEV_ENABLE_IO_TRACE", "", 1);
    setenv("ZEV_DISABLE_IO_TRACE", "1", 1); // ignored when tracing is enabled
    core.rank = 3;
    start_both();
    ASSERT_EQ(core.registrations.size(), 2u);
    for (const RegisterCall &r : core.registrations) {
        EXPECT_EQ(r.requested, 0);
        // Each layer is defined once as a module of its own: no reduction,
        // its shutdown, free for the buffer it hands over, a process-log
        // writer.
        const korvane_module_def *def = korvane_core_module_def(r.mod_id);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->redux, nullptr);
        EXPECT_EQ(def->release, free);
        EXPECT_NE(def->process_log, nullptr);
    }
    EXPECT_EQ(core.registrations[0].mod_id, ZEV_POSIX_MOD);
    EXPECT_EQ(korvane_core_module_def(ZEV_POSIX_MOD)->shutdown, zev_posix_shutdown);
    EXPECT_EQ(core.registrations[1].mod_id, ZEV_MPIIO_MOD);
    EXPECT_EQ(korvane_core_module_def(ZEV_MPIIO_MOD)->shutdown, zev_mpiio_shutdown);
    EXPECT_TRUE(core.unregistrations.empty());

    // Two files interleaved on the MPI-IO layer, one read-only file on POSIX.
    zev_mpiio_write(0xAA, 0, 100, 1.0, 1.5);
    zev_mpiio_read(0xBB, 4096, 10, 2.0, 2.25);
    zev_mpiio_read(0xAA, 50, 20, 3.0, 3.5);
    zev_mpiio_write(0xAA, 100, 100, 4.0, 4.5);
    zev_posix_read(0xCC, 7, 8, 5.0, 6.0);

    Shutdown m = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(m.records.size(), 2u);
    EXPECT_EQ(m.size, 104 + 3 * 32 + 104 + 32);
    const Record &a = m.records[0], &b = m.records[1];
    EXPECT_EQ(a.header.base_rec.id, 0xAAu);
    EXPECT_EQ(a.header.base_rec.rank, 3);
    EXPECT_EQ(a.header.shared_record, 0);
    EXPECT_EQ(std::string(a.header.hostname, strnlen(a.header.hostname, 64)), host_name());
    ASSERT_EQ(a.writes.size(), 2u);
    ASSERT_EQ(a.reads.size(), 1u);
    EXPECT_EQ(a.writes[0].offset, 0);
    EXPECT_EQ(a.writes[1].offset, 100);
    EXPECT_DOUBLE_EQ(a.writes[1].start_time, 4.0);
    EXPECT_DOUBLE_EQ(a.writes[1].end_time, 4.5);
    EXPECT_EQ(a.reads[0].offset, 50);
    EXPECT_EQ(a.reads[0].length, 20);
    EXPECT_EQ(b.header.base_rec.id, 0xBBu);
    EXPECT_EQ(b.header.write_count, 0);
    ASSERT_EQ(b.reads.size(), 1u);
    EXPECT_EQ(b.reads[0].offset, 4096);
    EXPECT_DOUBLE_EQ(b.reads[0].end_time, 2.25);

    Shutdown p = shut(ZEV_POSIX_MOD);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.size, 104 + 32);
    EXPECT_EQ(p.records[0].header.base_rec.id, 0xCCu);
    EXPECT_EQ(p.records[0].header.write_count, 0);
    EXPECT_EQ(p.records[0].header.read_count, 1);
    EXPECT_EQ(core.partial_reports(ZEV_POSIX_MOD) + core.partial_reports(ZEV_MPIIO_MOD), 0);

    // After shutdown the layers are off again.
    zev_mpiio_write(0xAA, 0, 1, 1, 2);
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).size, 0);
}

TEST_F(Zev, SegmentArraysGrowBy64ThenDouble)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    zev_mpiio_runtime_initialize();
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET);
    zev_mpiio_write(1, 0, 1, 1, 2);
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET - 104 - 64 * 32);
    for (int i = 1; i < 64; i++)
        zev_mpiio_write(1, i, 1, 1, 2);
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET - 104 - 64 * 32);
    zev_mpiio_write(1, 64, 1, 1, 2); // the 65th
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET - 104 - 128 * 32);
    zev_mpiio_read(1, 0, 1, 1, 2); // reads have an array of their own
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET - 104 - 192 * 32);

    Shutdown s = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    ASSERT_EQ(s.records[0].writes.size(), 65u);
    for (int i = 0; i < 65; i++)
        EXPECT_EQ(s.records[0].writes[i].offset, i);
}

TEST_F(Zev, ExhaustedBudgetDropsSegmentsAndReportsPartialData)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    zev_mpiio_runtime_initialize();
    // 64 + 64 + 128 + ... + 32768 = 65536 slots by doubling; the budget then
    // has room for 65532 more whole slots and 24 bytes are left over.
    const int64_t fits = 65536 + (ZEV_MEM_BUDGET - 104 - 65536 * 32) / 32;
    ASSERT_EQ(fits, 131068);
    for (int64_t i = 0; i < fits + 2; i++)
        zev_mpiio_write(7, i, 1, 1, 2);
    EXPECT_EQ(zev_mem_remaining, 24);
    EXPECT_EQ(core.partial_reports(ZEV_MPIIO_MOD), 2);

    zev_mpiio_write(8, 0, 1, 1, 2); // no room for another record
    EXPECT_EQ(core.partial_reports(ZEV_MPIIO_MOD), 3);

    Shutdown s = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.size, 104 + fits * 32);
    EXPECT_LE(s.size, ZEV_MEM_BUDGET);
    EXPECT_EQ(s.records[0].writes.back().offset, fits - 1);
}

TEST_F(Zev, LayersShareOneBudgetWhateverOrderTheyStartIn)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    for (bool posix_first : {true, false}) {
        SCOPED_TRACE(posix_first ? "POSIX first" : "MPI-IO first");
        auto write_first = posix_first ? zev_posix_write : zev_mpiio_write;
        auto write_second = posix_first ? zev_mpiio_write : zev_posix_write;
        (posix_first ? zev_posix_runtime_initialize : zev_mpiio_runtime_initialize)();
        // The first layer's arrays take half of the budget.
        for (int64_t i = 0; i < 40000; i++)
            write_first(1, i, 1, 1, 2);
        // The second layer starts late; it must not get a fresh budget.
        (posix_first ? zev_mpiio_runtime_initialize : zev_posix_runtime_initialize)();
        for (int64_t i = 0; i < 131072; i++)
            write_second(2, i, 1, 1, 2);

        Shutdown p = shut(ZEV_POSIX_MOD), m = shut(ZEV_MPIIO_MOD);
        EXPECT_LE(p.size, ZEV_MEM_BUDGET);
        EXPECT_LE(m.size, ZEV_MEM_BUDGET);
        EXPECT_LE((int64_t)p.size + m.size, ZEV_MEM_BUDGET);
        const Shutdown &first = posix_first ? p : m;
        ASSERT_EQ(first.records.size(), 1u);
        EXPECT_EQ(first.records[0].writes.size(), 40000u);
        EXPECT_GT(core.partial_reports(posix_first ? ZEV_MPIIO_MOD : ZEV_POSIX_MOD), 0);
        core = FakeCore{};
    }
}

TEST_F(Zev, RecordWithoutSegmentsIsNotSerialized)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    zev_posix_runtime_initialize();
    zev_posix_write(1, 0, 5, 1, 2);
    // Room for one more record header but not for a single segment slot.
    zev_mem_remaining = 104 + 31;
    zev_posix_write(2, 0, 5, 1, 2);
    EXPECT_EQ(zev_mem_remaining, 31);
    EXPECT_EQ(core.partial_reports(ZEV_POSIX_MOD), 1);
    zev_posix_write(1, 1, 5, 1, 2); // file 1 still has room in its array

    Shutdown s = shut(ZEV_POSIX_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].header.base_rec.id, 1u);
    EXPECT_EQ(s.records[0].writes.size(), 2u);
}

TEST_F(Zev, CoreRefusalOrRecordMemoryKeepsTheLayerOff)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    core.active = false;
    zev_posix_runtime_initialize();
    EXPECT_TRUE(core.unregistrations.empty()); // nothing to give back
    zev_posix_write(1, 0, 5, 1, 2);
    EXPECT_EQ(shut(ZEV_POSIX_MOD).size, 0);

    core = FakeCore{};
    core.grant = 560; // the tracing modules keep their records elsewhere
    zev_mpiio_runtime_initialize();
    EXPECT_EQ(core.unregistrations, std::vector<korvane_module_id>{ZEV_MPIIO_MOD});
    zev_mpiio_write(1, 0, 5, 1, 2);
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).size, 0);
}

TEST_F(Zev, SecondStartInOneSessionKeepsTheTraces)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    zev_mpiio_runtime_initialize();
    zev_mpiio_write(1, 0, 5, 1, 2);
    zev_mpiio_runtime_initialize(); // the core refuses: the slot is taken
    zev_mpiio_write(1, 5, 5, 1, 2);
    Shutdown s = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].writes.size(), 2u);
}

TEST_F(Zev, NewSessionDropsTracesOfASessionThatNeverShutDown)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    zev_mpiio_runtime_initialize();
    zev_mpiio_write(1, 0, 5, 1, 2);
    core.registered.clear(); // the core's shutdown failed before calling back
    zev_mpiio_runtime_initialize();
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET);
    zev_mpiio_write(2, 0, 5, 1, 2);
    Shutdown s = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].header.base_rec.id, 2u);
}

TEST_F(Zev, RankTriggersSelectProcesses)
{
    const struct {
        const char *regex;
        int rank;
        bool traced;
    } cases[] = {
        {"0", 0, true},   {"0", 10, true},    {"0", 100, true},     {"0", 3, false},
        {"^0$", 0, true}, {"^0$", 10, false}, {"^(1|3)$", 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.regex) + " rank " + std::to_string(c.rank));
        add_trigger(ZEV_RANK_TRIGGER, c.regex);
        EXPECT_EQ(zev_should_trace_rank(c.rank), c.traced ? 1 : 0);
        core.rank = c.rank;
        zev_mpiio_runtime_initialize();
        zev_mpiio_write(1, 0, 5, 1, 2);
        EXPECT_EQ(zev_trace_all, c.traced ? 1 : 0);
        EXPECT_EQ(shut(ZEV_MPIIO_MOD).records.size(), c.traced ? 1u : 0u);
        TearDown();
        SetUp();
    }
    EXPECT_EQ(zev_should_trace_rank(0), 0); // no rank triggers
}

// A rank trigger that selected this process in one core session does not
// keep tracing on in the next session, where the process's rank no longer
// matches: the answer is worked out afresh when a layer starts.
TEST_F(Zev, TracingEverythingEndsWithTheSession)
{
    add_trigger(ZEV_RANK_TRIGGER, "^0$");
    core.rank = 0;
    start_both();
    zev_mpiio_write(1, 0, 5, 1, 2);
    EXPECT_EQ(shut(ZEV_POSIX_MOD).records.size(), 0u);
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).records.size(), 1u);

    core.rank = 1;
    start_both();
    zev_mpiio_write(1, 0, 5, 1, 2);
    zev_posix_write(2, 0, 5, 1, 2);
    EXPECT_EQ(shut(ZEV_POSIX_MOD).records.size(), 0u);
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).records.size(), 0u);
}

TEST_F(Zev, FileTriggersSelectFilesByRegisteredName)
{
    add_trigger(ZEV_FILE_TRIGGER, "\\.h5$");
    core.names = {{1, "/scratch/out.h5"}, {2, "/scratch/out.txt"}};
    EXPECT_EQ(zev_should_trace_file(1), 1);
    EXPECT_EQ(zev_should_trace_file(2), 0);
    EXPECT_EQ(zev_should_trace_file(3), 0); // no name registered
    start_both();
    EXPECT_TRUE(core.unregistrations.empty());
    for (korvane_record_id id : {1, 2, 3}) {
        zev_posix_write(id, 0, 5, 1, 2);
        zev_mpiio_read(id, 0, 5, 1, 2);
    }
    for (korvane_module_id mod : {ZEV_POSIX_MOD, ZEV_MPIIO_MOD}) {
        Shutdown s = shut(mod);
        ASSERT_EQ(s.records.size(), 1u);
        EXPECT_EQ(s.records[0].header.base_rec.id, 1u);
    }
}

TEST_F(Zev, DynamicTriggersTraceEveryFileDuringTheRun)
{
    zev_use_dynamic_triggers = 1;
    zev_posix_runtime_initialize();
    EXPECT_TRUE(core.unregistrations.empty());
    zev_posix_write(1, 0, 5, 1, 2);
    zev_posix_read(2, 0, 5, 1, 2);
    EXPECT_EQ(shut(ZEV_POSIX_MOD).records.size(), 2u);
}

TEST_F(Zev, AllocationFailuresLoseOnlyWhatTheyMust)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);

    // No memory for the layer state: the layer gives its slot back.
    long before = alloc_fault::wrapped_calls;
    alloc_fault::fail_after(0);
    zev_posix_runtime_initialize();
    alloc_fault::disarm();
    ASSERT_GT(alloc_fault::wrapped_calls, before) << "the test program must wrap the allocator";
    EXPECT_EQ(core.unregistrations, std::vector<korvane_module_id>{ZEV_POSIX_MOD});

    zev_mpiio_runtime_initialize();
    // No memory for a new record: that segment is lost, the next one retries.
    alloc_fault::fail_after(0);
    zev_mpiio_write(1, 0, 5, 1, 2);
    alloc_fault::disarm();
    EXPECT_EQ(zev_mem_remaining, ZEV_MEM_BUDGET);
    zev_mpiio_write(1, 5, 5, 1, 2);
    for (int i = 2; i <= 64; i++)
        zev_mpiio_write(1, 5 * i, 5, 1, 2);
    const int32_t remaining = zev_mem_remaining;

    // No memory to grow the full array: the array and its segments stay, the
    // segment is dropped and reported, and the budget is given back.
    alloc_fault::fail_after(0);
    zev_mpiio_write(1, 9999, 5, 1, 2);
    alloc_fault::disarm();
    EXPECT_EQ(zev_mem_remaining, remaining);
    EXPECT_EQ(core.partial_reports(ZEV_MPIIO_MOD), 1);
    zev_mpiio_write(1, 325, 5, 1, 2); // grows now

    Shutdown s = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(s.records.size(), 1u);
    ASSERT_EQ(s.records[0].writes.size(), 65u);
    for (int i = 0; i < 65; i++)
        EXPECT_EQ(s.records[0].writes[i].offset, 5 * (i + 1));

    // No memory for the serialization buffer: nothing to write, nothing leaks,
    // and the core is handed no pointer it could not free.
    zev_mpiio_runtime_initialize();
    zev_mpiio_write(1, 0, 5, 1, 2);
    void *buf = reinterpret_cast<void *>(0x1);
    int size = 99;
    alloc_fault::fail_after(0);
    zev_mpiio_shutdown(&buf, &size);
    alloc_fault::disarm();
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
    core.registered.erase(ZEV_MPIIO_MOD);
    zev_mpiio_write(1, 0, 5, 1, 2); // the layer is off
    EXPECT_EQ(shut(ZEV_MPIIO_MOD).size, 0);
}

TEST_F(Zev, ConcurrentRecordingKeepsEverySegment)
{
    setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
    start_both();
    const int threads = 8, per_thread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                // Every thread writes its own file and reads a shared one.
                zev_mpiio_write(100 + t, i, 1, 1, 2);
                zev_mpiio_read(1, t * per_thread + i, 1, 1, 2);
                zev_posix_write(1, i, 1, 1, 2);
            }
        });
    }
    for (std::thread &th : pool)
        th.join();

    Shutdown m = shut(ZEV_MPIIO_MOD);
    ASSERT_EQ(m.records.size(), (size_t)threads + 1);
    std::set<int64_t> read_offsets;
    for (const Record &r : m.records) {
        if (r.header.base_rec.id == 1) {
            for (const segment_info &s : r.reads)
                read_offsets.insert(s.offset);
        } else {
            ASSERT_EQ(r.writes.size(), (size_t)per_thread);
            for (int i = 0; i < per_thread; i++)
                EXPECT_EQ(r.writes[i].offset, i);
        }
    }
    EXPECT_EQ(read_offsets.size(), (size_t)threads * per_thread);
    Shutdown p = shut(ZEV_POSIX_MOD);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].writes.size(), (size_t)threads * per_thread);
}

} // namespace
