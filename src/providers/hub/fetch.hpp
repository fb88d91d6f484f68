#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "providers/hub/model_table.hpp"

namespace lorvane::providers::hub {

inline constexpr const char* kEndpointVariable = "HF_ENDPOINT";
inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// The hub's address: HF_ENDPOINT when set and not blank, else the public hub; without a
// trailing slash.
std::string hub_endpoint();

// Downloads the files of `model` that its cached snapshot lacks, from the hub at
// `endpoint`, into the layout the hub's own client writes: blobs/<etag>,
// snapshots/<revision>/<file> as a relative symlink, refs/main. Does nothing, and
// touches no network, when every file is cached. Throws AppError Provider when a file
// cannot be fetched, Io when it cannot be stored.
void fetch_missing_files(const std::filesystem::path& models_dir, const HubModel& model,
                         std::string_view endpoint);

}  // namespace lorvane::providers::hub
