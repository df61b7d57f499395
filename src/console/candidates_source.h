// What the Candidates view reads from the store and asks of it, in the
// window's own terms: the search as the view's controls set it, the rows of
// the list already turned into text, one candidate's detail page, and the
// export and delete operations.
//
// Every function here calls the store's public candidates interface and
// nothing else (the console writes no SQL of its own). They block while the
// store answers, so they run on a query worker only, never on the GUI thread.
// A store that cannot be read or written throws SourceError with a text fit
// for the view.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDate>
#include <QString>
#include <QStringList>

namespace gui_app {

class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The list's columns, in their order.
enum CandidateColumn {
    COLUMN_NAME,
    COLUMN_POSITION,  // current title and employer
    COLUMN_LOCATION,
    COLUMN_YEARS,
    COLUMN_SKILLS,  // the first five
    COLUMN_EMAIL,
    COLUMN_PHONE,
    COLUMN_ADDED,
    COLUMN_COUNT
};

struct CandidateSearch {
    QString words;
    QStringList skills;
    QString location;
    std::optional<double> min_years;
    std::optional<QDate> since;
    // The column the list is sorted by; the default is newest first.
    CandidateColumn sort_column = COLUMN_ADDED;
    bool descending = true;

    friend bool operator==(const CandidateSearch&, const CandidateSearch&) = default;
};

struct CandidateListRow {
    long long id = 0;
    QString name;
    QString title;
    QString employer;
    QString location;
    std::optional<double> years;
    QStringList skills;  // at most the first five
    QString email;
    QString phone;
    QString added;  // YYYY-MM-DD HH:MM:SS as stored

    friend bool operator==(const CandidateListRow&, const CandidateListRow&) = default;
};

// One resume file of a candidate.
struct CandidateFile {
    QString file_name;  // the original name
    QString path;       // where the file was stored, as stored
    QString parsed_at;
};

struct CandidateExperience {
    QString title;
    QString company;
    QString employment_type;
    QString start_date;
    QString end_date;
    bool current = false;
    QString description;
};

struct CandidateEducation {
    QString degree;
    QString field;
    QString school;
    std::optional<long long> start_year;
    std::optional<long long> end_year;
    QString grade;
};

struct CandidateProject {
    QString name;
    QString description;
    QString tech_stack;
    QString url;
};

struct CandidateCertification {
    QString name;
    QString issuer;
    QString issue_date;
    QString expiry_date;
    QString url;
};

struct CandidateDetail {
    long long id = 0;
    QString name;
    QString email;
    QString phone;
    QString location;
    std::optional<double> years;
    QString linkedin_url;
    QString github_url;
    QString portfolio_url;
    QString summary;
    QString notice_period;
    QString added;
    std::vector<CandidateExperience> experiences;
    std::vector<CandidateEducation> educations;
    std::vector<CandidateProject> projects;
    std::vector<CandidateCertification> certifications;
    QStringList skills;
    std::vector<CandidateFile> files;  // newest first
};

// `limit` rows of the matches from `offset`, in the search's order.
std::vector<CandidateListRow> search_candidates(const CandidateSearch& search, long long offset,
                                                long long limit);
long long count_candidates(const CandidateSearch& search);
// The names of the stored skills, for completion.
QStringList stored_skill_names();
// Nothing when the candidate is no longer stored.
std::optional<CandidateDetail> candidate_detail(long long id);
// Writes every match to `file` as CSV; the number of candidates written.
long long export_candidates(const CandidateSearch& search, const QString& file);
// False when the candidate was no longer stored.
bool delete_candidate(long long id);

}  // namespace gui_app
