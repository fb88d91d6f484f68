#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inbox/converter.hpp"

// Processing of the vault's ".inbox": text notes (md, markdown, txt) move into
// "{write_dir}/_from_inbox", documents of the converter's formats become notes, anything
// else stays. Every function runs to completion on the caller's thread and takes no lock;
// callers must not run two at once on one vault.
namespace lorvane::inbox {

struct InboxPlan {
    std::vector<std::string> text_files;  // inbox-relative, byte order
    std::vector<std::string> to_convert;  // every other accepted file, byte order
};

struct InboxReport {
    std::vector<std::string> moved;             // vault-relative destinations
    std::vector<std::string> still_to_convert;  // inbox-relative, non-text files left
    std::vector<std::string> errors;            // "{path}: {cause}", in order
    std::uint64_t converted = 0;
};

struct ConvertReport {
    std::vector<std::string> converted;                       // file names
    std::vector<std::string> duplicates;                      // file names, archived only
    std::vector<std::pair<std::string, std::string>> failed;  // file name, error text
};

// The vault check every inbox run starts with, before anything is moved or created.
// Throws AppError Config "vault is not a directory: {}" unless `vault` names a folder (a
// link to one counts); an empty path, a missing one and a file all fail.
void check_vault(const std::filesystem::path& vault);

// What processing would do; never fails and changes nothing.
InboxPlan plan_inbox(const std::filesystem::path& vault);

// Moves the text files (in path order, never over an existing file), removes emptied
// folders, then with `convert` converts the documents and lists again what is left.
// `write_dir` is the agent write folder relative to the vault. Throws AppError Io when
// "_from_inbox" cannot be created, Config when `write_dir` leaves the vault. One file's
// failure is an error line and never stops the others. Documents are read through the
// converter of `converter`.
InboxReport process_inbox(const std::filesystem::path& vault, const std::string& write_dir,
                          bool convert, const ConverterOptions& converter = {});

// Converts every document of a convertible extension in the inbox, one after the other,
// each in a converter process of its own.
ConvertReport convert_inbox_files(const std::filesystem::path& vault,
                                  const ConverterOptions& converter = {});

}  // namespace lorvane::inbox
