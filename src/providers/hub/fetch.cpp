/*
 * Downloads the model files that the local cache lacks and stores them in the hub's cache layout.
 * For each missing file, fetch_missing_files streams the body into a temporary file among the
 * blobs, takes the revision and ETag from the response headers, renames the file to its ETag and
 * links it into the snapshot. The first download fixes the revision for the files after it.
 * refs/main is written last, once every file is in place.
 */
#include "providers/hub/fetch.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/curl/library.hpp"
#include "providers/hub/cache.hpp"

namespace lorvane::providers::hub {
namespace {

namespace fs = std::filesystem;

// The headers of the hub's first answer, before any redirect to the file store.
struct HubHeaders {
    // Status lines seen so far; headers are recorded while this is 1, so those of a redirect's
    // target are ignored.
    int responses = 0;
    std::string commit;       // X-Repo-Commit
    std::string linked_etag;  // X-Linked-Etag (large files)
    std::string etag;         // ETag
};

// libcurl calls this once per header line, and the data has no terminating zero, hence the
// explicit length. Returning anything but the full byte count would make libcurl abort the
// transfer, so lines of no interest are reported as handled too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<HubHeaders*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ++h->responses;
    } else if (h->responses == 1) {
        // Splits at the first colon, so a value may contain colons itself. Names are lower-cased
        // because HTTP header names ignore case. The blank line that ends the headers has no colon
        // and is skipped.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string key(domain::utf8::ascii_lower(domain::utf8::trim(line.substr(0, colon))));
            std::string value(domain::utf8::trim(line.substr(colon + 1)));
            if (key == "x-repo-commit") {
                h->commit = value;
            } else if (key == "x-linked-etag") {
                h->linked_etag = value;
            } else if (key == "etag") {
                h->etag = value;
            }
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    // fwrite counts items, while libcurl expects bytes. On a full disk the count falls short and
    // libcurl ends the transfer with a write error.
    return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// "W/\"abc\"" -> "abc"
std::string bare_etag(std::string etag) {
    if (etag.starts_with("W/")) {
        etag.erase(0, 2);
    }
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    return etag;
}

// A file created next to its final place, removed unless it is kept.
class TempFile {
  public:
    // mkstemp creates the file and writes its unique name over the X's in pattern. Using the
    // target's own folder keeps the later rename within one file system, where it can replace the
    // target in one step.
    explicit TempFile(const fs::path& dir) {
        std::string pattern = (dir / ".incomplete-XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw domain::AppError::io_errno(dir);
        }
        path_ = pattern;
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
            auto error = domain::AppError::io_errno(path_);
            // The destructor does not run when a constructor throws, so the file has to be removed
            // here.
            discard();
            throw error;
        }
    }
    ~TempFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        discard();
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::FILE* file() const { return file_; }
    const fs::path& path() const { return path_; }

    // Must succeed before keep_as: buffered data may reach the disk only now, and a late write
    // error has to stop the file from being kept. file_ is cleared before the throw so that the
    // destructor does not close it again.
    void close() {
        const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
        const bool close_failed = std::fclose(file_) != 0;
        file_ = nullptr;
        if (failed || close_failed) {
            throw domain::AppError::io_errno(path_);
        }
    }
    void keep_as(const fs::path& target) {
        std::error_code ec;
        fs::rename(path_, target, ec);
        if (ec) {
            throw domain::AppError::io(target, ec);
        }
        // An empty path tells discard() that there is nothing left to remove. If the rename
        // failed, the path is still set and the destructor deletes the temporary file.
        path_.clear();
    }

  private:
    void discard() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    fs::path path_;
    std::FILE* file_ = nullptr;
};

// What the response headers say about a file; commit is empty when the hub sent none, and etag has
// its quotes and weak mark removed.
struct Downloaded {
    std::string commit;
    std::string etag;
};

Downloaded download(const std::string& url, TempFile& out) {
    const curl::Api& lib = curl::api();
    std::unique_ptr<curl::Easy, void (*)(curl::Easy*)> curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl) {
        throw domain::AppError::provider("could not create an HTTP client");
    }
    HubHeaders headers;
    char error[curl::kErrorSize] = {};
    curl::Easy* h = curl.get();
    // easy_setopt is variadic and converts nothing, so each value must already have the exact type
    // its option reads. That is why numbers carry an L and pointers and callbacks are cast.
    const auto set = [&](curl::Option option, auto value) { lib.easy_setopt(h, option, value); };
    using WriteFunction = size_t (*)(char*, size_t, size_t, void*);
    set(curl::kOptUrl, url.c_str());
    set(curl::kOptErrorBuffer, static_cast<char*>(error));
    set(curl::kOptFollowLocation, 1L);
    set(curl::kOptMaxRedirs, 10L);
    set(curl::kOptProtocolsStr, "http,https");
    set(curl::kOptRedirProtocolsStr, "http,https");
    set(curl::kOptUserAgent, "lorvane/" LORVANE_VERSION);
    set(curl::kOptConnectTimeout, 30L);
    // Model files are large: give up on a stalled transfer, not on a long one.
    set(curl::kOptLowSpeedLimit, 1024L);
    set(curl::kOptLowSpeedTime, 60L);
    set(curl::kOptNoSignal, 1L);
    // Behind a proxy, the tunnel's own "200 Connection established" would otherwise count
    // as the hub's first answer and hide its revision and ETag.
    set(curl::kOptSuppressConnectHeaders, 1L);
    set(curl::kOptHeaderFunction, static_cast<WriteFunction>(on_header));
    set(curl::kOptHeaderData, static_cast<void*>(&headers));
    set(curl::kOptWriteFunction, static_cast<WriteFunction>(on_body));
    set(curl::kOptWriteData, static_cast<void*>(out.file()));

    const curl::Code code = lib.easy_perform(h);
    if (code != curl::kOk) {
        // libcurl may leave the error buffer empty; the general text for the code then stands in.
        throw domain::AppError::provider(fmt::format(
            "could not fetch {}: {}", url, *error != '\0' ? error : lib.easy_strerror(code)));
    }
    long status = 0;
    lib.easy_getinfo(h, curl::kInfoResponseCode, &status);
    // After redirects this is the status of the last response. An error page's body has already
    // gone into the temporary file by now; the exception makes the caller's TempFile remove it.
    if (status != 200) {
        throw domain::AppError::provider(fmt::format("could not fetch {}: HTTP {}", url, status));
    }
    out.close();
    return {headers.commit,
            bare_etag(!headers.linked_etag.empty() ? headers.linked_etag : headers.etag)};
}

// The link text from snapshots/REV/<file> to blobs/<etag>: "../../blobs/<etag>", one more
// "../" for each folder in the file's path.
fs::path blob_link_target(std::string_view file, std::string_view etag) {
    // A link's target is resolved from the folder that holds the link. For "onnx/model.onnx" that
    // lies one level deeper, so the result is "../../../blobs/<etag>".
    fs::path target = "../..";
    for (char ch : file) {
        if (ch == '/') {
            target /= "..";
        }
    }
    return target / "blobs" / etag;
}

// Points `link` at `target` (relative), replacing whatever was there in one step.
void replace_symlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) {
        throw domain::AppError::io(link.parent_path(), ec);
    }
    // A symlink cannot be created over an existing name, so it is made under a temporary one and
    // renamed onto the link. The process id keeps two running processes apart, and the remove
    // clears a leftover from an earlier process with the same id.
    fs::path temp = link;
    temp += fmt::format(".link-{}", ::getpid());
    fs::remove(temp, ec);
    fs::create_symlink(target, temp, ec);
    if (!ec) {
        fs::rename(temp, link, ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw domain::AppError::io(link, ec);
    }
}

// Written through a temporary file and a rename, so a reader of refs/main finds the old revision
// or the new one, never a half-written name.
void write_main_ref(const fs::path& repo_dir, const std::string& revision) {
    const auto refs = repo_dir / "refs";
    std::error_code ec;
    fs::create_directories(refs, ec);
    if (ec) {
        throw domain::AppError::io(refs, ec);
    }
    TempFile temp(refs);
    if (std::fwrite(revision.data(), 1, revision.size(), temp.file()) != revision.size()) {
        throw domain::AppError::io_errno(temp.path());
    }
    temp.close();
    temp.keep_as(refs / "main");
}

}  // namespace

std::string hub_endpoint() {
    const char* value = std::getenv(kEndpointVariable);
    std::string endpoint(value != nullptr ? domain::utf8::trim(value) : std::string_view());
    // Trimmed before the test for emptiness, so a blank variable counts as unset.
    if (endpoint.empty()) {
        endpoint = kDefaultEndpoint;
    }
    while (endpoint.ends_with('/')) {
        endpoint.pop_back();
    }
    return endpoint;
}

void fetch_missing_files(const fs::path& models_dir, const HubModel& model,
                         std::string_view endpoint) {
    const auto repo_dir = repo_folder(models_dir, model.repo);
    std::optional<std::string> revision = read_main_revision(repo_dir);
    const auto blobs = repo_dir / "blobs";
    bool fetched = false;

    for (const auto& file : model_files(model)) {
        std::error_code ec;
        // Without a known revision no file counts as cached, and the first one is fetched from
        // "main".
        if (revision && fs::is_regular_file(repo_dir / "snapshots" / *revision / file, ec)) {
            continue;
        }
        fs::create_directories(blobs, ec);
        if (ec) {
            throw domain::AppError::io(blobs, ec);
        }
        // Once a revision is known every file comes from it, so the snapshot stays whole.
        const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint, model.repo,
                                            revision.value_or("main"), file);
        // Lives for one pass of the loop, so a failed download or a refused name removes the
        // partial file on the way out.
        TempFile temp(blobs);
        Downloaded got = download(url, temp);
        // When the revision was part of the URL, a response without a commit header can fall back
        // on it. Without one the commit stays empty and the check below refuses it.
        if (got.commit.empty() && revision) {
            got.commit = *revision;
        }
        // Both names come from the server and become file names in the cache.
        if (!is_safe_cache_name(got.commit)) {
            throw domain::AppError::provider(
                fmt::format("could not fetch {}: the hub named no usable revision", url));
        }
        if (!is_safe_cache_name(got.etag)) {
            throw domain::AppError::provider(
                fmt::format("could not fetch {}: the hub named no usable ETag", url));
        }
        // The blob is in place before its link is made, so the new link does not point at a file
        // still to come. A blob already stored under this ETag is replaced.
        temp.keep_as(blobs / got.etag);
        const auto link = repo_dir / "snapshots" / got.commit / file;
        replace_symlink(blob_link_target(file, got.etag), link);
        // Later files are requested by this commit instead of "main", so a push to the repository
        // during the downloads cannot mix two revisions.
        revision = got.commit;
        fetched = true;
    }
    // Reached when no file has failed. A first run that breaks off leaves no refs/main, so the
    // incomplete snapshot is not taken for the current one and the next run starts from "main"
    // again.
    if (fetched) {
        write_main_ref(repo_dir, *revision);
    }
}

}  // namespace lorvane::providers::hub
