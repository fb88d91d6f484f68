/*
 * Converts the domain's enumerations to their words and back through one constant array per type,
 * where an enumerator's number is its word's index. The `word` overloads index the array, and the
 * parsers search the same array and cast the matching index back, so the two directions cannot
 * drift apart. `decode_enum_column` builds on the parsers for stored rows and turns their empty
 * result into an exception.
 */
#include "domain/enums.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::domain {

namespace {

// Each array must list its words in the order of the enumerators in the header.
// SourceType::Meeting is 3, for example, and "meeting" stands at index 3. Swapping two words still
// compiles but silently changes what a stored word means.
constexpr std::array<std::string_view, 3> kIndexStatusWords = {"pending", "indexed", "error"};
constexpr std::array<std::string_view, 3> kStageWords = {"opinion", "digest", "raw"};
constexpr std::array<std::string_view, 8> kSourceTypeWords = {
    "note", "reading", "webclip", "meeting", "journal", "chat", "project", "other"};
constexpr std::array<std::string_view, 3> kLifecycleWords = {"active", "archived", "deleted"};
constexpr std::array<std::string_view, 5> kViewWords = {"all", "my_opinion_lib", "material_lib",
                                                        "timeline_lib", "archive_lib"};
constexpr std::array<std::string_view, 5> kIntentWords = {"factual", "opinion", "timeline",
                                                          "comparison", "summary"};
constexpr std::array<std::string_view, 5> kViewLabels = {"All", "My thinking", "Reference material",
                                                         "Timeline", "Archive"};

// Only the input is folded, so the table's words must be lower case to be found. " Raw " is
// trimmed to "Raw", folded to "raw", found at index 2 and returned as KnowledgeStage::Raw.
template <class E, std::size_t N>
std::optional<E> parse_word(std::string_view text, const std::array<std::string_view, N>& words) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const std::string folded = utf8::ascii_lower(trimmed);
    for (std::size_t i = 0; i < N; ++i) {
        if (folded == words[i]) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Quotes the text as it was passed in, before trimming and folding, so the message shows what the
// column really held.
template <class E>
E decode_with(std::string_view column, std::string_view text, std::optional<E> parsed) {
    if (!parsed) {
        throw AppError::invalid(fmt::format("invalid value for {}: {}", column, text));
    }
    return *parsed;
}

}  // namespace

// The index is not checked, here or in the overloads below: the value must be a declared
// enumerator, not an arbitrary cast integer.
std::string_view word(IndexStatus value) noexcept {
    return kIndexStatusWords[static_cast<std::size_t>(value)];
}
std::string_view word(KnowledgeStage value) noexcept {
    return kStageWords[static_cast<std::size_t>(value)];
}
std::string_view word(SourceType value) noexcept {
    return kSourceTypeWords[static_cast<std::size_t>(value)];
}
std::string_view word(Lifecycle value) noexcept {
    return kLifecycleWords[static_cast<std::size_t>(value)];
}
std::string_view word(RetrievalView value) noexcept {
    return kViewWords[static_cast<std::size_t>(value)];
}
std::string_view word(Intent value) noexcept {
    return kIntentWords[static_cast<std::size_t>(value)];
}

std::optional<IndexStatus> parse_index_status(std::string_view text) {
    return parse_word<IndexStatus>(text, kIndexStatusWords);
}
std::optional<KnowledgeStage> parse_knowledge_stage(std::string_view text) {
    return parse_word<KnowledgeStage>(text, kStageWords);
}
std::optional<SourceType> parse_source_type(std::string_view text) {
    return parse_word<SourceType>(text, kSourceTypeWords);
}
std::optional<Lifecycle> parse_lifecycle(std::string_view text) {
    return parse_word<Lifecycle>(text, kLifecycleWords);
}
std::optional<RetrievalView> parse_view(std::string_view text) {
    return parse_word<RetrievalView>(text, kViewWords);
}

std::string_view view_label(RetrievalView view) noexcept {
    return kViewLabels[static_cast<std::size_t>(view)];
}

// Each specialization ties its type to the column name used in the error. Decoding is as lenient
// as parsing, so a stored "Indexed" is accepted like "indexed".
template <>
IndexStatus decode_enum_column<IndexStatus>(std::string_view text) {
    return decode_with("index_status", text, parse_index_status(text));
}
template <>
SourceType decode_enum_column<SourceType>(std::string_view text) {
    return decode_with("source_type", text, parse_source_type(text));
}
template <>
KnowledgeStage decode_enum_column<KnowledgeStage>(std::string_view text) {
    return decode_with("knowledge_stage", text, parse_knowledge_stage(text));
}
template <>
Lifecycle decode_enum_column<Lifecycle>(std::string_view text) {
    return decode_with("lifecycle", text, parse_lifecycle(text));
}

}  // namespace lorvane::domain
