/*
 * Works through a vault's inbox in two stages: text files are moved into the write folder, then
 * the remaining documents go to the converter one at a time. Each stage takes its own listing from
 * the walk and completes it before touching a file, so moves and archiving do not disturb a
 * directory being read. Trouble with a single file becomes an entry in the report and the loop
 * goes on, while an unusable write folder throws before anything is moved.
 */
#include "inbox/process.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "inbox/note.hpp"
#include "inbox/safe_files.hpp"
#include "inbox/walk.hpp"

namespace lorvane::inbox {

namespace fs = std::filesystem;
using domain::AppError;

namespace {

// Upper bound on the names tried for one file, counting its own name as the first.
constexpr int kMaxNameCandidates = 999;

std::vector<InboxFile> accepted_files(const fs::path& vault, const WalkOptions& options = {}) {
    std::vector<InboxFile> files;
    walk_inbox(inbox_dir(vault), options, [&](const InboxFile& file) {
        files.push_back(file);
        return true;
    });
    // The order decides who keeps a contested name: of "a/x.md" and "b/x.md", the first becomes
    // "x.md" and the second "x-2.md".
    std::sort(files.begin(), files.end(), path_order_less);
    return files;
}

// The write folder must stay inside the vault: it comes from a settings file.
fs::path destination_folder(const fs::path& vault, const std::string& write_dir) {
    const fs::path relative(write_dir);
    // Joining an absolute path would replace the vault, and a ".." part could climb out of it.
    // Whole parts are compared, so "a/../b" is refused while "a..b" passes.
    const bool escapes = relative.is_absolute() || relative.has_root_name() ||
                         std::any_of(relative.begin(), relative.end(),
                                     [](const fs::path& part) { return part == ".."; });
    if (escapes) {
        throw AppError::config(
            fmt::format("the write folder must be a folder inside the vault: {}", write_dir));
    }
    return vault / relative / "_from_inbox";
}

// Moves one text file under the first free candidate name; the error's cause otherwise.
std::optional<std::string> move_text_file(const InboxFile& file, const fs::path& folder,
                                          fs::path& moved_to) {
    const std::string& name = file.name;
    const std::size_t dot = name.rfind('.');
    // The number goes before the last dot: "a.b.md" is tried as itself, then as "a.b-2.md",
    // "a.b-3.md" and so on. A name without a dot gets it at the end.
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string suffix = split ? name.substr(dot) : "";
    try {
        for (int n = 1; n <= kMaxNameCandidates; ++n) {
            const fs::path candidate =
                folder / (n == 1 ? name : fmt::format("{}-{}{}", stem, n, suffix));
            // The look-up only spares a pointless attempt. move_no_replace makes the decision, so
            // a name taken in between simply leads to the next number.
            if (!name_taken(candidate) && move_no_replace(file.path, candidate)) {
                moved_to = candidate;
                return std::nullopt;
            }
        }
    } catch (const AppError& error) {
        return error.detail();
    }
    return "too many files with the same name";
}

std::string vault_relative(const fs::path& path, const fs::path& vault) {
    // The relative path is computed from the text alone, without reading the file system. The
    // result is for display: a replaced byte or backslash means it may differ from the name on
    // disk.
    std::string text = domain::utf8::to_valid(path.lexically_relative(vault).generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

void check_vault(const fs::path& vault) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as no directory instead
    // of raising a file-system exception.
    if (vault.empty() || !fs::is_directory(vault, ec)) {
        throw AppError::config(fmt::format("vault is not a directory: {}", vault.string()));
    }
}

InboxPlan plan_inbox(const fs::path& vault) {
    InboxPlan plan;
    walk_inbox(inbox_dir(vault), {}, [&](const InboxFile& file) {
        (is_text_extension(extension_of(file.name)) ? plan.text_files : plan.to_convert)
            .push_back(file.rel);
        return true;
    });
    // Plain byte order, unlike path_order_less: "a-b/x" comes before "a/x" here because "-" is
    // below "/".
    std::sort(plan.text_files.begin(), plan.text_files.end());
    std::sort(plan.to_convert.begin(), plan.to_convert.end());
    return plan;
}

InboxReport process_inbox(const fs::path& vault, const std::string& write_dir, bool convert,
                          const ConverterOptions& converter) {
    InboxReport report;
    const fs::path inbox = inbox_dir(vault);
    // Leaves before the write folder is checked or created, so a vault without an inbox stays as
    // it was.
    if (!inbox_present(inbox)) {
        return report;
    }
    const fs::path destination = destination_folder(vault, write_dir);
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
        throw AppError::io(destination, ec);
    }

    WalkOptions options;
    options.on_unlistable = [&](const fs::path& folder, const std::string& cause) {
        report.errors.push_back(
            fmt::format("{}: {}", domain::utf8::to_valid(folder.string()), cause));
    };
    for (const InboxFile& file : accepted_files(vault, options)) {
        if (!is_text_extension(extension_of(file.name))) {
            report.still_to_convert.push_back(file.rel);
            continue;
        }
        fs::path moved_to;
        if (const auto cause = move_text_file(file, destination, moved_to)) {
            report.errors.push_back(fmt::format("{}: {}", file.rel, *cause));
        } else {
            report.moved.push_back(vault_relative(moved_to, vault));
        }
    }
    // Runs after the moves, which are what empties folders. A folder still holding a document or a
    // skipped file stays.
    remove_empty_dirs(inbox);

    if (convert && !report.still_to_convert.empty()) {
        const ConvertReport converted = convert_inbox_files(vault, converter);
        // Duplicates are archived too, but they count neither as converted nor as errors.
        report.converted = converted.converted.size();
        for (const auto& [name, error] : converted.failed) {
            report.errors.push_back(fmt::format("{}: {}", name, error));
        }
        // Lists the inbox again, since converted and duplicate documents have been archived.
        // Failed ones and formats the converter does not take are still there.
        report.still_to_convert = plan_inbox(vault).to_convert;
    }
    return report;
}

ConvertReport convert_inbox_files(const fs::path& vault, const ConverterOptions& converter) {
    ConvertReport report;
    for (const InboxFile& file : accepted_files(vault)) {
        const std::string extension = domain::utf8::ascii_lower(extension_of(file.name));
        if (!is_convertible_extension(extension)) {
            continue;
        }
        const std::string name = domain::utf8::to_valid(file.name);
        try {
            if (convert_to_markdown(vault, file.path, extension, converter)) {
                report.converted.push_back(name);
            } else {
                report.duplicates.push_back(name);
            }
        } catch (const AppError& error) {
            // Catching inside the loop confines a failure to its document. Exceptions of other
            // types still end the run.
            report.failed.emplace_back(name, error.text());
        }
    }
    return report;
}

}  // namespace lorvane::inbox
