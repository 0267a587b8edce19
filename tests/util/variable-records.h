/*
 * variable-records.h: stored bytes of trace, Lustre and MDHIM records for
 * tests, in either byte order, made field by field from the layouts (not by
 * copying the library's structures), plus an in-memory record builder.
 */
#ifndef KORVANE_TEST_VARIABLE_RECORDS_H
#define KORVANE_TEST_VARIABLE_RECORDS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvane-lustre-log-format.h"
#include "korvane-mdhim-log-format.h"
#include "korvane-zev-log-format.h"
#include "log-fixture.h"

namespace korvane_test
{

struct Segment {
    int64_t offset;
    int64_t length;
    double start;
    double end;
};

struct TraceSpec {
    uint64_t id = 0;
    int64_t rank = 0;
    std::string hostname;
    std::vector<Segment> writes;
    std::vector<Segment> reads;
    int64_t shared_record = 0;
};

// The record as stored: 104-byte header, then the writes, then the reads.
inline Bytes trace_bytes(const TraceSpec &t, bool swapped = false)
{
    Bytes out;
    put_u64(out, t.id, swapped);
    put_u64(out, static_cast<uint64_t>(t.rank), swapped);
    put_u64(out, static_cast<uint64_t>(t.shared_record), swapped);
    Bytes host(ZEV_HOSTNAME_LEN, '\0');
    std::memcpy(&host[0], t.hostname.data(),
                t.hostname.size() < host.size() ? t.hostname.size() : host.size());
    out += host;
    put_u64(out, t.writes.size(), swapped);
    put_u64(out, t.reads.size(), swapped);
    for (const auto *list : {&t.writes, &t.reads})
        for (const Segment &s : *list) {
            put_u64(out, static_cast<uint64_t>(s.offset), swapped);
            put_u64(out, static_cast<uint64_t>(s.length), swapped);
            put_f64(out, s.start, swapped);
            put_f64(out, s.end, swapped);
        }
    return out;
}

struct LustreSpec {
    uint64_t id = 0;
    int64_t rank = 0;
    int64_t osts = 0, mdts = 0, stripe_offset = 0, stripe_size = 0;
    std::vector<int64_t> ost_ids;
    // The stored LUSTRE_STRIPE_WIDTH; by default the number of ids.
    bool width_given = false;
    int64_t width = 0;
};

inline Bytes lustre_bytes(const LustreSpec &l, bool swapped = false)
{
    Bytes out;
    put_u64(out, l.id, swapped);
    put_u64(out, static_cast<uint64_t>(l.rank), swapped);
    for (int64_t v : {l.osts, l.mdts, l.stripe_offset, l.stripe_size,
                      l.width_given ? l.width : static_cast<int64_t>(l.ost_ids.size())})
        put_u64(out, static_cast<uint64_t>(v), swapped);
    for (int64_t v : l.ost_ids)
        put_u64(out, static_cast<uint64_t>(v), swapped);
    return out;
}

struct MdhimSpec {
    uint64_t id = 0;
    int64_t rank = 0;
    int64_t puts = 0, gets = 0, put_max = 0, get_max = 0;
    double put_ts = 0, get_ts = 0, put_max_dur = 0, get_max_dur = 0;
    std::vector<int64_t> histogram;
};

inline Bytes mdhim_bytes(const MdhimSpec &m, bool swapped = false)
{
    Bytes out;
    put_u64(out, m.id, swapped);
    put_u64(out, static_cast<uint64_t>(m.rank), swapped);
    for (int64_t v :
         {m.puts, m.gets, m.put_max, m.get_max, static_cast<int64_t>(m.histogram.size())})
        put_u64(out, static_cast<uint64_t>(v), swapped);
    for (double v : {m.put_ts, m.get_ts, m.put_max_dur, m.get_max_dur})
        put_f64(out, v, swapped);
    for (int64_t v : m.histogram)
        put_u64(out, static_cast<uint64_t>(v), swapped);
    return out;
}

// A record in host order, in a buffer of exactly its size (8-byte aligned).
class RecordBuffer
{
  public:
    explicit RecordBuffer(const Bytes &host_bytes)
        : words_((host_bytes.size() + 7) / 8), size_(host_bytes.size())
    {
        std::memcpy(words_.data(), host_bytes.data(), host_bytes.size());
    }
    void *get() { return words_.data(); }
    size_t size() const { return size_; }
    template <typename T> T *as() { return reinterpret_cast<T *>(words_.data()); }

  private:
    std::vector<uint64_t> words_;
    size_t size_;
};

} // namespace korvane_test

#endif
