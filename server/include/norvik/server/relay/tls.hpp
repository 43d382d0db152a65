// TLS material of the relay's HTTPS listener: the certificate chain and key read from PEM files,
// the server settings they are installed in, and the certificate resolver that ACME fills (the
// current certificate, and the TLS-ALPN-01 challenge certificates). Used by the relay start, the
// relay server and the ACME client.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#include "norvik/server/core/error.hpp"

namespace norvik::server::relay {

namespace ssl = boost::asio::ssl;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::shared_ptr<X509>;
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
X509Ptr own(X509* x);
PkeyPtr own(EVP_PKEY* k);

// The ALPN protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view acme_tls_alpn = "acme-tls/1";

// A certificate chain (leaf first) with the leaf's private key.
struct CertifiedKey {
    std::vector<X509Ptr> chain;
    PkeyPtr key;
};

// Server settings of an HTTPS listener: TLS 1.2 and 1.3, no client authentication.
struct TlsSettings {
    std::shared_ptr<ssl::context> context;
};

// The reason text of the oldest OpenSSL error queued on this thread, or `fallback`; the queue is
// emptied.
std::string openssl_error_text(std::string_view fallback = "unknown TLS library error");

// Fresh server settings; "tls protocol versions: ..." when the TLS library cannot make them.
Result<TlsSettings> new_tls_server_settings();

// The whole content of a file; the error is the operating system's text of the failure to open
// or to read it (a directory fails to read).
Result<std::string> read_text_file(const std::filesystem::path& path);

// Every CERTIFICATE block of a PEM text, in order; other blocks are skipped. The error is the
// PEM reader's text.
Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem);
// The first private-key block (PKCS#8, PKCS#1 or SEC1) of a PEM text.
Result<PkeyPtr> parse_pem_private_key(std::string_view pem);
std::string certificate_pem(const std::vector<X509Ptr>& chain);
std::string private_key_pem(const EVP_PKEY& key);

// The certificate chain and key of the TLS-files mode installed as the single server
// certificate. Each error is one flat text: "cannot open certificate ", "cannot parse
// certificate ", "cannot read private key ", "tls protocol versions: " or "tls certificate/key
// mismatch: " with the cause.
Result<TlsSettings> load_relay_tls(const std::filesystem::path& cert_file,
                                   const std::filesystem::path& key_file);

// Chooses the certificate of each handshake on a context it is installed on: the challenge
// certificate of the requested name when the client offers only "acme-tls/1", else the current
// certificate. Thread-safe; the ACME client replaces certificates while the listener runs.
class CertResolver {
  public:
    // Installs the resolver's callbacks; the resolver must outlive the context.
    void install(ssl::context& context);

    void set_current(std::shared_ptr<const CertifiedKey> cert);
    std::shared_ptr<const CertifiedKey> current() const;
    void set_challenge(const std::string& name, std::shared_ptr<const CertifiedKey> cert);
    void clear_challenge(const std::string& name);

    // For the callbacks.
    std::shared_ptr<const CertifiedKey> challenge(const std::string& name) const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const CertifiedKey> current_;
    std::map<std::string, std::shared_ptr<const CertifiedKey>, std::less<>> challenges_;
};

// True when the handshake of `ssl` answered a TLS-ALPN-01 challenge; such a connection carries
// no application data.
bool is_acme_challenge_handshake(const SSL* ssl);

}  // namespace norvik::server::relay
