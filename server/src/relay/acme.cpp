#include "norvik/server/relay/acme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "norvik/protocol/hex.hpp"
#include "norvik/protocol/json.hpp"
#include "norvik/server/core/log.hpp"

namespace norvik::server::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = protocol::json;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view target = "norvik_server::relay::acme";
constexpr std::size_t max_reply_body = 1 << 20;
constexpr auto request_timeout = std::chrono::seconds(30);
// How often an order or an authorization is polled before the order is given up.
constexpr int max_polls = 60;
// Failed orders are retried after a minute, then after twice as long each time, up to an hour:
// certificate authorities limit failed validations per hour.
constexpr auto first_retry_pause = std::chrono::minutes(1);
constexpr auto longest_retry_pause = std::chrono::hours(1);
// A renewal time far away is waited for in steps, so that a changed wall clock is noticed.
constexpr auto longest_wait = std::chrono::hours(1);
// The name of a certificate authority is resolved within this time or the request fails.
constexpr auto resolve_timeout = std::chrono::seconds(30);
constexpr std::string_view bad_nonce_error = "urn:ietf:params:acme:error:badNonce";

// ---- encodings and digests ----

std::string base64url(std::span<const unsigned char> bytes) {
    std::string out(
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string base64url(std::string_view text) {
    return base64url(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return digest;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

// ---- JSON values ----

const json::Value* member(const json::Value& object, std::string_view key) {
    if (object.kind() != json::Value::Kind::map) return nullptr;
    for (const auto& [name, value] : object.pairs())
        if (name == key) return &value;
    return nullptr;
}

std::string text_member(const json::Value& object, std::string_view key) {
    auto found = member(object, key);
    return found && found->kind() == json::Value::Kind::text ? found->text() : std::string();
}

Result<json::Value> parse_json(std::string_view text) {
    json::Reader reader(text);
    auto value = reader.read_value();
    if (!value) return fail("malformed JSON reply: " + value.error().to_string());
    return std::move(*value);
}

// ---- keys, certificates and requests ----

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

Result<PkeyPtr> new_p256_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return fail("cannot make a P-256 key: " + openssl_error_text());
    return own(key);
}

std::unique_ptr<GENERAL_NAMES, NamesFree> dns_names(const std::vector<std::string>& domains) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    for (const auto& domain : domains) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size()));
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(names.get(), name);
    }
    return names;
}

bool set_common_name(X509_NAME* subject, const std::string& name) {
    return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(name.data()),
                                      static_cast<int>(name.size()), -1, 0) == 1;
}

Result<std::string> certificate_request(const std::vector<std::string>& domains, EVP_PKEY& key) {
    std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
    auto names = dns_names(domains);
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    bool ok = san && sk_X509_EXTENSION_push(extensions, san) > 0;
    ok = ok && X509_REQ_set_version(request.get(), 0) == 1 &&
         set_common_name(X509_REQ_get_subject_name(request.get()), domains.front()) &&
         X509_REQ_set_pubkey(request.get(), &key) == 1 &&
         X509_REQ_add_extensions(request.get(), extensions) == 1 &&
         X509_REQ_sign(request.get(), &key, EVP_sha256()) > 0;
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    if (!ok) return fail("cannot make the certificate request: " + openssl_error_text());
    unsigned char* der = nullptr;
    int size = i2d_X509_REQ(request.get(), &der);
    if (size <= 0) return fail("cannot encode the certificate request: " + openssl_error_text());
    std::string encoded =
        base64url(std::span<const unsigned char>(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return encoded;
}

std::chrono::system_clock::time_point time_of(const ASN1_TIME* when) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(when, &parts) != 1) return {};
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// ---- the cache ----

// Writes the file with owner-only permissions through a temporary file and a rename, so that a
// crash leaves the old file or the new one.
Result<> write_private_file(const std::filesystem::path& path, std::string_view text) {
    auto temporary = path;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write " + temporary.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            return fail("cannot write " + temporary.string() + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot write " + path.string() + ": " + std::strerror(errno));
    return {};
}

// The cache's file names come from digests, never from the configured names themselves.
std::filesystem::path account_key_path(const AcmeSettings& settings) {
    auto digest = sha256(settings.directory_url);
    return settings.cache_dir /
           ("account-" + protocol::hex_lower(std::span(digest).first(16)) + ".key");
}

std::filesystem::path certificate_stem(const AcmeSettings& settings) {
    std::string identity = settings.directory_url;
    for (const auto& domain : settings.domains)
        identity += "\n" + lower(domain);
    auto digest = sha256(identity);
    return settings.cache_dir / ("cert-" + protocol::hex_lower(std::span(digest).first(16)));
}

std::filesystem::path with_suffix(std::filesystem::path stem, std::string_view suffix) {
    stem += suffix;
    return stem;
}

Result<PkeyPtr> account_key(const AcmeSettings& settings) {
    auto path = account_key_path(settings);
    if (auto text = read_text_file(path)) {
        auto key = parse_pem_private_key(*text);
        if (key && EVP_PKEY_is_a(key->get(), "EC")) return key;
        log::warn(target, "the cached ACME account key is unusable; making a new one", "path",
                  path.string());
    }
    auto key = new_p256_key();
    if (!key) return key;
    if (auto saved = write_private_file(path, private_key_pem(**key)); !saved)
        return std::unexpected(saved.error());
    return key;
}

// ---- the HTTPS client ----

struct Url {
    std::string host;
    std::string port;
    std::string path;
};

Result<Url> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return fail("not an https URL: " + std::string(url));
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    Url parsed{std::string(authority), "443",
               slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("malformed URL host");
        parsed.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            parsed.port = std::string(authority.substr(close + 2));
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        parsed.host = std::string(authority.substr(0, colon));
        parsed.port = std::string(authority.substr(colon + 1));
    }
    if (parsed.host.empty()) return fail("URL without a host: " + std::string(url));
    return parsed;
}

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string location;
    std::string nonce;
    std::string retry_after;
};

class HttpsClient {
  public:
    explicit HttpsClient(const std::optional<std::filesystem::path>& ca_file)
        : context_(asio::ssl::context::tls_client) {
        context_.set_default_verify_paths();
        if (ca_file) {
            boost::system::error_code ec;
            context_.load_verify_file(ca_file->string(), ec);
            if (ec) log::warn(target, "cannot read the ACME CA file: " + ec.message());
        }
        context_.set_verify_mode(asio::ssl::verify_peer);
    }

    asio::awaitable<Result<Reply>> request(http::verb verb, const std::string& url,
                                           std::string body = {}) {
        auto parsed = parse_url(url);
        if (!parsed) co_return std::unexpected(parsed.error());
        auto executor = co_await asio::this_coro::executor;
        // The system's resolver cannot be interrupted: one that hangs is left to end on its own.
        using Resolved = std::pair<boost::system::error_code, tcp::resolver::results_type>;
        auto resolved = co_await wait_at_most<Resolved>(
            resolve_timeout, [&](std::function<void(Resolved)> done) {
                auto resolver = std::make_shared<tcp::resolver>(executor);
                resolver->async_resolve(
                    parsed->host, parsed->port,
                    [resolver, done = std::move(done)](boost::system::error_code ec,
                                                       tcp::resolver::results_type results) {
                        done({ec, std::move(results)});
                    });
            });
        if (!resolved) co_return fail("cannot resolve " + parsed->host + ": timed out");
        auto& [resolve_error, endpoints] = *resolved;
        if (resolve_error)
            co_return fail("cannot resolve " + parsed->host + ": " + resolve_error.message());

        beast::ssl_stream<beast::tcp_stream> stream(executor, context_);
        SSL* ssl = stream.native_handle();
        boost::system::error_code parse_ec;
        asio::ip::make_address(parsed->host, parse_ec);
        if (parse_ec) {
            SSL_set_tlsext_host_name(ssl, parsed->host.c_str());
            SSL_set1_host(ssl, parsed->host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), parsed->host.c_str());
        }
        auto& lowest = beast::get_lowest_layer(stream);
        lowest.expires_after(request_timeout);
        auto [connect_error, _] =
            co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
        if (connect_error)
            co_return fail("cannot connect to " + parsed->host + ": " + connect_error.message());
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                                 asio::as_tuple(use_awaitable));
        if (handshake_error)
            co_return fail("TLS handshake with " + parsed->host +
                           " failed: " + handshake_error.message());

        http::request<http::string_body> message(verb, parsed->path, 11);
        bool v6 = parsed->host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + parsed->host + "]" : parsed->host;
        message.set(http::field::host, parsed->port == "443" ? host : host + ":" + parsed->port);
        message.set(http::field::user_agent, "norvik-server-acme");
        message.set(http::field::accept, "application/json, application/pem-certificate-chain");
        if (verb == http::verb::post)
            message.set(http::field::content_type, "application/jose+json");
        message.body() = std::move(body);
        message.keep_alive(false);
        message.prepare_payload();
        auto [write_error, written] =
            co_await http::async_write(stream, message, asio::as_tuple(use_awaitable));
        if (write_error)
            co_return fail("cannot send to " + parsed->host + ": " + write_error.message());

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(max_reply_body);
        if (verb == http::verb::head) parser.skip(true);
        auto [read_error, read] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        if (read_error)
            co_return fail("no reply from " + parsed->host + ": " + read_error.message());
        auto& response = parser.get();
        Reply reply;
        reply.status = response.result_int();
        reply.body = std::move(response.body());
        reply.location = std::string(response[http::field::location]);
        reply.nonce = std::string(response["Replay-Nonce"]);
        reply.retry_after = std::string(response[http::field::retry_after]);
        co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
        co_return reply;
    }

  private:
    asio::ssl::context context_;
};

// The error text of a failed reply: the problem document's type and detail when it has one.
std::string problem_text(const Reply& reply) {
    std::string text = "status " + std::to_string(reply.status);
    if (auto problem = parse_json(reply.body)) {
        auto detail = text_member(*problem, "detail");
        auto type = text_member(*problem, "type");
        if (!type.empty()) text += " " + type;
        if (!detail.empty()) text += ": " + detail;
    }
    return text;
}

// ---- the ACME account session ----

class AcmeSession {
  public:
    AcmeSession(const AcmeSettings& settings, PkeyPtr key)
        : settings_(settings), client_(settings.ca_file), key_(std::move(key)) {}

    asio::awaitable<Result<>> open() {
        auto reply = co_await client_.request(http::verb::get, settings_.directory_url);
        if (!reply) co_return std::unexpected(reply.error().context("ACME directory"));
        if (reply->status != 200) co_return fail("ACME directory: " + problem_text(*reply));
        auto directory = parse_json(reply->body);
        if (!directory) co_return std::unexpected(directory.error());
        new_nonce_ = text_member(*directory, "newNonce");
        new_account_ = text_member(*directory, "newAccount");
        new_order_ = text_member(*directory, "newOrder");
        if (new_nonce_.empty() || new_account_.empty() || new_order_.empty())
            co_return fail("the ACME directory lacks newNonce, newAccount or newOrder");
        auto made_jwk = jwk();
        if (!made_jwk) co_return std::unexpected(made_jwk.error());
        jwk_ = std::move(*made_jwk);
        auto digest = sha256(jwk_);
        thumbprint_ = base64url(digest);

        json::Writer account;
        account.begin_object();
        account.key("termsOfServiceAgreed");
        account.boolean(true);
        if (!settings_.contact.empty()) {
            account.key("contact");
            account.begin_array();
            for (const auto& contact : settings_.contact)
                account.string(contact);
            account.end_array();
        }
        account.end_object();
        auto created = co_await post(new_account_, account.take());
        if (!created) co_return std::unexpected(created.error().context("ACME account"));
        if (created->status != 200 && created->status != 201)
            co_return fail("ACME account: " + problem_text(*created));
        if (created->location.empty()) co_return fail("ACME account: no account URL");
        kid_ = created->location;
        co_return Result<>{};
    }

    const std::string& thumbprint() const { return thumbprint_; }
    const std::string& new_order_url() const { return new_order_; }

    // A signed POST; a payload of nullopt is a POST-as-GET. A refused nonce is retried.
    asio::awaitable<Result<Reply>> post(const std::string& url,
                                        std::optional<std::string> payload) {
        for (int attempt = 0;; ++attempt) {
            if (nonce_.empty()) {
                auto fresh = co_await client_.request(http::verb::head, new_nonce_);
                if (!fresh) co_return std::unexpected(fresh.error().context("ACME nonce"));
                nonce_ = fresh->nonce;
                if (nonce_.empty()) co_return fail("ACME nonce: the server sent none");
            }
            auto body = sign(url, payload ? *payload : std::string());
            if (!body) co_return std::unexpected(body.error());
            nonce_.clear();
            auto reply = co_await client_.request(http::verb::post, url, std::move(*body));
            if (!reply) co_return reply;
            nonce_ = reply->nonce;
            if (reply->status == 400 && attempt < 3) {
                auto problem = parse_json(reply->body);
                if (problem && text_member(*problem, "type") == bad_nonce_error) continue;
            }
            co_return reply;
        }
    }

  private:
    Result<std::string> jwk() const {
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        std::array<unsigned char, 32> xb{}, yb{};
        bool ok = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
                  BN_bn2binpad(x, xb.data(), 32) == 32 && BN_bn2binpad(y, yb.data(), 32) == 32;
        BN_free(x);
        BN_free(y);
        if (!ok) return fail("cannot read the ACME account key: " + openssl_error_text());
        // Members in lexicographic order, no white space: the form the thumbprint is taken of.
        return R"({"crv":"P-256","kty":"EC","x":")" + base64url(xb) + R"(","y":")" + base64url(yb) +
               R"("})";
    }

    Result<std::string> sign(const std::string& url, const std::string& payload) const {
        json::Writer header;
        header.begin_object();
        header.key("alg");
        header.string("ES256");
        header.key("nonce");
        header.string(nonce_);
        header.key("url");
        header.string(url);
        header.end_object();
        std::string protected_text = header.take();
        protected_text.pop_back();  // the key material is added in its own form
        if (kid_.empty())
            protected_text += ",\"jwk\":" + jwk_ + "}";
        else
            protected_text += ",\"kid\":\"" + kid_ + "\"}";
        std::string signing_input = base64url(protected_text) + "." + base64url(payload);

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        std::size_t size = 0;
        bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                  EVP_DigestSign(md.get(), nullptr, &size,
                                 reinterpret_cast<const unsigned char*>(signing_input.data()),
                                 signing_input.size()) == 1;
        std::vector<unsigned char> der(size);
        ok = ok && EVP_DigestSign(md.get(), der.data(), &size,
                                  reinterpret_cast<const unsigned char*>(signing_input.data()),
                                  signing_input.size()) == 1;
        if (!ok) return fail("cannot sign an ACME request: " + openssl_error_text());
        // JWS wants the two 32-byte halves of the signature, not its DER form.
        const unsigned char* p = der.data();
        ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
        if (!signature) return fail("cannot sign an ACME request: " + openssl_error_text());
        std::array<unsigned char, 64> raw{};
        BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw.data() + 32, 32);
        ECDSA_SIG_free(signature);

        json::Writer body;
        body.begin_object();
        body.key("protected");
        body.string(base64url(protected_text));
        body.key("payload");
        body.string(base64url(payload));
        body.key("signature");
        body.string(base64url(raw));
        body.end_object();
        return body.take();
    }

    const AcmeSettings& settings_;
    HttpsClient client_;
    PkeyPtr key_;
    std::string jwk_;
    std::string thumbprint_;
    std::string kid_;
    std::string nonce_;
    std::string new_nonce_;
    std::string new_account_;
    std::string new_order_;
};

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

std::chrono::seconds retry_after(const Reply& reply) {
    int seconds = 1;
    if (!reply.retry_after.empty() &&
        std::all_of(reply.retry_after.begin(), reply.retry_after.end(), ::isdigit) &&
        reply.retry_after.size() < 5)
        seconds = std::clamp(std::stoi(reply.retry_after), 1, 60);
    return std::chrono::seconds(seconds);
}

// Polls `url` until its status leaves `pending`/`processing`; the final object.
asio::awaitable<Result<json::Value>> poll(AcmeSession& session, const std::string& url,
                                          std::string_view what) {
    for (int i = 0; i < max_polls; ++i) {
        auto reply = co_await session.post(url, std::nullopt);
        if (!reply) co_return std::unexpected(reply.error().context(std::string(what)));
        if (reply->status != 200) co_return fail(std::string(what) + ": " + problem_text(*reply));
        auto object = parse_json(reply->body);
        if (!object) co_return std::unexpected(object.error());
        auto status = text_member(*object, "status");
        if (status != "pending" && status != "processing") co_return std::move(*object);
        co_await pause_for(retry_after(*reply));
    }
    co_return fail(std::string(what) + ": still pending after " + std::to_string(max_polls) +
                   " polls");
}

std::string failure_detail(const json::Value& object) {
    if (auto error = member(object, "error")) {
        auto detail = text_member(*error, "detail");
        if (!detail.empty()) return detail;
    }
    if (auto challenges = member(object, "challenges");
        challenges && challenges->kind() == json::Value::Kind::list)
        for (const auto& challenge : challenges->items())
            if (auto error = member(challenge, "error")) {
                auto detail = text_member(*error, "detail");
                if (!detail.empty()) return detail;
            }
    return "status " + text_member(object, "status");
}

// Proves control of one authorization's domain with TLS-ALPN-01.
asio::awaitable<Result<>> authorize(AcmeSession& session, CertResolver& resolver,
                                    const std::string& url) {
    auto reply = co_await session.post(url, std::nullopt);
    if (!reply) co_return std::unexpected(reply.error().context("ACME authorization"));
    if (reply->status != 200) co_return fail("ACME authorization: " + problem_text(*reply));
    auto authorization = parse_json(reply->body);
    if (!authorization) co_return std::unexpected(authorization.error());
    if (text_member(*authorization, "status") == "valid") co_return Result<>{};
    auto identifier = member(*authorization, "identifier");
    std::string domain = identifier ? lower(text_member(*identifier, "value")) : std::string();
    std::string challenge_url, token;
    if (auto challenges = member(*authorization, "challenges");
        challenges && challenges->kind() == json::Value::Kind::list)
        for (const auto& challenge : challenges->items())
            if (text_member(challenge, "type") == "tls-alpn-01") {
                challenge_url = text_member(challenge, "url");
                token = text_member(challenge, "token");
            }
    if (domain.empty() || challenge_url.empty() || token.empty())
        co_return fail("ACME authorization of " + domain + " offers no tls-alpn-01 challenge");

    auto certificate = challenge_certificate(domain, token + "." + session.thumbprint());
    if (!certificate) co_return std::unexpected(certificate.error());
    resolver.set_challenge(domain, std::make_shared<CertifiedKey>(std::move(*certificate)));
    struct Clear {
        CertResolver& resolver;
        std::string domain;
        ~Clear() { resolver.clear_challenge(domain); }
    } clear{resolver, domain};

    auto answered = co_await session.post(challenge_url, std::string("{}"));
    if (!answered) co_return std::unexpected(answered.error().context("ACME challenge"));
    if (answered->status != 200) co_return fail("ACME challenge: " + problem_text(*answered));
    auto final_state = co_await poll(session, url, "ACME authorization");
    if (!final_state) co_return std::unexpected(final_state.error());
    if (text_member(*final_state, "status") != "valid")
        co_return fail("ACME authorization of " + domain +
                       " failed: " + failure_detail(*final_state));
    co_return Result<>{};
}

asio::awaitable<Result<CertifiedKey>> order_certificate(const AcmeSettings& settings,
                                                        CertResolver& resolver) {
    auto key = account_key(settings);
    if (!key) co_return std::unexpected(key.error());
    AcmeSession session(settings, std::move(*key));
    if (auto opened = co_await session.open(); !opened) co_return std::unexpected(opened.error());

    json::Writer order_request;
    order_request.begin_object();
    order_request.key("identifiers");
    order_request.begin_array();
    for (const auto& domain : settings.domains) {
        order_request.begin_object();
        order_request.key("type");
        order_request.string("dns");
        order_request.key("value");
        order_request.string(domain);
        order_request.end_object();
    }
    order_request.end_array();
    order_request.end_object();
    auto created = co_await session.post(session.new_order_url(), order_request.take());
    if (!created) co_return std::unexpected(created.error().context("ACME order"));
    if (created->status != 201) co_return fail("ACME order: " + problem_text(*created));
    std::string order_url = created->location;
    auto order = parse_json(created->body);
    if (!order) co_return std::unexpected(order.error());
    if (order_url.empty()) co_return fail("ACME order: no order URL");

    if (auto authorizations = member(*order, "authorizations");
        authorizations && authorizations->kind() == json::Value::Kind::list)
        for (const auto& url : authorizations->items())
            if (url.kind() == json::Value::Kind::text)
                if (auto done = co_await authorize(session, resolver, url.text()); !done)
                    co_return std::unexpected(done.error());

    auto domain_key = new_p256_key();
    if (!domain_key) co_return std::unexpected(domain_key.error());
    auto csr = certificate_request(settings.domains, **domain_key);
    if (!csr) co_return std::unexpected(csr.error());
    json::Writer finalize;
    finalize.begin_object();
    finalize.key("csr");
    finalize.string(*csr);
    finalize.end_object();
    auto finalized = co_await session.post(text_member(*order, "finalize"), finalize.take());
    if (!finalized) co_return std::unexpected(finalized.error().context("ACME finalize"));
    if (finalized->status != 200) co_return fail("ACME finalize: " + problem_text(*finalized));
    auto issued = co_await poll(session, order_url, "ACME order");
    if (!issued) co_return std::unexpected(issued.error());
    if (text_member(*issued, "status") != "valid")
        co_return fail("ACME order failed: " + failure_detail(*issued));

    auto download = co_await session.post(text_member(*issued, "certificate"), std::nullopt);
    if (!download) co_return std::unexpected(download.error().context("ACME certificate"));
    if (download->status != 200) co_return fail("ACME certificate: " + problem_text(*download));
    auto chain = parse_pem_certificates(download->body);
    if (!chain || chain->empty())
        co_return fail("ACME certificate: the server sent no certificate chain");
    co_return CertifiedKey{std::move(*chain), std::move(*domain_key)};
}

Result<> save_certificate(const AcmeSettings& settings, const CertifiedKey& cert) {
    auto stem = certificate_stem(settings);
    // The key first: a certificate on disk always has its key beside it.
    if (auto saved = write_private_file(with_suffix(stem, ".key"), private_key_pem(*cert.key));
        !saved)
        return saved;
    return write_private_file(with_suffix(stem, ".crt"), certificate_pem(cert.chain));
}

std::string expiry_text(const CertifiedKey& cert) {
    auto when =
        std::chrono::system_clock::to_time_t(time_of(X509_get0_notAfter(cert.chain.front().get())));
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

std::chrono::system_clock::time_point renewal_time(
    std::chrono::system_clock::time_point not_before,
    std::chrono::system_clock::time_point not_after) {
    if (not_after <= not_before) return not_before;
    return not_before + (not_after - not_before) * 2 / 3;
}

std::optional<CertifiedKey> load_cached_certificate(const AcmeSettings& settings) {
    auto stem = certificate_stem(settings);
    auto cert_text = read_text_file(with_suffix(stem, ".crt"));
    auto key_text = read_text_file(with_suffix(stem, ".key"));
    if (!cert_text || !key_text) return std::nullopt;
    auto chain = parse_pem_certificates(*cert_text);
    auto key = parse_pem_private_key(*key_text);
    if (!chain || chain->empty() || !key) return std::nullopt;
    X509* leaf = chain->front().get();
    if (X509_check_private_key(leaf, key->get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    if (time_of(X509_get0_notAfter(leaf)) <= std::chrono::system_clock::now()) return std::nullopt;
    for (const auto& domain : settings.domains)
        if (X509_check_host(leaf, domain.data(), domain.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                            nullptr) != 1)
            return std::nullopt;
    return CertifiedKey{std::move(*chain), std::move(*key)};
}

Result<CertifiedKey> challenge_certificate(const std::string& domain,
                                           std::string_view key_authorization) {
    auto key = new_p256_key();
    if (!key) return std::unexpected(key.error());
    X509Ptr cert = own(X509_new());
    auto digest = sha256(key_authorization);
    // The extension's value is the DER OCTET STRING of the digest.
    std::array<unsigned char, 34> value{0x04, 0x20};
    std::ranges::copy(digest, value.begin() + 2);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    X509_EXTENSION* identifier = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
    auto names = dns_names({domain});
    std::array<unsigned char, 16> serial{};
    RAND_bytes(serial.data(), static_cast<int>(serial.size()));
    serial[0] &= 0x7f;
    BIGNUM* serial_number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    bool ok = identifier && serial_number && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get())) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) &&
              set_common_name(X509_get_subject_name(cert.get()), domain) &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
              X509_set_pubkey(cert.get(), key->get()) == 1 &&
              X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0,
                                X509V3_ADD_DEFAULT) == 1 &&
              X509_add_ext(cert.get(), identifier, -1) == 1 &&
              X509_sign(cert.get(), key->get(), EVP_sha256()) > 0;
    BN_free(serial_number);
    X509_EXTENSION_free(identifier);
    if (!ok) return fail("cannot make the challenge certificate: " + openssl_error_text());
    return CertifiedKey{{std::move(cert)}, std::move(*key)};
}

Result<> prepare_cache_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (dir.has_parent_path() && !dir.parent_path().empty())
            std::filesystem::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0)
        return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(status.st_mode))
        return fail("cannot create " + dir.string() + ": " + std::strerror(ENOTDIR));
    const auto mode = status.st_mode & 07777;
    if (mode != 0700) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return fail("cannot make " + dir.string() + " private: " + std::strerror(errno));
        log::warn(target, "the ACME cache was open to others; it is owner-only now", "path",
                  dir.string(), "mode", fmt::format("{:04o}", mode));
    }
    return {};
}

asio::awaitable<void> run_acme(AcmeSettings settings, std::shared_ptr<CertResolver> resolver) {
    if (auto made = prepare_cache_dir(settings.cache_dir); !made)
        log::error(target, "ACME cache unusable: " + made.error().to_string());
    auto pause = std::chrono::steady_clock::duration(first_retry_pause);
    std::shared_ptr<const CertifiedKey> installed;
    for (;;) {
        if (auto cached = load_cached_certificate(settings)) {
            auto renew_at = renewal_time(time_of(X509_get0_notBefore(cached->chain.front().get())),
                                         time_of(X509_get0_notAfter(cached->chain.front().get())));
            auto shared = std::make_shared<const CertifiedKey>(std::move(*cached));
            if (!installed ||
                X509_cmp(installed->chain.front().get(), shared->chain.front().get()) != 0) {
                resolver->set_current(shared);
                installed = shared;
                log::info(target, "ACME certificate installed from the cache", "expires",
                          expiry_text(*shared));
            }
            if (std::chrono::system_clock::now() < renew_at) {
                auto wait = std::min<std::chrono::system_clock::duration>(
                    renew_at - std::chrono::system_clock::now(), longest_wait);
                co_await pause_for(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
                continue;
            }
        }
        log::info(target, "ordering an ACME certificate", "directory", settings.directory_url);
        auto ordered = co_await order_certificate(settings, *resolver);
        if (!ordered) {
            log::error(target, "ACME certificate order failed: " + ordered.error().to_string(),
                       "retry_secs",
                       std::chrono::duration_cast<std::chrono::seconds>(pause).count());
            co_await pause_for(pause);
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, longest_retry_pause);
            continue;
        }
        auto shared = std::make_shared<const CertifiedKey>(std::move(*ordered));
        resolver->set_current(shared);
        installed = shared;
        auto saved = save_certificate(settings, *shared);
        log::info(target, "ACME certificate obtained", "expires", expiry_text(*shared));
        auto renew_at = renewal_time(time_of(X509_get0_notBefore(shared->chain.front().get())),
                                     time_of(X509_get0_notAfter(shared->chain.front().get())));
        if (std::chrono::system_clock::now() >= renew_at) {
            // A certificate due for renewal as it comes (a lifetime too short, a wrong clock) is
            // ordered again only after the pause of a failure, which grows in the same way:
            // authorities limit how many certificates an account gets.
            log::warn(
                target, "the ACME certificate is due for renewal already; ordering again later",
                "retry_secs", std::chrono::duration_cast<std::chrono::seconds>(pause).count());
            co_await pause_for(pause);
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, longest_retry_pause);
            continue;
        }
        pause = first_retry_pause;
        if (!saved) {
            log::error(target, "cannot cache the ACME certificate: " + saved.error().to_string());
            while (std::chrono::system_clock::now() < renew_at)
                co_await pause_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::min<std::chrono::system_clock::duration>(
                        renew_at - std::chrono::system_clock::now(), longest_wait)));
        }
    }
}

}  // namespace norvik::server::relay
