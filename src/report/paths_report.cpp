/*
 * Builds the JSON object of the application's locations and prints a readable selection of it. The
 * text form reads the object made by paths_object rather than the configuration, so both forms
 * show the same values.
 */
#include "report/paths_report.hpp"

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::report {

namespace {

std::string path_text(const std::filesystem::path& path) {
    return domain::utf8::to_valid(path.native());
}

// A missing key, a value that is not a string or a non-object all give an empty text instead of an
// exception.
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Joining follows std::filesystem: with vault "/v", a write_dir of "notes" gives "/v/notes", but
// an absolute "/tmp/x" replaces the vault and gives "/tmp/x".
nlohmann::json paths_object(const config_store::AppConfig& config,
                            const config_store::AppDirs& dirs, std::string_view write_dir) {
    const std::filesystem::path& vault = config.obsidian_vault;
    return {
        {"config_file", path_text(dirs.config_file)},
        {"data_dir", path_text(dirs.data_dir)},
        {"inbox", path_text(vault / ".inbox")},
        {"inbox_archive", path_text(vault / ".inbox-archive")},
        {"inbox_mcp", path_text(vault / std::filesystem::path(std::string(write_dir)))},
        {"lance", path_text(config.lance_path)},
        {"sqlite", path_text(config.sqlite_path)},
        {"tantivy", path_text(config.tantivy_path)},
        {"vault", path_text(vault)},
        {"version", LORVANE_VERSION},
        {"write_dir", std::string(write_dir)},
    };
}

// The keys must match those set in paths_object; a renamed key would leave its line blank without
// any error.
void print_paths_text(std::ostream& out, const nlohmann::json& paths) {
    out << fmt::format("vault         : {}\n", text_member(paths, "vault"))
        << fmt::format("inbox (.inbox): {}\n", text_member(paths, "inbox"))
        << fmt::format("MCP write dir : {}\n", text_member(paths, "inbox_mcp"))
        << fmt::format("data dir      : {}\n", text_member(paths, "data_dir"))
        << fmt::format("config file   : {}\n", text_member(paths, "config_file")) << "\n"
        << "for other tools: lorvane paths --json\n"
        << std::flush;
}

}  // namespace lorvane::report
