#include "storage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int remove_abandoned_incoming(const std::filesystem::path& storage_dir) {
    std::error_code error;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(storage_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(INCOMING_PREFIX, 0) != 0 || !entry.is_regular_file(error)) {
            continue;
        }
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // A live upload holds its lock; a file whose upload is gone is free.
        // The name must still lead to the file locked here: an upload that
        // lost its file to this test between making and locking it makes a
        // new one (see the constructor).
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            ::lstat(entry.path().c_str(), &named) == 0 && same_file(opened, named) &&
            ::unlink(entry.path().c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

IncomingFile::IncomingFile(const std::filesystem::path& storage_dir)
    : _dir(storage_dir), _hasher(std::make_unique<Hasher>()) {
    // A leading dot keeps half-received files apart from the kept ones, whose
    // names are plain hashes.
    while (true) {
        std::string pattern = (storage_dir / (std::string(INCOMING_PREFIX) + "XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a file in " + storage_dir.string());
        }
        // Between making the file and locking it, a service starting on this
        // folder may take it for abandoned and remove it; its name then leads
        // elsewhere, and a fresh file is made.
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0) {
            const int cause = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            throw std::system_error(cause, std::generic_category(),
                                    "cannot lock a file in " + storage_dir.string());
        }
        if (::lstat(pattern.c_str(), &named) == 0 && same_file(opened, named)) {
            _fd = fd;
            _path = pattern;
            return;
        }
        ::close(fd);
    }
}

IncomingFile::~IncomingFile() {
    if (!_kept.empty() && _made_kept && !_settled) {
        ::unlink(_kept.c_str());
    }
    // Unlinked before the lock goes with the descriptor, so that no other
    // service ever finds the name unlocked while this upload lives.
    ::unlink(_path.c_str());
    if (_fd >= 0) {
        ::close(_fd);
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
    return ::fsync(_fd) == 0;
}

std::filesystem::path IncomingFile::keep_as(const std::string& hash_hex,
                                            const std::string& extension) {
    const std::filesystem::path target = _dir / (hash_hex + extension);
    if (::link(_path.c_str(), target.c_str()) == 0) {
        _made_kept = true;
    } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "cannot keep the upload");
    }
    _kept = target;
    // The stored row will name this file, so its name must reach the disk
    // before the row does: after a power cut the row never points at nothing.
    const int dir = ::open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int cause = errno;
    if (dir >= 0) {
        ::close(dir);
    }
    if (!synced) {
        throw std::system_error(cause, std::generic_category(), "cannot keep the upload");
    }
    return target;
}

}  // namespace parser
