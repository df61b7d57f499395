// The certificate authorities that uploads trust, parsed once per process.
//
// Parsing the system's bundle (about 145 certificates) costs tens of
// milliseconds of CPU, and parses that run at once contend for OpenSSL's
// locks, so a burst of uploads that each parsed it would take minutes and
// hundreds of megabytes. The bundle is parsed instead into one X509_STORE that
// the TLS context of every upload shares (libcurl's CURLOPT_SSL_CTX_FUNCTION).
// The store is kept while the bundle file is unchanged (same path, device,
// inode, size and modification time) and parsed anew at the first upload that
// finds it changed; a bundle that cannot be parsed fails each handshake, as
// libcurl's own reading of a bad bundle does.
#pragma once

#include <curl/curl.h>

#include <string>

namespace watcher {

// The bundle that verification trusts: CURL_CA_BUNDLE when set, else
// libcurl's own default bundle; empty when there is neither.
std::string ca_bundle_path();

// Makes `handle` verify its peer against the shared store of `bundle_path`,
// and against nothing else (no certificate folder besides it). With an empty
// path the handle keeps libcurl's defaults. The store is looked up (and parsed
// when needed) when a TLS connection is set up, not before. False when the
// options cannot be set.
bool trust_ca_bundle(CURL* handle, const std::string& bundle_path);

}  // namespace watcher
