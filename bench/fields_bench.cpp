// The field parser alone: each document of a corpus folder is read once (no
// OCR: scanned pages are left out), then its Document is turned into the
// parsed resume record many times. Prints the median and the slowest
// document's time per record.
//
//   fields_bench [CORPUS_DIR] [ROUNDS]   default: the corpus beside the source tree
//                                        or RESUME_CORPUS_DIR; 50 rounds
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extract/document.h"
#include "extract/extract.h"
#include "fields/fields.h"
#include "parser.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    fs::path corpus = RESUME_CORPUS_DEFAULT;
    if (const char* env = std::getenv("RESUME_CORPUS_DIR")) corpus = env;
    if (argc > 1) corpus = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    std::error_code ec;
    if (!fs::is_directory(corpus, ec)) {
        std::fprintf(stderr, "fields_bench: no folder %s\n", corpus.string().c_str());
        return 2;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::vector<parser::Document> documents;
    std::size_t lines = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::array<char, 8192> head{};
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        const auto kind = parser::sniff_document_kind(
            std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
        parser::ExtractOptions options;
        options.allow_ocr = false;
        parser::Document document;
        std::string detail;
        if (parser::extract_document(file, kind, options, document, detail) !=
            parser::Failure::none)
            continue;
        for (const auto& block : document.blocks) lines += block.lines.size();
        documents.push_back(std::move(document));
    }
    if (documents.empty()) {
        std::fprintf(stderr, "fields_bench: no readable document in %s\n", corpus.string().c_str());
        return 1;
    }
    parser::FieldOptions options;
    options.reference_month = "2026-12";
    // The taxonomy and the word lists are built on first use.
    (void)parser::parse_fields(documents.front(), options);

    std::vector<double> per_document;
    for (const auto& document : documents) {
        const auto start = Clock::now();
        std::size_t keys = 0;
        for (int r = 0; r < rounds; ++r) keys += parser::parse_fields(document, options).size();
        const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
        if (keys == 0) return 1;
        per_document.push_back(spent.count() / rounds);
    }
    std::sort(per_document.begin(), per_document.end());
    const double median = per_document[per_document.size() / 2];
    std::printf("field parser: %zu documents (%zu lines), %d rounds each\n", documents.size(),
                lines, rounds);
    std::printf("  median %.0f us per record, fastest %.0f us, slowest %.0f us\n", median,
                per_document.front(), per_document.back());
    return 0;
}
