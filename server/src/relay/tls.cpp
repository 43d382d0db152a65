/*
 * Turns PEM text into OpenSSL certificates and keys, builds server TLS contexts, and chooses a
 * certificate for each handshake. A context gets its certificate in one of two ways:
 * load_relay_tls installs a chain from files once, while CertResolver::install hooks callbacks
 * that pick one when a client hello arrives. In the second way the client hello callback runs
 * before the ALPN callback and leaves a mark on the SSL object, which the ALPN callback and
 * is_acme_challenge_handshake read later. Failure texts come from OpenSSL's per-thread error
 * queue, so it is cleared before work whose errors are reported.
 */
#include "norvik/server/relay/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace norvik::server::relay {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's memory without copying it, so `text` must outlive the BIO.
BioPtr memory_bio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out before the BIO
// is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

struct PemBlock {
    std::string name;
    std::vector<unsigned char> der;
};

// The next PEM block, or nullopt at the end of the text; a malformed block is an error.
Result<std::optional<PemBlock>> next_pem_block(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    // A stale error left in the queue could otherwise be taken for the outcome of this read.
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &size) != 1) {
        unsigned long e = ERR_peek_last_error();
        // PEM_read_bio also fails at a normal end of text, with "no start line" as the reason.
        // Text without any PEM block ends the same way, so callers see no blocks rather than an
        // error.
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return std::optional<PemBlock>();
        }
        return fail(openssl_error_text("malformed PEM"));
    }
    PemBlock block{name, std::vector<unsigned char>(data, data + size)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemBlock>(std::move(block));
}

// Returns -1 for a block that is no private key, which is distinct from EVP_PKEY_NONE (0). An "EC
// PARAMETERS" block ahead of an EC key is skipped this way.
int private_key_type(std::string_view block_name) {
    if (block_name == "PRIVATE KEY") return EVP_PKEY_NONE;  // PKCS#8: the type is inside
    if (block_name == "RSA PRIVATE KEY") return EVP_PKEY_RSA;
    if (block_name == "EC PRIVATE KEY") return EVP_PKEY_EC;
    return -1;
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string text;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        auto n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A directory opens, and fails here with EISDIR.
            int error = errno;
            ::close(fd);
            // The saved value is used because close may have changed errno.
            return fail(std::strerror(error));
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

X509Ptr own(X509* x) {
    return X509Ptr(x, X509Free{});
}
PkeyPtr own(EVP_PKEY* k) {
    return PkeyPtr(k, PkeyFree{});
}

// Reports the oldest queued error and drops the rest, so a second call finds an empty queue and
// returns its fallback. An error without a reason string is given in OpenSSL's numeric form.
std::string openssl_error_text(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(e);
    if (reason) return reason;
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    return buffer;
}

Result<TlsSettings> new_tls_server_settings() {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) return fail("tls protocol versions: " + openssl_error_text());
    // The context takes ownership of the raw handle, so the early return below frees it too.
    auto context = std::make_shared<ssl::context>(raw);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
        return fail("tls protocol versions: " + openssl_error_text());
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    return TlsSettings{std::move(context)};
}

// Keeps the order of the text, and one malformed block fails the whole parse. Text without
// certificates gives an empty chain, not an error, so the caller must check for that.
Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem) {
    auto bio = memory_bio(pem);
    std::vector<X509Ptr> chain;
    for (;;) {
        auto block = next_pem_block(bio.get());
        if (!block) return std::unexpected(block.error());
        if (!*block) return chain;
        if ((*block)->name != "CERTIFICATE" && (*block)->name != "X509 CERTIFICATE") continue;
        const unsigned char* p = (*block)->der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>((*block)->der.size()));
        if (!cert) return fail(openssl_error_text("malformed certificate"));
        chain.push_back(own(cert));
    }
}

// The first private key block decides the result, and blocks of other kinds before it are skipped,
// so a file that also holds certificates works.
Result<PkeyPtr> parse_pem_private_key(std::string_view pem) {
    auto bio = memory_bio(pem);
    for (;;) {
        auto block = next_pem_block(bio.get());
        if (!block) return std::unexpected(block.error());
        if (!*block) return fail("no private key block found");
        int type = private_key_type((*block)->name);
        if (type < 0) continue;
        const unsigned char* p = (*block)->der.data();
        long size = static_cast<long>((*block)->der.size());
        EVP_PKEY* key = type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, size)
                                              : d2i_PrivateKey(type, nullptr, &p, size);
        if (!key) return fail(openssl_error_text("malformed private key"));
        return own(key);
    }
}

std::string certificate_pem(const std::vector<X509Ptr>& chain) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    for (const auto& cert : chain)
        PEM_write_bio_X509(bio.get(), cert.get());
    return bio_text(bio.get());
}

// No cipher is passed, so the returned text holds the key unencrypted, as a "PRIVATE KEY" block
// that parse_pem_private_key can read back.
std::string private_key_pem(const EVP_PKEY& key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
}

Result<TlsSettings> load_relay_tls(const std::filesystem::path& cert_file,
                                   const std::filesystem::path& key_file) {
    auto cert_text = read_text_file(cert_file);
    if (!cert_text)
        return fail("cannot open certificate " + cert_file.string() + ": " +
                    cert_text.error().message());
    auto chain = parse_pem_certificates(*cert_text);
    if (!chain)
        return fail("cannot parse certificate " + cert_file.string() + ": " +
                    chain.error().message());
    auto key_text = read_text_file(key_file);
    // A read error is carried into `key`, so that reading and parsing failures share the message
    // below.
    auto key = key_text ? parse_pem_private_key(*key_text)
                        : Result<PkeyPtr>(std::unexpected(key_text.error()));
    if (!key)
        return fail("cannot read private key " + key_file.string() + ": " + key.error().message());
    auto settings = new_tls_server_settings();
    if (!settings) return settings;
    SSL_CTX* ctx = settings->context->native_handle();
    if (chain->empty()) return fail("tls certificate/key mismatch: no certificate in the chain");
    // The first certificate is the server's own and the others are its chain: of three, index 0 is
    // installed, then 1 and 2 are added. It must go in first because chain certificates attach to
    // the current certificate. OpenSSL takes its own references, so `chain` and `key` may be freed
    // on return.
    ERR_clear_error();
    bool installed = SSL_CTX_use_certificate(ctx, chain->front().get()) == 1;
    for (std::size_t i = 1; installed && i < chain->size(); ++i)
        installed = SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) == 1;
    installed = installed && SSL_CTX_use_PrivateKey(ctx, key->get()) == 1 &&
                SSL_CTX_check_private_key(ctx) == 1;
    if (!installed) return fail("tls certificate/key mismatch: " + openssl_error_text());
    return settings;
}

namespace {

// Marks a handshake that answers a TLS-ALPN-01 challenge, for the ALPN callback and the
// connection that follows.
int challenge_index() {
    // The index is allocated once per process, since a mark set under one index cannot be found
    // under another.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
// Only its address matters; the value is never read.
char challenge_mark;

// The host name of a server_name extension body.
std::optional<std::string> server_name_of(const unsigned char* p, std::size_t size) {
    // list length (2), name type (1), name length (2), name
    if (size < 5 || p[2] != 0) return std::nullopt;
    // For "a.example" the body is 14 bytes: list length 12, type 0, name length 9, then the name.
    // Only the first entry of the list is looked at.
    std::size_t length = std::size_t(p[3]) << 8 | p[4];
    if (5 + length > size) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(p + 5), length);
    // Host names compare without regard to case, but the challenge map matches exactly, so the
    // name is lowercased before the lookup.
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The protocol names of an ALPN list (two length bytes, then length-prefixed names).
std::vector<std::string_view> alpn_names(const unsigned char* p, std::size_t size) {
    std::vector<std::string_view> names;
    if (size < 2) return names;
    // The end is the smaller of the real size and the declared one, so a false list length cannot
    // lead past the buffer. With list length 11 and the single name "acme-tls/1", the end is 13
    // and the name fills bytes 3 to 12.
    std::size_t end = std::min(size, 2 + (std::size_t(p[0]) << 8 | p[1]));
    for (std::size_t i = 2; i < end;) {
        std::size_t n = p[i];
        // An empty or overlong name stops the walk, but the names already read are kept. They are
        // views into the client hello and must not outlive the callback.
        if (n == 0 || i + 1 + n > end) break;
        names.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
        i += 1 + n;
    }
    return names;
}

bool use_certificate(SSL* ssl, const CertifiedKey& cert) {
    if (cert.chain.empty() || !cert.key) return false;
    // The stack only borrows the certificates. SSL_use_cert_and_key takes its own references, so
    // sk_X509_free releases just the stack, and the final argument 1 lets it replace a pair
    // already set.
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (std::size_t i = 1; i < cert.chain.size(); ++i)
        sk_X509_push(extra, cert.chain[i].get());
    bool ok = SSL_use_cert_and_key(ssl, cert.chain.front().get(), cert.key.get(), extra, 1) == 1;
    sk_X509_free(extra);
    return ok;
}

int on_client_hello(SSL* ssl, int* alert, void* arg) {
    auto* resolver = static_cast<CertResolver*>(arg);
    const unsigned char* ext = nullptr;
    std::size_t size = 0;
    std::vector<std::string_view> alpn;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                  &size) == 1)
        alpn = alpn_names(ext, size);
    // Only a client offering acme-tls/1 and nothing else counts as a challenge; one that lists it
    // beside http/1.1 gets the current certificate.
    bool challenge = alpn.size() == 1 && alpn.front() == acme_tls_alpn;
    std::shared_ptr<const CertifiedKey> cert;
    if (challenge) {
        std::optional<std::string> name;
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &size) == 1)
            name = server_name_of(ext, size);
        // Without a server name, or with no challenge stored for it, `cert` stays null and the
        // handshake is refused below. It does not fall back to the current certificate.
        if (name) cert = resolver->challenge(*name);
        if (cert) SSL_set_ex_data(ssl, challenge_index(), &challenge_mark);
    } else {
        cert = resolver->current();
    }
    if (!cert || !use_certificate(ssl, *cert)) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
            unsigned int inlen, void*) {
    // ALPN wants each name prefixed with its length. The arrays are static because the chosen
    // protocol may point into them after this function returns.
    static constexpr unsigned char http11[] = "\x08http/1.1";
    // The literal is split because \x0a followed directly by "ac" would be read as one longer hex
    // escape.
    static constexpr unsigned char acme[] =
        "\x0a"
        "acme-tls/1";
    bool challenge = SSL_get_ex_data(ssl, challenge_index()) == &challenge_mark;
    const unsigned char* wanted = challenge ? acme : http11;
    unsigned char* chosen = nullptr;
    unsigned char chosen_len = 0;
    // Without a common protocol a challenge handshake fails, while an ordinary one goes on with no
    // ALPN answer. The length passed is the prefix plus the name, 9 for http/1.1.
    if (SSL_select_next_proto(&chosen, &chosen_len, wanted, wanted[0] + 1u, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return challenge ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    *outlen = chosen_len;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The context keeps a bare pointer to this resolver, which must therefore outlive every handshake
// made with the context.
void CertResolver::install(ssl::context& context) {
    SSL_CTX_set_client_hello_cb(context.native_handle(), on_client_hello, this);
    SSL_CTX_set_alpn_select_cb(context.native_handle(), on_alpn, this);
}

void CertResolver::set_current(std::shared_ptr<const CertifiedKey> cert) {
    std::lock_guard lock(mutex_);
    current_ = std::move(cert);
}

// The caller gets a shared reference, so a handshake can finish with its certificate even if
// set_current replaces it meanwhile.
std::shared_ptr<const CertifiedKey> CertResolver::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Replaces an earlier challenge for the same name. The name must be lowercase, as the lookup
// during a handshake uses a lowercased one.
void CertResolver::set_challenge(const std::string& name,
                                 std::shared_ptr<const CertifiedKey> cert) {
    std::lock_guard lock(mutex_);
    challenges_[name] = std::move(cert);
}

void CertResolver::clear_challenge(const std::string& name) {
    std::lock_guard lock(mutex_);
    challenges_.erase(name);
}

// Gives null for an unknown name and, by using find, adds no entry for it.
std::shared_ptr<const CertifiedKey> CertResolver::challenge(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = challenges_.find(name);
    return found == challenges_.end() ? nullptr : found->second;
}

// Meaningful only after the client hello has been handled; a connection that was never marked
// gives false.
bool is_acme_challenge_handshake(const SSL* ssl) {
    return SSL_get_ex_data(ssl, challenge_index()) == &challenge_mark;
}

}  // namespace norvik::server::relay
