/*
 * Tests the relay's TLS loading from PEM files and the helpers around its ACME certificates. The
 * RelayTls fixture gives a test its own directory, into which it writes keys and certificates that
 * load_relay_tls then reads back. The remaining tests check the challenge certificate's contents,
 * the renewal time, the cache directory's permissions and the time limit on callback-style work.
 * Certificates come from challenge_certificate, so no key material is stored with the tests.
 */
#include "norvik/server/relay/tls.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "norvik/server/relay/acme.hpp"

namespace norvik::server::relay {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Owns a temporary directory from SetUp to TearDown; whatever write() puts there goes with it.
class RelayTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run side by side apart.
        dir_ = fs::temp_directory_path() /
               ("norvik-relay-tls-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Borrows the ACME challenge certificate as a quick source of a matching key and certificate;
    // the token text does not matter to the loading tests.
    static CertifiedKey certificate(const std::string& name) {
        auto cert = challenge_certificate(name, "token.thumbprint");
        EXPECT_TRUE(cert);
        return *cert;
    }

    // The key in its traditional PEM form ("EC PRIVATE KEY", SEC1).
    static std::string traditional_pem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text has to be
        // copied before BIO_free.
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    }

    fs::path dir_;
};

TEST_F(RelayTls, LoadsChainAndKeyInEveryKeyForm) {
    auto cert = certificate("relay.test");
    // The chain file starts with a private key block, which the loader has to pass over to reach
    // the certificate.
    auto chain = write("chain.pem", private_key_pem(*cert.key) + certificate_pem(cert.chain));
    // The third form hides the key behind a certificate block, as in a combined PEM file.
    for (const auto& key_text : {private_key_pem(*cert.key), traditional_pem(cert.key.get()),
                                 certificate_pem(cert.chain) + private_key_pem(*cert.key)}) {
        auto loaded = load_relay_tls(chain, write("key.pem", key_text));
        ASSERT_TRUE(loaded) << loaded.error().message();
        SSL_CTX* ctx = loaded->context->native_handle();
        // X509_cmp returns 0 for equal certificates. The first one in the chain is the one the
        // context must present.
        EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), cert.chain.front().get()), 0);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    }
}

TEST_F(RelayTls, EachFailureIsOneFlatText) {
    auto cert = certificate("relay.test");
    auto other = certificate("other.test");
    auto cert_file = write("cert.pem", certificate_pem(cert.chain));
    auto key_file = write("key.pem", private_key_pem(*cert.key));
    auto other_key = write("other.pem", private_key_pem(*other.key));
    auto empty = write("empty.pem", "");
    auto garbled =
        write("garbled.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
    auto missing = dir_ / "missing.pem";
    auto directory = dir_ / "a-directory";
    fs::create_directory(directory);
    // Only the start of a message is compared, because some messages go on after the colon with a
    // reason that is not fixed here.
    struct Case {
        fs::path cert, key;
        std::string message_prefix;
    } cases[] = {
        {missing, key_file,
         "cannot open certificate " + missing.string() + ": No such file or directory"},
        {garbled, key_file, "cannot parse certificate " + garbled.string() + ": "},
        {cert_file, missing,
         "cannot read private key " + missing.string() + ": No such file or directory"},
        {cert_file, cert_file,
         "cannot read private key " + cert_file.string() + ": no private key block found"},
        {directory, key_file, "cannot open certificate " + directory.string() + ": Is a directory"},
        {cert_file, directory,
         "cannot read private key " + directory.string() + ": Is a directory"},
        {cert_file, other_key, "tls certificate/key mismatch: "},
        {empty, key_file, "tls certificate/key mismatch: "},
    };
    // An empty certificate file is no parse error: it yields no certificate, and the failure
    // appears only when the key is matched against it. A key file without a key block, in
    // contrast, is reported as such.
    for (const auto& c : cases) {
        auto loaded = load_relay_tls(c.cert, c.key);
        ASSERT_FALSE(loaded) << c.message_prefix;
        EXPECT_TRUE(loaded.error().message().starts_with(c.message_prefix))
            << loaded.error().message();
        // The whole explanation must be in the message itself, with nothing left in the cause
        // list.
        EXPECT_TRUE(loaded.error().causes().empty());
    }
}

TEST(RelayAcme, ChallengeCertificateCarriesTheKeyAuthorizationDigest) {
    auto cert = challenge_certificate("relay.test", "token.thumbprint");
    ASSERT_TRUE(cert);
    X509* leaf = cert->chain.front().get();
    // X509_check_host returns 0 for a mismatch and a negative number for an error, so the result
    // is compared with exactly 1.
    EXPECT_EQ(X509_check_host(leaf, "relay.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_private_key(leaf, cert->key.get()), 1);
    // This is the ACME identifier extension of the TLS-ALPN-01 challenge; the second argument
    // allows the dotted form only.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    int index = X509_get_ext_by_OBJ(leaf, oid, -1);
    // Freed before the assertion, which would leave the test and leak it on failure.
    ASN1_OBJECT_free(oid);
    ASSERT_GE(index, 0);
    X509_EXTENSION* extension = X509_get_ext(leaf, index);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
    ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    // The value is itself a DER octet string: tag 0x04, length 0x20, then the 32 bytes of the
    // SHA-256 digest, 34 bytes in all.
    ASSERT_EQ(ASN1_STRING_length(value), 34);
    const unsigned char* der = ASN1_STRING_get0_data(value);
    EXPECT_EQ(der[0], 0x04);
    EXPECT_EQ(der[1], 0x20);
    unsigned char digest[32];
    unsigned int size = 0;
    std::string_view authorization = "token.thumbprint";
    EVP_Digest(authorization.data(), authorization.size(), digest, &size, EVP_sha256(), nullptr);
    EXPECT_EQ(std::memcmp(der + 2, digest, 32), 0);
}

TEST(RelayAcme, RenewsAtTwoThirdsOfTheLifetime) {
    using namespace std::chrono;
    auto start = system_clock::time_point(seconds(1'000'000));
    // A lifetime that is already negative is clamped to the start: minus one hour gives 0, not
    // minus 40 minutes.
    struct Case {
        system_clock::duration lifetime, renew_after;
    } cases[] = {{days(90), days(60)},
                 {hours(3), hours(2)},
                 {seconds(0), seconds(0)},
                 {-hours(1), seconds(0)}};
    for (const auto& c : cases)
        EXPECT_EQ(renewal_time(start, start + c.lifetime), start + c.renew_after);
}

// The cache holds private keys: it is owner-only whether the relay makes it or finds it.
TEST_F(RelayTls, AcmeCacheIsOwnerOnlyWhetherMadeOrFound) {
    auto open_dir = dir_ / "open";
    fs::create_directory(open_dir);
    // Set explicitly, since the mode a new directory gets depends on the umask.
    fs::permissions(open_dir, fs::perms(0755));
    auto file = write("a-file", "");
    // An empty error means success is expected. In the first case the parent directory is missing
    // too, so both levels have to be made.
    struct Case {
        fs::path dir;
        std::string error;
    } cases[] = {
        {dir_ / "new" / "acme", ""},
        {open_dir, ""},
        {file, "cannot create " + file.string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        auto made = prepare_cache_dir(c.dir);
        if (!c.error.empty()) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(fs::status(c.dir).permissions(), fs::perms::owner_all);
    }
}

// What waits for the system's name resolution waits no longer than its limit, and takes a
// result that comes in time.
TEST(RelayAcme, WaitAtMostEndsAtItsLimit) {
    using namespace std::chrono;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // Keeps the completion callback alive without ever calling it, so the first case can end only
    // through its limit.
    std::function<void(int)> never_called;
    // The 20 ms run from here, and the first case alone takes 50, so the timer has expired when
    // the third case waits on it. Its handler still runs from the io_context and not inside start,
    // unlike the second case.
    asio::steady_timer later(strand, milliseconds(20));
    struct Case {
        const char* name;
        steady_clock::duration limit;
        std::function<void(std::function<void(int)>)> start;
        std::optional<int> result;
    } cases[] = {
        {"never ends", milliseconds(50), [&](auto done) { never_called = std::move(done); },
         std::nullopt},
        {"ends at once", seconds(10), [](auto done) { done(1); }, 1},
        {"ends in time", seconds(10),
         [&](auto done) { later.async_wait([done](auto) { done(2); }); }, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer optional tells whether the coroutine finished, the inner one whether the wait
        // brought a result.
        std::optional<std::optional<int>> got;
        auto began = steady_clock::now();
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> { got = co_await wait_at_most<int>(c.limit, c.start); },
            asio::detached);
        // An io_context that has run out of work stays stopped, and without the restart later
        // cases would run nothing.
        io.restart();
        // Five seconds is less than the ten-second limits, so a wait that sat out its limit
        // despite having a result would leave got empty.
        io.run_for(seconds(5));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.result);
        if (!c.result) {
            EXPECT_GE(steady_clock::now() - began, c.limit);
        }
    }
}

}  // namespace
}  // namespace norvik::server::relay
