// Trust anchors beyond the system store, and the certificate check of login.
#include "synccore/remote/trust.h"

#include <cstdlib>
#include <filesystem>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/fileutil.h"
#include "synccore/remote/http.h"
#include "synccore/remote/transfer.h"

namespace quorvel::http {

namespace {

// A path as it is on disk, so that two names of one file compare equal.
std::string canonical(const std::string& path) {
  // Resolves symbolic links and dot segments for as much of the path as exists, so a file that is
  // missing still gets a comparable key and its absence surfaces later in load(). If resolving
  // fails, the path is compared as written.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Prints the name into a memory BIO. A failed allocation or print gives an empty string, so the
// certificate check goes on without that field.
std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text has to be copied into a string before bio
  // is released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// Hashes the DER form and joins the bytes with colons: 0x0A, 0xFF becomes "0A:FF". SHA-256 has 32
// bytes, so the full text is 64 digits and 31 colons, 95 characters. A failed digest gives an
// empty string.
std::string fingerprintOf(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", md[i]);
  }
  return text;
}

// The slot of an SSL_CTX that holds the CertificateCheck of a check.
int checkIndex() {
  // The static makes the index once per process, with thread-safe initialisation. prepareCheck
  // stores under it and observeVerify looks it up, so both must get the same number.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records the certificate under verification and leaves the verdict as
// OpenSSL reached it.
int observeVerify(int preverified, X509_STORE_CTX* store) {
  // OpenSSL hands the callback just the store context. The way back to the CertificateCheck runs
  // from there to the SSL, to its SSL_CTX, and to the slot prepareCheck filled.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverified;
  auto* check =
      static_cast<CertificateCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), checkIndex()));
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  // OpenSSL may call this several times in one verification, for errors and for the certificates
  // along the chain. The leaf is the same whatever the depth, so the first call records it and
  // seen skips the rest.
  if (check != nullptr && leaf != nullptr && !check->seen) {
    check->seen = true;
    check->subject = nameText(X509_get_subject_name(leaf));
    check->issuer = nameText(X509_get_issuer_name(leaf));
    check->fingerprint = fingerprintOf(leaf);
  }
  // Passing the verdict on unchanged is what keeps this an observer: returning 1 here would accept
  // a certificate that OpenSSL had refused.
  return preverified;
}

// Runs when curl has set up the SSL_CTX of a connection and before the handshake. The error code
// chosen here is the one explainTrustFailure() looks for to bring in the load error.
CURLcode addAnchors(CURL*, void* sslctx, void* arg) {
  const auto* anchors = static_cast<const TrustAnchors*>(arg);
  return anchors->addTo(static_cast<SSL_CTX*>(sslctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CheckContext {
  const TrustAnchors* anchors;
  CertificateCheck* check;
};

CURLcode prepareCheck(CURL*, void* sslctx, void* arg) {
  auto* context = static_cast<CheckContext*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!context->anchors->addTo(ctx)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_ex_data(ctx, checkIndex(), context->check);
  // The mode already in ctx is read back and set again, so installing the callback does not alter
  // whether the peer is verified.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &observeVerify);
  return CURLE_OK;
}

long verifyResultOf(CURL* h) {
  // Starts as X509_V_OK, so a handle that reports nothing is not taken for one lacking an
  // authority.
  long result = X509_V_OK;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &result);
  return result;
}

}  // namespace

std::vector<TrustSource> trustSources(const std::string& configuredFile) {
  std::vector<TrustSource> candidates;
  if (!configuredFile.empty()) candidates.push_back({configuredFile, "ca_file"});
  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') candidates.push_back({value, variable});
  }
  // Starting with the system bundles in seen drops a variable that merely names one of them. After
  // that the first mention of a file wins: with ca_file and SSL_CERT_FILE both naming /a.pem, one
  // source remains, with origin "ca_file".
  std::vector<std::string> seen{canonical(X509_get_default_cert_file()),
                                canonical("/etc/ssl/certs/ca-certificates.crt")};
  std::vector<TrustSource> sources;
  for (TrustSource& source : candidates) {
    const std::string key = canonical(source.path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    sources.push_back(std::move(source));
  }
  return sources;
}

std::shared_ptr<const TrustAnchors> TrustAnchors::load(const std::vector<TrustSource>& sources) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<TrustAnchors> anchors(new TrustAnchors());
  for (const TrustSource& source : sources) {
    auto text = readFile(source.path);
    if (!text) {
      anchors->loadError_ =
          Error::wrap(fmt::format("the CA file {} ({}) cannot be read", source.path, source.origin),
                      text.error());
      return anchors;
    }
    // The BIO reads text's memory without copying it, so text must stay alive until the parsing
    // loop is done.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    // Counted per source, so that a file without certificates is reported even when an earlier
    // file supplied some.
    const size_t before = anchors->certificates_.size();
    // The returned certificate belongs to the caller; certificates_ holds it until the destructor
    // frees it.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      anchors->certificates_.push_back(cert);
    }
    ERR_clear_error();  // the end of the input reads as an error
    if (anchors->certificates_.size() == before) {
      anchors->loadError_ = errorf("the CA file {} ({}) holds no certificate in PEM form",
                                   source.path, source.origin);
      return anchors;
    }
  }
  return anchors;
}

TrustAnchors::~TrustAnchors() {
  // A store that took a certificate in addTo() holds its own reference, so this releases just the
  // one owned here.
  for (X509* cert : certificates_) X509_free(cert);
}

Result<> TrustAnchors::addTo(ssl_ctx_st* ctx) const {
  // Checked before anything is added: certificates_ may hold those of sources read before the
  // failing one, and they must not be used on their own.
  if (loadError_) return fail(*loadError_);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : certificates_) {
    // A certificate the store holds already is no failure.
    if (X509_STORE_add_cert(store, cert) != 1) {
      // An error left in the thread's queue could be mistaken for the failure of a later TLS call.
      ERR_clear_error();
    }
  }
  return {};
}

void useTrustAnchors(void* curlHandle, const TrustAnchors& anchors) {
  CURL* h = static_cast<CURL*>(curlHandle);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addAnchors);
  // curl keeps this pointer and no copy, and addAnchors reads through it at connection time.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &anchors);
}

bool lacksTrustedAuthority(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

Error explainTrustFailure(Error failure, int curlCode, void* curlHandle,
                          const TrustAnchors& anchors) {
  if (curlCode == CURLE_SSL_CACERT_BADFILE && anchors.loadError()) {
    const std::string& message = failure.message();
    return Error::wrap(message.substr(0, message.find(": ")), *anchors.loadError());
  }
  // The curl code alone also covers a wrong host name or an expired certificate, so the OpenSSL
  // result decides whether the hint about ca_file applies.
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION &&
      lacksTrustedAuthority(verifyResultOf(static_cast<CURL*>(curlHandle)))) {
    return Error(fmt::format("{}; {}", failure.message(), kUntrustedCertificateHint),
                 failure.code());
  }
  return failure;
}

Result<CertificateCheck> checkServerCertificate(const std::string& url, const Options& options) {
  const std::shared_ptr<const TrustAnchors> anchors =
      TrustAnchors::load(trustSources(options.caFile));
  // Failing here reports the unreadable file itself, before any connection is tried.
  if (anchors->loadError()) return fail(*anchors->loadError());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail(Error("http: cannot create a transfer"));
  CURL* h = handle.get();
  CertificateCheck check;
  // Both pointers refer to locals of this function, which outlive the curl_easy_perform() call
  // that uses them.
  CheckContext context{anchors.get(), &check};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Stops once the connection and TLS handshake are done, so no HTTP request is sent.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &prepareCheck);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &context);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    check.trusted = true;
    return check;
  }
  // curl's buffer has the more specific text but can stay empty; the general text for the code
  // then stands in.
  const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Any other failure says nothing about trust, so it becomes an error. A refused certificate goes
  // on below and is returned as a result.
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return fail(errorf("connect to {}: {}", url, detail));
  check.problem = detail;
  check.lacksAuthority = lacksTrustedAuthority(verifyResultOf(h));
  return check;
}

}  // namespace quorvel::http
