// The detail pane's page and the open-resume decision.
#include "candidate_detail.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "candidates_model.h"

namespace gui_app {

namespace {

// Replaces <, >, & and the double quote, so the result can stand between tags and inside a
// double-quoted attribute. The single quote stays as it is, so attributes built here must keep to
// double quotes.
QString esc(const QString& text) {
    return text.toHtmlEscaped();
}

// Stored text with its own line breaks kept.
QString paragraph_text(const QString& text) {
    QString html = esc(text.trimmed());
    // Escaping has to come before this replacement; the other way round, the inserted <br> would
    // itself be escaped and show up as text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

QString link(const QString& href, const QString& text) {
    // Both arguments are escaped here, so callers pass plain text; text escaped beforehand would
    // show a literal &amp;. The two-argument arg() fills both places in one pass, which matters
    // because an encoded href may hold "%20", and a chained second arg() could take that for a
    // place marker.
    return QStringLiteral("<a href=\"%1\" style=\"color:#38bdf8;\">%2</a>")
        .arg(esc(href), esc(text));
}

QString heading(const QString& text) {
    return QStringLiteral(
               "<h3 style=\"color:#38bdf8; margin-top:12px; margin-bottom:4px;\">%1"
               "</h3>")
        .arg(esc(text));
}

// Takes plain text and escapes it, so ready-made markup must not be passed in.
QString muted(const QString& text) {
    return QStringLiteral("<span style=\"color:#94a3b8;\">%1</span>").arg(esc(text));
}

QString span(const QString& from, const QString& to, bool current) {
    // A current position shows "Present" even if an end date is stored. For example, from
    // "2020-01" with current set gives "2020-01 – Present".
    const QString end = current ? QStringLiteral("Present") : to;
    if (from.isEmpty() && end.isEmpty()) {
        return {};
    }
    return QStringLiteral("%1 \u2013 %2").arg(from, end);
}

// Drops blank parts before joining, so a missing value leaves no stray separator: {"Berlin", "", "
// 2019 "} with ", " gives "Berlin, 2019". Callers rely on this and pass an empty string for
// whatever is absent.
QString join_nonempty(const QStringList& parts, const QString& separator) {
    QStringList kept;
    for (const QString& part : parts) {
        if (!part.trimmed().isEmpty()) {
            kept << part.trimmed();
        }
    }
    return kept.join(separator);
}

// An absent year becomes an empty string, which span() and join_nonempty() treat as missing.
QString year_text(const std::optional<long long>& year) {
    return year ? QString::number(*year) : QString();
}

}  // namespace

// Turns a stored address into an encoded http or https link, or returns an empty string if it
// cannot serve as one. Callers must test for empty before calling link().
QString web_link(const QString& stored) {
    const QString text = stored.trimmed();
    if (text.isEmpty() || text.contains(QLatin1Char(' '))) {
        return {};
    }
    static const QRegularExpression SCHEME(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    QUrl url;
    if (SCHEME.match(text).hasMatch()) {
        url = QUrl(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Another scheme (javascript:, file:, ...) is no link.
        if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
            return {};
        }
    } else {
        url = QUrl(QStringLiteral("https://") + text, QUrl::StrictMode);
    }
    if (!url.isValid() || !url.host().contains(QLatin1Char('.'))) {
        return {};
    }
    return url.toString(QUrl::FullyEncoded);
}

// Builds the page from top to bottom by appending. A section without data is left out together
// with its heading, except Contact and Resume files, which say "none stored" instead.
QString candidate_detail_html(const CandidateDetail& d) {
    QString html = QStringLiteral("<html><body style=\"color:#f1f5f9;\">");
    html += QStringLiteral("<h2 style=\"color:#f8fafc; margin-bottom:2px;\">%1</h2>")
                .arg(esc(d.name.isEmpty() ? QStringLiteral("(no name)") : d.name));
    const QString facts = join_nonempty(
        {d.location,
         d.years ? QStringLiteral("%1 years of experience").arg(years_text(d.years)) : QString(),
         d.notice_period.isEmpty() ? QString()
                                   : QStringLiteral("notice period %1").arg(d.notice_period)},
        QStringLiteral(" \u00b7 "));
    if (!facts.isEmpty()) {
        html += QStringLiteral("<p style=\"margin-top:0;\">%1</p>").arg(muted(facts));
    }

    html += heading(QStringLiteral("Contact"));
    QStringList contact;
    if (!d.email.isEmpty()) {
        // The address is set as the path of a URL rather than parsed from one string, so a "?" in
        // it is percent-encoded and cannot start a query with further mail fields.
        QUrl mail;
        mail.setScheme(QStringLiteral("mailto"));
        mail.setPath(d.email.trimmed());
        contact << QStringLiteral("E-mail: ") + link(mail.toString(QUrl::FullyEncoded), d.email);
    }
    if (!d.phone.isEmpty()) {
        // The link's target is a fixed constant that does not carry the phone number, so whatever
        // handles the click has to get the number elsewhere.
        contact << QStringLiteral("Phone: %1 &nbsp;%2")
                       .arg(esc(d.phone),
                            link(QString::fromLatin1(COPY_PHONE_LINK), QStringLiteral("copy")));
    }
    const std::pair<const char*, const QString*> profiles[] = {
        {"LinkedIn", &d.linkedin_url}, {"GitHub", &d.github_url}, {"Website", &d.portfolio_url}};
    for (const auto& [label, stored] : profiles) {
        if (stored->isEmpty()) {
            continue;
        }
        const QString href = web_link(*stored);
        // A profile that web_link() rejects still appears as plain text, so no stored value is
        // hidden.
        contact << QStringLiteral("%1: %2").arg(
            QString::fromLatin1(label), href.isEmpty() ? esc(*stored) : link(href, *stored));
    }
    // The entries are already markup with their stored parts escaped, so they are joined as they
    // are; escaping them again would show the tags.
    html += contact.isEmpty()
                ? QStringLiteral("<p>%1</p>").arg(muted(QStringLiteral("none stored")))
                : QStringLiteral("<p>%1</p>").arg(contact.join(QStringLiteral("<br>")));

    if (!d.summary.trimmed().isEmpty()) {
        html += heading(QStringLiteral("Summary"));
        html += QStringLiteral("<p>%1</p>").arg(paragraph_text(d.summary));
    }

    if (!d.experiences.empty()) {
        html += heading(QStringLiteral("Experience"));
        for (const CandidateExperience& e : d.experiences) {
            html += QStringLiteral("<p><b>%1</b>").arg(esc(position_text(e.title, e.company)));
            // The period and the employment type share one line, such as "2020-01 – Present,
            // Full-time", and either may be missing.
            const QString when =
                join_nonempty({span(e.start_date, e.end_date, e.current), e.employment_type},
                              QStringLiteral(", "));
            if (!when.isEmpty()) {
                html += QStringLiteral("<br>") + muted(when);
            }
            if (!e.description.trimmed().isEmpty()) {
                html += QStringLiteral("<br>") + paragraph_text(e.description);
            }
            html += QStringLiteral("</p>");
        }
    }

    if (!d.educations.empty()) {
        html += heading(QStringLiteral("Education"));
        for (const CandidateEducation& e : d.educations) {
            const QString degree = join_nonempty({e.degree, e.field}, QStringLiteral(", "));
            html += QStringLiteral("<p><b>%1</b>").arg(esc(degree));
            const QString rest = join_nonempty(
                {e.school, span(year_text(e.start_year), year_text(e.end_year), false), e.grade},
                QStringLiteral(" \u00b7 "));
            if (!rest.isEmpty()) {
                // The line break is added only after a degree; without one, the school line would
                // start below an empty line.
                html += (degree.isEmpty() ? QString() : QStringLiteral("<br>")) + muted(rest);
            }
            html += QStringLiteral("</p>");
        }
    }

    if (!d.projects.empty()) {
        html += heading(QStringLiteral("Projects"));
        for (const CandidateProject& p : d.projects) {
            // Unlike a contact profile, a project address that is no usable link is not shown at
            // all; the certifications below do the same.
            const QString href = web_link(p.url);
            html += QStringLiteral("<p><b>%1</b>").arg(esc(p.name));
            if (!href.isEmpty()) {
                html += QStringLiteral(" ") + link(href, p.url);
            }
            if (!p.tech_stack.trimmed().isEmpty()) {
                html += QStringLiteral("<br>") + muted(QStringLiteral("Tech: ") + p.tech_stack);
            }
            if (!p.description.trimmed().isEmpty()) {
                html += QStringLiteral("<br>") + paragraph_text(p.description);
            }
            html += QStringLiteral("</p>");
        }
    }

    if (!d.certifications.empty()) {
        html += heading(QStringLiteral("Certifications"));
        for (const CandidateCertification& c : d.certifications) {
            html += QStringLiteral("<p><b>%1</b>").arg(esc(c.name));
            // The words "issued" and "expires" are added only when a date exists, because
            // join_nonempty() would keep a bare label as a non-blank part.
            const QString rest = join_nonempty(
                {c.issuer,
                 c.issue_date.isEmpty() ? QString() : QStringLiteral("issued ") + c.issue_date,
                 c.expiry_date.isEmpty() ? QString() : QStringLiteral("expires ") + c.expiry_date},
                QStringLiteral(" \u00b7 "));
            if (!rest.isEmpty()) {
                html += QStringLiteral("<br>") + muted(rest);
            }
            const QString href = web_link(c.url);
            if (!href.isEmpty()) {
                html += QStringLiteral("<br>") + link(href, c.url);
            }
            html += QStringLiteral("</p>");
        }
    }

    if (!d.skills.isEmpty()) {
        html += heading(QStringLiteral("Skills"));
        html += QStringLiteral("<p>%1</p>").arg(esc(d.skills.join(QStringLiteral(", "))));
    }

    html += heading(QStringLiteral("Resume files"));
    if (d.files.empty()) {
        html += QStringLiteral("<p>%1</p>").arg(muted(QStringLiteral("none stored")));
    } else {
        QStringList files;
        for (const CandidateFile& f : d.files) {
            files << QStringLiteral("%1 &nbsp;%2")
                         .arg(
                             esc(f.file_name.isEmpty() ? QStringLiteral("(no name)") : f.file_name),
                             muted(f.parsed_at));
        }
        html += QStringLiteral("<p>%1</p>").arg(files.join(QStringLiteral("<br>")));
    }
    html += QStringLiteral("<p>%1</p>").arg(muted(QStringLiteral("Added %1").arg(d.added)));
    html += QStringLiteral("</body></html>");
    return html;
}

// Decides by the first file alone; later files are not tried if it cannot be read.
ResumeOpening resume_opening(const CandidateDetail& detail) {
    ResumeOpening opening;
    if (detail.files.empty() || detail.files.front().path.trimmed().isEmpty()) {
        opening.tooltip = QStringLiteral("No resume file is stored for this candidate");
        return opening;
    }
    const QString path = detail.files.front().path;
    // The path is set even when the file turns out not to be readable here, so callers must go by
    // enabled and not by a non-empty path.
    opening.path = path;
    const QFileInfo info(path);
    // A relative path would be resolved against this process's working directory and might hit an
    // unrelated file, so it is refused. The result holds only for the moment of the check; the
    // file can still vanish before it is opened.
    if (info.isAbsolute() && info.isFile() && info.isReadable()) {
        opening.enabled = true;
        opening.tooltip = QStringLiteral("Open %1").arg(path);
    } else {
        opening.tooltip = QStringLiteral(
                              "The file is kept at %1 on the machine of the parser service that "
                              "stored it; it cannot be read here")
                              .arg(path);
    }
    return opening;
}

}  // namespace gui_app
