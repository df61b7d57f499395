#include "storage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

namespace parser {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2u);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

struct IncomingFile::Hasher {
    Hasher() : context(EVP_MD_CTX_new()) {
        if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Hasher() { EVP_MD_CTX_free(context); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    EVP_MD_CTX* context;
};

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return to_hex(digest, length);
}

namespace {

constexpr std::string_view INCOMING_PREFIX = ".incoming-";

}  // namespace

int remove_stale_incoming(const std::filesystem::path& storage_dir, std::chrono::seconds age) {
    std::error_code error;
    const auto now = std::filesystem::file_time_type::clock::now();
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(storage_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(INCOMING_PREFIX, 0) != 0 || !entry.is_regular_file(error)) {
            continue;
        }
        const auto written = entry.last_write_time(error);
        if (!error && now - written > age && std::filesystem::remove(entry.path(), error)) {
            ++removed;
        }
    }
    return removed;
}

IncomingFile::IncomingFile(const std::filesystem::path& storage_dir)
    : _dir(storage_dir), _hasher(std::make_unique<Hasher>()) {
    // A leading dot keeps half-received files apart from the kept ones, whose
    // names are plain hashes.
    std::string pattern = (storage_dir / (std::string(INCOMING_PREFIX) + "XXXXXX")).string();
    _fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (_fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a file in " + storage_dir.string());
    }
    _path = pattern;
}

IncomingFile::~IncomingFile() {
    if (_fd >= 0) {
        ::close(_fd);
    }
    if (!_kept) {
        ::unlink(_path.c_str());
    }
}

bool IncomingFile::write(const char* data, std::size_t size) {
    if (_fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(_fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    _size += size;
    return EVP_DigestUpdate(_hasher->context, data, size) == 1;
}

bool IncomingFile::finish(std::string& hash_hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (_fd < 0 || EVP_DigestFinal_ex(_hasher->context, digest, &length) != 1) {
        return false;
    }
    hash_hex = to_hex(digest, length);
    const bool synced = ::fsync(_fd) == 0;
    const bool closed = ::close(_fd) == 0;
    _fd = -1;
    return synced && closed;
}

std::filesystem::path IncomingFile::keep_as(const std::string& hash_hex,
                                            const std::string& extension) {
    const std::filesystem::path target = _dir / (hash_hex + extension);
    if (::rename(_path.c_str(), target.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot keep the upload");
    }
    _kept = true;
    return target;
}

}  // namespace parser
