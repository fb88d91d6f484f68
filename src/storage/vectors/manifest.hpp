#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The manifest names everything that makes up one version of a table. It is the only
// file a writer ever replaces, and it is replaced atomically, so a reader that read it
// sees exactly one committed version; every file it names is immutable and lies in the
// table folder itself (a name with a folder in it is a damaged manifest).
namespace lorvane::storage::vectors {

struct FragmentEntry {
    std::uint32_t id = 0;
    std::uint64_t rows = 0;
    std::uint64_t deleted = 0;
    std::string deletion_file;  // empty while no row is deleted
};

struct AnnEntry {
    std::string file;
    std::vector<std::uint32_t> fragments;  // the fragments whose rows the index holds
    // The live rows the index was trained on; later writes are added to it until the table
    // outgrows them. 0 in a manifest from before this was kept: the rows of `fragments`.
    std::uint64_t trained_rows = 0;
};

struct Manifest {
    std::uint64_t version = 0;
    std::uint32_t dim = 0;
    std::uint32_t next_fragment = 0;
    std::vector<FragmentEntry> fragments;
    std::optional<AnnEntry> ann;
};

inline constexpr std::string_view kManifestFile = "manifest.json";

std::string encode_manifest(const Manifest& manifest);
Manifest decode_manifest(std::string_view text, const std::filesystem::path& path);

// Reads the manifest of a table folder; throws VanishedFile when there is none.
Manifest read_manifest(const std::filesystem::path& table_dir);

}  // namespace lorvane::storage::vectors
