// The readers called from several threads at once give each thread the same
// document as one thread alone: the PDF library's set-up, the normaliser's
// tables and the readers' own state are shared safely.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "extract/extract.h"
#include "test_documents.h"

#if defined(__SANITIZE_THREAD__)
// libzip turns each entry's DOS time into a time_t through mktime, and the C
// library's tzset guards its time zone state with a lock of its own that
// ThreadSanitizer cannot see (the C library is not instrumented): the
// strdup and free inside tzset look unsynchronised between threads. GLib,
// under poppler-glib's reading of link annotations, is uninstrumented too:
// its slice allocator's own locks are invisible. Only the interceptors called
// from inside GLib are ignored; the readers' own accesses are still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}
#endif

namespace {

// A folder of its own for the test's files, removed afterwards.
class Folder {
public:
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "extract-threads-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        _path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string write(const std::string& name, const std::string& bytes) const {
        test_documents::write_file(_path / name, bytes);
        return (_path / name).string();
    }

private:
    std::filesystem::path _path;
};

using namespace test_documents;

std::vector<std::string> read_all(const std::string& file, parser::DocumentKind kind) {
    parser::Document doc;
    std::string detail;
    parser::ExtractOptions options;
    options.allow_ocr = false;  // OCR's own threads are the OCR library's business
    std::vector<std::string> out;
    if (parser::extract_document(file, kind, options, doc, detail) != parser::Failure::none) {
        out.push_back("failed: " + detail);
        return out;
    }
    for (const auto& b : doc.blocks) {
        out.push_back("block " + std::to_string(static_cast<int>(b.kind)));
        for (const auto& l : b.lines) out.push_back(l.text);
    }
    return out;
}

TEST(ExtractThreads, ConcurrentReadsMatchASingleRead) {
    Folder dir;
    PdfPage page;
    page.emplace_back("Jos\u00E9 M\u00FCller", 50, 60, 20, true);
    for (int i = 0; i < 8; ++i) {
        page.emplace_back("Left column line " + std::to_string(i), 50, 120 + 14.0 * i, 10);
        page.emplace_back("Right line " + std::to_string(i), 330, 127 + 13.0 * i, 10);
    }
    std::string pdf = dir.write("resume.pdf", text_pdf({page}));
    DocxContent content;
    content.header = {DocxParagraph{"jane@example.org"}};
    content.body = {DocxParagraph{"Jane Doe", "Title"},
                    DocxTable{{{{DocxParagraph{"2019 \u2013 2023"}}, {DocxParagraph{"Engineer"}}}}},
                    DocxTextBox{{DocxParagraph{"Skills"}}, true}};
    std::string docx_file = dir.write("resume.docx", docx(content));

    const std::vector<std::string> pdf_alone = read_all(pdf, parser::DocumentKind::pdf);
    const std::vector<std::string> docx_alone = read_all(docx_file, parser::DocumentKind::docx);
    ASSERT_GT(pdf_alone.size(), 10u);
    ASSERT_GT(docx_alone.size(), 5u);

    constexpr std::size_t THREADS = 6;
    constexpr int ROUNDS = 10;
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                if (read_all(pdf, parser::DocumentKind::pdf) != pdf_alone) ++mismatches[t];
                if (read_all(docx_file, parser::DocumentKind::docx) != docx_alone) ++mismatches[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 0; t < THREADS; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
