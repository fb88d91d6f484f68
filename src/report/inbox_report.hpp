#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The text reports of `inbox`, line by line as the console shows them.
namespace lorvane::report {

// Lists longer than this are cut without a further line.
inline constexpr std::size_t kInboxListed = 20;

// The plan: the inbox folder, the text files to move and the files to convert, and the
// hint to add --apply.
void print_inbox_plan(std::ostream& out, std::string_view inbox, std::string_view write_dir,
                      const std::vector<std::string>& text_files,
                      const std::vector<std::string>& to_convert);

// A processing run: what moved, what is left to convert (with the retry hint when the
// converter ran), how many the converter processed; each error goes to `err`.
void print_inbox_run(std::ostream& out, std::ostream& err, const std::vector<std::string>& moved,
                     const std::vector<std::string>& still_to_convert, std::uint64_t converted,
                     const std::vector<std::string>& errors, bool convert);

}  // namespace lorvane::report
