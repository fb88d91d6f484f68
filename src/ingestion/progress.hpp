#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lorvane::ingestion {

enum class ProgressStage { Scan = 0, Ingest = 1, Index = 2 };

// One line of progress of an ingest or index run.
struct ProgressEvent {
    std::string message;
    std::uint64_t current = 0;  // items finished so far
    std::uint64_t total = 0;    // items in this stage
    ProgressStage stage = ProgressStage::Scan;

    bool operator==(const ProgressEvent&) const = default;
};

// The caller's progress sink; an empty function means no sink.
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Hands the event to the callback, or drops it when there is none.
inline void report_progress(const ProgressCallback& callback, const ProgressEvent& event) {
    if (callback) {
        callback(event);
    }
}

}  // namespace lorvane::ingestion
