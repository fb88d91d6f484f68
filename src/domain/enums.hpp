#pragma once

#include <optional>
#include <string_view>

namespace lorvane::domain {

enum class IndexStatus { Pending, Indexed, Error };
enum class KnowledgeStage { Opinion, Digest, Raw };
enum class SourceType { Note, Reading, Webclip, Meeting, Journal, Chat, Project, Other };
enum class Lifecycle { Active, Archived, Deleted };
enum class RetrievalView { All, MyOpinionLib, MaterialLib, TimelineLib, ArchiveLib };
// The kind of a question; decided by the query planner, never parsed or stored.
enum class Intent { Factual, Opinion, Timeline, Comparison, Summary };

// The stored lower-case word of each value.
std::string_view word(IndexStatus value) noexcept;
std::string_view word(KnowledgeStage value) noexcept;
std::string_view word(SourceType value) noexcept;
std::string_view word(Lifecycle value) noexcept;
std::string_view word(RetrievalView value) noexcept;
std::string_view word(Intent value) noexcept;

// Trims Unicode white space, folds ASCII letters and matches a word exactly; none
// for anything else.
std::optional<IndexStatus> parse_index_status(std::string_view text);
std::optional<KnowledgeStage> parse_knowledge_stage(std::string_view text);
std::optional<SourceType> parse_source_type(std::string_view text);
std::optional<Lifecycle> parse_lifecycle(std::string_view text);
std::optional<RetrievalView> parse_view(std::string_view text);

// The display label of a view ("All", "My thinking", ...).
std::string_view view_label(RetrievalView view) noexcept;

// Reads one enumeration column of a stored row; an unknown word throws AppError
// Invalid "invalid value for {column}: {text}".
template <class E>
E decode_enum_column(std::string_view text);

template <>
IndexStatus decode_enum_column<IndexStatus>(std::string_view text);
template <>
SourceType decode_enum_column<SourceType>(std::string_view text);
template <>
KnowledgeStage decode_enum_column<KnowledgeStage>(std::string_view text);
template <>
Lifecycle decode_enum_column<Lifecycle>(std::string_view text);

}  // namespace lorvane::domain
