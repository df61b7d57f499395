// A certificate authority and a server certificate for 127.0.0.1, made at
// test time with OpenSSL, written as PEM files into a temporary folder.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "test_support.h"

namespace test_support {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed OpenSSL or file step into an exception naming that step, so no half-made
// certificate is handed to a test.
void _check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test TLS set-up failed: ") + what);
    }
}

Key _new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    _check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Builds one extension from its text form. The context supplies the issuer and subject
// certificates, from which values such as "hash" are computed, so the fields they depend on must
// be set beforehand. X509_add_ext stores a copy, hence the free afterwards; -1 appends it.
void _add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    _check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed certificate, for which `issuer_key` must be the
// certificate's own key. Otherwise `issuer_key` must belong to `issuer`, or verification of the
// signature fails.
Cert _make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                bool is_ca, long serial) {
    Cert cert(X509_new(), &X509_free);
    _check(cert != nullptr, "X509_new");
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences. The end is 7 * 24 * 3600 =
    // 604800 seconds from now, one week.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    // The subject has to be filled in before this, because a self-signed certificate copies its
    // own subject as issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // "hash" is computed from the public key, so the key must already be set. The authority's
    // identifier made here is what "keyid:always" copies into the server certificate, and that
    // step fails if the issuer has none.
    _add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        _add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (is_ca) {
        _add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        _add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        _add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        _add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        _add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        _add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, or 0 on failure.
    _check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

void _write_cert(const std::string& path, X509* cert) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    _check(file != nullptr, "open certificate file");
    const int ok = PEM_write_X509(file, cert);
    // The file is closed before the result is checked, so a throw does not leak the handle.
    std::fclose(file);
    _check(ok == 1, "PEM_write_X509");
}

void _write_key(const std::string& path, EVP_PKEY* key) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    _check(file != nullptr, "open key file");
    // Without a cipher and passphrase the key is written unencrypted, so a server can load it
    // without a prompt.
    const int ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    _check(ok == 1, "PEM_write_PrivateKey");
}

// Creates a self-signed authority, has it sign a server certificate with a separate key, and
// writes three files. The authority's own key is never written and is freed on return, so nothing
// more can be signed by it later.
TlsFiles _make_tls(const std::string& label) {
    // Lives until the process ends; the files must stay while servers run.
    static auto& dirs = *new std::vector<std::unique_ptr<TempDir>>;
    dirs.push_back(std::make_unique<TempDir>());
    const std::filesystem::path& dir = dirs.back()->path();
    Key ca_key = _new_key();
    // The label keeps the authorities' names apart, "Trusted Test CA" and "Untrusted Test CA", and
    // each call also makes new keys. Serials 1 and 2 differ because an issuer must not use one
    // twice.
    Cert ca =
        _make_cert(ca_key.get(), (label + " Test CA").c_str(), nullptr, ca_key.get(), true, 1);
    Key server_key = _new_key();
    Cert server = _make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
    TlsFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                   (dir / "server.key").string()};
    _write_cert(files.ca_cert, ca.get());
    _write_cert(files.server_cert, server.get());
    _write_key(files.server_key, server_key.get());
    return files;
}

}  // namespace

// The static is initialised once even when several threads call together; if creation throws, the
// next call tries again. The object is never destroyed, so its paths can still be read during
// program exit.
const TlsFiles& test_tls() {
    static const auto& files = *new TlsFiles(_make_tls("Trusted"));
    return files;
}

const TlsFiles& untrusted_tls() {
    static const auto& files = *new TlsFiles(_make_tls("Untrusted"));
    return files;
}

void trust_test_ca() {
    static std::once_flag once;
    // Only the first call changes the environment. A test that alters CURL_CA_BUNDLE later can't
    // restore it by calling this again.
    std::call_once(once, [] {
        ::setenv("CURL_CA_BUNDLE", test_tls().ca_cert.c_str(), 1);
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
        ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    });
}

}  // namespace test_support
