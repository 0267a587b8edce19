// The module lock every recorded call takes: mutual exclusion between
// threads, re-entry by its holder, and a process copy made by fork while
// another thread held it. The module gate: calls on separate records side by
// side, calls on one record one at a time, nothing inside while it is closed,
// re-entry, and a fork while a call was inside.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvane-kit.h"

namespace
{

TEST(KitLock, ThreadsExcludeEachOther)
{
    korvane::module_mutex mutex{};
    long counter = 0; // plain: only the lock keeps the increments whole
    std::atomic<int> inside{0}, most_inside{0};
    constexpr int kThreads = 4, kRounds = 50000;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                korvane::scoped_lock<korvane::module_mutex> lock(mutex);
                const int now = inside.fetch_add(1) + 1;
                if (now > most_inside.load()) most_inside.store(now);
                counter++;
                inside.fetch_sub(1);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, (long)kThreads * kRounds);
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_FALSE(mutex.held_by_caller());
}

TEST(KitLock, HolderMayTakeItAgainAndOthersWaitForTheLastRelease)
{
    korvane::module_mutex mutex{};
    mutex.lock();
    mutex.lock(); // a module calling into itself
    EXPECT_TRUE(mutex.held_by_caller());

    std::atomic<bool> other_saw_it_held{false}, other_got_it{false};
    std::atomic<bool> go{false};
    std::thread other([&] {
        other_saw_it_held = !mutex.held_by_caller();
        while (!go.load())
            std::this_thread::yield();
        mutex.lock();
        other_got_it = true;
        EXPECT_TRUE(mutex.held_by_caller());
        mutex.unlock();
    });

    mutex.unlock(); // still held once
    EXPECT_TRUE(mutex.held_by_caller());
    go = true;
    // The other thread cannot have the lock before the holder's last release.
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    EXPECT_FALSE(other_got_it.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(other_saw_it_held.load());
    EXPECT_TRUE(other_got_it.load());
    EXPECT_FALSE(mutex.held_by_caller());
}

// Another thread holds the lock at the fork: in the copy that thread does not
// exist, and the copy's reset makes the lock usable again.
TEST(KitLock, ForkedCopyResetsALockAnotherThreadHeld)
{
    static korvane::module_mutex mutex{};
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        mutex.lock();
        held = true;
        while (!release.load())
            std::this_thread::yield();
        mutex.unlock();
    });
    while (!held.load())
        std::this_thread::yield();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mutex.reset_after_fork();
        mutex.lock();
        mutex.lock();
        const bool ok = mutex.held_by_caller();
        mutex.unlock();
        mutex.unlock();
        _exit(ok && !mutex.held_by_caller() ? 0 : 1);
    }
    release = true;
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the module gate ----------------------------------------------------------

struct gated {
    korvane::module_mutex mutex{};
    korvane::module_gate gate{};
    int record_lock[2] = {0, 0};
    long record_count[2] = {0, 0}; // plain: only the record locks keep them whole
    long structure = 0;            // plain: changed only with the gate closed
};

// Calls inside the gate on two records, from four threads, while a fifth
// closes the gate over and over: each record counts every call exactly, and
// no call is inside while the gate is closed.
TEST(KitGate, RecordLocksAndClosingKeepEveryUpdate)
{
    static gated g;
    std::atomic<int> inside{0};
    std::atomic<bool> seen_inside_while_closed{false};
    constexpr int kThreads = 4, kRounds = 20000, kCloses = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                korvane::module_gate::shared entry(g.gate, g.mutex);
                inside.fetch_add(1);
                const long before = g.structure; // read under the shared entry
                korvane::module_gate::record_guard guard(entry, g.record_lock[t % 2]);
                EXPECT_TRUE((bool)guard);
                g.record_count[t % 2]++;
                EXPECT_EQ(g.structure, before);
                inside.fetch_sub(1);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kCloses; i++) {
            ASSERT_TRUE(g.gate.lock(g.mutex));
            if (inside.load() != 0) seen_inside_while_closed = true;
            g.structure++;
            g.gate.unlock(g.mutex);
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(g.record_count[0], (long)kThreads / 2 * kRounds);
    EXPECT_EQ(g.record_count[1], (long)kThreads / 2 * kRounds);
    EXPECT_EQ(g.structure, kCloses);
    EXPECT_FALSE(seen_inside_while_closed.load());
}

// A call that holds one record's lock does not keep another thread from
// another record; a second call on the same record waits for the first.
TEST(KitGate, SeparateRecordsDoNotWaitForEachOther)
{
    static gated g;
    std::atomic<bool> holding{false}, release{false}, other_done{false}, same_done{false};
    std::thread holder([&] {
        korvane::module_gate::shared entry(g.gate, g.mutex);
        korvane::module_gate::record_guard guard(entry, g.record_lock[0]);
        holding = true;
        while (!release.load())
            std::this_thread::yield();
    });
    while (!holding.load())
        std::this_thread::yield();
    std::thread other([&] {
        korvane::module_gate::shared entry(g.gate, g.mutex);
        korvane::module_gate::record_guard guard(entry, g.record_lock[1]);
        other_done = true;
    });
    other.join(); // returns while the holder still holds record 0
    EXPECT_TRUE(other_done.load());
    std::thread same([&] {
        korvane::module_gate::shared entry(g.gate, g.mutex);
        korvane::module_gate::record_guard guard(entry, g.record_lock[0]);
        same_done = true;
    });
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    EXPECT_FALSE(same_done.load());
    release = true;
    holder.join();
    same.join();
    EXPECT_TRUE(same_done.load());
}

// Re-entry in one thread: the holder of the closed gate enters it freely; a
// call inside cannot close it (it would wait for itself) unless it holds it
// closed already; a second entry takes no record lock that is held.
TEST(KitGate, ReentryNeverWaitsForItself)
{
    static gated g;
    std::thread second([] {}); // the process has more than one thread from here on
    second.join();
    ASSERT_TRUE(g.gate.lock(g.mutex));
    {
        korvane::module_gate::shared entry(g.gate, g.mutex); // the closer itself
        EXPECT_TRUE(g.gate.lock(g.mutex));                   // nested close
        g.gate.unlock(g.mutex);
    }
    g.gate.unlock(g.mutex);
    EXPECT_FALSE(g.mutex.held_by_caller());

    korvane::module_gate::shared entry(g.gate, g.mutex);
    EXPECT_FALSE(g.gate.lock(g.mutex));
    EXPECT_FALSE(g.mutex.held_by_caller());
    korvane::module_gate::record_guard guard(entry, g.record_lock[0]);
    EXPECT_TRUE((bool)guard);
    {
        // As a signal handler that interrupted the call above.
        korvane::module_gate::shared again(g.gate, g.mutex);
        korvane::module_gate::record_guard busy(again, g.record_lock[0]);
        EXPECT_FALSE((bool)busy);
        korvane::module_gate::record_guard free_one(again, g.record_lock[1]);
        EXPECT_TRUE((bool)free_one);
    }
}

// A thread inside the gate at the fork is gone in the copy: the reset says
// that what the gate guards may be half changed, and the gate closes again.
TEST(KitGate, ForkedCopyKnowsACallWasInside)
{
    static gated g;
    std::atomic<bool> inside{false}, release{false};
    std::thread caller([&] {
        korvane::module_gate::shared entry(g.gate, g.mutex);
        inside = true;
        while (!release.load())
            std::this_thread::yield();
    });
    while (!inside.load())
        std::this_thread::yield();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool whole = g.gate.reset_after_fork();
        g.mutex.reset_after_fork();
        const bool closed = g.gate.lock(g.mutex);
        if (closed) g.gate.unlock(g.mutex);
        _exit(!whole && closed ? 0 : 1);
    }
    release = true;
    caller.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(g.gate.reset_after_fork()); // nobody inside now
}

} // namespace
