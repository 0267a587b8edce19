// The null module's records of a log, for the MPI drivers of the core: every
// record of the region, and one looked up by name and rank.
#ifndef KORVANE_TEST_NULL_RECORDS_H
#define KORVANE_TEST_NULL_RECORDS_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "korvane-hash.h"
#include "korvane-null-log-format.h"
#include "mpi-harness.h"

namespace korvane_test
{

// Every null record of the log's region (none when the region is absent); a
// region that is not a whole number of records fails the calling test.
inline std::vector<korvane_null_record> null_records(const std::string &log)
{
    std::vector<char> bytes = module_bytes(log, KORVANE_NULL_MOD);
    std::vector<korvane_null_record> recs(bytes.size() / sizeof(korvane_null_record));
    if (!recs.empty()) memcpy(recs.data(), bytes.data(), recs.size() * sizeof(recs[0]));
    EXPECT_EQ(bytes.size() % sizeof(korvane_null_record), 0u);
    return recs;
}

inline korvane_record_id id_of(const std::string &name)
{
    return korvane_hash(name.data(), name.size(), 0);
}

// The record of name with the given rank (-1: shared), or nullptr.
inline const korvane_null_record *find_record(const std::vector<korvane_null_record> &recs,
                                              const std::string &name, int64_t rank)
{
    for (const korvane_null_record &r : recs)
        if (r.base_rec.id == id_of(name) && r.base_rec.rank == rank) return &r;
    return nullptr;
}

} // namespace korvane_test

#endif
