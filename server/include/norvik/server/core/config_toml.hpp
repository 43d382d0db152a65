// The TOML value tree form of a Config, for the `config get` command of the command-line client,
// which looks up dotted keys in it. Apart from config.hpp so that only its users include the
// TOML library.
#pragma once

#include <toml++/toml.h>

#include "norvik/server/core/config.hpp"

namespace norvik::server {

// Tables are ordered by key; unset optional relay keys are left out.
Result<toml::table> to_toml_value(const Config& config);

}  // namespace norvik::server
