/*
 * tool-run.h: what the merge and parser tests share: running a tool's main
 * in-process with its output captured, comparing reports line by line, and
 * building counter records and logs of them in either byte order.
 */
#ifndef KORVANE_TEST_TOOL_RUN_H
#define KORVANE_TEST_TOOL_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvane-logutils.h"
#include "util/log-fixture.h"
#include "util/records-kinds.h"

namespace tool_test
{

using korvane_test::Bytes;
using korvane_test::OutputCapture;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs a tool's main with args (args[0] is the program name).
template <typename Main> Result run(Main main, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    OutputCapture err(2);
    OutputCapture out(1);
    int status = main(static_cast<int>(args.size()), argv.data());
    std::string o = out.finish();
    return {status, o, err.finish()};
}

inline std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(s.substr(start, nl - start));
    if (start < s.size()) lines.push_back(s.substr(start) + " (no newline)");
    return lines;
}

// Compares line by line, so a failure names the first line that differs.
inline void expect_lines(const std::string &actual, const std::string &expected)
{
    std::vector<std::string> a = split_lines(actual), e = split_lines(expected);
    for (size_t i = 0; i < a.size() && i < e.size(); i++)
        ASSERT_EQ(a[i], e[i]) << "line " << i + 1;
    EXPECT_EQ(a.size(), e.size());
}

// ---- counter records ----

inline const records_test::kind_case &kind_of(korvane_module_id mod)
{
    static const std::vector<records_test::kind_case> kinds = records_test::counter_kinds();
    for (const records_test::kind_case &k : kinds)
        if (k.mod == mod) return k;
    throw std::runtime_error("no counter kind for module");
}

// A current-layout counter record in host order, zero but for id and rank.
struct Rec {
    korvane_module_id mod;
    std::vector<unsigned char> bytes;

    Rec(korvane_module_id m, uint64_t id, int64_t rank) : mod(m), bytes(kind_of(m).rec_size)
    {
        std::memcpy(&bytes[0], &id, 8);
        std::memcpy(&bytes[8], &rank, 8);
    }
    Rec &set(int counter, int64_t v)
    {
        records_test::set_counter(kind_of(mod), bytes.data(), counter, v);
        return *this;
    }
    Rec &setf(int fcounter, double d)
    {
        records_test::set_fcounter(kind_of(mod), bytes.data(), fcounter, d);
        return *this;
    }
    int64_t get(int counter) const
    {
        return records_test::counter_of(kind_of(mod), bytes.data(), counter);
    }
    double getf(int fcounter) const
    {
        return records_test::fcounter_of(kind_of(mod), bytes.data(), fcounter);
    }
    uint64_t id() const
    {
        uint64_t v;
        std::memcpy(&v, &bytes[0], 8);
        return v;
    }
    int64_t rank() const
    {
        int64_t v;
        std::memcpy(&v, &bytes[8], 8);
        return v;
    }
    Bytes stored(bool swapped = false) const { return records_test::stored_bytes(bytes, swapped); }
};

// The stored bytes of an older version of a record, from the test's own
// layout tables: each stored value is the one the current record holds at
// that index (0 for a stored value without a current counterpart).
inline Bytes old_stored(const Rec &rec, int version, bool swapped = false)
{
    const records_test::kind_case &k = kind_of(rec.mod);
    for (const records_test::stored_version &v : k.old_versions) {
        if (v.version != version) continue;
        std::vector<unsigned char> raw(rec.bytes.begin(), rec.bytes.begin() + 16);
        auto append = [&](const unsigned char *p) { raw.insert(raw.end(), p, p + 8); };
        const unsigned char zero[8] = {};
        for (int idx : v.ints)
            append(idx == records_test::none ? zero : &rec.bytes[16 + 8 * idx]);
        for (int idx : v.floats)
            append(&rec.bytes[16 + 8 * (k.counters + idx)]);
        return records_test::stored_bytes(raw, swapped);
    }
    throw std::runtime_error("no such stored version");
}

inline Bytes stored(const std::vector<Rec> &recs, bool swapped = false)
{
    Bytes out;
    for (const Rec &r : recs)
        out += r.stored(swapped);
    return out;
}

// What the module's print function writes for a record.
inline std::string printed(korvane_module_id mod, const void *rec, const char *file,
                           const char *mnt, const char *fs)
{
    OutputCapture out(1);
    mod_logutils[mod]->log_print_record(const_cast<void *>(rec), const_cast<char *>(file),
                                        const_cast<char *>(mnt), const_cast<char *>(fs));
    return out.finish();
}

inline std::string description(korvane_module_id mod, int ver)
{
    OutputCapture out(1);
    mod_logutils[mod]->log_print_description(ver);
    return out.finish();
}

// ---- reading logs back ----

struct log_closer {
    void operator()(korvane_fd_s *fd) const { korvane_log_close(fd); }
};
using log_handle = std::unique_ptr<korvane_fd_s, log_closer>;

// Every record of one module of a log, each as its bytes (size from the
// module's reader allocation, given by size_of).
template <typename SizeOf>
std::vector<std::vector<unsigned char>> read_records(const std::string &path, int mod,
                                                     SizeOf size_of)
{
    std::vector<std::vector<unsigned char>> out;
    log_handle fd(korvane_log_open(path.c_str()));
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (;;) {
        void *rec = nullptr;
        int ret = mod_logutils[mod]->log_get_record(fd.get(), &rec);
        EXPECT_GE(ret, 0);
        if (ret != 1) break;
        const unsigned char *p = static_cast<unsigned char *>(rec);
        out.emplace_back(p, p + size_of(rec));
        free(rec);
    }
    return out;
}

} // namespace tool_test

#endif
