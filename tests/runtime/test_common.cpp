// Record reference tables, path cleaning, record sorting, common-value trees,
// the variance operator and the timing rules shared by the modules.
#include <gtest/gtest.h>

#include <limits.h>

#include <search.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane-common.h"
#include "alloc-fault.h"

namespace
{

// ---- record reference tables ----------------------------------------------

void collect(void *rec_ref_p, void *user_ptr)
{
    // The iteration hands its user pointer through unchanged, so it must be the address of a
    // vector of void pointers, as visit passes it.
    static_cast<std::vector<void *> *>(user_ptr)->push_back(rec_ref_p);
}

// Returns the stored references in the order the iteration reaches them, so one vector comparison
// checks both which entries are left and their order.
std::vector<void *> visit(void *head)
{
    std::vector<void *> seen;
    korvane_iter_record_refs(head, collect, &seen);
    return seen;
}

TEST(RecordRefTable, EmptyTableFindsAndDeletesNothing)
{
    // A null head is the empty table; there is no separate creation step, and the first add sets
    // the head.
    void *head = nullptr;
    uint64_t key = 42;
    EXPECT_EQ(korvane_lookup_record_ref(head, &key, 8), nullptr);
    // Add, delete and clear take the head's address because they may change it; lookup and
    // iteration take its value.
    EXPECT_EQ(korvane_delete_record_ref(&head, &key, 8), nullptr);
    EXPECT_EQ(head, nullptr);
    EXPECT_TRUE(visit(head).empty());
    korvane_clear_record_refs(&head, 1);
    EXPECT_EQ(head, nullptr);
}

TEST(RecordRefTable, IteratesInInsertionOrderAcrossDeletes)
{
    void *head = nullptr;
    int a = 1, b = 2, c = 3;
    // The keys are neither ascending nor descending in insertion order: a table that iterated by
    // key value would give b, c, a and fail.
    uint64_t ka = 900, kb = 5, kc = 77;
    ASSERT_EQ(korvane_add_record_ref(&head, &ka, 8, &a), 1);
    ASSERT_EQ(korvane_add_record_ref(&head, &kb, 8, &b), 1);
    ASSERT_EQ(korvane_add_record_ref(&head, &kc, 8, &c), 1);
    EXPECT_EQ(visit(head), (std::vector<void *>{&a, &b, &c}));
    EXPECT_EQ(korvane_lookup_record_ref(head, &kb, 8), &b);

    // Delete returns the stored reference, so the caller gets back the record it has to deal with.
    // The middle entry goes first, to show that its neighbours keep their order.
    EXPECT_EQ(korvane_delete_record_ref(&head, &kb, 8), &b);
    EXPECT_EQ(korvane_lookup_record_ref(head, &kb, 8), nullptr);
    EXPECT_EQ(visit(head), (std::vector<void *>{&a, &c}));

    EXPECT_EQ(korvane_delete_record_ref(&head, &ka, 8), &a);
    EXPECT_EQ(korvane_delete_record_ref(&head, &kc, 8), &c);
    // Deleting the last entry must bring the head back to null, the same state as a table that was
    // never filled.
    EXPECT_EQ(head, nullptr);
    // The table is usable again after it became empty.
    ASSERT_EQ(korvane_add_record_ref(&head, &kb, 8, &b), 1);
    EXPECT_EQ(korvane_lookup_record_ref(head, &kb, 8), &b);
    // The 0 leaves the referenced records alone. It is required here, since they are local
    // variables that must not be passed to free.
    korvane_clear_record_refs(&head, 0);
    EXPECT_EQ(head, nullptr);
}

TEST(RecordRefTable, KeysAreCopiedAndComparedByLengthAndBytes)
{
    void *head = nullptr;
    int r8 = 8, r4 = 4;
    unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(korvane_add_record_ref(&head, key, 8, &r8), 1);
    // The first four bytes of the long key are not the four-byte key.
    EXPECT_EQ(korvane_lookup_record_ref(head, key, 4), nullptr);
    ASSERT_EQ(korvane_add_record_ref(&head, key, 4, &r4), 1);
    EXPECT_EQ(korvane_lookup_record_ref(head, key, 4), &r4);

    // Saved before key is overwritten, so that the original bytes can still be looked up
    // afterwards.
    unsigned char copy[8];
    memcpy(copy, key, 8);
    memset(key, 0, sizeof(key)); // the table holds its own copy
    EXPECT_EQ(korvane_lookup_record_ref(head, copy, 8), &r8);
    EXPECT_EQ(korvane_lookup_record_ref(head, key, 8), nullptr);
    korvane_clear_record_refs(&head, 0);
}

// Two tables refer to one heap record under different keys. The second argument of clear decides
// who frees it: the table that merely refers is cleared with 0, the owner with 1.
TEST(RecordRefTable, SharedReferenceIsFreedOnceByTheOwningTable)
{
    void *by_id = nullptr, *by_handle = nullptr;
    // Comes from the heap because the last clear, not the test, releases it.
    auto *ref = static_cast<int *>(malloc(sizeof(int)));
    ASSERT_NE(ref, nullptr);
    *ref = 7;
    uint64_t id = 0xdeadbeefcafeULL;
    int fd = 3;
    ASSERT_EQ(korvane_add_record_ref(&by_id, &id, 8, ref), 1);
    ASSERT_EQ(korvane_add_record_ref(&by_handle, &fd, 4, ref), 1);
    EXPECT_EQ(korvane_lookup_record_ref(by_handle, &fd, 4), ref);

    korvane_clear_record_refs(&by_handle, 0);
    EXPECT_EQ(by_handle, nullptr);
    // Reading the record through the other table shows that clearing by_handle dropped the
    // reference without freeing what it points to.
    auto *still = static_cast<int *>(korvane_lookup_record_ref(by_id, &id, 8));
    ASSERT_EQ(still, ref);
    EXPECT_EQ(*still, 7);
    korvane_clear_record_refs(&by_id, 1); // frees ref; a sanitizer build sees a double free
    EXPECT_EQ(by_id, nullptr);
}

// Context for delete_self. It holds the address of the table's head, not its value, because a
// delete may have to change the head while the iteration runs.
struct SelfDeleting {
    void **head;
    std::vector<uint64_t> visited;
};

// Logs each key and deletes the entry being visited if its key is even. The key is copied to a
// local first; the reference points into the test's own vector, so deleting the entry does not
// invalidate it.
void delete_self(void *rec_ref_p, void *user_ptr)
{
    auto *ctx = static_cast<SelfDeleting *>(user_ptr);
    uint64_t key = *static_cast<uint64_t *>(rec_ref_p);
    ctx->visited.push_back(key);
    if (key % 2 == 0) korvane_delete_record_ref(ctx->head, &key, 8);
}

// The iteration must not rely on an entry once the action for it has returned. Key 0 comes first
// and is even, so the very first entry disappears while the iteration is under way.
TEST(RecordRefTable, ActionMayDeleteTheEntryItWasCalledFor)
{
    void *head = nullptr;
    // Sized once and not grown later: the table stores addresses of its elements, which a
    // reallocation would leave dangling.
    std::vector<uint64_t> keys(10);
    for (uint64_t i = 0; i < keys.size(); i++) {
        keys[i] = i;
        ASSERT_EQ(korvane_add_record_ref(&head, &keys[i], 8, &keys[i]), 1);
    }
    SelfDeleting ctx{&head, {}};
    korvane_iter_record_refs(head, delete_self, &ctx);
    // All ten keys are visited in order although five entries vanish on the way; 1, 3, 5, 7 and 9
    // remain, which is why left[i] is compared with element 2 * i + 1.
    EXPECT_EQ(ctx.visited, keys);
    std::vector<void *> left = visit(head);
    ASSERT_EQ(left.size(), 5u);
    for (size_t i = 0; i < left.size(); i++)
        EXPECT_EQ(left[i], &keys[2 * i + 1]);
    korvane_clear_record_refs(&head, 0);
}

TEST(RecordRefTable, ManyEntriesSurviveGrowthAndKeepTheirOrder)
{
    void *head = nullptr;
    const int n = 5000;
    std::vector<uint64_t> keys(n);
    for (int i = 0; i < n; i++) {
        // Multiplying by an odd constant modulo 2^64 maps different factors to different results,
        // so the 5000 keys are distinct and far from consecutive.
        keys[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
        ASSERT_EQ(korvane_add_record_ref(&head, &keys[i], 8, &keys[i]), 1);
    }
    for (int i = 0; i < n; i++)
        ASSERT_EQ(korvane_lookup_record_ref(head, &keys[i], 8), &keys[i]);
    // Removes indices 0, 3, 6 and so on, 1667 entries, and leaves 3333 whose insertion order must
    // survive.
    for (int i = 0; i < n; i += 3)
        ASSERT_EQ(korvane_delete_record_ref(&head, &keys[i], 8), &keys[i]);
    std::vector<void *> left = visit(head);
    std::vector<void *> expected;
    for (int i = 0; i < n; i++)
        if (i % 3 != 0) expected.push_back(&keys[i]);
    EXPECT_EQ(left, expected);
    korvane_clear_record_refs(&head, 0);
    EXPECT_EQ(head, nullptr);
}

TEST(RecordRefTable, FailedAllocationLeavesTheTableUnchanged)
{
    int a = 1, b = 2;
    uint64_t ka = 1, kb = 2;
    long before = alloc_fault::wrapped_calls;

    // No memory for the entry itself.
    void *head = nullptr;
    // The fault is armed just around the add, and the result is kept in a variable, so that the
    // assertions run with allocation working again.
    alloc_fault::fail_after(0);
    int added = korvane_add_record_ref(&head, &ka, 8, &a);
    alloc_fault::disarm();
    ASSERT_GT(alloc_fault::wrapped_calls, before) << "the test program must wrap the allocator";
    EXPECT_EQ(added, 0);
    EXPECT_EQ(head, nullptr);

    // The entry is allocated but the first add cannot create the table.
    alloc_fault::fail_after(1);
    // With a countdown of 1 the first allocation succeeds and lowers it to 0, and the next one
    // returns null. The add must then undo its first step and leave the head null.
    added = korvane_add_record_ref(&head, &ka, 8, &a);
    alloc_fault::disarm();
    EXPECT_EQ(added, 0);
    EXPECT_EQ(head, nullptr);

    // A failure on a non-empty table keeps its entries.
    ASSERT_EQ(korvane_add_record_ref(&head, &ka, 8, &a), 1);
    alloc_fault::fail_after(0);
    added = korvane_add_record_ref(&head, &kb, 8, &b);
    alloc_fault::disarm();
    EXPECT_EQ(added, 0);
    EXPECT_EQ(korvane_lookup_record_ref(head, &kb, 8), nullptr);
    EXPECT_EQ(visit(head), (std::vector<void *>{&a}));
    korvane_clear_record_refs(&head, 0);
}

// ---- path cleaning --------------------------------------------------------

std::string clean(const char *name)
{
    // The cleaned path is a heap string that the caller must free, hence the copy into a
    // std::string before free.
    char *p = korvane_clean_file_path(name);
    // A std::string cannot be built from a null pointer, so null gets a text of its own. It cannot
    // be confused with a cleaned path, since those start with a slash.
    if (p == nullptr) return "<null>";
    std::string s(p);
    free(p);
    return s;
}

// Gives an empty string if the directory cannot be read; callers assert on that before they build
// expectations from it.
std::string cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

TEST(CleanFilePath, AbsoluteAndPseudoNames)
{
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"/a/b/c", "/a/b/c"},   {"/a//b///c", "/a/b/c"}, {"/a/./b/./c", "/a/b/c"},
        {"/a/././b", "/a/b"},   {"/a/.//./b", "/a/b"},   {"//a", "/a"},
        {"/a/../b", "/a/../b"}, {"/a/.", "/a/."},        {"/a/b/", "/a/b/"},
        {"<STDIN>", "<null>"},  {"<", "<null>"},         {"", "<null>"},
        {"/x<y", "/x<y"},
    };
    // Repeated slashes and inner "." components disappear: "/a/.//./b" becomes "/a/b". A ".."
    // stays, because dropping it together with the name before it could lead to another file when
    // that name is a symbolic link. A final "/" or "/." stays too, and "<" makes a pseudo name
    // just as the first character.
    for (const Case &c : cases)
        EXPECT_EQ(clean(c.name), c.expected) << "name: " << c.name;
    EXPECT_EQ(clean(nullptr), "<null>");
}

TEST(CleanFilePath, RelativeNamesJoinTheCurrentDirectory)
{
    const std::string here = cwd();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(clean("a/b"), here + "/a/b");
    EXPECT_EQ(clean("./x"), here + "/x");
    EXPECT_EQ(clean("a//./b"), here + "/a/b");
    EXPECT_EQ(clean("../x"), here + "/../x");

    // In the root directory the current path already ends in a slash, so joining must not add a
    // second one: "x" gives "/x", not "//x".
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(clean("x"), "/x");
    EXPECT_EQ(clean("./y/"), "/y/");
    // The working directory belongs to the whole process, so later tests depend on this return.
    // The checks above use EXPECT, so a mismatch there does not skip it.
    ASSERT_EQ(chdir(here.c_str()), 0);
}

TEST(CleanFilePath, RemovedCurrentDirectoryGivesNull)
{
    const std::string here = cwd();
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/korvane-clean-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // Linux lets a process remove the directory it stands in; from then on getcwd fails. A
    // relative name has no base and gives null, while an absolute name does not need one.
    ASSERT_EQ(rmdir(dir), 0);
    EXPECT_EQ(clean("x"), "<null>");
    EXPECT_EQ(clean("/abs"), "/abs");
    ASSERT_EQ(chdir(here.c_str()), 0);
}

TEST(CleanFilePath, NoMemoryGivesNull)
{
    alloc_fault::fail_after(0);
    // Calls the function directly instead of through clean, so that no string is built while the
    // fault is armed. A countdown of 0 stays at 0, so both calls meet failing allocations.
    char *abs = korvane_clean_file_path("/a/b");
    char *rel = korvane_clean_file_path("a/b");
    alloc_fault::disarm();
    EXPECT_EQ(abs, nullptr);
    EXPECT_EQ(rel, nullptr);
}

// ---- record sort ----------------------------------------------------------

struct FatRecord {
    // Must stay the first member: the sort receives a bare buffer, a count and a record size, and
    // so can find rank and id just at a fixed place in each record.
    korvane_base_record base_rec;
    // A body the comparison does not look at, filled from the id so that a record whose parts were
    // separated shows up.
    int64_t payload[3];
};

TEST(RecordSort, RealProcessesFirstLargerRankFirstThenSmallerId)
{
    std::vector<FatRecord> recs = {
        {{9, 3}, {9, 9, 9}},  {{2, -1}, {2, 2, 2}},    {{4, 3}, {4, 4, 4}},
        {{1, -1}, {1, 1, 1}}, {{~0ULL, 0}, {5, 5, 5}}, {{3, 7}, {3, 3, 3}},
    };
    korvane_record_sort(recs.data(), (int)recs.size(), (int)sizeof(FatRecord));
    // Pairs of rank and id, the reverse of the initializers above. Rank falls from 7 to -1, so
    // records with rank -1 end up behind rank 0; within rank 3, id 4 comes before id 9.
    const std::pair<int64_t, uint64_t> order[] = {{7, 3},     {3, 4},  {3, 9},
                                                  {0, ~0ULL}, {-1, 1}, {-1, 2}};
    ASSERT_EQ(recs.size(), std::size(order));
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(recs[i].base_rec.rank, order[i].first) << i;
        EXPECT_EQ(recs[i].base_rec.id, order[i].second) << i;
        // The whole record moves, not only its prefix.
        EXPECT_EQ(recs[i].payload[2],
                  (int64_t)(recs[i].base_rec.id == ~0ULL ? 5 : recs[i].base_rec.id));
    }
    korvane_base_record x{5, 1}, y{5, 1};
    EXPECT_EQ(korvane_base_record_compare(&x, &y), 0);
}

// A larger buffer in a scrambled order: every record lands in its place with
// its whole body, whatever cycles the reordering has to follow.
TEST(RecordSort, ManyRecordsMoveWithTheirBodies)
{
    const int n = 1000;
    std::vector<FatRecord> recs;
    for (int i = 0; i < n; i++) {
        // The factor 617 shares no divisor with 1000, so no id repeats: i = 1 gives 617, i = 2
        // gives 234.
        const int k = (i * 617) % n; // a permutation of 0 .. n-1
        // Just eight different ranks for 1000 records, with 334 records at -1, so the id decides
        // many comparisons.
        const int64_t rank = k % 3 == 0 ? -1 : k % 7;
        recs.push_back({{(korvane_record_id)k, rank}, {k, k * 2, k * 3}});
    }
    korvane_record_sort(recs.data(), n, (int)sizeof(FatRecord));
    // Strictly less, not less or equal: ids are unique, so two neighbours comparing equal would
    // mean a duplicated record.
    for (int i = 1; i < n; i++)
        ASSERT_LT(korvane_base_record_compare(&recs[i - 1].base_rec, &recs[i].base_rec), 0) << i;
    // Order alone would not reveal a record overwritten by a copy of another. Counting ids shows
    // that each occurs exactly once, and the payload checks tie each body to its id.
    std::vector<int> seen(n, 0);
    for (const FatRecord &r : recs) {
        const int k = (int)r.base_rec.id;
        ASSERT_TRUE(k >= 0 && k < n);
        seen[k]++;
        EXPECT_EQ(r.base_rec.rank, k % 3 == 0 ? -1 : k % 7);
        EXPECT_EQ(r.payload[0], k);
        EXPECT_EQ(r.payload[1], 2 * k);
        EXPECT_EQ(r.payload[2], 3 * k);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
}

// Without memory for the key table the records are still sorted, in place.
TEST(RecordSort, SortsWithoutMemoryForTheKeyTable)
{
    // The countdowns 0, 1 and 2 move the point of failure from the first allocation to the second
    // and third, so that a sort giving up halfway is covered as well.
    for (int succeed : {0, 1, 2}) {
        SCOPED_TRACE(succeed);
        std::vector<FatRecord> recs;
        for (int k = 0; k < 50; k++)
            recs.push_back({{(korvane_record_id)(49 - k), k % 2 ? -1 : 4}, {49 - k, 0, 0}});
        // Armed after the records are built and disarmed before the checks, so that the sort alone
        // runs short of memory. The expected result is odd ids 1 to 49 with rank 4, then even ids
        // 0 to 48 with rank -1.
        alloc_fault::fail_after(succeed);
        korvane_record_sort(recs.data(), (int)recs.size(), (int)sizeof(FatRecord));
        alloc_fault::disarm();
        for (size_t i = 1; i < recs.size(); i++)
            ASSERT_LT(korvane_base_record_compare(&recs[i - 1].base_rec, &recs[i].base_rec), 0)
                << i;
        for (const FatRecord &r : recs)
            EXPECT_EQ(r.payload[0], (int64_t)r.base_rec.id);
    }
}

// ---- common-value trees ---------------------------------------------------

struct Tree {
    void *root = nullptr;
    int count = 0;
    // tdestroy calls free on each counter and releases the tree's own nodes. A Tree must therefore
    // not be copied, or two destructors would free the same counters.
    ~Tree() { tdestroy(root, free); }
    // Counts one tuple, whose width is the number of values given. The result is the tuple's
    // counter, still owned by the tree, or null if the tuple could not be stored.
    korvane_common_val_counter *add(std::vector<int64_t> vals)
    {
        return korvane_track_common_val_counters(&root, vals.data(), (int)vals.size(), &count);
    }
};

TEST(CommonValCounters, RepeatedTupleCountsOnOneNode)
{
    Tree t;
    korvane_common_val_counter *first = t.add({4096});
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(t.add({4096}), first);
    EXPECT_EQ(first->freq, 5);
    EXPECT_EQ(first->nvals, 1);
    EXPECT_EQ(first->vals[0], 4096);
    EXPECT_EQ(t.count, 1);
}

TEST(CommonValCounters, TreeHoldsAtMost32DistinctTuples)
{
    Tree t;
    for (int64_t v = 1; v <= 32; v++)
        ASSERT_NE(t.add({v * 100}), nullptr);
    EXPECT_EQ(t.count, 32);
    EXPECT_EQ(t.add({33 * 100}), nullptr);
    EXPECT_EQ(t.count, 32);
    // 1700 was added in the loop as v = 17. A full tree turns away new tuples but goes on counting
    // those it holds.
    korvane_common_val_counter *known = t.add({1700});
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->freq, 2);
    EXPECT_EQ(t.add({33 * 100}), nullptr);
}

TEST(CommonValCounters, WideTuplesDifferInAnyPosition)
{
    Tree t;
    korvane_common_val_counter *a = t.add({1, 2, 3});
    korvane_common_val_counter *b = t.add({1, 2, 4});
    // Differs from the first tuple in its first value, as the one before differs in its last; a
    // comparison that stopped early would merge one of them.
    korvane_common_val_counter *c = t.add({-1, 2, 3});
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(t.add({1, 2, 3}), a);
    EXPECT_EQ(a->freq, 2);
    EXPECT_EQ(t.count, 3);

    Tree wide;
    std::vector<int64_t> twelve(KORVANE_COMMON_VAL_MAX_NCOUNTERS, 7);
    korvane_common_val_counter *w = wide.add(twelve);
    ASSERT_NE(w, nullptr);
    // Changes the caller's vector after the tuple was stored. The new tuple differs in the last
    // allowed position, and the stored counter must still show 7 there, which proves it keeps its
    // own values.
    twelve.back() = 8;
    EXPECT_NE(wide.add(twelve), w);
    EXPECT_EQ(w->vals[KORVANE_COMMON_VAL_MAX_NCOUNTERS - 1], 7);
}

TEST(CommonValCounters, NoMemoryForANewNodeCountsNothing)
{
    Tree t;
    ASSERT_NE(t.add({8}), nullptr);
    alloc_fault::fail_after(0);
    korvane_common_val_counter *fresh = t.add({16});
    // Runs while allocation still fails, to show that an existing counter is found and raised
    // without a new one being allocated first.
    korvane_common_val_counter *known = t.add({8});
    alloc_fault::disarm();
    EXPECT_EQ(fresh, nullptr);
    ASSERT_NE(known, nullptr); // counting a known tuple needs no memory
    EXPECT_EQ(known->freq, 2);
    EXPECT_EQ(t.count, 1);
}

// A long job repeats one access size or stride more than 2^31 times: the
// count goes on past INT_MAX instead of wrapping to a negative number.
TEST(CommonValCounters, CountsPastTwoToThe31)
{
    Tree t;
    korvane_common_val_counter *node = t.add({8});
    ASSERT_NE(node, nullptr);
    // Sets the count directly, since reaching it by adding would take over two billion calls. The
    // next add must give 2147483648.
    node->freq = INT_MAX; // as after INT_MAX equal accesses
    EXPECT_EQ(t.add({8}), node);
    EXPECT_EQ(node->freq, (int64_t)INT_MAX + 1);
    EXPECT_GT(node->freq, 0);
}

// ---- variance -------------------------------------------------------------

korvane_variance_dt combine(korvane_variance_dt x, korvane_variance_dt y)
{
    // The reduction has the shape of an MPI operator: it combines the first operand into the
    // second. Both are parameters taken by value, so the caller's operands stay as they were.
    int len = 1;
    korvane_variance_reduce(&x, &y, &len, nullptr);
    return y;
}

TEST(VarianceReduce, TwoValues)
{
    // The values 2 and 5 have sum 7 and mean 3.5; each lies 1.5 away, so the squared deviations
    // add up to 2.25 + 2.25 = 4.5, and divided by two values that is 2.25.
    korvane_variance_dt r = combine({1, 2.0, 0}, {1, 5.0, 0});
    EXPECT_DOUBLE_EQ(r.n, 2);
    EXPECT_DOUBLE_EQ(r.T, 7.0);
    EXPECT_DOUBLE_EQ(r.S, 4.5);
    EXPECT_DOUBLE_EQ(r.S / r.n, 2.25);
}

TEST(VarianceReduce, GroupingDoesNotMatter)
{
    const korvane_variance_dt a{1, 1, 0}, b{1, 2, 0}, c{1, 3, 0};
    // A reduction may join partial results in different groupings, so each must give the same
    // answer. For 1, 2 and 3 the mean is 2 and the squared deviations are 1 + 0 + 1 = 2.
    const korvane_variance_dt results[] = {
        combine(combine(a, b), c), combine(a, combine(b, c)), combine(combine(c, a), b),
        combine(b, combine(c, a)), combine(combine(b, c), a),
    };
    for (const korvane_variance_dt &r : results) {
        EXPECT_DOUBLE_EQ(r.n, 3);
        EXPECT_DOUBLE_EQ(r.T, 6);
        EXPECT_DOUBLE_EQ(r.S, 2.0);
    }
}

TEST(VarianceReduce, CombinesEveryElementOfTheVectors)
{
    korvane_variance_dt in[2] = {{1, 2.0, 0}, {1, 10.0, 0}};
    // The second element already stands for two values, so the operator has to join groups of
    // unequal size, not merely add one value to another.
    korvane_variance_dt inout[2] = {{1, 5.0, 0}, {2, 6.0, 2.0}}; // second: values 2 and 4
    int len = 2;
    korvane_variance_reduce(in, inout, &len, nullptr);
    EXPECT_DOUBLE_EQ(inout[0].S, 4.5);
    // values 2, 4, 10: mean 16/3, sum of squared deviations 104/3
    EXPECT_DOUBLE_EQ(inout[1].n, 3);
    EXPECT_DOUBLE_EQ(inout[1].T, 16);
    EXPECT_NEAR(inout[1].S, 104.0 / 3.0, 1e-12);
}

// ---- timing rules ---------------------------------------------------------

TEST(OverlapFreeTime, OverlappingCallsCountTheirUnionOnce)
{
    struct Step {
        // One call's start and end, then what it must add to the total and the end time that must
        // be remembered afterwards.
        double tm1, tm2, added, last_end;
    };
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"overlapping", {{1, 3, 2, 3}, {2, 4, 1, 4}}},
        {"disjoint", {{1, 2, 1, 2}, {5, 7, 2, 7}}},
        {"touching", {{1, 2, 1, 2}, {2, 3, 1, 3}}},
        {"nested call adds nothing", {{1, 5, 4, 5}, {2, 3, 0, 5}, {4, 6, 1, 6}}},
        {"inactive core", {{0, 3, 0, 0}, {1, 0, 0, 0}, {1, 2, 1, 2}}},
    };
    for (const auto &c : cases) {
        // Both carry over from step to step within a case. After [1,3], the call [2,4] adds just 4
        // - 3 = 1; after [1,5], the nested [2,3] adds 0 and must not pull the remembered end back
        // to 3. A step with a zero start or end changes neither.
        double last_end = 0, time = 0;
        for (const Step &s : c.steps) {
            double before = time;
            korvane_overlap_free_time(s.tm1, s.tm2, &last_end, &time);
            EXPECT_DOUBLE_EQ(time - before, s.added)
                << c.what << " [" << s.tm1 << "," << s.tm2 << "]";
            EXPECT_DOUBLE_EQ(last_end, s.last_end) << c.what;
        }
    }
}

TEST(FirstStart, KeepsTheEarliestNonZeroStart)
{
    // Zero means that no start was recorded yet. A plain minimum would keep it forever; here 5.0
    // replaces it, 7.0 is ignored and 2.5 wins as earlier.
    double stamp = 0;
    korvane_first_start(&stamp, 5.0);
    EXPECT_DOUBLE_EQ(stamp, 5.0);
    korvane_first_start(&stamp, 7.0);
    EXPECT_DOUBLE_EQ(stamp, 5.0);
    korvane_first_start(&stamp, 2.5);
    EXPECT_DOUBLE_EQ(stamp, 2.5);
}

// The four most common values and their counts, kept at matching indices. A value of 0 with count
// 0 marks an unused slot.
struct Slots {
    int64_t V[4] = {0, 0, 0, 0};
    int64_t C[4] = {0, 0, 0, 0};
};

// Feeds access sizes through a common-value tree and the top-four update, the
// way the modules do.
Slots feed(const std::vector<int64_t> &sizes)
{
    Slots s;
    Tree t;
    for (int64_t size : sizes) {
        korvane_common_val_counter *node = t.add({size});
        // Passes the tuple's new total, not an increment. The node is null when the tree could not
        // take the size, and size 0 is held back because 0 marks an unused slot: 0, 0, 0, 12
        // yields just 12 with count 1.
        if (node && node->vals[0] != 0) korvane_common_access_update(s.V, s.C, size, node->freq);
    }
    return s;
}

TEST(TopFourUpdate, KeepsTheMostCommonValuesLargerFirstOnTies)
{
    const struct {
        std::vector<int64_t> sizes;
        int64_t V[4], C[4];
    } cases[] = {
        {{8, 8, 16, 16, 4}, {16, 8, 4, 0}, {2, 2, 1, 0}},
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2}, {1, 1, 1, 1}},
        {{5, 4, 3, 2, 1}, {5, 4, 3, 2}, {1, 1, 1, 1}},
        {{1, 2, 3, 4, 5, 1}, {1, 5, 4, 3}, {2, 1, 1, 1}},
        {{7, 7, 7, 9, 9, 9, 9}, {9, 7, 0, 0}, {4, 3, 0, 0}},
        {{0, 0, 0, 12}, {12, 0, 0, 0}, {1, 0, 0, 0}},
        {{}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    // In the sizes 1, 2, 3, 4, 5, 1 the value 1 is pushed out when 5 arrives, but the tree still
    // remembers it. Its second access brings count 2, which puts it first and pushes out 2,
    // leaving 1, 5, 4, 3.
    for (const auto &c : cases) {
        Slots s = feed(c.sizes);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(s.V[i], c.V[i]) << "slot " << i << " of case starting " << c.sizes.size();
            EXPECT_EQ(s.C[i], c.C[i]) << "slot " << i;
        }
    }
}

// Counts beyond 32 bits keep their value and their rank: 2^31 + 1 ranks
// above 2^31 - 1, and 2^32 + 5 is not taken for 5.
TEST(TopFourUpdate, CountsBeyond32BitsKeepTheirRank)
{
    Slots s;
    // Widened before the arithmetic, which would overflow in 32-bit int.
    const int64_t big = (int64_t)INT_MAX + 2, huge = ((int64_t)1 << 32) + 5;
    korvane_common_access_update(s.V, s.C, 10, INT_MAX);
    korvane_common_access_update(s.V, s.C, 20, big);
    // The count 6 is chosen to expose truncation: cut to 32 bits, the next count would become 5
    // and rank below this one instead of first.
    korvane_common_access_update(s.V, s.C, 30, 6);
    korvane_common_access_update(s.V, s.C, 40, huge);
    const int64_t V[4] = {40, 20, 10, 30}, C[4] = {huge, big, INT_MAX, 6};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.V[i], V[i]) << "slot " << i;
        EXPECT_EQ(s.C[i], C[i]) << "slot " << i;
    }
}

TEST(TopFourUpdate, CandidateRankingBehindAllSlotsChangesNothing)
{
    Slots s;
    const int64_t V[4] = {40, 30, 20, 10}, C[4] = {9, 8, 7, 6};
    // Fills the slots directly in ranked order, so that the test controls the lowest entry, value
    // 10 with count 6, which each candidate has to beat.
    memcpy(s.V, V, sizeof(V));
    memcpy(s.C, C, sizeof(C));
    // A larger value does not help against a larger count: 5 accesses lose to 6. Value matters
    // when the counts are equal, so 15 with count 6 later replaces 10.
    korvane_common_access_update(s.V, s.C, 50, 5);
    korvane_common_access_update(s.V, s.C, 5, 6); // equal count, smaller value
    EXPECT_EQ(memcmp(s.V, V, sizeof(V)), 0);
    EXPECT_EQ(memcmp(s.C, C, sizeof(C)), 0);
    korvane_common_access_update(s.V, s.C, 15, 6); // equal count, larger value
    const int64_t V2[4] = {40, 30, 20, 15}, C2[4] = {9, 8, 7, 6};
    EXPECT_EQ(memcmp(s.V, V2, sizeof(V2)), 0);
    EXPECT_EQ(memcmp(s.C, C2, sizeof(C2)), 0);
}

} // namespace
