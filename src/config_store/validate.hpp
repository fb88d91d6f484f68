#pragma once

#include "config_store/app_config.hpp"

namespace lorvane::config_store {

// Checks the record's ranges and cross-setting rules in their fixed order and throws
// AppError Config with the message of the first rule broken. Never changes the record.
void validate_config(const AppConfig& config);

}  // namespace lorvane::config_store
