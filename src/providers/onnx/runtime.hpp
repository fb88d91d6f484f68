#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/onnx/ort_api.hpp"

namespace lorvane::providers::onnx {

// The environment variable that names the ONNX Runtime library to load, overriding the
// library installed next to the executable and the one of the build tree.
inline constexpr const char* kLibraryVariable = "LORVANE_ORT_LIBRARY";

// The text of a runtime failure as a caller wraps it in its own message: a Provider
// error's detail without the variant's prefix, any other error's full text.
std::string runtime_error_text(const std::exception& e);

// The library files to try, in order: the variable's value alone when it is set;
// otherwise libonnxruntime.so.1 next to the running executable, then the build tree's.
std::vector<std::filesystem::path> library_candidates();

// The loaded library, its API table and the one environment of the process. Built on
// first use and kept until the process ends, so sessions may be released at any time.
class Runtime {
  public:
    // Throws AppError Provider when the library cannot be loaded or lacks the API.
    static const Runtime& get();

    const c::OrtApi& api() const { return *api_; }
    c::OrtEnv* env() const { return env_; }
    const c::OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }
    const std::string& version() const { return version_; }

    // Releases `status` and throws AppError Provider with ORT's message when it is not
    // null (null means success).
    void check(c::OrtStatus* status) const;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

  private:
    explicit Runtime(const std::filesystem::path& library);

    const c::OrtApi* api_ = nullptr;
    c::OrtEnv* env_ = nullptr;
    c::OrtMemoryInfo* cpu_memory_ = nullptr;
    std::string version_;
};

// A model input or output as the graph declares it; symbolic dimensions are -1.
struct TensorInfo {
    std::string name;
    c::ONNXTensorElementDataType element_type = 0;
    std::vector<std::int64_t> shape;
};

// An int64 input over the caller's memory, which must outlive the run.
struct Int64Input {
    std::string_view name;
    std::span<std::int64_t> data;
    std::vector<std::int64_t> shape;
};

struct ValueRelease {
    const c::OrtApi* api;
    void operator()(c::OrtValue* value) const;
};
using OwnedValue = std::unique_ptr<c::OrtValue, ValueRelease>;

// A float output, owned by the runtime until the tensor is dropped.
class FloatTensor {
  public:
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> data() const { return data_; }

  private:
    friend class Session;
    OwnedValue value_{nullptr, ValueRelease{nullptr}};
    std::vector<std::int64_t> shape_;
    std::span<const float> data_;
};

// How a session runs its graph.
struct SessionSettings {
    // Intra-op threads, the calling thread included; 0 takes one per core.
    int threads = 0;
    c::GraphOptimizationLevel optimization = c::kEnableAll;
    // The runtime's own arena keeps the largest working set of any run for the life of
    // the session; without it, buffers go back to the heap after each run.
    bool arena = true;
    // Weights repacked once for the multiply kernels: a copy of them made at load time
    // that every run then reads faster.
    bool prepack = true;
};

// One loaded model. `run` may be called from several threads at once.
class Session {
  public:
    // Throws AppError Provider with ORT's message when the model cannot be loaded.
    explicit Session(const std::filesystem::path& model, const SessionSettings& settings = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<TensorInfo>& inputs() const { return inputs_; }
    const std::vector<TensorInfo>& outputs() const { return outputs_; }
    bool has_input(std::string_view name) const;

    // Runs the graph with the given inputs (by name, in any order) and returns the named
    // output, which must be a float tensor.
    FloatTensor run(std::span<const Int64Input> inputs, std::string_view output) const;

  private:
    const Runtime& runtime_;
    c::OrtSession* session_ = nullptr;
    std::vector<TensorInfo> inputs_;
    std::vector<TensorInfo> outputs_;
};

}  // namespace lorvane::providers::onnx
