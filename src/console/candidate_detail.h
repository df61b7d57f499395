// The detail pane's content for one candidate, and the decision whether its
// resume can be opened here.
//
// The page is rich text made by the program; every stored value enters it
// escaped, so a name or a summary that holds "<b>" or "&amp;" is shown as
// typed, never read as markup. Only links made here are links: mailto for
// the e-mail, http(s) for the profiles and credentials ("copy:phone" copies
// the phone number).
#pragma once

#include <QString>

#include "candidates_source.h"

namespace gui_app {

// The link that copies the phone number.
inline constexpr const char* COPY_PHONE_LINK = "copy:phone";

QString candidate_detail_html(const CandidateDetail& detail);

// The stored text as a web link, or an empty URL: http(s) as stored, a bare
// host ("linkedin.com/in/x") as https; any other scheme is no link.
QString web_link(const QString& stored);

// Whether "Open resume" can open the candidate's newest resume file here: the
// stored path exists, is a file and can be read. Otherwise the tooltip says
// where the file is kept. It reads the file system, so it runs on the query
// worker.
struct ResumeOpening {
    bool enabled = false;
    QString path;
    QString tooltip;
};
ResumeOpening resume_opening(const CandidateDetail& detail);

}  // namespace gui_app
