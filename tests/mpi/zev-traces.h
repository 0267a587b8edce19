// Reading trace regions back for the MPI tests of the tracing runtime: every
// record of a layer through the util library's trace-record readers, and a
// few checks shared by the drivers.
#ifndef KORVANE_TEST_ZEV_TRACES_H
#define KORVANE_TEST_ZEV_TRACES_H

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "mpi-harness.h"

extern "C" {
#include "korvane-zev-logutils.h"
}

namespace zev_test
{

struct Seg {
    int64_t offset, length;
};

struct Trace {
    zev_file_record header;
    std::vector<segment_info> writes, reads;
};

// Every trace record of one layer, in log order (rank order, then the order
// in which each process began tracing the files). ok is false when the reader
// failed.
struct Traces {
    bool ok = false;
    std::vector<Trace> records;
};

inline Traces read_traces(const std::string &log, korvane_module_id mod)
{
    Traces t;
    korvane_fd fd = korvane_log_open(log.c_str());
    if (fd == nullptr) return t;
    for (;;) {
        void *buf = nullptr;
        int rc = mod == ZEV_POSIX_MOD ? zev_log_get_posix_file(fd, &buf)
                                      : zev_log_get_mpiio_file(fd, &buf);
        if (rc < 0) {
            korvane_log_close(fd);
            return t;
        }
        if (rc == 0) break;
        Trace tr;
        memcpy(&tr.header, buf, sizeof(tr.header));
        const auto *segs =
            reinterpret_cast<const segment_info *>(static_cast<char *>(buf) + sizeof(tr.header));
        tr.writes.assign(segs, segs + tr.header.write_count);
        tr.reads.assign(segs + tr.header.write_count,
                        segs + tr.header.write_count + tr.header.read_count);
        free(buf);
        t.records.push_back(std::move(tr));
    }
    korvane_log_close(fd);
    t.ok = true;
    return t;
}

inline std::vector<Seg> spans(const std::vector<segment_info> &segs)
{
    std::vector<Seg> out;
    for (const segment_info &s : segs)
        out.push_back({s.offset, s.length});
    return out;
}

inline bool operator==(const Seg &a, const Seg &b)
{
    return a.offset == b.offset && a.length == b.length;
}

inline std::ostream &operator<<(std::ostream &os, const Seg &s)
{
    return os << "(" << s.offset << ", " << s.length << ")";
}

inline korvane_record_id id_of(const korvane_test::log_contents &log, const std::string &name)
{
    for (const auto &kv : log.names)
        if (kv.second == name) return kv.first;
    ADD_FAILURE() << "no name record for " << name;
    return 0;
}

// Times are on the core clock: positive, each call ending after it started,
// and the calls of one direction following each other.
inline void expect_call_order(const std::vector<segment_info> &segs)
{
    for (size_t i = 0; i < segs.size(); i++) {
        EXPECT_GT(segs[i].start_time, 0.0) << i;
        EXPECT_LE(segs[i].start_time, segs[i].end_time) << i;
        if (i > 0) {
            EXPECT_LE(segs[i - 1].end_time, segs[i].start_time) << i;
        }
    }
}

inline std::string host_name()
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return std::string(host).substr(0, 63);
}

inline int64_t record_bytes(const Trace &t)
{
    return (int64_t)sizeof(zev_file_record) + 32 * (t.header.write_count + t.header.read_count);
}

constexpr uint32_t bit(int mod)
{
    return 1u << mod;
}

} // namespace zev_test

#endif
