#pragma once
// Where received resumes are kept. An upload is written, while it streams in,
// to a temporary file inside the storage folder and hashed (SHA-256) on the
// way; only a document that parsed is moved to its lasting name, which is its
// hash and the extension of its sniffed kind. The name the client sent never
// reaches the file system, and a reader never sees a half-written file under
// a lasting name (the lasting name is a hard link made within one folder).
//
// A temporary file is locked (flock) by its upload for as long as the upload
// lives, so that a service starting on the same folder tells the files of
// uploads in progress, its own or another service's, from those of uploads
// cut off by a kill. A lasting name made for an upload whose save then
// failed goes with the upload: a kept file exists only for a stored row.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace parser {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Removes the temporary files in `storage_dir` that no live upload holds:
// left by uploads that an end of their service (a kill, a crash) cut off.
// Files of uploads in progress, of this or another service on the same
// folder, and kept files are never touched. Returns how many went.
int remove_abandoned_incoming(const std::filesystem::path& storage_dir);

class IncomingFile {
public:
    // Creates and locks the temporary file in `storage_dir` (which must
    // exist). Throws std::system_error when it cannot be made.
    explicit IncomingFile(const std::filesystem::path& storage_dir);
    // Removes the temporary file, and the lasting name made by keep_as()
    // unless settle() was called.
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Appends and hashes; false when the disk refuses the bytes.
    bool write(const char* data, std::size_t size);
    // Flushes the file to disk and returns the hash of everything written.
    // False when the flush fails. The file stays open and locked.
    bool finish(std::string& hash_hex);

    const std::filesystem::path& path() const { return _path; }
    std::uint64_t size() const { return _size; }

    // Gives the finished file its lasting name `storage_dir`/`hash_hex`
    // `extension` and returns that path. A file already there holds the
    // same bytes (an earlier or a concurrent upload of them) and stays as
    // it is. Throws std::system_error.
    std::filesystem::path keep_as(const std::string& hash_hex, const std::string& extension);
    // The kept file belongs to a stored row: it outlives this object.
    void settle() { _settled = true; }

private:
    struct Hasher;
    std::filesystem::path _dir;
    std::filesystem::path _path;
    int _fd = -1;
    std::uint64_t _size = 0;
    std::filesystem::path _kept;
    // The lasting name was made by this upload (not there before it).
    bool _made_kept = false;
    bool _settled = false;
    std::unique_ptr<Hasher> _hasher;
};

}  // namespace parser
