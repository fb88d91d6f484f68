#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lorvane::storage::migrations {

// One schema step of `rag.sqlite`. Its checksum is taken over `sql` exactly as embedded,
// so editing the text of an applied migration makes every migrated file refuse it.
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// The five migrations, in ascending version order.
std::span<const Migration> embedded_migrations();

}  // namespace lorvane::storage::migrations
