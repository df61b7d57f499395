// Saves per second of save_parsed_resume() with a realistic record (5
// experiences, 3 educations, 2 projects, 2 certifications, 20 skills), on
// SQLite and on MariaDB, and as the baseline the same rows written by plain
// INSERT statements in one transaction per record through the same adapters.
//
//   store_save_bench [records] [--without-search]
//
// --without-search takes the store back to the eight tables alone before the
// saves (no candidate search, none of its triggers and indexes), for the
// figures before the search was kept up to date.
//
// The MariaDB part uses RESUME_TEST_MYSQL_HOST / _PORT / _USER / _PASSWORD and
// a database of its own that it creates and drops.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.h"
#include "save_to_db.h"
#include "store_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Must lie between 7 and 60. Above 60, skills_of() would wrap around the whole vocabulary and give
// one record the same skill twice; below 7, the windows of neighbouring records would leave gaps
// and the warm-up in run() would no longer reach every name.
constexpr std::size_t SKILLS_PER_RECORD = 20;

// Builds the list on the first call and returns a reference to that same static vector afterwards,
// so the timed loops don't pay for it again. Each of the 30 base names gives two entries side by
// side, 60 in all: index 0 is "C++", index 1 is "C++ (advanced)".
const std::vector<std::string>& skill_vocabulary() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const char* base :
             {"C++",       "Python", "SQL",        "Rust",  "Go",         "Java",
              "Kotlin",    "Swift",  "TypeScript", "React", "Docker",     "Kubernetes",
              "Terraform", "AWS",    "GCP",        "Azure", "Linux",      "Git",
              "CMake",     "Qt",     "PostgreSQL", "MySQL", "SQLite",     "Redis",
              "Kafka",     "Spark",  "Pandas",     "NumPy", "TensorFlow", "PyTorch"}) {
            out.emplace_back(base);
            out.push_back(std::string(base) + " (advanced)");
        }
        return out;
    }();
    return names;
}

// Takes a window of consecutive names that starts 7 further on for each record and wraps at the
// end. Record 0 gets indexes 0 to 19, record 1 gets 7 to 26 (13 shared with record 0), and record
// 8 gets 56 to 59 and then 0 to 15. Names within one record are distinct because the window is
// shorter than the list.
std::vector<std::string> skills_of(long long i) {
    const auto& names = skill_vocabulary();
    std::vector<std::string> out;
    for (std::size_t k = 0; k < SKILLS_PER_RECORD; ++k) {
        out.push_back(names[(static_cast<std::size_t>(i) * 7 + k) % names.size()]);
    }
    return out;
}

// The same number gives the same record, and a different number gives a different name and email,
// so callers keep candidates apart by using separate ranges of i. The nested entries are alike in
// all records, apart from the credential URL and the skills.
json make_record(long long i) {
    const std::string n = std::to_string(i);
    json record = {
        {"name", "Candidate " + n},
        {"email", "candidate" + n + "@example.com"},
        {"phone", "+1 555 01" + n},
        {"current_location", "Springfield"},
        {"total_experience_years", 8.5},
        {"linkedin_url", "https://linkedin.example/c" + n},
        {"github_url", "https://github.example/c" + n},
        {"portfolio_url", "https://c" + n + ".example"},
        {"profile_summary", "Engineer with eight years of building data systems."},
        {"notice_period", "30 days"},
    };
    json experiences = json::array();
    for (int k = 0; k < 5; ++k) {
        // A braced list of pairs that each begin with a string becomes a JSON object, so this
        // appends one object per job. The dates are free text in mixed forms, such as "March 2010"
        // and "12/25/2011", and only the last job is current, with "Present" as its end.
        experiences.push_back(
            {{"job_title", "Engineer " + std::to_string(k)},
             {"company_name", "Company " + std::to_string(k)},
             {"employment_type", "Full-time"},
             {"start_date", "March " + std::to_string(2010 + k)},
             {"end_date", k == 4 ? "Present" : "12/25/" + std::to_string(2011 + k)},
             {"currently_working", k == 4},
             {"description", "Built and ran services."}});
    }
    json educations = json::array();
    for (int k = 0; k < 3; ++k) {
        educations.push_back({{"degree", "Degree " + std::to_string(k)},
                              {"field_of_study", "Computer Science"},
                              {"college_name", "University " + std::to_string(k)},
                              {"start_year", 2000 + 3 * k},
                              {"end_year", 2003 + 3 * k},
                              {"grade", "A"}});
    }
    json projects = json::array();
    for (int k = 0; k < 2; ++k) {
        projects.push_back({{"project_name", "Project " + std::to_string(k)},
                            {"description", "A tool for the team."},
                            {"tech_stack", "C++, SQL"},
                            {"project_url", "https://p" + std::to_string(k) + ".example"}});
    }
    json certifications = json::array();
    for (int k = 0; k < 2; ++k) {
        // Issue dates carry no day ("2019-01", "2019-02") and the expiry is a month name with a
        // year, so the record also holds incomplete dates.
        certifications.push_back({{"certificate_name", "Certificate " + std::to_string(k)},
                                  {"issuing_organization", "Board"},
                                  {"issue_date", "2019-0" + std::to_string(k + 1)},
                                  {"expiry_date", "Sep 2025"},
                                  {"credential_url", "https://cred.example/" + n}});
    }
    record["experiences"] = experiences;
    record["educations"] = educations;
    record["projects"] = projects;
    record["certifications"] = certifications;
    record["skills"] = skills_of(i);
    return record;
}

// Uses the steady clock, so a change of the system time during a run doesn't distort the rates.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same rows as a save of a new candidate whose skills are all stored
// already, as plain INSERTs committed once.
void write_plain(long long i, const std::map<std::string, long long>& skill_ids) {
    // The record is built inside the timed call here, just as run() builds one for each timed
    // save, so its cost falls on both sides of the comparison. Being const, it must already hold
    // each key read below: operator[] on a const json doesn't add a missing one.
    const json record = make_record(i);
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    // Throws if the JSON value is not a string, which is why numbers and booleans are fetched with
    // their own types instead.
    const auto text = [](const json& v) { return db::Value(v.get<std::string>()); };
    cur.execute(
        "INSERT INTO talvane_candidates (name, email, phone, current_location, "
        "total_experience_years, linkedin_url, github_url, portfolio_url, profile_summary, "
        "notice_period) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
        {text(record["name"]), text(record["email"]), text(record["phone"]),
         text(record["current_location"]), record["total_experience_years"].get<double>(),
         text(record["linkedin_url"]), text(record["github_url"]), text(record["portfolio_url"]),
         text(record["profile_summary"]), text(record["notice_period"])});
    // Taken before further INSERTs run on this cursor; the rows of the other tables all refer to
    // the candidate by this id.
    const long long id = cur.lastrowid();
    cur.execute(
        "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash, "
        "status, parsed_at) VALUES (%s, %s, %s, %s, %s, NOW())",
        {id, "plain" + std::to_string(i) + ".pdf", "/in/plain" + std::to_string(i) + ".pdf",
         "plain-hash-" + std::to_string(i), std::string("processed")});
    // The dates of jobs and certificates are sent as fixed ISO strings in place of the record's
    // free text, so the baseline includes no date parsing.
    for (const json& e : record["experiences"]) {
        cur.execute(
            "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name, "
            "employment_type, start_date, end_date, currently_working, description) VALUES "
            "(%s, %s, %s, %s, %s, %s, %s, %s)",
            {id, text(e["job_title"]), text(e["company_name"]), text(e["employment_type"]),
             std::string("2010-03-01"), std::string("2011-12-25"),
             e["currently_working"].get<bool>(), text(e["description"])});
    }
    for (const json& e : record["educations"]) {
        cur.execute(
            "INSERT INTO talvane_candidate_educations (candidate_id, degree, field_of_study, "
            "college_name, start_year, end_year, grade) VALUES (%s, %s, %s, %s, %s, %s, %s)",
            {id, text(e["degree"]), text(e["field_of_study"]), text(e["college_name"]),
             e["start_year"].get<long long>(), e["end_year"].get<long long>(), text(e["grade"])});
    }
    for (const json& p : record["projects"]) {
        cur.execute(
            "INSERT INTO talvane_candidate_projects (candidate_id, project_name, description, "
            "tech_stack, project_url) VALUES (%s, %s, %s, %s, %s)",
            {id, text(p["project_name"]), text(p["description"]), text(p["tech_stack"]),
             text(p["project_url"])});
    }
    for (const json& c : record["certifications"]) {
        cur.execute(
            "INSERT INTO talvane_candidate_certifications (candidate_id, certificate_name, "
            "issuing_organization, issue_date, expiry_date, credential_url) VALUES "
            "(%s, %s, %s, %s, %s, %s)",
            {id, text(c["certificate_name"]), text(c["issuing_organization"]),
             std::string("2019-01-01"), std::string("2025-09-01"), text(c["credential_url"])});
    }
    // One statement per skill, which brings a record to 34 INSERTs: 1 candidate, 1 resume, 5 + 3 +
    // 2 + 2 entries and 20 skills. at() throws for a name missing from the map, so the map has to
    // cover the whole vocabulary.
    for (const std::string& name : skills_of(i)) {
        cur.execute("INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES (%s, %s)",
                    {id, skill_ids.at(name)});
    }
    conn.commit();
    cur.close();
    conn.close();
}

// Maps each vocabulary name to its row id, looking it up first and inserting it only when no row
// has exactly that name. run() calls it between the two timed parts, so neither figure includes
// these lookups.
std::map<std::string, long long> stored_skill_ids() {
    std::map<std::string, long long> ids;
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    for (const std::string& name : skill_vocabulary()) {
        cur.execute("SELECT id FROM talvane_skills WHERE name = %s", {name});
        if (auto row = cur.fetchone()) {
            ids[name] = std::get<long long>(row->at(0));
        } else {
            cur.execute("INSERT INTO talvane_skills (name) VALUES (%s)", {name});
            ids[name] = cur.lastrowid();
        }
    }
    // write_plain() opens connections of its own, so ids inserted here must be committed before
    // its rows can refer to them.
    conn.commit();
    cur.close();
    conn.close();
    return ids;
}

// Set by main() before either engine starts and read in run(), so one setting holds for both
// engines.
bool without_search = false;

// Times the saves first and the plain rows second, in the same store, so the plain part starts
// with the saved candidates already present. Returns false at the first failed save, without
// printing rates for that engine.
bool run(const char* engine, long long records) {
    // Comes before the warm-up, so that all rows of this run, the plain ones included, are written
    // under the same schema.
    if (without_search) {
        store_bench::drop_candidate_search();
    }
    // A few saves first so that every skill name is stored, as in a store in
    // use; they are not counted.
    const long long warm_up = static_cast<long long>(skill_vocabulary().size() / 7 + 1);
    // With 60 names, warm_up is 60 / 7 + 1 = 9. Records 0 to 8 start at indexes 0, 7, up to 56,
    // and the last window passes the end of the list, so all names occur. The divisor has to match
    // the step in skills_of().
    for (long long i = 0; i < warm_up; ++i) {
        if (!save_to_db::save_parsed_resume(make_record(i), "w.pdf", "/in/w.pdf",
                                            "warm-" + std::to_string(i))) {
            std::fprintf(stderr, "%s: warm-up save %lld failed\n", engine, i);
            return false;
        }
    }
    const auto save_start = Clock::now();
    // Numbering continues after the warm-up, so each timed save brings a new email and a new file
    // hash: with 300 records, i runs from 9 to 308.
    for (long long i = warm_up; i < warm_up + records; ++i) {
        if (!save_to_db::save_parsed_resume(make_record(i), "r.pdf", "/in/r.pdf",
                                            "save-" + std::to_string(i))) {
            std::fprintf(stderr, "%s: save %lld failed\n", engine, i);
            return false;
        }
    }
    const double save_s = seconds_since(save_start);

    const auto skill_ids = stored_skill_ids();
    // Starts the plain records far above the saved ones (1000000 to 1000299 for 300 records), so
    // their names and emails don't repeat those of saved candidates.
    const long long offset = 1000000;
    const auto plain_start = Clock::now();
    for (long long i = offset; i < offset + records; ++i) {
        write_plain(i, skill_ids);
    }
    const double plain_s = seconds_since(plain_start);

    const double save_rate = static_cast<double>(records) / save_s;
    const double plain_rate = static_cast<double>(records) / plain_s;
    std::printf("%-8s save_parsed_resume          %9.1f saves/s    (%lld saves, %.2f s)\n", engine,
                save_rate, records, save_s);
    std::printf("%-8s plain, one transaction      %9.1f records/s  (%lld records, %.2f s)\n",
                engine, plain_rate, records, plain_s);
    // Above 1 means the plain INSERTs were faster. For 300 records, 3 s of saves and 1.5 s of
    // plain writes give 100 and 200 per second, a ratio of 2.00.
    std::printf("%-8s plain / save                %9.2f x\n", engine, plain_rate / save_rate);
    return true;
}

}  // namespace

// Exits with 0 when both engines succeed, 1 when one fails and 2 for a bad count.
int main(int argc, char** argv) {
    long long records = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--without-search") {
            without_search = true;
        } else {
            // Any other argument is read as the count, and the last one wins. Text that isn't a
            // number becomes 0 and ends in the usage message below.
            records = std::atoll(argv[i]);
        }
    }
    if (records < 1) {
        std::fprintf(stderr, "usage: %s [records] [--without-search]\n", argv[0]);
        return 2;
    }
    std::printf("candidate search: %s\n", without_search ? "none" : "kept up to date");
    std::printf("record: 5 experiences, 3 educations, 2 projects, 2 certifications, %zu skills\n",
                SKILLS_PER_RECORD);
    bool ok = store_bench::on_sqlite("resume_save_bench", [&] { return run("SQLite", records); });
    // The MariaDB call stands to the left of &&, so it runs even when the SQLite part has failed;
    // with ok first it would be skipped.
    ok =
        store_bench::on_mariadb("resume_save_bench", [&] { return run("MariaDB", records); }) && ok;
    return ok ? 0 : 1;
}
