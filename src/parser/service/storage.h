#pragma once
// Where received resumes are kept. An upload is written, while it streams in,
// to a temporary file inside the storage folder and hashed (SHA-256) on the
// way; only a document that parsed is moved to its lasting name, which is its
// hash and the extension of its sniffed kind. The name the client sent never
// reaches the file system, and a reader never sees a half-written file under
// a lasting name (the move is a rename within one folder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace parser {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Removes the temporary files in `storage_dir` that nothing has written for
// `age`: left by uploads that an earlier end of the service (a kill, a crash)
// cut off. Kept files are never touched. Returns how many went.
int remove_stale_incoming(const std::filesystem::path& storage_dir, std::chrono::seconds age);

class IncomingFile {
public:
    // Creates the temporary file in `storage_dir` (which must exist). Throws
    // std::system_error when it cannot be made.
    explicit IncomingFile(const std::filesystem::path& storage_dir);
    // Removes the temporary file unless it was kept.
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Appends and hashes; false when the disk refuses the bytes.
    bool write(const char* data, std::size_t size);
    // Flushes the file to disk and returns the hash of everything written.
    // False when the flush fails.
    bool finish(std::string& hash_hex);

    const std::filesystem::path& path() const { return _path; }
    std::uint64_t size() const { return _size; }

    // Renames the finished file to `storage_dir`/`hash_hex``extension` and
    // returns that path; a file already there holds the same bytes and is
    // replaced. Throws std::system_error.
    std::filesystem::path keep_as(const std::string& hash_hex, const std::string& extension);

private:
    struct Hasher;
    std::filesystem::path _dir;
    std::filesystem::path _path;
    int _fd = -1;
    std::uint64_t _size = 0;
    bool _kept = false;
    std::unique_ptr<Hasher> _hasher;
};

}  // namespace parser
