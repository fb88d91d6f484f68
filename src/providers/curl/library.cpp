/*
 * Opens libcurl at run time and fills a table of function pointers through which the HTTP code
 * calls it. The first call of api() runs load(), which opens the library, looks up each symbol by
 * name and runs libcurl's global initialisation before the table is handed out. A library that
 * cannot be opened, a symbol it lacks or a failed initialisation ends as AppError Provider.
 */
#include "providers/curl/library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::curl {

namespace {

constexpr const char* kSoname = "libcurl.so.4";
constexpr long kGlobalDefault = 3;  // CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32

// F is deduced from the variable being filled, so the cast takes the signature declared there.
// dlsym matches names alone: a wrong declaration would compile and resolve, then misbehave when
// called.
template <class F>
void resolve(void* library, const char* name, F& function) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        throw domain::AppError::provider(
            fmt::format("could not load {}: it has no {}", kSoname, name));
    }
    function = reinterpret_cast<F>(symbol);
}

Api load() {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer;
    // RTLD_LOCAL keeps libcurl's symbols out of the lookups of libraries loaded later.
    void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        throw domain::AppError::provider(
            fmt::format("could not load {}: {}", kSoname, reason ? reason : "unknown error"));
    }
    Api api{};
    resolve(library, "curl_easy_init", api.easy_init);
    resolve(library, "curl_easy_cleanup", api.easy_cleanup);
    resolve(library, "curl_easy_setopt", api.easy_setopt);
    resolve(library, "curl_easy_perform", api.easy_perform);
    resolve(library, "curl_easy_getinfo", api.easy_getinfo);
    resolve(library, "curl_easy_strerror", api.easy_strerror);
    resolve(library, "curl_slist_append", api.slist_append);
    resolve(library, "curl_slist_free_all", api.slist_free_all);
    resolve(library, "curl_share_init", api.share_init);
    resolve(library, "curl_share_setopt", api.share_setopt);
    resolve(library, "curl_share_cleanup", api.share_cleanup);
    resolve(library, "curl_share_strerror", api.share_strerror);
    resolve(library, "curl_url", api.url);
    resolve(library, "curl_url_cleanup", api.url_cleanup);
    resolve(library, "curl_url_set", api.url_set);
    resolve(library, "curl_url_get", api.url_get);
    resolve(library, "curl_url_strerror", api.url_strerror);
    resolve(library, "curl_free", api.free);
    // Resolved after the table, so that easy_strerror can already explain a failed initialisation.
    Code (*global_init)(long) = nullptr;
    resolve(library, "curl_global_init", global_init);
    if (const Code code = global_init(kGlobalDefault); code != kOk) {
        throw domain::AppError::provider(
            fmt::format("could not initialise {}: {}", kSoname, api.easy_strerror(code)));
    }
    return api;
}

}  // namespace

const Api& api() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const Api loaded = load();
    return loaded;
}

}  // namespace lorvane::providers::curl
