// Two uploads of the same file saved at once, as the parser service does for
// every upload: one save stores the record, the other fails on the stored
// file_hash with nothing of it kept, and the duplicate test then says true.
// Distinct resumes saved at once that add the same new skills (in orders
// that make them wait for each other) are all stored.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "save_to_db.h"
#include "test_save_fixture.h"

namespace {

using nlohmann::json;
using save_test::StoreEngineTest;
using store_test::count;
using store_test::Engine;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json record() {
    return json{{"name", "Ada Lovelace"},
                {"email", "ada@example.com"},
                {"experiences", json::array({{{"job_title", "Engineer"}}, {{"job_title", "CTO"}}})},
                {"educations", json::array({{{"degree", "BSc"}}})},
                {"skills", json::array({"C++", "SQL"})}};
}

class SaveRace : public StoreEngineTest {
protected:
    // Sessions of this test's database that wait for a row lock, or -1 when
    // the view cannot be read (a busy server): only a hint, never a failure.
    long long mysql_lock_waits() {
        try {
            const auto rows = store_test::query(
                "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE "
                "t.trx_state = 'LOCK WAIT' AND p.DB = %s",
                {database->name()});
            const auto* waits = std::get_if<long long>(&rows.at(0).at(0));
            return waits != nullptr ? *waits : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }
};

// However the test body is left (a failed assertion, an exception), the
// blocker lets go first, so that the saves can end, and then the saves are
// joined: the failure is reported with its cause, instead of a terminate on
// a thread that was never joined.
class SaveThreads {
public:
    explicit SaveThreads(std::function<void()> let_go) : _let_go(std::move(let_go)) {}
    ~SaveThreads() { join(); }
    SaveThreads(const SaveThreads&) = delete;
    SaveThreads& operator=(const SaveThreads&) = delete;

    void start(std::function<void()> body) { _threads.emplace_back(std::move(body)); }
    // Lets the blocker go (once) and joins every save.
    void join() {
        if (_let_go) {
            try {
                std::exchange(_let_go, nullptr)();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "letting the blocker go failed: " << e.what();
            }
        }
        for (auto& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::function<void()> _let_go;
    std::vector<std::thread> _threads;
};

TEST_P(SaveRace, OneSaveOfTheSameFileWinsTheOtherFailsOnTheHash) {
    const std::string hash = "race-hash";
    // A writer that holds a lock the first save needs after it has claimed
    // the file, so that both saves are under way before either can finish:
    // on SQLite the file's write lock, on MySQL the row lock on the
    // candidate's email (the second save then waits on the first's hash).
    auto blocker = db::get_connection();
    auto blocker_cur = blocker.cursor();
    blocker_cur.execute("INSERT INTO talvane_candidates (email) VALUES (%s)",
                        {std::string("ada@example.com")});

    std::atomic<int> started{0};
    std::vector<std::optional<long long>> results(2);
    SaveThreads uploads([&] {
        blocker.rollback();
        blocker_cur.close();
        blocker.close();
    });
    for (std::size_t i = 0; i < results.size(); ++i) {
        uploads.start([&, i] {
            ++started;
            try {
                results[i] =
                    save_to_db::save_parsed_resume(record(), "ada.pdf", "/in/ada.pdf", hash);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "save " << i << " threw: " << e.what();
            }
        });
    }
    // The outcome below holds however the two saves interleave (one waiting
    // for the other, or one after the other); the waits only make it likely
    // that both are under way when the blocker lets go. SQLite shows no
    // waiters; on a busy server the lock-wait view can lag, so neither wait
    // is a condition of the test.
    EXPECT_TRUE(store_test::wait_until([&] { return started.load() == 2; }));
    if (sqlite()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
        store_test::wait_until([&] { return mysql_lock_waits() == 2; }, std::chrono::seconds(5));
    }
    uploads.join();

    ASSERT_EQ((results[0].has_value() ? 1 : 0) + (results[1].has_value() ? 1 : 0), 1);
    EXPECT_THAT(capture.texts("error"),
                ElementsAre(AllOf(StartsWith("Error saving ada.pdf: IntegrityError: "),
                                  HasSubstr("file_hash"))));
    EXPECT_EQ(count("talvane_candidates"), 1);
    EXPECT_EQ(count("talvane_candidate_resumes"), 1);
    EXPECT_EQ(count("talvane_candidate_experiences"), 2);
    EXPECT_EQ(count("talvane_candidate_educations"), 1);
    EXPECT_EQ(count("talvane_candidate_skills"), 2);
    EXPECT_EQ(column("SELECT candidate_id FROM talvane_candidate_resumes"),
              std::vector<std::string>{std::to_string(results[0] ? *results[0] : *results[1])});
    EXPECT_TRUE(save_to_db::is_duplicate_resume(hash));
}

struct SkillOrder {
    const char* name;
    // The skills of the saves, one list per thread (repeated round the
    // threads); every one of them is new to the store.
    std::vector<std::vector<std::string>> lists;
};

// Each save adds skills that others add at the same moment: on MySQL the
// later insert of a name meets the earlier one's key (a duplicate once it
// commits), and saves holding each other's new names deadlock. Every
// resume is stored and each skill exists once.
TEST_P(SaveRace, DistinctResumesAddingTheSameNewSkillsAreAllStored) {
    const std::vector<SkillOrder> orders = {
        {"same order", {{"SQL", "Rust", "Go"}}},
        {"crossed orders", {{"Kotlin", "Elixir", "Haskell"}, {"Haskell", "Elixir", "Kotlin"}}},
        {"one shared among others", {{"Erlang", "Scala"}, {"Clojure", "Scala"}, {"Scala"}}},
    };
    constexpr int THREADS = 8;
    constexpr int SAVES_PER_THREAD = 3;
    int round = 0;
    for (const SkillOrder& order : orders) {
        ++round;
        capture.clear();
        std::barrier start(THREADS);
        std::vector<int> stored(THREADS, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < SAVES_PER_THREAD; ++i) {
                    const std::string who =
                        std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    const json resume = {
                        {"name", "Person " + who},
                        {"email", "person" + who + "@example.com"},
                        {"skills", order.lists[static_cast<std::size_t>(t) % order.lists.size()]}};
                    if (save_to_db::save_parsed_resume(resume, who + ".pdf", "/in/" + who + ".pdf",
                                                       "hash-" + who)) {
                        ++stored[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(std::count(stored.begin(), stored.end(), SAVES_PER_THREAD), THREADS)
            << order.name;
        EXPECT_THAT(capture.texts("error"), ElementsAre()) << order.name;
        std::set<std::string> names;
        for (const auto& list : order.lists) {
            names.insert(list.begin(), list.end());
        }
        for (const std::string& name : names) {
            int expected = 0;
            for (int t = 0; t < THREADS; ++t) {
                const auto& list = order.lists[static_cast<std::size_t>(t) % order.lists.size()];
                if (std::find(list.begin(), list.end(), name) != list.end()) {
                    expected += SAVES_PER_THREAD;
                }
            }
            EXPECT_EQ(column("SELECT COUNT(*) FROM talvane_candidate_skills cs JOIN talvane_skills "
                             "s ON s.id = cs.skill_id WHERE s.name = %s",
                             {name}),
                      std::vector<std::string>{std::to_string(expected)})
                << order.name << ": " << name;
        }
    }
    EXPECT_EQ(count("talvane_candidate_resumes"), 3 * THREADS * SAVES_PER_THREAD);
    EXPECT_EQ(count("talvane_candidates"), 3 * THREADS * SAVES_PER_THREAD);
    EXPECT_EQ(count("talvane_skills"), 3 + 3 + 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, SaveRace, ::testing::Values(Engine::sqlite, Engine::mysql),
                         store_test::engine_name);

}  // namespace
