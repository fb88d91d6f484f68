/*
 * Extracts the text layer of a PDF through Poppler, in page order. Poppler's error output is
 * silenced first, then the document is loaded from memory, refused if unreadable or still locked,
 * and read page by page as UTF-8.
 */
#include "convert/pdf_text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::convert {

namespace {

// Poppler writes its complaints about damaged files to stderr, which carries only our
// own messages.
void silence_poppler() {
    // The error function is global to the process, so installing it once is enough.
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

domain::AppError failed(std::string_view cause) {
    return domain::AppError::config(fmt::format("PDF text-layer extraction failed: {}", cause));
}

}  // namespace

std::string pdf_to_text(std::string_view bytes) {
    silence_poppler();
    // Poppler takes the length as an int; a larger size would be cut by the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw failed("the file is too large");
    }
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        throw failed("the file is not a readable PDF");
    }
    if (document->is_locked()) {
        throw failed("the document is encrypted");
    }
    std::string out;
    const int pages = document->pages();
    for (int i = 0; i < pages; ++i) {
        const std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) {
            // A page Poppler cannot create is skipped without failing the document.
            continue;
        }
        const poppler::byte_array text = page->text().to_utf8();
        if (i > 0) {
            out += '\n';
        }
        out.append(text.data(), text.size());
    }
    return out;
}

}  // namespace lorvane::convert
