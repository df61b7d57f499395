// The store's named channels taken and written from several threads at once:
// every thread gets the one logger of a name, and every line arrives.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "store_test_support.h"

namespace {

constexpr int THREADS = 8;
constexpr int LINES_PER_THREAD = 50;

TEST(ChannelsAcrossThreads, FirstUseFromManyThreadsMakesOneLogger) {
    // A new name each round makes the call under test a true first use; a repeated name would find
    // the logger made the round before.
    for (int round = 0; round < 20; ++round) {
        const std::string name = "threads_round_" + std::to_string(round);
        std::atomic<int> ready{0};
        std::vector<std::shared_ptr<spdlog::logger>> seen(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // The counter is a start gate: no thread passes until all 8 have arrived, so the
                // first uses fall as close together as possible.
                ++ready;
                while (ready.load() < THREADS) {
                    std::this_thread::yield();
                }
                // Each thread writes a slot of its own in a vector sized beforehand, so no lock is
                // needed; the slots are read after the joins.
                seen[static_cast<std::size_t>(t)] = db::channel(name);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // The set compares the pointers themselves, so size 1 means one shared object, not
        // equal-looking loggers.
        const std::set<std::shared_ptr<spdlog::logger>> distinct(seen.begin(), seen.end());
        ASSERT_EQ(distinct.size(), 1U) << name;
        EXPECT_EQ(*distinct.begin(), db::channel(name));
    }
}

TEST(ChannelsAcrossThreads, InfoLinesFromManyThreadsAllReachASink) {
    store_test::ChannelCapture capture({"save_to_db"});
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES_PER_THREAD; ++i) {
                db::channel("save_to_db")->info("thread {} line {}", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = capture.texts("info");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES_PER_THREAD));
    // Each text holds its own (t, i) pair, so 400 distinct texts rule out a lost line hidden by a
    // doubled one.
    const std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size());
}

}  // namespace
