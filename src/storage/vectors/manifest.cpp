/*
 * Converts a table's manifest to JSON and back, and refuses one whose names or fragment numbers
 * could lead a reader or writer to the wrong file. Decoding checks the format first, then fills
 * the fields, then checks the fragment ids as a whole. JSON errors are turned into damage reports
 * that carry the manifest's path, while the errors of the checks pass through as they are.
 */
#include "storage/vectors/manifest.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/vectors/file_io.hpp"

namespace lorvane::storage::vectors {

namespace {

constexpr int kFormat = 1;

// A writer names its next fragment after next_fragment; an id listed at or above it, or
// listed twice, would have a later write's files land on a live fragment.
void check_fragment_ids(const Manifest& m, const std::filesystem::path& path) {
    std::unordered_set<std::uint32_t> seen;
    for (const auto& f : m.fragments) {
        // With next_fragment 5, the ids 0 to 4 are allowed; a fragment 5 would share its file
        // names with the next one written.
        if (f.id >= m.next_fragment) {
            throw_damaged(path, fmt::format("fragment {} is not below next_fragment {}", f.id,
                                            m.next_fragment));
        }
        if (!seen.insert(f.id).second) {
            throw_damaged(path, fmt::format("fragment {} is listed twice", f.id));
        }
    }
}

// Every file a manifest names is a bare name in the table folder: anything else would have
// a reader map, or a writer remove, a file of somebody else's.
void check_file_name(std::string_view name, std::string_view what,
                     const std::filesystem::path& path) {
    // A slash would leave the folder, and a NUL would end the name early in a system call, so the
    // file opened would not be the one named.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw_damaged(path, fmt::format("{} \"{}\" is not a file of the table folder", what, name));
    }
}

}  // namespace

// The ordered JSON type keeps the keys in the order given here, so equal manifests encode to equal
// text.
std::string encode_manifest(const Manifest& manifest) {
    nlohmann::ordered_json fragments = nlohmann::ordered_json::array();
    for (const auto& f : manifest.fragments) {
        fragments.push_back({{"id", f.id},
                             {"rows", f.rows},
                             {"deleted", f.deleted},
                             {"deletion_file", f.deletion_file}});
    }
    nlohmann::ordered_json doc = {{"format", kFormat},
                                  {"version", manifest.version},
                                  {"dim", manifest.dim},
                                  {"next_fragment", manifest.next_fragment},
                                  {"fragments", std::move(fragments)}};
    if (manifest.ann) {
        doc["ann"] = {{"file", manifest.ann->file},
                      {"fragments", manifest.ann->fragments},
                      {"trained_rows", manifest.ann->trained_rows}};
    } else {
        // Written as an explicit null because decode_manifest() requires the key to be present.
        doc["ann"] = nullptr;
    }
    return doc.dump();
}

Manifest decode_manifest(std::string_view text, const std::filesystem::path& path) {
    try {
        auto doc = nlohmann::json::parse(text);
        // Comes before the other fields, since a manifest of another format need not have them and
        // would be reported as damaged, not as unknown.
        if (doc.at("format").get<int>() != kFormat) {
            throw TableError(
                fmt::format("{} has an unknown format {}", path.string(), doc.at("format").dump()));
        }
        Manifest m;
        m.version = doc.at("version").get<std::uint64_t>();
        m.dim = doc.at("dim").get<std::uint32_t>();
        m.next_fragment = doc.at("next_fragment").get<std::uint32_t>();
        for (const auto& f : doc.at("fragments")) {
            m.fragments.push_back(
                {f.at("id").get<std::uint32_t>(), f.at("rows").get<std::uint64_t>(),
                 f.at("deleted").get<std::uint64_t>(), f.at("deletion_file").get<std::string>()});
            // An empty name means that no row is deleted, so only a real name is checked.
            if (!m.fragments.back().deletion_file.empty()) {
                check_file_name(m.fragments.back().deletion_file, "deletion_file", path);
            }
        }
        const auto& ann = doc.at("ann");
        if (!ann.is_null()) {
            // Only trained_rows may be absent; it then reads as 0. Any other missing key throws
            // and ends in the handler below.
            m.ann = AnnEntry{ann.at("file").get<std::string>(),
                             ann.at("fragments").get<std::vector<std::uint32_t>>(),
                             ann.value("trained_rows", std::uint64_t{0})};
            check_file_name(m.ann->file, "the index file", path);
        }
        // Needs the complete list, as it looks for repeats across fragments.
        check_fragment_ids(m, path);
        return m;
    } catch (const nlohmann::json::exception& e) {
        throw_damaged(path, e.what());
    }
}

Manifest read_manifest(const std::filesystem::path& table_dir) {
    auto path = table_dir / kManifestFile;
    return decode_manifest(read_whole_file(path), path);
}

}  // namespace lorvane::storage::vectors
