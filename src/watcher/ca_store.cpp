#include "ca_store.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace watcher {

namespace {

// The bundle's path and the identity of the file behind it (device, inode,
// size, modification time): a new path, a replaced file or one written anew
// gives a new key.
std::string _bundle_key(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return path + "\n(no file)";
    }
    return path + "\n" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

// The parsed store of the bundle as it was at its last change. Never
// destroyed: event threads may still set up connections while the process
// exits.
class SharedStore {
public:
    static SharedStore& instance() {
        static auto& shared = *new SharedStore;
        return shared;
    }

    // A new reference to the store of the bundle as it now is, or null when
    // the bundle cannot be read or holds no certificate. Uploads that find
    // the bundle changed at the same moment wait for the one parse.
    X509_STORE* get(const std::string& path) {
        const std::string key = _bundle_key(path);
        const std::lock_guard<std::mutex> guard(_lock);
        if (!_parsed || key != _key) {
            X509_STORE* fresh = _parse(path);
            if (_store != nullptr) {
                X509_STORE_free(_store);  // connections that use it hold their own references
            }
            _store = fresh;
            _key = key;
            _parsed = true;
        }
        if (_store == nullptr || X509_STORE_up_ref(_store) != 1) {
            return nullptr;
        }
        return _store;
    }

private:
    static X509_STORE* _parse(const std::string& path) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            return nullptr;
        }
        if (X509_STORE_load_file(store, path.c_str()) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        // As libcurl sets up a store of its own: an intermediate certificate
        // in the bundle is a trust anchor too.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    std::mutex _lock;
    bool _parsed = false;
    std::string _key;
    X509_STORE* _store = nullptr;
};

// libcurl calls this with the TLS context of each new connection, after its
// own set-up of the context and before the handshake.
CURLcode _use_shared_store(CURL*, void* ssl_ctx, void* bundle_path) {
    X509_STORE* store = SharedStore::instance().get(*static_cast<const std::string*>(bundle_path));
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes over the reference, and frees the store it had.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

}  // namespace

std::string ca_bundle_path() {
    const char* ca_bundle = std::getenv("CURL_CA_BUNDLE");
    if (ca_bundle != nullptr && *ca_bundle != '\0') {
        return ca_bundle;
    }
    static const std::string& fallback = *new std::string([] {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(),
                                                                  &curl_easy_cleanup);
        char* path = nullptr;
        if (probe) {
            curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path);
        }
        return std::string(path != nullptr ? path : "");
    }());
    return fallback;
}

bool trust_ca_bundle(CURL* handle, const std::string& bundle_path) {
    if (bundle_path.empty()) {
        return true;
    }
    // On Debian the default certificate folder holds the same authorities as
    // the bundle; the bundle alone is the trust.
    if (curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
        return false;
    }
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &_use_shared_store) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &bundle_path) == CURLE_OK) {
        // libcurl would otherwise read its default bundle into each context.
        return curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    }
    // A TLS library without context call-backs reads the bundle itself.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    return curl_easy_setopt(handle, CURLOPT_CAINFO, bundle_path.c_str()) == CURLE_OK;
}

}  // namespace watcher
