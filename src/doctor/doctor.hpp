#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

// The doctor's checks of the installation and the derived stores. They only read; every
// failure inside them becomes a check result, and a check that could not run is never
// reported as passed.
namespace lorvane::doctor {

enum class CheckStatus { Ok = 0, Info = 1, Fail = 2 };

// " OK ", "INFO", "FAIL": four characters each.
std::string_view status_word(CheckStatus status);

struct DoctorCheck {
    std::string name;
    std::string detail;
    std::optional<std::string> hint;
    CheckStatus status = CheckStatus::Ok;
};

struct DoctorReport {
    std::vector<DoctorCheck> checks;  // in the order they were pushed
    std::size_t failed = 0;
    std::size_t info = 0;
};

void push_check(std::vector<DoctorCheck>& checks, std::string_view name, CheckStatus status,
                std::string detail, std::optional<std::string> hint = std::nullopt);

// A derived store as the command found it: open, absent because its folder does not exist
// yet (no handle, no error), or absent because the open failed (the error's text).
template <class Handle>
struct DerivedStore {
    Handle handle{};
    std::string open_error;
};

struct DoctorStores {
    const storage::SqliteStore& store;
    DerivedStore<std::optional<storage::VectorStore>> vectors;
    DerivedStore<std::shared_ptr<storage::bm25::Bm25Index>> bm25;
};

// The hint under a failed migration: the file holds a schema this build does not know, from
// a newer build or a change by hand, and every command but this one refuses it.
inline constexpr std::string_view kMigrationHint =
    "the database was migrated by a newer lorvane or changed by hand: open it with that "
    "version, or move it aside and run ingest to build a new one";

// Runs the twelve checks in their order. The only error it passes on is that of counting
// the chunks' index states.
DoctorReport run_doctor(const config_store::AppConfig& config, const DoctorStores& stores);

}  // namespace lorvane::doctor
