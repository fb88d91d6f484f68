/*
 * Provides the generated models and one embedder over them. Both model folders come from the same
 * generator run through root(), and function-local statics keep the paths and the embedder for the
 * rest of the process.
 */
#include "support/fixture_models.hpp"

#include "providers/embedding/onnx_embedder.hpp"
#include "support/generated_fixture.hpp"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;

const fs::path& root() {
    static const fs::path path =
        generated_fixture(LORVANE_FIXTURES_DIR, "make_models.py", "lorvane-fixture-models-");
    return path;
}

}  // namespace

const fs::path& fixture_models_dir() {
    static const fs::path path = root() / "models";
    return path;
}

const fs::path& fixture_narrow_models_dir() {
    static const fs::path path = root() / "narrow";
    return path;
}

void copy_fixture_model(const fs::path& from, std::string_view repo_folder, const fs::path& to) {
    fs::create_directories(to / repo_folder);
    // Links are copied as links, not as the files they point to. Existing files are not
    // overwritten but raise an error, so copy each repository into a given folder once.
    fs::copy(from / repo_folder, to / repo_folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

const providers::EmbeddingProvider& fixture_embedder() {
    static const std::unique_ptr<providers::OnnxEmbedder> embedder = [] {
        config_store::AppConfig config = config_store::default_config();
        config.fastembed_cache_dir = fixture_models_dir();
        return providers::open_embedder(config);
    }();
    return *embedder;
}

}  // namespace lorvane::test
