// The module lock every recorded call takes: mutual exclusion between
// threads, re-entry by its holder, and a process copy made by fork while
// another thread held it.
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

} // namespace
