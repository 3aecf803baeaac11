// Certificate authorities trusted for the server beyond the system store,
// for the REST client (http.cpp) and the notification channel
// (ws_connection.cpp) alike, and a look at the certificate a server shows.
//
// The anchors come from the configured CA file (the ca_file key of the
// configuration) and from the files named by SSL_CERT_FILE and
// CURL_CA_BUNDLE. They are added to the system store, never put in its
// place, and verification of the peer and its host name stays on whatever
// they hold.
//
// Thread-safety: a loaded TrustAnchors is immutable and may be used from
// any thread; checkServerCertificate() keeps no shared state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct x509_st;     // OpenSSL's X509

namespace quorvel::http {

struct Options;

// The text added to a refused certificate's error: where to make it trusted.
inline constexpr const char* kUntrustedCertificateHint =
    "the server's certificate is not trusted here: set ca_file in the configuration to a PEM "
    "file with the certificate of its authority, or run 'quorvel login' again";

// One file of trusted certificates and where its name came from: "ca_file",
// "SSL_CERT_FILE" or "CURL_CA_BUNDLE".
struct TrustSource {
  std::string path;
  std::string origin;
};

// The configured file (none when empty), then the files of SSL_CERT_FILE and
// CURL_CA_BUNDLE when set: each path once, and none that is the system
// bundle itself (it is trusted anyway).
std::vector<TrustSource> trustSources(const std::string& configuredFile);

class TrustAnchors {
 public:
  // Reads every certificate of every source (PEM). A source that cannot be
  // read or holds no certificate gives anchors that carry the error, saying
  // which file and from where, instead of certificates; every connection
  // made with them then fails with it.
  static std::shared_ptr<const TrustAnchors> load(const std::vector<TrustSource>& sources);
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Why the anchors could not be read; nothing when they were.
  const std::optional<Error>& loadError() const { return loadError_; }
  // Adds the certificates to ctx's store, beside what it trusts already.
  // Fails with loadError().
  Result<> addTo(ssl_ctx_st* ctx) const;

 private:
  TrustAnchors() = default;
  std::vector<x509_st*> certificates_;
  std::optional<Error> loadError_;
};

// Makes every connection of a curl handle (a CURL*) add anchors to its
// trust store; anchors must outlive the handle's transfers. A connection
// fails with CURLE_SSL_CACERT_BADFILE when they could not be read.
void useTrustAnchors(void* curlHandle, const TrustAnchors& anchors);

// Whether a certificate refused with this OpenSSL verification result
// (X509_V_ERR_...) lacks only a trusted authority, which a CA file can
// give: an unknown or self-signed issuer. A wrong host name, an expired
// certificate and the like are not.
bool lacksTrustedAuthority(long verifyResult);

// A transport error of curl (its code, curlCode, on curlHandle, a CURL*)
// said for the user: with the anchors' load error when they could not be
// read, and with kUntrustedCertificateHint when the certificate lacks a
// trusted authority. Others stay as they are.
Error explainTrustFailure(Error failure, int curlCode, void* curlHandle,
                          const TrustAnchors& anchors);

// What a server showed at the TLS handshake and whether it was trusted.
struct CertificateCheck {
  bool trusted = false;
  std::string problem;          // the handshake's error when not trusted
  bool lacksAuthority = false;  // not trusted, and a CA file could mend it
  bool seen = false;            // a certificate was shown (the fields below)
  std::string subject;          // RFC 2253, such as "CN=sync.example.com,O=Example"
  std::string issuer;           // likewise
  std::string fingerprint;      // SHA-256 of the DER form, "AB:CD:..." in upper case
};

// Connects to the host of an https URL as every exchange of the REST client
// does (its proxies and trust anchors, peer and host name verified) and
// reports the server's certificate. An untrusted certificate is an answer,
// not an error; fails when the connection itself fails (the server cannot be
// reached, the anchors cannot be read), with curl's description.
Result<CertificateCheck> checkServerCertificate(const std::string& url, const Options& options);

}  // namespace quorvel::http
