// The save of a parsed resume on both engines: new and found candidates, the
// rules for job titles, currently_working, dates and skills, a failed save
// that stores nothing of its record (and a retry of the same file that then
// succeeds), records nested too deep to render, and the choice made for sound
// data (an empty email never merges two people).
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "save_to_db.h"
#include "test_save_fixture.h"

namespace {

using nlohmann::json;
using save_test::StoreEngineTest;
using store_test::count;
using store_test::Engine;
using store_test::run;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Rows = std::vector<std::vector<std::string>>;

// Returns a sound record that fills every table of the save: two experiences, one education, one
// project, one certification and four skill entries that come down to two names. Tests copy it and
// change one part. Expected row counts such as {1, 1, 2, 1, 1, 1, 2, 2} rest on these lists, so an
// entry added here changes them.
json ada_record() {
    return json{
        {"name", "Ada Lovelace"},
        {"email", "ada@example.com"},
        {"phone", "+44 20 7946 0000"},
        {"current_location", "London"},
        {"total_experience_years", 7.5},
        {"linkedin_url", "https://linkedin.example/ada"},
        {"github_url", "https://github.example/ada"},
        {"portfolio_url", "https://ada.example"},
        {"profile_summary", "Writes programs for engines."},
        {"notice_period", "30 days"},
        {"hobbies", json::array({"chess"})},
        {"experiences",
         json::array({
             {{"job_title", "Engineer"},
              {"company_name", "Analytical Engines"},
              {"employment_type", "Full-time"},
              {"start_date", "March 2020"},
              {"end_date", "Present"},
              {"currently_working", true},
              {"description", "Built the mill."}},
             {{"company_name", "Babbage & Co"}, {"start_date", 2018}, {"end_date", "15-08-2019"}},
         })},
        {"educations", json::array({{{"degree", "BSc"},
                                     {"field_of_study", "Mathematics"},
                                     {"college_name", "UCL"},
                                     {"start_year", 2010},
                                     {"end_year", 2013},
                                     {"grade", "First"}}})},
        {"projects", json::array({{{"project_name", "Notes"},
                                   {"description", "Notes on the engine"},
                                   {"tech_stack", "brass, cards"},
                                   {"project_url", "https://notes.example"}}})},
        {"certifications", json::array({{{"certificate_name", "CKA"},
                                         {"issuing_organization", "CNCF"},
                                         {"issue_date", "Sep 2021"},
                                         {"expiry_date", "2024-09"},
                                         {"credential_url", "https://cred.example/1"}}})},
        {"skills", json::array({"C++", " SQL ", "C++", ""})},
    };
}

// Saves under a file URL built from the file name, "ada.pdf" giving "/resumes/ada.pdf". The result
// is the candidate id, or nullopt when the save failed and was rolled back. A failure to connect,
// or a rollback that cannot reach the server, comes out as an exception instead.
std::optional<long long> save(const json& record, const std::string& file_name,
                              const std::string& hash) {
    return save_to_db::save_parsed_resume(record, file_name, "/resumes/" + file_name, hash);
}

// Each TEST_P on this fixture runs once per engine, so expected values must hold for SQLite and
// MySQL alike unless the test branches on GetParam(). Cells are compared as text, with an SQL null
// shown as "NULL".
class SaveTest : public StoreEngineTest {
protected:
    // Reads names through the link table, so a skill that is stored but not linked to this
    // candidate stays out. Sorting by name makes the result independent of the order of insertion,
    // and a link stored twice would show as a repeated name.
    std::vector<std::string> skill_links(long long candidate_id) {
        return column(
            "SELECT s.name FROM talvane_candidate_skills cs JOIN talvane_skills s ON s.id = "
            "cs.skill_id WHERE cs.candidate_id = %s ORDER BY s.name",
            {candidate_id});
    }
    // Row counts of the seven tables that a save fills, in schema order,
    // then the skill links.
    std::vector<long long> counts() {
        // The order is part of the contract: tests compare the result with literals by position,
        // for example {1, 1, 0, 0, 0, 0, 0, 0} for a record without lists.
        return {count("talvane_candidates"),
                count("talvane_candidate_resumes"),
                count("talvane_candidate_experiences"),
                count("talvane_candidate_educations"),
                count("talvane_candidate_projects"),
                count("talvane_candidate_certifications"),
                count("talvane_skills"),
                count("talvane_candidate_skills")};
    }
};

// Saves the full record once and reads each table back, so a column that is dropped, swapped or
// converted wrongly shows up at its own query.
TEST_P(SaveTest, NewCandidateStoresTheWholeRecord) {
    const auto id = save(ada_record(), "ada.pdf", "hash-ada");
    ASSERT_TRUE(id.has_value());
    // The query helpers return text, so the id is compared in its text form.
    const std::string sid = std::to_string(*id);

    EXPECT_EQ(rows("SELECT id, name, email, phone, current_location, total_experience_years, "
                   "linkedin_url, github_url, portfolio_url, profile_summary, notice_period "
                   "FROM talvane_candidates"),
              (Rows{{sid, "Ada Lovelace", "ada@example.com", "+44 20 7946 0000", "London", "7.5",
                     "https://linkedin.example/ada", "https://github.example/ada",
                     "https://ada.example", "Writes programs for engines.", "30 days"}}));
    EXPECT_EQ(rows("SELECT candidate_id, file_name, file_url, file_hash, status FROM "
                   "talvane_candidate_resumes"),
              (Rows{{sid, "ada.pdf", "/resumes/ada.pdf", "hash-ada", "processed"}}));
    // The time of parsing differs from run to run, so the test asks just that one was stored.
    EXPECT_THAT(column("SELECT parsed_at FROM talvane_candidate_resumes"),
                ElementsAre(::testing::Not("NULL")));
    // Shows the date rules by example: "March 2020" becomes 2020-03-01, the bare number 2018
    // becomes 2018-01-01, and "15-08-2019" is read day first as 2019-08-15. "Present" is stored as
    // null. The second experience has no title and no currently_working, which gives "Not
    // Specified" and 0.
    EXPECT_EQ(rows("SELECT candidate_id, job_title, company_name, employment_type, start_date, "
                   "end_date, currently_working, description FROM "
                   "talvane_candidate_experiences ORDER BY id"),
              (Rows{{sid, "Engineer", "Analytical Engines", "Full-time", "2020-03-01", "NULL", "1",
                     "Built the mill."},
                    {sid, "Not Specified", "Babbage & Co", "NULL", "2018-01-01", "2019-08-15", "0",
                     "NULL"}}));
    EXPECT_EQ(rows("SELECT candidate_id, degree, field_of_study, college_name, start_year, "
                   "end_year, grade FROM talvane_candidate_educations"),
              (Rows{{sid, "BSc", "Mathematics", "UCL", "2010", "2013", "First"}}));
    EXPECT_EQ(
        rows("SELECT candidate_id, project_name, description, tech_stack, project_url "
             "FROM talvane_candidate_projects"),
        (Rows{{sid, "Notes", "Notes on the engine", "brass, cards", "https://notes.example"}}));
    // Months without a day take the first of the month, whether written "Sep 2021" or "2024-09".
    EXPECT_EQ(rows("SELECT candidate_id, certificate_name, issuing_organization, issue_date, "
                   "expiry_date, credential_url FROM talvane_candidate_certifications"),
              (Rows{{sid, "CKA", "CNCF", "2021-09-01", "2024-09-01", "https://cred.example/1"}}));
    // The entries "C++", " SQL ", "C++" and "" leave two names: the blanks around SQL are cut, the
    // repeat is dropped and the empty text is skipped.
    EXPECT_THAT(skill_links(*id), ElementsAre("C++", "SQL"));
    EXPECT_EQ(count("talvane_skills"), 2);

    // ElementsAre fixes both the lines and their order, so an extra info line in the save would
    // fail here.
    EXPECT_THAT(capture.texts("info"),
                ElementsAre("Inserted candidate: Ada Lovelace (id=" + sid + ")",
                            "Fully saved: Ada Lovelace (candidate_id=" + sid + ")"));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// The email is what finds the candidate: name and phone differ in the second record, yet the id
// stays the same. Resume rows add up across saves, while experiences, educations, projects,
// certifications and skill links are replaced.
TEST_P(SaveTest, SecondSaveWithTheSameEmailReplacesTheChildRows) {
    const auto first = save(ada_record(), "ada-2023.pdf", "hash-1");
    ASSERT_TRUE(first.has_value());
    // Drops the lines of the first save, so the check at the end sees those of the second alone.
    capture.clear();

    // Has no educations, projects or certifications. A list that is absent still clears the rows
    // of the earlier save, which is why those three counts must be 0 below.
    const json second = {
        {"name", "A. Lovelace"},
        {"email", "ada@example.com"},
        {"phone", "+1 555 0100"},
        {"experiences", json::array({{{"job_title", "CTO"}, {"company_name", "Engines Ltd"}}})},
        {"skills", json::array({"Rust", "SQL"})},
    };
    const auto again = save(second, "ada-2024.pdf", "hash-2");
    ASSERT_EQ(again, first);
    const std::string sid = std::to_string(*first);

    // The candidate row keeps the values of the save that created it.
    EXPECT_EQ(rows("SELECT name, phone FROM talvane_candidates"),
              (Rows{{"Ada Lovelace", "+44 20 7946 0000"}}));
    EXPECT_EQ(column("SELECT file_hash FROM talvane_candidate_resumes ORDER BY id"),
              (std::vector<std::string>{"hash-1", "hash-2"}));
    EXPECT_EQ(rows("SELECT job_title, company_name FROM talvane_candidate_experiences"),
              (Rows{{"CTO", "Engines Ltd"}}));
    EXPECT_EQ(count("talvane_candidate_educations"), 0);
    EXPECT_EQ(count("talvane_candidate_projects"), 0);
    EXPECT_EQ(count("talvane_candidate_certifications"), 0);
    // The C++ link of the first save is gone, although its skill row stays.
    EXPECT_THAT(skill_links(*first), ElementsAre("Rust", "SQL"));
    // Skill names are shared and never deleted.
    EXPECT_EQ(column("SELECT name FROM talvane_skills ORDER BY name"),
              (std::vector<std::string>{"C++", "Rust", "SQL"}));
    // The lines show the name from the record just saved, "A. Lovelace", and not the stored name
    // "Ada Lovelace".
    EXPECT_THAT(capture.texts("info"),
                ElementsAre("Candidate already exists: A. Lovelace (id=" + sid + ")",
                            "Fully saved: A. Lovelace (candidate_id=" + sid + ")"));
}

// Absent lists are sound input and store no child rows. This differs from a list given as null,
// which fails the save, as the "null projects" case shows.
TEST_P(SaveTest, RecordWithoutListsStoresCandidateAndResume) {
    const auto id = save(json{{"name", "Grace"}, {"email", "grace@example.com"}}, "g.docx", "h");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(counts(), (std::vector<long long>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rows("SELECT candidate_id, status FROM talvane_candidate_resumes"),
              (Rows{{std::to_string(*id), "processed"}}));
}

TEST_P(SaveTest, AbsentNameIsShownAsUnknown) {
    const auto id = save(json{{"email", "anon@example.com"}}, "anon.pdf", "h-anon");
    ASSERT_TRUE(id.has_value());
    const std::string sid = std::to_string(*id);
    EXPECT_THAT(capture.texts("info"),
                ElementsAre("Inserted candidate: Unknown (id=" + sid + ")",
                            "Fully saved: Unknown (candidate_id=" + sid + ")"));
    // "Unknown" is for the log lines alone; the column itself holds null.
    EXPECT_EQ(column("SELECT name FROM talvane_candidates"), std::vector<std::string>{"NULL"});
}

TEST_P(SaveTest, SkillNamesAreTrimmedDeduplicatedAndShared) {
    // Five entries give one skill. Three are "Accounting" with different blanks around it, among
    // them a no-break space (U+00A0) and a tab, so trimming has to go beyond the plain space. The
    // other two are empty once trimmed and are skipped.
    const auto first =
        save(json{{"email", "a@example.com"},
                  {"skills",
                   json::array({"Accounting", "  Accounting  ", "", "   ", "\u00a0Accounting\t"})}},
             "a.pdf", "h-a");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(column("SELECT name FROM talvane_skills"), std::vector<std::string>{"Accounting"});
    EXPECT_THAT(skill_links(*first), ElementsAre("Accounting"));

    // Another email makes a second candidate, whose " Accounting" must find the existing row after
    // trimming instead of adding a new one.
    const auto second =
        save(json{{"email", "b@example.com"}, {"skills", json::array({" Accounting", "Audit"})}},
             "b.pdf", "h-b");
    ASSERT_TRUE(second.has_value());
    ASSERT_NE(*first, *second);
    EXPECT_EQ(column("SELECT name FROM talvane_skills ORDER BY name"),
              (std::vector<std::string>{"Accounting", "Audit"}));
    EXPECT_THAT(skill_links(*second), ElementsAre("Accounting", "Audit"));
    // Both candidates link the one Accounting row.
    EXPECT_EQ(column("SELECT COUNT(DISTINCT skill_id) FROM talvane_candidate_skills cs JOIN "
                     "talvane_skills s ON s.id = cs.skill_id WHERE s.name = %s",
                     {std::string("Accounting")}),
              std::vector<std::string>{"1"});
    // One link from the first candidate and two from the second.
    EXPECT_EQ(count("talvane_candidate_skills"), 3);
}

// A title that is absent, null, false, zero or an empty text, list or record becomes "Not
// Specified". A single blank counts as a title and is kept untrimmed, unlike a skill name. For
// currently_working, absent means 0 but an explicit null is stored as null.
TEST_P(SaveTest, JobTitleAndCurrentlyWorkingRules) {
    struct Case {
        json experience;
        std::string job_title;
        std::string currently_working;
    };
    const std::vector<Case> cases = {
        {json::object(), "Not Specified", "0"},
        {{{"job_title", nullptr}}, "Not Specified", "0"},
        {{{"job_title", ""}}, "Not Specified", "0"},
        {{{"job_title", json::array()}}, "Not Specified", "0"},
        {{{"job_title", json::object()}}, "Not Specified", "0"},
        {{{"job_title", false}}, "Not Specified", "0"},
        {{{"job_title", 0}}, "Not Specified", "0"},
        {{{"job_title", " "}}, " ", "0"},
        {{{"job_title", "Analyst"}, {"currently_working", nullptr}}, "Analyst", "NULL"},
        {{{"job_title", "Lead"}, {"currently_working", true}}, "Lead", "1"},
        {{{"job_title", "Intern"}, {"currently_working", false}}, "Intern", "0"},
    };
    // All eleven cases go into one save as one list. Expected rows are collected in the same
    // order, and ORDER BY id reads them back in the order of insertion, so the row at position n
    // belongs to case n.
    json experiences = json::array();
    Rows expected;
    for (const Case& c : cases) {
        experiences.push_back(c.experience);
        expected.push_back({c.job_title, c.currently_working});
    }
    ASSERT_TRUE(save(json{{"email", "t@example.com"}, {"experiences", experiences}}, "t.pdf", "h")
                    .has_value());
    EXPECT_EQ(rows("SELECT job_title, currently_working FROM talvane_candidate_experiences "
                   "ORDER BY id"),
              expected);
}

// Saves the same record twice for each kind of email that identifies nobody and expects two
// candidates. Were two such emails treated as equal, the second person would take over the first
// one's row and replace its child rows.
TEST_P(SaveTest, EmailsThatNameNobodyNeverMerge) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"missing", json::object()},
        {"null", json{{"email", nullptr}}},
        {"empty", json{{"email", ""}}},
        {"blank", json{{"email", "   "}}},
    };
    // Runs on across the cases because nothing is deleted between them. A repeated file hash would
    // fail the save, so each one needs its own: the first case uses h1 and h2, the last h7 and h8.
    int files = 0;
    for (const auto& [label, base] : cases) {
        SCOPED_TRACE(label);
        // Taken inside the loop, since candidates of earlier cases are still there.
        const long long before = count("talvane_candidates");
        json record = base;
        record["skills"] = json::array({"Typing"});
        files += 2;
        const auto first =
            save(record, "f" + std::to_string(files - 1) + ".pdf", "h" + std::to_string(files - 1));
        const auto second =
            save(record, "f" + std::to_string(files) + ".pdf", "h" + std::to_string(files));
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(*first, *second);
        EXPECT_EQ(count("talvane_candidates"), before + 2);
        // Each keeps its own link: the second save did not replace the first's rows.
        EXPECT_THAT(skill_links(*first), ElementsAre("Typing"));
        EXPECT_THAT(skill_links(*second), ElementsAre("Typing"));
    }
    // Four cases with two saves each give 8. The empty and the blank email are therefore stored as
    // null too, not as text.
    EXPECT_EQ(column("SELECT COUNT(*) FROM talvane_candidates WHERE email IS NULL"),
              std::vector<std::string>{"8"});
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// A value nested `levels` deep: `levels` lists around one text.
json nested(std::size_t levels) {
    // Builds from the inside out: nested(0) is the bare text and nested(2) is [["deep"]]. Each
    // step moves the value into its new list; copying it would walk the whole nest again at every
    // level, which matters at 100,000 levels.
    json value = "deep";
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// One failing value at a time in an otherwise sound new record, failing at
// every stage of the save in turn: nothing of the record stays, and the error
// line names the failure.
struct FailureCase {
    // Shown by SCOPED_TRACE, so a failed check tells which case it belongs to.
    std::string label;
    // Changes a fresh copy of ada_record() in place, so the cases do not affect one another.
    std::function<void(json&)> spoil;
    // The full text expected after "Error saving ada.pdf: ", compared exactly.
    std::string error;
};

// The list is built at the first call and then shared by reference, so the runs on both engines
// use the same cases.
const std::vector<FailureCase>& failure_cases() {
    static const std::vector<FailureCase> cases = {
        {"record that is not a record", [](json& r) { r = nullptr; },
         "TypeError: the parsed resume must be a record, not null"},
        {"email that is a list", [](json& r) { r["email"] = json::array({"a@example.com"}); },
         "TypeError: email must be a single value, not a list"},
        {"list where the phone belongs",
         [](json& r) {
             r["phone"] = json::array({"1", "2"});
         },
         "TypeError: phone must be a single value, not a list"},
        {"number too large to bind",
         [](json& r) { r["total_experience_years"] = 18446744073709551615ULL; },
         "OverflowError: total_experience_years is too large to store: 18446744073709551615"},
        {"experience that is a text", [](json& r) { r["experiences"].push_back("Engineer at X"); },
         "TypeError: experiences[2] must be a record, not a text"},
        {"record among the educations",
         [](json& r) {
             // The fixture has one education at index 0, so the added one is educations[1], the
             // position that the error names.
             r["educations"].push_back({{"degree", {{"name", "MSc"}}}});
         },
         "TypeError: educations[1].degree must be a single value, not a record"},
        {"null projects", [](json& r) { r["projects"] = nullptr; },
         "TypeError: projects must be a list, not null"},
        {"record where the certifications list belongs",
         [](json& r) { r["certifications"] = json::object(); },
         "TypeError: certifications must be a list, not a record"},
        {"number among the skills",
         [](json& r) {
             // Two sound names come before the number. The index in the error is therefore 2, and
             // the skill count must still be 0 afterwards.
             r["skills"] = json::array({"C++", "SQL", 42});
         },
         "TypeError: skills[2] must be a text, not a number"},
        // Rendering such a name for the info line would overflow the stack.
        {"name nested 100,000 levels deep", [](json& r) { r["name"] = nested(100000); },
         "ValueError: the parsed resume is nested more than 64 levels deep"},
        {"project description 64 levels deep, 67 with the record around it",
         [](json& r) { r["projects"][0]["description"] = nested(64); },
         "ValueError: the parsed resume is nested more than 64 levels deep"},
    };
    return cases;
}

TEST_P(SaveTest, FailedSaveStoresNothingAndTheSameFileSavesAfterwards) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.label);
        // Empties the store between cases. The link table goes first and candidates last, so no
        // row is deleted while another table still refers to it. Skills have to go as well, since
        // a save never deletes them and the counts below start from zero.
        for (const char* table :
             {"talvane_candidate_skills", "talvane_skills", "talvane_candidate_certifications",
              "talvane_candidate_projects", "talvane_candidate_educations",
              "talvane_candidate_experiences", "talvane_candidate_resumes", "talvane_candidates"}) {
            run(std::string("DELETE FROM ") + table);
        }
        capture.clear();
        json record = ada_record();
        c.spoil(record);

        EXPECT_EQ(save(record, "ada.pdf", "hash-ada"), std::nullopt);
        EXPECT_EQ(counts(), (std::vector<long long>{0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_THAT(capture.texts("error"), ElementsAre("Error saving ada.pdf: " + c.error));
        // Each also holds for an empty list, so this rules out just the closing "Fully saved" line
        // and leaves other info lines open.
        EXPECT_THAT(capture.texts("info"),
                    ::testing::Each(::testing::Not(StartsWith("Fully saved"))));
        EXPECT_FALSE(save_to_db::is_duplicate_resume("hash-ada"));

        // The file's hash was not taken by the failed save.
        EXPECT_TRUE(save(ada_record(), "ada.pdf", "hash-ada").has_value());
        EXPECT_EQ(counts(), (std::vector<long long>{1, 1, 2, 1, 1, 1, 2, 2}));
    }
}

// A record exactly 64 levels deep is stored. A found candidate's name is
// not bound, so one that is no text is shown as its JSON text.
TEST_P(SaveTest, RecordAtTheDepthLimitIsSaved) {
    // 63 lists plus the record around them make exactly 64 levels. The nest sits in hobbies, so it
    // tests the limit without being a value of a checked column.
    const auto id = save(json{{"email", "deep@example.com"}, {"hobbies", nested(63)}}, "deep-1.pdf",
                         "hash-deep-1");
    ASSERT_TRUE(id.has_value());
    capture.clear();
    // The same email finds the candidate of the first save. The name is again 64 levels deep
    // counting the record, and appears in both info lines as 63 brackets around "deep".
    const json record = {{"email", "deep@example.com"}, {"name", nested(63)}};
    EXPECT_EQ(save(record, "deep-2.pdf", "hash-deep-2"), id);
    const std::string sid = std::to_string(*id);
    EXPECT_THAT(capture.texts("info"),
                ElementsAre("Candidate already exists: " + nested(63).dump() + " (id=" + sid + ")",
                            "Fully saved: " + nested(63).dump() + " (candidate_id=" + sid + ")"));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// Records, for each error line of the channel, the failure that
// logged_failure() hands the sink while the line is written.
class FailureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // One entry per error line: "none" when no failure was at hand, otherwise the kind of
    // exception and its type name or message.
    std::vector<std::string> seen;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level != spdlog::level::err) {
            return;
        }
        // Has to be asked here, while the line is being written: once the save has returned,
        // logged_failure() is null again, as the test below checks.
        const std::exception_ptr failure = save_to_db::logged_failure();
        // Rethrowing a null exception_ptr is undefined behaviour, so this case is recorded and
        // left before the try.
        if (!failure) {
            seen.push_back("none");
            return;
        }
        // An exception_ptr does not reveal its type; throwing it again and catching it is the way
        // to tell a db::Error from other exceptions.
        try {
            std::rethrow_exception(failure);
        } catch (const db::Error& e) {
            seen.push_back("db::Error " + e.type_name());
        } catch (const std::exception& e) {
            seen.push_back(std::string("other ") + e.what());
        }
    }
    // The entries are kept in memory, so there is nothing to flush.
    void flush_() override {}
};

TEST_P(SaveTest, StoredFileHashFailsAndStoresNothing) {
    ASSERT_TRUE(save(ada_record(), "ada.pdf", "same-hash").has_value());
    capture.clear();
    // Attached after the first save, so it sees the lines of the failing save alone.
    auto sink = std::make_shared<FailureSink>();
    auto channel = db::channel("save_to_db");
    channel->sinks().push_back(sink);

    // A new email and name make this a new candidate, which leaves the file hash as the one thing
    // that clashes.
    json other = ada_record();
    other["email"] = "grace@example.com";
    other["name"] = "Grace";
    const auto result = save(other, "grace.pdf", "same-hash");
    // Done before the checks, because an ASSERT that fails returns from the test at once and would
    // leave the sink on the channel for later tests.
    std::erase(channel->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));

    EXPECT_EQ(result, std::nullopt);
    // Grace's candidate row must be undone along with the refused resume row.
    EXPECT_EQ(column("SELECT name FROM talvane_candidates ORDER BY id"),
              (std::vector<std::string>{"Ada Lovelace"}));
    EXPECT_EQ(column("SELECT file_name FROM talvane_candidate_resumes"),
              std::vector<std::string>{"ada.pdf"});
    EXPECT_EQ(count("talvane_candidate_experiences"), 2);
    ASSERT_EQ(capture.texts("error").size(), 1U);
    // The engines word the violation differently, so the test asks for the error type and the
    // column name instead of the full text.
    EXPECT_THAT(
        capture.texts("error")[0],
        AllOf(StartsWith("Error saving grace.pdf: IntegrityError: "), HasSubstr("file_hash")));
    EXPECT_THAT(capture.texts("info"), IsEmpty());
    EXPECT_THAT(sink->seen, ElementsAre("db::Error IntegrityError"));
    EXPECT_EQ(save_to_db::logged_failure(), nullptr);
}

TEST_P(SaveTest, FoundCandidatesFailedSaveChangesNothing) {
    const auto id = save(ada_record(), "ada-2023.pdf", "hash-1");
    ASSERT_TRUE(id.has_value());
    // The baseline is the state after a good save, not an empty store: here the rollback must
    // bring deleted rows back as well as remove new ones.
    const std::vector<long long> before = counts();
    const Rows experiences_before =
        rows("SELECT job_title, company_name FROM talvane_candidate_experiences ORDER BY id");
    capture.clear();

    // Reaches the last stage: the deletions, the resume row, every child row
    // and a new skill name have run when the failure comes.
    json second = ada_record();
    second["experiences"] = json::array({{{"job_title", "CTO"}}});
    // "Rust" is a new name and passes; the list at index 1 is what fails. An unchanged skill count
    // afterwards shows that "Rust" was rolled back too.
    second["skills"] = json::array({"Rust", json::array({"Go"})});
    EXPECT_EQ(save(second, "ada-2024.pdf", "hash-2"), std::nullopt);

    EXPECT_EQ(counts(), before);
    EXPECT_EQ(rows("SELECT job_title, company_name FROM talvane_candidate_experiences ORDER BY id"),
              experiences_before);
    EXPECT_THAT(skill_links(*id), ElementsAre("C++", "SQL"));
    EXPECT_EQ(column("SELECT file_hash FROM talvane_candidate_resumes"),
              std::vector<std::string>{"hash-1"});
    EXPECT_THAT(capture.texts("error"),
                ElementsAre("Error saving ada-2024.pdf: TypeError: skills[1] must be a text, not "
                            "a list"));

    // The same record without the fault is then saved whole.
    second["skills"] = json::array({"Rust"});
    // Returns the first id, so the candidate was found again, and "hash-2" was still free after
    // the failed attempt.
    EXPECT_EQ(save(second, "ada-2024.pdf", "hash-2"), id);
    EXPECT_EQ(column("SELECT job_title FROM talvane_candidate_experiences"),
              std::vector<std::string>{"CTO"});
    EXPECT_THAT(skill_links(*id), ElementsAre("Rust"));
}

// A date that passes clean_date unchanged but names no day: SQLite keeps the
// text as it is, MySQL refuses it, and the save fails at that experience.
TEST_P(SaveTest, ValueTheEngineRefusesFailsAtItsStatement) {
    json record = ada_record();
    // Spoils the second experience while the first stays sound, so on MySQL a row that was already
    // accepted has to be rolled back as well.
    record["experiences"][1]["start_date"] = "2020-13-45";
    const auto id = save(record, "odd.pdf", "hash-odd");
    if (GetParam() == Engine::sqlite) {
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(column("SELECT start_date FROM talvane_candidate_experiences ORDER BY id"),
                  (std::vector<std::string>{"2020-03-01", "2020-13-45"}));
        return;
    }
    // MySQL from here on. The candidate was new, so all eight counts must be zero.
    EXPECT_EQ(id, std::nullopt);
    EXPECT_EQ(counts(), (std::vector<long long>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_THAT(capture.texts("error"),
                ElementsAre(AllOf(StartsWith("Error saving odd.pdf: DataError: "),
                                  HasSubstr("2020-13-45"))));
}

// Runs each SaveTest case on both engines; engine_name supplies the part of the test name that
// tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, SaveTest, ::testing::Values(Engine::sqlite, Engine::mysql),
                         store_test::engine_name);

// A save whose server connection ends half-way (here a trigger kills it at
// the first education, as a lost server would) is rolled back by the server:
// nothing of it stays, so the same file can be saved again. The rollback
// after the failure cannot reach the server; that failure is not caught and
// reaches the caller.
TEST(SaveRollback, LostConnectionStoresNothingAndTheRetrySucceeds) {
    store_test::TempDir dir{"save_rollback"};
    STORE_USE_FRESH_MYSQL(database, dir.path() / "fallback.db");
    // The trigger ends the very connection that runs the insert, so the failure strikes inside the
    // open transaction of the save.
    ASSERT_EQ(database->query("CREATE TRIGGER end_connection BEFORE INSERT ON "
                              "talvane_candidate_educations FOR EACH ROW KILL CONNECTION_ID()"),
              std::nullopt);
    store_test::ChannelCapture capture{{"save_to_db"}};

    // Differs from the other failed saves, which return nullopt. The error line is still written
    // before the exception leaves, as the next check shows.
    EXPECT_THROW(save(ada_record(), "ada.pdf", "hash-ada"), db::Error);
    EXPECT_THAT(capture.texts("error"), ElementsAre(StartsWith("Error saving ada.pdf: ")));

    // Must come before the retry, whose education would otherwise fire the trigger and lose its
    // connection as well.
    ASSERT_EQ(database->query("DROP TRIGGER end_connection"), std::nullopt);
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{0, 0}));
    EXPECT_FALSE(save_to_db::is_duplicate_resume("hash-ada"));
    EXPECT_EQ(store_test::count("talvane_candidate_experiences"), 0);

    // The retry goes through a fresh pooled connection and stores the record.
    EXPECT_TRUE(save(ada_record(), "ada.pdf", "hash-ada").has_value());
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{1, 1}));
    EXPECT_TRUE(save_to_db::is_duplicate_resume("hash-ada"));
    // Confirms that MySQL was still the engine in use at the end, so the checks above read the
    // server's tables.
    EXPECT_EQ(db::DB_TYPE, "mysql");
}

// A table that existed before the store, with other column types, is left as
// it is. An id read back from it that is no whole number within range fails
// the save at that statement, with its error line, and is never converted.
TEST(SaveOnOlderTables, SkillIdThatIsNoWholeNumberFailsTheSave) {
    store_test::TempDir dir{"save_older_tables"};
    // The path is set directly so that the older table can be made before use_sqlite() is called
    // on the same file.
    db::SQLITE_PATH = (dir.path() / "resumes.db").string();
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        // A REAL id that is no primary key lets SQLite hold fractions and very large numbers, and
        // a text that is no number stays text. An INTEGER PRIMARY KEY would refuse such values.
        cur.execute("CREATE TABLE talvane_skills (id REAL, name TEXT UNIQUE)");
        cur.close();
        conn.close();
    }
    store_test::use_sqlite(db::SQLITE_PATH);
    // 1e30 and -1e19 lie outside the range of a 64-bit integer, about -9.22e18 to 9.22e18. 2.5 has
    // a fraction, and "seven" is no number at all.
    const std::vector<std::pair<std::string, db::Value>> cases = {
        {"Huge", 1e30}, {"Negative", -1e19}, {"Half", 2.5}, {"Word", std::string("seven")}};
    int file = 0;
    for (const auto& [skill, id] : cases) {
        SCOPED_TRACE(skill);
        {
            auto conn = db::get_connection();
            auto cur = conn.cursor();
            // Stores the skill beforehand, so the save finds the name and has to read back the odd
            // id instead of making its own.
            cur.execute("INSERT INTO talvane_skills (id, name) VALUES (%s, %s)", {id, skill});
            conn.commit();
            cur.close();
            conn.close();
        }
        store_test::ChannelCapture capture{{"save_to_db"}};
        const std::string name = "f" + std::to_string(++file) + ".pdf";
        // The file name serves as the hash too, f1.pdf to f4.pdf, so the cases cannot clash with
        // each other. The skill is the one just stored, which makes its id the value that fails.
        EXPECT_EQ(save(json{{"skills", json::array({skill})}}, name, name), std::nullopt);
        EXPECT_THAT(capture.texts("error"),
                    ElementsAre("Error saving " + name +
                                ": DatabaseError: the engine returned a value that is not a "
                                "whole number"));
    }
}

// Taking the connection lies outside the operations' failure handling: its
// failure reaches the caller and no line is written.
TEST(SaveConnection, FailureToConnectReachesTheCaller) {
    store_test::TempDir dir{"save_connect"};
    store_test::use_sqlite(dir.path() / "resumes.db");
    // SQLite creates a missing file but not a missing folder, so opening this path fails.
    db::SQLITE_PATH = (dir.path() / "no such folder" / "resumes.db").string();
    store_test::ChannelCapture capture{{"save_to_db"}};

    EXPECT_THROW(save_to_db::get_db_stats(), db::Error);
    EXPECT_THROW(save_to_db::is_duplicate_resume("h"), db::Error);
    // Throws instead of returning nullopt: there is no connection yet, so nothing has to be rolled
    // back.
    EXPECT_THROW(save(ada_record(), "ada.pdf", "h"), db::Error);
    EXPECT_THAT(capture.lines(), IsEmpty());
}

}  // namespace
