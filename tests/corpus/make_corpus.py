#!/usr/bin/python3
"""Builds the corpus of real layouts: resumes of invented people made with the
tools that people make resumes with, and the record a perfect parser would
give for each.

    make_corpus.py OUT_DIR [--truth DIR] [--only SUBSTRING]

Writes OUT_DIR/files/<id>.pdf|docx (the documents, not kept in git) and the
truth records to --truth (default: tests/corpus/truth beside this file, kept in
git). The same run makes the same people, texts and truths every time.

Tools and layouts (the `layout` of each truth's _meta):
  mcv_classic, mcv_banking, mcv_casual
                 LaTeX's moderncv class in three of its styles: dates in a
                 narrow left column (a range wraps over two lines), the
                 contact block right-aligned beside the name behind icon
                 glyphs, profile links printed as handles.
  europecv       the European CV class: label column ("Dates", "Occupation or
                 position held", "Name and address of employer").
  tex_table      a LaTeX article whose jobs sit in a three-column table
                 (period | role and employer | highlights).
  lo_tabs_pdf/_docx
                 a LibreOffice document with tab stops (name and phone on one
                 line, dates tabbed to the right margin), the e-mail in the
                 page header, "Employer | Title | City" lines; exported by
                 LibreOffice to PDF and to DOCX.
  lo_table_pdf/_docx
                 LibreOffice: jobs in a three-column table, contact details in
                 the page footer.
  lo_frame_pdf/_docx
                 LibreOffice: a frame (text box) on the left holds contact and
                 skills; the employer's line above the title's line.
  pandoc_docx, pandoc_pdf
                 Markdown through pandoc to DOCX, and that DOCX through
                 LibreOffice to PDF.
  scan_*         PDFs of the layouts above rendered by pdftoppm, turned a
                 little, blurred and speckled by ImageMagick, and put back as
                 image-only PDFs.

People write in English, German, French and Spanish (headings, month names,
"present" words, degrees). Two splits with different people: `dev` is for
developing the parser's rules, `test` is held out and only measured.
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

REF = (2026, 12)
HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------
# Languages

LANG = {
    "en": {
        "given": ["Olivia", "James", "Priya", "Daniel", "Grace", "Samuel", "Hannah", "Kwame",
                  "Eleanor", "Marcus"],
        "family": ["Whitfield", "Okafor", "Sharma", "Brennan", "Holloway", "Mensah", "Carter",
                   "Lindqvist", "Ashworth", "Delaney"],
        "places": [("Manchester", "United Kingdom"), ("London", "United Kingdom"),
                   ("Toronto", "Canada"), ("Leeds", "United Kingdom"), ("Dublin", "Ireland")],
        "phone": lambda r: "+44 7700 900" + "%03d" % r.randrange(1000),
        "heads": {"summary": "Profile", "exp": "Work Experience", "edu": "Education",
                  "skills": "Skills", "lang": "Languages"},
        "months": ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                   "Dec"],
        "present": "Present", "since": "Since",
        "labels": {"dates": "Dates", "position": "Occupation or position held",
                   "employer": "Name and address of employer", "activities":
                   "Main activities and responsibilities", "qualification":
                   "Title of qualification awarded", "school":
                   "Name and type of organisation providing education and training"},
        "langline": "English (native), French (B2)",
        "ecv": "english",
    },
    "de": {
        "given": ["Jürgen", "Anna", "Lukas", "Sophie", "Matthias", "Lena", "Felix", "Katrin",
                  "Tobias", "Miriam"],
        "family": ["Weiß", "Bergmann", "Schröder", "Hoffmann", "Krüger", "Neumann", "Zimmermann",
                   "Vogel", "Brandt", "Köhler"],
        "places": [("München", "Deutschland"), ("Berlin", "Deutschland"),
                   ("Hamburg", "Deutschland"), ("Wien", "Österreich"), ("Köln", "Deutschland")],
        "phone": lambda r: "+49 151 2345 6" + "%03d" % r.randrange(1000),
        "heads": {"summary": "Profil", "exp": "Berufserfahrung", "edu": "Ausbildung",
                  "skills": "Kenntnisse", "lang": "Sprachen"},
        "months": ["Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.",
                   "Nov.", "Dez."],
        "present": "heute", "since": "seit",
        "labels": {"dates": "Zeitraum", "position": "Beruf oder Funktion",
                   "employer": "Name und Adresse des Arbeitgebers",
                   "activities": "Wichtigste Tätigkeiten und Zuständigkeiten",
                   "qualification": "Bezeichnung der erworbenen Qualifikation",
                   "school": "Name und Art der Bildungseinrichtung"},
        "langline": "Deutsch Muttersprache, Englisch fließend",
        "ecv": "german",
    },
    "fr": {
        "given": ["Anne-Sophie", "Julien", "Camille", "Mathieu", "Élodie", "Nicolas", "Margaux",
                  "Théo", "Céline", "Antoine"],
        "family": ["Dubois", "Lefèvre", "Moreau", "Girard", "Fontaine", "Chevalier", "Rousseau",
                   "Mercier", "Lambert", "Garnier"],
        "places": [("Paris", "France"), ("Lyon", "France"), ("Bordeaux", "France"),
                   ("Toulouse", "France"), ("Nantes", "France")],
        "phone": lambda r: "+33 6 12 34 %02d %02d" % (r.randrange(100), r.randrange(100)),
        "heads": {"summary": "Profil", "exp": "Expérience professionnelle", "edu": "Formation",
                  "skills": "Compétences", "lang": "Langues"},
        "months": ["janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.",
                   "oct.", "nov.", "déc."],
        "present": "aujourd'hui", "since": "depuis",
        "labels": {"dates": "Dates", "position": "Fonction ou poste occupé",
                   "employer": "Nom et adresse de l'employeur",
                   "activities": "Principales activités et responsabilités",
                   "qualification": "Intitulé du certificat ou diplôme délivré",
                   "school": "Nom et type de l'établissement d'enseignement"},
        "langline": "Français (langue maternelle), Anglais (C1)",
        "ecv": "french",
    },
    "es": {
        "given": ["Lucía", "Javier", "Carmen", "Alejandro", "Marta", "Pablo", "Sofía", "Diego",
                  "Elena", "Andrés"],
        "family": ["Fernández", "García", "Martínez", "López", "Sánchez", "Romero", "Navarro",
                   "Ortega", "Castillo", "Herrera"],
        "places": [("Madrid", "España"), ("Barcelona", "España"), ("Valencia", "España"),
                   ("Sevilla", "España"), ("Bilbao", "España")],
        "phone": lambda r: "+34 612 345 %03d" % r.randrange(1000),
        "heads": {"summary": "Perfil", "exp": "Experiencia profesional", "edu": "Formación",
                  "skills": "Habilidades", "lang": "Idiomas"},
        "months": ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
                   "septiembre", "octubre", "noviembre", "diciembre"],
        "present": "actualidad", "since": "desde",
        "labels": {"dates": "Fechas", "position": "Profesión o cargo desempeñado",
                   "employer": "Nombre y dirección de la empresa",
                   "activities": "Funciones y responsabilidades principales",
                   "qualification": "Cualificación obtenida",
                   "school": "Nombre y tipo del centro de estudios"},
        "langline": "Español (nativo), Inglés (C1)",
        "ecv": "spanish",
    },
}

# Tracks: job titles, employers, degrees, schools, skills, summaries, by language.
TRACKS = {
    "en": [
        {"titles": ["Physiotherapist", "Senior Physiotherapist", "Clinical Lead Physiotherapist"],
         "companies": ["Bluewater Health NHS Trust", "Ashgrove Sports Clinic",
                       "Riverside Rehabilitation Centre"],
         "degrees": [("Bachelor of Science", "Physiotherapy", "BSc Physiotherapy")],
         "schools": ["University of Manchester", "University of Nottingham"],
         "skills": ["Manual Therapy", "Sports Rehabilitation", "GCP", "Patient Assessment",
                    "Exercise Prescription"],
         "summary": "Physiotherapist with a decade of outpatient and sports rehabilitation "
                    "work, leading a team of six clinicians.",
         "desc": ["Led a caseload of 40 outpatients a week.",
                  "Built a return-to-play programme for a football academy.",
                  "Trained junior staff in manual therapy."]},
        {"titles": ["Data Analyst", "Senior Data Analyst", "Analytics Manager"],
         "companies": ["Harcourt Analytics Ltd", "Northgate Retail plc", "Stratton & Vale LLP"],
         "degrees": [("Master of Science", "Data Science", "MSc Data Science"),
                     ("Bachelor of Arts", "Economics", "BA Economics")],
         "schools": ["King's College London", "University of Leeds"],
         "skills": ["SQL", "Python", "Power BI", "Tableau", "Financial Modelling",
                    "Design Systems", "Illustrator"],
         "summary": "Analyst who turns sales and stock data into weekly decisions for "
                    "buyers and store managers.",
         "desc": ["Built the weekly sales dashboard used by 120 store managers.",
                  "Cut the month-end reporting time from five days to two.",
                  "Modelled demand for 3,000 product lines."]},
    ],
    "de": [
        {"titles": ["Konstrukteur", "Senior Konstrukteur", "Teamleiter Konstruktion"],
         "companies": ["Bergmann Maschinenbau GmbH", "Vogel & Partner KG",
                       "Nordwerk Antriebstechnik AG"],
         "degrees": [("Diplom-Ingenieur", "Maschinenbau", "Diplom-Ingenieur Maschinenbau"),
                     ("Bachelor of Engineering", "Mechatronik", "Bachelor of Engineering Mechatronik")],
         "schools": ["Technische Universität München", "RWTH Aachen"],
         "skills": ["SolidWorks", "AutoCAD", "MATLAB", "FEM", "Technisches Zeichnen"],
         "summary": "Konstrukteur mit acht Jahren Erfahrung in der Entwicklung von Getrieben "
                    "und Antrieben für den Sondermaschinenbau.",
         "desc": ["Konstruktion von Getrieben für Windkraftanlagen.",
                  "Leitung eines Teams von vier Technikern.",
                  "Einführung von SolidWorks PDM in der Abteilung."]},
        {"titles": ["Softwareentwicklerin", "Data Scientist", "Teamleiterin Data Science"],
         "companies": ["Nordlicht Software AG", "Stadtwerke Kiel", "Helix Versicherung AG"],
         "degrees": [("Master of Science", "Informatik", "Master of Science Informatik"),
                     ("Bachelor of Science", "Wirtschaftsinformatik",
                      "Bachelor of Science Wirtschaftsinformatik")],
         "schools": ["Universität Hamburg", "Karlsruher Institut für Technologie"],
         "skills": ["Python", "SQL", "Docker", "Machine Learning", "Kubernetes"],
         "summary": "Entwicklerin mit Schwerpunkt auf Datenplattformen und Prognosemodellen "
                    "für Energieversorger.",
         "desc": ["Entwicklung eines Prognosemodells für den Stromverbrauch.",
                  "Aufbau einer Datenplattform mit Kubernetes.",
                  "Betreuung von zwei Werkstudenten."]},
    ],
    "fr": [
        {"titles": ["Consultante BI", "Consultante BI senior", "Responsable décisionnel"],
         "companies": ["Groupe Altéa", "Soleva SAS", "Banque Rivage"],
         "degrees": [("Master", "Systèmes d'information", "Master Systèmes d'information"),
                     ("Licence", "Économie", "Licence Économie")],
         "schools": ["Université Lumière Lyon 2", "Université de Bordeaux"],
         "skills": ["Power BI", "SQL", "Talend", "Qlik Sense", "Gestion de projet"],
         "summary": "Consultante décisionnelle, huit ans de projets de reporting pour la "
                    "banque et la distribution.",
         "desc": ["Conception des tableaux de bord de pilotage commercial.",
                  "Migration de l'entrepôt de données vers le cloud.",
                  "Animation des ateliers avec les métiers."]},
        {"titles": ["Ingénieur logiciel", "Ingénieur logiciel senior", "Chef de projet"],
         "companies": ["Atelier Numérique Mireille", "Cabinet Fontaine & Associés",
                       "Transports Garnier SA"],
         "degrees": [("Diplôme d'ingénieur", "Informatique", "Diplôme d'ingénieur Informatique")],
         "schools": ["INSA Lyon", "Université de Nantes"],
         "skills": ["Java", "Spring", "PostgreSQL", "Docker", "Angular"],
         "summary": "Ingénieur logiciel, spécialiste des applications de gestion et des API "
                    "pour le transport.",
         "desc": ["Développement de l'API de suivi des colis.",
                  "Réduction de 30 % du temps de réponse du portail client.",
                  "Encadrement de trois développeurs."]},
    ],
    "es": [
        {"titles": ["Científica de datos", "Científica de datos sénior", "Jefa de analítica"],
         "companies": ["Grupo Aranda S.A.", "Tecnologías del Sur S.L.", "Banco Ibérico"],
         "degrees": [("Máster", "Ciencia de Datos", "Máster en Ciencia de Datos"),
                     ("Grado", "Matemáticas", "Grado en Matemáticas")],
         "schools": ["Universidad Complutense de Madrid", "Universitat de Barcelona"],
         "skills": ["Python", "R", "SQL", "Machine Learning", "Spark"],
         "summary": "Científica de datos con experiencia en modelos de riesgo y previsión de "
                    "demanda para banca y distribución.",
         "desc": ["Desarrollo de modelos de riesgo de crédito.",
                  "Automatización de informes mensuales con Python.",
                  "Formación de analistas en aprendizaje automático."]},
        {"titles": ["Contable", "Contable sénior", "Responsable de contabilidad"],
         "companies": ["Clínica San Rafael", "Navarro y Ortega Asesores S.L.",
                       "Construcciones Herrera S.A."],
         "degrees": [("Grado", "Administración y Dirección de Empresas",
                      "Grado en Administración y Dirección de Empresas"),
                     ("Licenciatura", "Economía", "Licenciatura en Economía")],
         "schools": ["Universidad de Sevilla", "Universidad de Valencia"],
         "skills": ["SAP", "Excel", "Contabilidad", "Auditoría", "Power BI"],
         "summary": "Contable con diez años de experiencia en cierres mensuales, "
                    "auditoría y consolidación de grupos.",
         "desc": ["Cierre contable mensual de tres sociedades.",
                  "Preparación de la auditoría anual.",
                  "Implantación de SAP en el departamento financiero."]},
    ],
}

LAYOUTS = ["mcv_classic", "mcv_banking", "mcv_casual", "europecv", "tex_table", "lo_tabs_pdf",
           "lo_tabs_docx", "lo_table_pdf", "lo_table_docx", "lo_frame_pdf", "lo_frame_docx",
           "pandoc_docx", "pandoc_pdf"]
SCANNED = ["mcv_classic", "europecv", "lo_table_pdf", "pandoc_pdf"]


# ---------------------------------------------------------------------------
# People

def ascii_of(text):
    table = str.maketrans({"ä": "ae", "ö": "oe", "ü": "ue", "ß": "ss", "é": "e", "è": "e",
                           "ê": "e", "ë": "e", "à": "a", "â": "a", "ç": "c", "î": "i",
                           "ï": "i", "ô": "o", "û": "u", "ù": "u", "á": "a", "í": "i",
                           "ó": "o", "ú": "u", "ñ": "n", "É": "E", "Ö": "Oe", "Ü": "Ue",
                           "Ä": "Ae", "Á": "A", "Ó": "O", "Í": "I", "Ú": "U", "Œ": "Oe",
                           "œ": "oe"})
    return text.translate(table)


def months_between(a, b):
    return (b[0] * 12 + b[1]) - (a[0] * 12 + a[1])


def make_person(rng, lang, index):
    L = LANG[lang]
    track = TRACKS[lang][index % len(TRACKS[lang])]
    given = L["given"][rng.randrange(len(L["given"]))]
    family = L["family"][rng.randrange(len(L["family"]))]
    city, country = L["places"][rng.randrange(len(L["places"]))]
    handle = ascii_of(given + "-" + family).lower().replace(" ", "")
    domain = {"en": "example.co.uk", "de": "example.de", "fr": "example.fr",
              "es": "example.es"}[lang]
    sep = rng.choice([".", "_", ""])
    email = ascii_of(given).lower().replace(" ", "") + sep + ascii_of(family).lower() + "@" + domain
    # Jobs from the most recent back, the newest one current in most resumes.
    jobs = []
    end = None if rng.random() < 0.75 else (2026, rng.randrange(1, 11))
    cursor = end or REF
    n_jobs = rng.choice([2, 3, 3])
    companies = list(track["companies"])
    rng.shuffle(companies)
    for k in range(n_jobs):
        length = rng.randrange(14, 50)
        start_m = cursor[0] * 12 + cursor[1] - 1 - length
        start = (start_m // 12, start_m % 12 + 1)
        title = track["titles"][min(n_jobs - 1 - k, len(track["titles"]) - 1)]
        jobs.append({"title": title, "company": companies[k % len(companies)],
                     "city": L["places"][rng.randrange(len(L["places"]))][0],
                     "start": start, "end": end if k == 0 else cursor,
                     "desc": rng.sample(track["desc"], 2)})
        gap = rng.randrange(0, 3)
        cm = start_m - gap
        cursor = (cm // 12, cm % 12 + 1)
        end = cursor
    for j in jobs[1:]:
        if j["end"] is None:
            j["end"] = REF
    first_start = jobs[-1]["start"][0]
    edus = []
    degrees = list(track["degrees"])
    year = first_start - rng.randrange(0, 2)
    for k, deg in enumerate(degrees[:rng.choice([1, 2])]):
        span = 2 if deg[0].startswith(("Master", "Máster")) else rng.choice([3, 4])
        grade = None
        if rng.random() < 0.5:
            grade = {"de": "1,7", "fr": "Mention bien", "es": "8,2", "en": "First Class Honours"}[lang]
        edus.append({"degree": deg[0], "field": deg[1], "printed": deg[2],
                     "school": track["schools"][k % len(track["schools"])],
                     "start": year - span, "end": year, "grade": grade})
        year -= span
    skills = list(track["skills"])
    return {"lang": lang, "given": given, "family": family, "city": city, "country": country,
            "email": email, "phone": L["phone"](rng), "linkedin": handle,
            "summary": track["summary"], "jobs": jobs, "edus": edus, "skills": skills,
            "date_style": rng.choice(["month_name", "numeric", "month_name"])}


def fmt_month(p, ym):
    L = LANG[p["lang"]]
    if p["date_style"] == "numeric":
        return "%02d/%d" % (ym[1], ym[0])
    return "%s %d" % (L["months"][ym[1] - 1], ym[0])


def fmt_range(p, job, dash="–"):
    L = LANG[p["lang"]]
    if job["end"] is None:
        if p["lang"] != "en" and p["date_style"] == "numeric":
            return "%s %s" % (L["since"], fmt_month(p, job["start"]))
        return "%s %s %s" % (fmt_month(p, job["start"]), dash, L["present"])
    return "%s %s %s" % (fmt_month(p, job["start"]), dash, fmt_month(p, job["end"]))


def name_of(p):
    return p["given"] + " " + p["family"]


def phone_e164(phone):
    return "+" + "".join(c for c in phone if c.isdigit())


def truth_of(p, layout, doc_id, split, file_name):
    def total():
        months = set()
        for j in p["jobs"]:
            end = j["end"] or REF
            a = j["start"][0] * 12 + j["start"][1]
            b = end[0] * 12 + end[1]
            months.update(range(a, b))
        return round(len(months) / 12.0, 1)
    exps = []
    for j in p["jobs"]:
        exps.append({
            "job_title": j["title"], "company_name": j["company"], "employment_type": None,
            "start_date": "%d-%02d-01" % j["start"],
            "end_date": None if j["end"] is None else "%d-%02d-01" % j["end"],
            "currently_working": j["end"] is None,
            "description": " ".join(j["desc"])})
    edus = [{"degree": e["degree"], "field_of_study": e["field"], "college_name": e["school"],
             "start_year": e["start"], "end_year": e["end"], "grade": e["grade"]}
            for e in p["edus"]]
    return {
        "name": name_of(p), "email": p["email"], "phone": p["phone"],
        "current_location": p["city"] + ", " + p["country"],
        "total_experience_years": total(),
        "linkedin_url": "https://www.linkedin.com/in/" + p["linkedin"],
        "github_url": None, "portfolio_url": None,
        "profile_summary": p["summary"], "notice_period": None,
        "experiences": exps, "educations": edus, "projects": [], "certifications": [],
        "skills": p["skills"],
        "_meta": {"id": doc_id, "layout": layout, "split": split, "lang": p["lang"],
                  "phone_e164": phone_e164(p["phone"]), "ref_date": "%d-%02d" % REF,
                  "file": file_name, "date_style": p["date_style"]},
    }


# ---------------------------------------------------------------------------
# LaTeX

def tex(text):
    out = []
    for c in text:
        out.append({"&": r"\&", "%": r"\%", "_": r"\_", "#": r"\#", "$": r"\$",
                    "–": "--"}.get(c, c))
    return "".join(out)


TEX_HEAD = r"""\usepackage[utf8]{inputenc}
\usepackage[T1]{fontenc}
\usepackage{lmodern}
"""


def moderncv(p, style):
    L = LANG[p["lang"]]
    H = L["heads"]
    s = [r"\documentclass[11pt,a4paper,sans]{moderncv}", r"\moderncvstyle{%s}" % style,
         r"\moderncvcolor{blue}", TEX_HEAD, r"\usepackage[scale=0.8]{geometry}",
         r"\name{%s}{%s}" % (tex(p["given"]), tex(p["family"])),
         r"\title{%s}" % tex(p["jobs"][0]["title"]),
         r"\address{}{%s}{%s}" % (tex(p["city"]), tex(p["country"])),
         r"\phone[mobile]{%s}" % p["phone"], r"\email{%s}" % tex(p["email"]),
         r"\social[linkedin]{%s}" % p["linkedin"], r"\begin{document}", r"\makecvtitle",
         r"\section{%s}" % tex(H["summary"]), r"\cvitem{}{%s}" % tex(p["summary"]),
         r"\section{%s}" % tex(H["exp"])]
    for j in p["jobs"]:
        s.append(r"\cventry{%s}{%s}{%s}{%s}{}{%s}" % (
            tex(fmt_range(p, j)), tex(j["title"]), tex(j["company"]), tex(j["city"]),
            tex(" ".join(j["desc"]))))
    s.append(r"\section{%s}" % tex(H["edu"]))
    for e in p["edus"]:
        s.append(r"\cventry{%d--%d}{%s}{%s}{}{%s}{}" % (
            e["start"], e["end"], tex(e["printed"]), tex(e["school"]),
            tex(e["grade"] or "")))
    s.append(r"\section{%s}" % tex(H["skills"]))
    s.append(r"\cvitem{}{%s}" % tex(", ".join(p["skills"])))
    s.append(r"\section{%s}" % tex(H["lang"]))
    s.append(r"\cvitem{}{%s}" % tex(L["langline"]))
    s.append(r"\end{document}")
    return "\n".join(s)


def europecv(p):
    L = LANG[p["lang"]]
    H = L["heads"]
    lab = L["labels"]
    s = [r"\documentclass[%s,a4paper,nologo]{europecv}" % L["ecv"], TEX_HEAD,
         r"\usepackage[margin=2cm]{geometry}",
         r"\ecvname{%s, %s}" % (tex(p["family"]), tex(p["given"])),
         r"\ecvaddress{%s, %s}" % (tex(p["city"]), tex(p["country"])),
         r"\ecvtelephone{%s}" % p["phone"], r"\ecvemail{%s}" % tex(p["email"]),
         r"\begin{document}", r"\begin{europecv}", r"\ecvpersonalinfo",
         r"\ecvsection{%s}" % tex(H["exp"])]
    for j in p["jobs"]:
        s += [r"\ecvitem{%s}{%s}" % (tex(lab["dates"]), tex(fmt_range(p, j))),
              r"\ecvitem{%s}{%s}" % (tex(lab["position"]), tex(j["title"])),
              r"\ecvitem{%s}{%s, %s}" % (tex(lab["employer"]), tex(j["company"]),
                                         tex(j["city"])),
              r"\ecvitem{%s}{%s}" % (tex(lab["activities"]), tex(" ".join(j["desc"]))),
              r"\ecvitem{}{}"]
    s.append(r"\ecvsection{%s}" % tex(H["edu"]))
    for e in p["edus"]:
        s += [r"\ecvitem{%s}{%d -- %d}" % (tex(lab["dates"]), e["start"], e["end"]),
              r"\ecvitem{%s}{%s}" % (tex(lab["qualification"]), tex(e["printed"])),
              r"\ecvitem{%s}{%s}" % (tex(lab["school"]), tex(e["school"])), r"\ecvitem{}{}"]
    s.append(r"\ecvsection{%s}" % tex(H["skills"]))
    s.append(r"\ecvitem{}{%s}" % tex(", ".join(p["skills"])))
    s += [r"\end{europecv}", r"\end{document}"]
    return "\n".join(s)


def tex_table(p):
    L = LANG[p["lang"]]
    H = L["heads"]
    s = [r"\documentclass[10pt,a4paper]{article}", TEX_HEAD,
         r"\usepackage[margin=2cm]{geometry}", r"\usepackage{tabularx}",
         r"\usepackage{hyperref}", r"\pagestyle{empty}", r"\setlength{\parindent}{0pt}",
         r"\begin{document}", r"{\LARGE\bfseries %s}\\[4pt]" % tex(name_of(p)),
         r"%s, %s \textbar{} %s \textbar{} \href{mailto:%s}{%s} \textbar{} "
         r"\href{https://www.linkedin.com/in/%s}{linkedin.com/in/%s}\\[10pt]" % (
             tex(p["city"]), tex(p["country"]), p["phone"], p["email"], tex(p["email"]),
             p["linkedin"], p["linkedin"]),
         r"\section*{%s}" % tex(H["summary"]), tex(p["summary"]),
         r"\section*{%s}" % tex(H["exp"]),
         r"\begin{tabularx}{\textwidth}{@{}p{3.2cm}p{5.2cm}X@{}}"]
    for j in p["jobs"]:
        s.append(r"%s & \textbf{%s}\newline %s, %s & %s \\[6pt]" % (
            tex(fmt_range(p, j)), tex(j["title"]), tex(j["company"]), tex(j["city"]),
            tex(" ".join(j["desc"]))))
    s.append(r"\end{tabularx}")
    s.append(r"\section*{%s}" % tex(H["edu"]))
    for e in p["edus"]:
        grade = (", " + tex(e["grade"])) if e["grade"] else ""
        s.append(r"%d -- %d \quad \textbf{%s}, %s%s\\" % (
            e["start"], e["end"], tex(e["printed"]), tex(e["school"]), grade))
    s.append(r"\section*{%s}" % tex(H["skills"]))
    s.append(tex(" \u2022 ".join(p["skills"])).replace("\u2022", r"\textbullet{}"))
    s.append(r"\end{document}")
    return "\n".join(s)


# ---------------------------------------------------------------------------
# LibreOffice flat documents (.fodt)

def xml(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


FODT_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
 <style:font-face style:name="Liberation Sans" svg:font-family="'Liberation Sans'"/>
</office:font-face-decls>
<office:styles>
 <style:style style:name="Standard" style:family="paragraph">
  <style:paragraph-properties fo:margin-bottom="0.08cm"/>
  <style:text-properties style:font-name="Liberation Sans" fo:font-size="10pt"/>
 </style:style>
 <style:style style:name="Name" style:family="paragraph" style:parent-style-name="Standard">
  <style:paragraph-properties>
   <style:tab-stops><style:tab-stop style:position="17cm" style:type="right"/></style:tab-stops>
  </style:paragraph-properties>
  <style:text-properties fo:font-size="20pt" fo:font-weight="bold"/>
 </style:style>
 <style:style style:name="Tabbed" style:family="paragraph" style:parent-style-name="Standard">
  <style:paragraph-properties>
   <style:tab-stops><style:tab-stop style:position="%(tab)s" style:type="right"/></style:tab-stops>
  </style:paragraph-properties>
 </style:style>
 <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph"
  style:parent-style-name="Standard" style:default-outline-level="1">
  <style:paragraph-properties fo:margin-top="0.4cm" fo:margin-bottom="0.15cm"
   fo:border-bottom="0.5pt solid #444444"/>
  <style:text-properties fo:font-size="12.5pt" fo:font-weight="bold" fo:text-transform="uppercase"/>
 </style:style>
</office:styles>
<office:automatic-styles>
 <style:style style:name="B" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
 <style:style style:name="I" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>
 <style:style style:name="Small" style:family="paragraph" style:parent-style-name="Standard">
  <style:text-properties fo:font-size="8.5pt"/>
 </style:style>
 <style:style style:name="fr1" style:family="graphic">
  <style:graphic-properties style:wrap="right" fo:padding="0.2cm" fo:background-color="#eeeeee"
   style:vertical-pos="from-top" style:horizontal-pos="from-left"
   style:vertical-rel="page" style:horizontal-rel="page" fo:border="none"/>
 </style:style>
 <style:page-layout style:name="pm1">
  <style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
   fo:margin-top="1.2cm" fo:margin-bottom="1.2cm" fo:margin-left="%(left)s" fo:margin-right="2cm"/>
  <style:header-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-bottom="0.3cm"/></style:header-style>
  <style:footer-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-top="0.3cm"/></style:footer-style>
 </style:page-layout>
 <style:style style:name="T1" style:family="table"><style:table-properties style:width="17cm" table:align="left"/></style:style>
 <style:style style:name="T1.A" style:family="table-column"><style:table-column-properties style:column-width="3.4cm"/></style:style>
 <style:style style:name="T1.B" style:family="table-column"><style:table-column-properties style:column-width="5.6cm"/></style:style>
 <style:style style:name="T1.C" style:family="table-column"><style:table-column-properties style:column-width="8cm"/></style:style>
 <style:style style:name="T1.cell" style:family="table-cell"><style:table-cell-properties fo:padding="0.1cm" fo:border="none"/></style:style>
</office:automatic-styles>
<office:master-styles>
 <style:master-page style:name="Standard" style:page-layout-name="pm1">
  %(header)s
  %(footer)s
 </style:master-page>
</office:master-styles>
<office:body><office:text>
"""
FODT_TAIL = "</office:text></office:body></office:document>\n"


def para(text, style="Standard"):
    return '<text:p text:style-name="%s">%s</text:p>\n' % (style, text)


def span(text, style):
    return '<text:span text:style-name="%s">%s</text:span>' % (style, xml(text))


def fodt(body, header="", footer="", left="2cm", tab="17cm"):
    return (FODT_HEAD % {"header": header, "footer": footer, "left": left, "tab": tab}) + body + \
        FODT_TAIL


def link(url, shown):
    return '<text:a xlink:type="simple" xlink:href="%s">%s</text:a>' % (xml(url), xml(shown))


def lo_tabs(p):
    """Name and phone on one line with a right tab stop; e-mail and LinkedIn in
    the page header; "Employer | Title | City" lines with the dates tabbed
    right."""
    L = LANG[p["lang"]]
    H = L["heads"]
    header = "<style:header>%s</style:header>" % para(
        xml(p["email"]) + " · " + link("https://www.linkedin.com/in/" + p["linkedin"],
                                       "linkedin.com/in/" + p["linkedin"]), "Small")
    b = para(xml(name_of(p)) + "<text:tab/>" + span(p["phone"], "Standard"), "Name")
    b += para(xml(p["city"] + ", " + p["country"]))
    b += para(xml(H["summary"]), "Heading_20_1") + para(xml(p["summary"]))
    b += para(xml(H["exp"]), "Heading_20_1")
    for j in p["jobs"]:
        b += para(span(j["company"], "B") + xml(" | " + j["title"] + " | " + j["city"]) +
                  "<text:tab/>" + xml(fmt_range(p, j)), "Tabbed")
        for d in j["desc"]:
            b += para(xml("• " + d))
    b += para(xml(H["edu"]), "Heading_20_1")
    for e in p["edus"]:
        b += para(span(e["printed"], "B") + "<text:tab/>" + xml("%d – %d" % (e["start"], e["end"])),
                  "Tabbed")
        b += para(xml(e["school"] + ((", " + e["grade"]) if e["grade"] else "")))
    b += para(xml(H["skills"]), "Heading_20_1")
    b += para(xml(", ".join(p["skills"])))
    b += para(xml(H["lang"]), "Heading_20_1") + para(xml(L["langline"]))
    return fodt(b, header=header)


def lo_table(p):
    """Jobs in a three-column table; contact details in the page footer."""
    L = LANG[p["lang"]]
    H = L["heads"]
    footer = "<style:footer>%s</style:footer>" % para(
        xml(p["email"] + " | " + p["phone"] + " | " + p["city"] + ", " + p["country"] + " | ") +
        link("https://www.linkedin.com/in/" + p["linkedin"], "linkedin.com/in/" + p["linkedin"]),
        "Small")
    b = para(xml(name_of(p)), "Name")
    b += para(xml(H["summary"]), "Heading_20_1") + para(xml(p["summary"]))
    b += para(xml(H["exp"]), "Heading_20_1")
    b += '<table:table table:name="Jobs" table:style-name="T1">'
    b += ('<table:table-column table:style-name="T1.A"/><table:table-column table:style-name="T1.B"/>'
          '<table:table-column table:style-name="T1.C"/>')
    for j in p["jobs"]:
        b += "<table:table-row>"
        b += '<table:table-cell table:style-name="T1.cell">%s</table:table-cell>' % para(
            xml(fmt_range(p, j)))
        b += '<table:table-cell table:style-name="T1.cell">%s%s</table:table-cell>' % (
            para(span(j["title"], "B")), para(xml(j["company"] + ", " + j["city"])))
        b += '<table:table-cell table:style-name="T1.cell">%s</table:table-cell>' % "".join(
            para(xml("• " + d)) for d in j["desc"])
        b += "</table:table-row>"
    b += "</table:table>"
    b += para(xml(H["edu"]), "Heading_20_1")
    for e in p["edus"]:
        b += para(xml("%d – %d  " % (e["start"], e["end"])) + span(e["printed"], "B") +
                  xml(", " + e["school"] + ((", " + e["grade"]) if e["grade"] else "")))
    b += para(xml(H["skills"]), "Heading_20_1")
    b += para(xml(" · ".join(p["skills"])))
    return fodt(b, footer=footer)


def lo_frame(p):
    """A frame on the left of the page holds contact details and skills; the
    employer's line stands above the title's line."""
    L = LANG[p["lang"]]
    H = L["heads"]
    side = para(span(H["skills"].upper(), "B"))
    for s in p["skills"]:
        side += para(xml(s))
    side = (para(span("Contact", "B")) + para(xml(p["email"])) + para(xml(p["phone"])) +
            para(xml(p["city"] + ", " + p["country"])) +
            para(link("https://www.linkedin.com/in/" + p["linkedin"], "in/" + p["linkedin"])) +
            para("") + side)
    frame = ('<draw:frame draw:style-name="fr1" draw:name="Side" text:anchor-type="page" '
             'text:anchor-page-number="1" svg:x="0.8cm" svg:y="1.2cm" svg:width="5.2cm" '
             'svg:height="14cm" draw:z-index="0"><draw:text-box>%s</draw:text-box></draw:frame>'
             % side)
    b = '<text:p text:style-name="Name">%s%s</text:p>\n' % (frame, xml(name_of(p)))
    b += para(xml(p["jobs"][0]["title"]))
    b += para(xml(H["summary"]), "Heading_20_1") + para(xml(p["summary"]))
    b += para(xml(H["exp"]), "Heading_20_1")
    for j in p["jobs"]:
        b += para(span(j["company"], "B") + xml(", " + j["city"]))
        b += para(span(j["title"], "I") + "<text:tab/>" + xml(fmt_range(p, j)), "Tabbed")
        for d in j["desc"]:
            b += para(xml("• " + d))
    b += para(xml(H["edu"]), "Heading_20_1")
    for e in p["edus"]:
        b += para(span(e["school"], "B"))
        b += para(xml(e["printed"] + ((", " + e["grade"]) if e["grade"] else "")) +
                  "<text:tab/>" + xml("%d – %d" % (e["start"], e["end"])), "Tabbed")
    return fodt(b, left="6.6cm", tab="12.4cm")


def pandoc_md(p):
    L = LANG[p["lang"]]
    H = L["heads"]
    s = ["# %s" % name_of(p), "",
         "%s, %s · %s · <%s> · [linkedin.com/in/%s](https://www.linkedin.com/in/%s)" % (
             p["city"], p["country"], p["phone"], p["email"], p["linkedin"], p["linkedin"]), "",
         "## %s" % H["summary"], "", p["summary"], "", "## %s" % H["exp"], ""]
    for j in p["jobs"]:
        s += ["### %s — %s" % (j["title"], j["company"]), "", "*%s* · %s" % (
            fmt_range(p, j), j["city"]), ""]
        s += ["- %s" % d for d in j["desc"]] + [""]
    s += ["## %s" % H["edu"], ""]
    for e in p["edus"]:
        s += ["**%s**, %s, %d – %d%s" % (e["printed"], e["school"], e["start"], e["end"],
                                         (", " + e["grade"]) if e["grade"] else ""), ""]
    s += ["## %s" % H["skills"], "", ", ".join(p["skills"]), "", "## %s" % H["lang"], "",
          L["langline"], ""]
    return "\n".join(s)


# ---------------------------------------------------------------------------
# Running the tools

def run(cmd, cwd=None):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, errors="replace",
                       text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), r.stdout[-2000:]))


def latex(source, work, stem, dest):
    path = os.path.join(work, stem + ".tex")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    try:
        run(["pdflatex", "-interaction=nonstopmode", stem + ".tex"], cwd=work)
    except RuntimeError:
        if not os.path.exists(os.path.join(work, stem + ".pdf")):
            raise
    shutil.copy(os.path.join(work, stem + ".pdf"), dest)


def soffice(files, fmt, outdir, profile):
    run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", fmt,
         "--outdir", outdir] + files)


def convert():
    # ImageMagick's own program, not a stand-in of the same name earlier on
    # the PATH.
    for path in ("/usr/bin/convert-im6.q16", "/usr/bin/convert"):
        if os.path.exists(path):
            return path
    return "convert"


def jpeg_size(data):
    i = 2
    while i < len(data):
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return (int.from_bytes(data[i + 7:i + 9], "big"),
                    int.from_bytes(data[i + 5:i + 7], "big"))
        i += 2 + length
    raise ValueError("no frame in JPEG")


def images_pdf(jpegs, dpi, dest):
    """An image-only PDF, one grey JPEG a page, as a scanner writes it
    (ImageMagick's policy on Debian does not write PDF)."""
    objects = []
    kids = []
    for k, path in enumerate(jpegs):
        data = open(path, "rb").read()
        w, h = jpeg_size(data)
        pw, ph = w * 72.0 / dpi, h * 72.0 / dpi
        img, content, page = 4 + 3 * k, 5 + 3 * k, 3 + 3 * k
        kids.append(page)
        stream = ("q %.2f 0 0 %.2f 0 0 cm /Im0 Do Q" % (pw, ph)).encode()
        objects.append((page, ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] "
                               "/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                               % (pw, ph, img, content)).encode()))
        objects.append((img, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d "
                        b"/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode "
                        b"/Length %d >>\nstream\n" % (w, h, len(data)) + data +
                        b"\nendstream"))
        objects.append((content, b"<< /Length %d >>\nstream\n" % len(stream) + stream +
                        b"\nendstream"))
    objects.append((1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    objects.append((2, ("<< /Type /Pages /Kids [%s] /Count %d >>" % (
        " ".join("%d 0 R" % p for p in kids), len(kids))).encode()))
    objects.sort()
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for num, body in objects:
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for num in range(1, len(objects) + 1):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    with open(dest, "wb") as f:
        f.write(out)


def scan(pdf, dest, work, rng):
    stem = os.path.join(work, os.path.basename(dest) + "-page")
    dpi = rng.choice([150, 200])
    run(["pdftoppm", "-r", str(dpi), "-gray", "-png", pdf, stem])
    pages = sorted(f for f in os.listdir(work) if f.startswith(os.path.basename(stem)))
    noisy = []
    for k, page in enumerate(pages):
        out = os.path.join(work, "noisy-%d-%s.jpg" % (k, page))
        angle = "%.2f" % rng.uniform(-1.2, 1.2)
        run([convert(), os.path.join(work, page), "-background", "white", "-rotate", angle,
             "-blur", "0x0.5", "-attenuate", "0.25", "+noise", "Gaussian", "-colorspace",
             "Gray", "-depth", "8", "-quality", "80", out])
        noisy.append(out)
    images_pdf(noisy, dpi, dest)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--truth", default=os.path.join(HERE, "truth"))
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    files = os.path.join(args.out, "files")
    os.makedirs(files, exist_ok=True)
    os.makedirs(args.truth, exist_ok=True)
    work = tempfile.mkdtemp(prefix="corpus-")
    profile = os.path.join(work, "lo-profile")
    docs = []  # (id, layout, person, split)
    for split, seed in (("dev", 17), ("test", 1789)):
        rng = random.Random(seed)
        n = 0
        for layout in LAYOUTS + ["scan_" + s for s in SCANNED]:
            for k, lang in enumerate(["en", "de", "fr", "es"]):
                n += 1
                person = make_person(rng, lang, k + n)
                docs.append(("real-%s-%03d" % (split, n), layout, person, split))
    fodt_jobs = {"pdf": [], "docx": []}
    md_jobs = []
    tex_jobs = []
    pending = []
    for doc_id, layout, person, split in docs:
        if args.only and args.only not in doc_id and args.only not in layout:
            continue
        ext = ".docx" if layout.endswith("_docx") else ".pdf"
        dest = os.path.join(files, doc_id + ext)
        base = layout[5:] if layout.startswith("scan_") else layout
        source_dest = dest if base == layout else os.path.join(work, doc_id + "-source.pdf")
        if base.startswith("mcv_"):
            tex_jobs.append((moderncv(person, base[4:]), doc_id, source_dest))
        elif base == "europecv":
            tex_jobs.append((europecv(person), doc_id, source_dest))
        elif base == "tex_table":
            tex_jobs.append((tex_table(person), doc_id, source_dest))
        elif base.startswith("lo_"):
            kind, fmt = base[3:].rsplit("_", 1)
            src = {"tabs": lo_tabs, "table": lo_table, "frame": lo_frame}[kind](person)
            path = os.path.join(work, doc_id + ".fodt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(src)
            fodt_jobs[fmt].append((path, os.path.join(work, doc_id + "." + fmt), source_dest))
        elif base.startswith("pandoc_"):
            md = os.path.join(work, doc_id + ".md")
            with open(md, "w", encoding="utf-8") as f:
                f.write(pandoc_md(person))
            docx = os.path.join(work, doc_id + ".docx")
            run(["pandoc", md, "-f", "markdown", "-t", "docx", "-o", docx])
            if base == "pandoc_docx":
                shutil.copy(docx, source_dest)
            else:
                md_jobs.append((docx, os.path.join(work, doc_id + ".pdf"), source_dest))
        pending.append((doc_id, layout, person, split, dest, source_dest))
        truth = truth_of(person, layout, doc_id, split, os.path.basename(dest))
        with open(os.path.join(args.truth, doc_id + ".json"), "w", encoding="utf-8") as f:
            json.dump(truth, f, ensure_ascii=False, indent=1)
            f.write("\n")
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for done in [pool.submit(latex, src, work, stem, dest) for src, stem, dest in tex_jobs]:
            done.result()
    for fmt, jobs in fodt_jobs.items():
        if jobs:
            soffice([j[0] for j in jobs], fmt, work, profile)
            for _, made, dest in jobs:
                shutil.copy(made, dest)
    if md_jobs:
        soffice([j[0] for j in md_jobs], "pdf", work, profile)
        for _, made, dest in md_jobs:
            shutil.copy(made, dest)
    scans = [(source_dest, dest, work, random.Random(doc_id))
             for doc_id, layout, person, split, dest, source_dest in pending
             if layout.startswith("scan_")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for done in [pool.submit(scan, *job) for job in scans]:
            done.result()
    shutil.rmtree(work, ignore_errors=True)
    print("%d documents in %s, truths in %s" % (len(pending), files, args.truth))


if __name__ == "__main__":
    sys.exit(main())
