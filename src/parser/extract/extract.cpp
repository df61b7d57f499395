#include <algorithm>
#include <fstream>

#include "extract.h"

namespace parser {

namespace {

// An encrypted Word document is not a zip archive at all but a compound file
// (the old Office container) holding the encrypted package; a plain compound
// file is an old binary .doc, which is not read here.
bool is_encrypted_office_file(const std::string& head) {
    if (head.compare(0, 8, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) != 0) {
        return false;
    }
    static const std::string name = [] {
        std::string s;
        for (char c : std::string("EncryptedPackage")) {
            s += c;
            s += '\0';
        }
        return s;
    }();
    return head.find(name) != std::string::npos;
}

std::string read_head(const std::filesystem::path& file, std::size_t size) {
    std::error_code error;
    std::uintmax_t file_size = std::filesystem::file_size(file, error);
    if (!error) {
        size = static_cast<std::size_t>(std::min<std::uintmax_t>(size, file_size));
    }
    std::ifstream in(file, std::ios::binary);
    std::string head(size, '\0');
    in.read(head.data(), static_cast<std::streamsize>(size));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

}  // namespace

Failure extract_document(const std::filesystem::path& file, DocumentKind kind,
                         const ExtractOptions& options, Document& out, std::string& detail) {
    out = Document{};
    detail.clear();
    if (kind == DocumentKind::unknown) {
        std::string head = read_head(file, 64 * 1024);
        kind = sniff_document_kind(head);
        if (kind == DocumentKind::unknown) {
            // The directory of a compound file may sit anywhere in it, so the
            // whole file is searched (uploads are a few MiB at most).
            if (head.size() == 64 * 1024) {
                head = read_head(file, 64 * 1024 * 1024);
            }
            if (is_encrypted_office_file(head)) {
                detail = "the document is password-protected";
                return Failure::encrypted;
            }
            detail = "the file is neither a PDF nor a DOCX document";
            return Failure::unsupported_format;
        }
    }
    Failure failure = kind == DocumentKind::pdf ? extract_pdf(file, options, out, detail)
                                                : extract_docx(file, options, out, detail);
    if (failure != Failure::none) {
        out = Document{};
    }
    return failure;
}

}  // namespace parser
