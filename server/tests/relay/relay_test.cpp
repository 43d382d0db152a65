/*
 * Checks how configure_relay_acme turns the relay part of a Config into ACME settings and a TLS
 * context, once with the optional fields left out and once with all of them given. Both
 * environment variables are cleared first, so the outcome rests on the Config alone.
 */
#include "norvik/server/relay/relay.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvik::server {
namespace {

TEST(RelayStart, AcmeSettingsFollowTheRelayTable) {
    ::unsetenv(relay::acme_directory_env);
    ::unsetenv(relay::acme_ca_file_env);
    // Without a cache path the directory is derived from dataroot: "/data" gives "/data/acme".
    struct Case {
        bool staging;
        std::optional<std::string> email;
        std::optional<std::filesystem::path> cache;
        std::string_view directory;
        std::vector<std::string> contact;
        std::filesystem::path cache_dir;
    } cases[] = {
        {false, std::nullopt, std::nullopt, relay::acme_production_directory, {}, "/data/acme"},
        {true, "ops@example.org", "/var/cache/relay", relay::acme_staging_directory,
         {"mailto:ops@example.org"}, "/var/cache/relay"},
    };
    for (const auto& c : cases) {
        Config config;
        config.dataroot = "/data";
        // The names are deliberately out of alphabetical order, so code that sorted them would
        // fail the domains comparison.
        config.relay.acme = {"b.example", "a.example"};
        config.relay.acme_staging = c.staging;
        config.relay.acme_email = c.email;
        config.relay.acme_cache = c.cache;
        auto acme = configure_relay_acme(config);
        ASSERT_TRUE(acme);
        EXPECT_EQ(acme->settings.directory_url, c.directory);
        EXPECT_EQ(acme->settings.domains, config.relay.acme);
        EXPECT_EQ(acme->settings.contact, c.contact);
        EXPECT_EQ(acme->settings.cache_dir, c.cache_dir);
        EXPECT_FALSE(acme->settings.ca_file);
        EXPECT_TRUE(acme->tls.context);
    }
}

}  // namespace
}  // namespace norvik::server
