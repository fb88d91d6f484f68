/*
 * Loads ONNX Runtime with dlopen and runs models through its C API table. Runtime::get picks a
 * library file and builds the one Runtime of the process; a Session keeps a reference to it,
 * creates an ORT session from a model file and records the inputs and outputs the graph declares.
 * Session::run wraps the caller's int64 buffers as tensors, runs the graph for one named output
 * and returns a float tensor that views ORT's memory. ORT statuses go through Runtime::check,
 * which throws on failure, so a new ORT object needs an owner before the next check.
 */
#include "providers/onnx/runtime.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::onnx {
namespace {

constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Resolves the /proc/self/exe link. A failed read gives an empty path instead of an exception, and
// library_candidates then leaves this candidate out.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Copies a name the runtime allocated and frees it with the same allocator.
std::string take_name(const Runtime& rt, c::OrtAllocator* allocator, char* name) {
    std::string copy = name != nullptr ? name : "";
    rt.check(rt.api().AllocatorFree(allocator, name));
    return copy;
}

// Releases the type info when the scope ends, including when a check in between throws.
struct TypeInfoGuard {
    const Runtime& rt;
    c::OrtTypeInfo* info = nullptr;
    ~TypeInfoGuard() { rt.api().ReleaseTypeInfo(info); }
};

// Takes ownership of `raw`: the guard comes first so that a throw from a later check still
// releases it.
TensorInfo describe(const Runtime& rt, c::OrtTypeInfo* raw, std::string name) {
    TypeInfoGuard guard{rt, raw};
    // Borrowed from `raw`, so it is not released on its own and is valid only while the guard
    // holds `raw`.
    const c::OrtTensorTypeAndShapeInfo* tensor = nullptr;
    rt.check(rt.api().CastTypeInfoToTensorInfo(raw, &tensor));
    TensorInfo info{std::move(name), 0, {}};
    if (tensor == nullptr) {
        return info;  // not a tensor: element type 0 marks it unusable
    }
    rt.check(rt.api().GetTensorElementType(tensor, &info.element_type));
    std::size_t rank = 0;
    rt.check(rt.api().GetDimensionsCount(tensor, &rank));
    // GetDimensions writes into memory the caller supplies, so the vector needs its full size
    // before the call.
    info.shape.resize(rank);
    rt.check(rt.api().GetDimensions(tensor, info.shape.data(), rank));
    return info;
}

// The inputs or the outputs of a session, through the matching trio of API calls.
std::vector<TensorInfo> describe_all(const Runtime& rt, const c::OrtSession* session,
                                     c::St (*count_of)(const c::OrtSession*, std::size_t*),
                                     c::St (*name_of)(const c::OrtSession*, std::size_t,
                                                      c::OrtAllocator*, char**),
                                     c::St (*type_of)(const c::OrtSession*, std::size_t,
                                                      c::OrtTypeInfo**)) {
    c::OrtAllocator* allocator = nullptr;
    rt.check(rt.api().GetAllocatorWithDefaultOptions(&allocator));
    std::size_t count = 0;
    rt.check(count_of(session, &count));
    std::vector<TensorInfo> infos;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        rt.check(name_of(session, i, allocator, &name));
        // The name is copied and freed before the type is asked for, so a failure in type_of or
        // describe cannot leak it.
        std::string owned = take_name(rt, allocator, name);
        c::OrtTypeInfo* type = nullptr;
        rt.check(type_of(session, i, &type));
        infos.push_back(describe(rt, type, std::move(owned)));
    }
    return infos;
}

// Owns the options while a Session is being built. ORT needs them only until CreateSession
// returns, so releasing them at the end of the constructor is fine.
struct SessionOptions {
    const Runtime& rt;
    c::OrtSessionOptions* options = nullptr;
    ~SessionOptions() { rt.api().ReleaseSessionOptions(options); }
};

}  // namespace

// The pointer form of dynamic_cast gives null for an unrelated exception type, which then falls
// through to what(), as does an AppError of another kind.
std::string runtime_error_text(const std::exception& e) {
    if (const auto* app = dynamic_cast<const domain::AppError*>(&e);
        app != nullptr && app->kind() == domain::ErrorKind::Provider) {
        return app->detail();
    }
    return e.what();
}

std::vector<std::filesystem::path> library_candidates() {
    const char* chosen = std::getenv(kLibraryVariable);
    // A variable set to an empty string counts as unset. Each path through this function returns
    // at least one entry, which Runtime::get relies on when it calls back().
    if (chosen != nullptr && *chosen != '\0') {
        return {chosen};
    }
    std::vector<std::filesystem::path> candidates;
    if (auto dir = executable_dir(); !dir.empty()) {
        candidates.push_back(dir / kLibraryName);
    }
    candidates.emplace_back(LORVANE_DEFAULT_ORT_LIBRARY);
    return candidates;
}

// The lock covers the whole construction, so threads that arrive together wait for one Runtime
// instead of loading several. If the constructor throws, `runtime` stays null and the next call
// tries again from the start.
const Runtime& Runtime::get() {
    // Never destroyed: sessions held by process-wide objects may be released after the
    // end of main, and the environment must outlive them.
    static std::mutex mutex;
    static Runtime* runtime = nullptr;
    std::lock_guard lock(mutex);
    if (runtime != nullptr) {
        return *runtime;
    }
    auto candidates = library_candidates();
    // When no candidate exists on disk the last one is still handed to dlopen, so the error names
    // a concrete path. It also lets the variable hold a bare file name, which dlopen looks up in
    // the system's library search path.
    std::filesystem::path chosen = candidates.back();
    for (const auto& candidate : candidates) {
        // With an error code, a path that cannot be examined counts as absent and the search goes
        // on instead of throwing.
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) {
            chosen = candidate;
            break;
        }
    }
    runtime = new Runtime(chosen);
    return *runtime;
}

Runtime::Runtime(const std::filesystem::path& library) {
    // The runtime otherwise records usage telemetry on Linux (files in /tmp and the user's
    // cache folder) and reads /proc/self/cmdline, which overflows its stack on a long command
    // line. The variable must be set before the library is loaded; it overrides any value.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // The handle stays open for the life of the process.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw domain::AppError::provider(fmt::format("could not load ONNX Runtime from {}: {}",
                                                     library.string(), why != nullptr ? why : "?"));
    }
    // A missing symbol, a null base and a version the library does not support all end as a null
    // api_, so the single test below covers the three cases.
    auto get_base = reinterpret_cast<c::GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    const c::OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    api_ = base != nullptr && base->GetApi != nullptr ? base->GetApi(c::kApiVersion) : nullptr;
    if (api_ == nullptr) {
        dlclose(handle);
        throw domain::AppError::provider(fmt::format(
            "{} does not provide ONNX Runtime API version {}", library.string(), c::kApiVersion));
    }
    // Copied into a string of our own. From here on api_ is set, which check needs in order to
    // read and release a failed status.
    version_ = base->GetVersionString != nullptr ? base->GetVersionString() : "";
    check(api_->CreateEnv(c::kLoggingWarning, "lorvane", &env_));
    check(api_->DisableTelemetryEvents(env_));
    // Describes plain CPU memory; Session::run passes it to ORT when it wraps the caller's
    // buffers.
    check(api_->CreateCpuMemoryInfo(c::kArenaAllocator, c::kMemTypeDefault, &cpu_memory_));
}

void Runtime::check(c::OrtStatus* status) const {
    if (status == nullptr) {
        return;
    }
    const char* message = api_->GetErrorMessage(status);
    // The message belongs to the status, so it has to be copied before ReleaseStatus frees it.
    std::string text = message != nullptr ? message : "unknown ONNX Runtime error";
    api_->ReleaseStatus(status);
    throw domain::AppError::provider(std::move(text));
}

// unique_ptr skips its deleter for a null pointer, so the null `api` of a default FloatTensor is
// never followed.
void ValueRelease::operator()(c::OrtValue* value) const {
    api->ReleaseValue(value);
}

// Runtime::get comes first, in the initialiser list, so a library that cannot be loaded throws
// before any session object exists.
Session::Session(const std::filesystem::path& model, const SessionSettings& settings)
    : runtime_(Runtime::get()) {
    const auto& api = runtime_.api();
    // Created before the handle is filled in, so a failing check on any setting below still
    // releases the options.
    SessionOptions options{runtime_};
    runtime_.check(api.CreateSessionOptions(&options.options));
    runtime_.check(api.SetSessionGraphOptimizationLevel(options.options, settings.optimization));
    runtime_.check(api.SetIntraOpNumThreads(options.options, settings.threads));
    if (!settings.prepack) {
        runtime_.check(
            api.AddSessionConfigEntry(options.options, "session.disable_prepacking", "1"));
    }
    if (!settings.arena) {
        runtime_.check(api.DisableCpuMemArena(options.options));
        // Shapes change from run to run, so a plan of one run's buffers never fits the next.
        runtime_.check(api.DisableMemPattern(options.options));
    }
    // Idle workers would otherwise spin on every core after each run.
    runtime_.check(
        api.AddSessionConfigEntry(options.options, "session.intra_op.allow_spinning", "0"));
    runtime_.check(
        api.AddSessionConfigEntry(options.options, "session.inter_op.allow_spinning", "0"));
    runtime_.check(api.CreateSession(runtime_.env(), model.c_str(), options.options, &session_));

    // A destructor does not run for an object whose constructor threw, so a failure while reading
    // the inputs or outputs has to release the session by hand.
    try {
        inputs_ = describe_all(runtime_, session_, api.SessionGetInputCount,
                               api.SessionGetInputName, api.SessionGetInputTypeInfo);
        outputs_ = describe_all(runtime_, session_, api.SessionGetOutputCount,
                                api.SessionGetOutputName, api.SessionGetOutputTypeInfo);
    } catch (...) {
        api.ReleaseSession(session_);
        throw;
    }
}

Session::~Session() {
    runtime_.api().ReleaseSession(session_);
}

bool Session::has_input(std::string_view name) const {
    for (const auto& input : inputs_) {
        if (input.name == name) {
            return true;
        }
    }
    return false;
}

// Changes no member: names, tensors and pointers are locals of the call, which is what lets
// several threads share one session.
FloatTensor Session::run(std::span<const Int64Input> inputs, std::string_view output) const {
    const auto& api = runtime_.api();
    std::vector<std::string> names;
    std::vector<OwnedValue> values;
    for (const auto& input : inputs) {
        // Copied because a string_view need not end in a zero byte, while the C API expects C
        // strings.
        names.emplace_back(input.name);
        c::OrtValue* value = nullptr;
        // Wraps the caller's memory without copying it. The data length is in bytes and the shape
        // length in dimensions: a [2, 3] input passes 48 and 2.
        runtime_.check(api.CreateTensorWithDataAsOrtValue(
            runtime_.cpu_memory(), input.data.data(), input.data.size_bytes(), input.shape.data(),
            input.shape.size(), c::kElementInt64, &value));
        // Owned at once, so a failure on a later input releases the tensors already made.
        values.emplace_back(value, ValueRelease{&api});
    }
    std::vector<const char*> name_ptrs;
    std::vector<const c::OrtValue*> value_ptrs;
    // A second loop, because c_str() pointers taken while `names` still grew could dangle: a
    // reallocation moves short strings along with their characters.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        name_ptrs.push_back(names[i].c_str());
        value_ptrs.push_back(values[i].get());
    }
    std::string output_name(output);
    const char* output_ptr = output_name.c_str();

    // Null on entry asks ORT to allocate the output itself.
    c::OrtValue* raw = nullptr;
    runtime_.check(api.Run(session_, nullptr, name_ptrs.data(), value_ptrs.data(),
                           value_ptrs.size(), &output_ptr, 1, &raw));
    FloatTensor result;
    // Takes ownership before the checks below, so an output of the wrong type or a failed query is
    // still released.
    result.value_ = OwnedValue(raw, ValueRelease{&api});

    c::OrtTensorTypeAndShapeInfo* info = nullptr;
    runtime_.check(api.GetTensorTypeAndShape(raw, &info));
    std::unique_ptr<c::OrtTensorTypeAndShapeInfo, void (*)(c::OrtTensorTypeAndShapeInfo*)>
        info_guard(info, api.ReleaseTensorTypeAndShapeInfo);
    c::ONNXTensorElementDataType type = 0;
    runtime_.check(api.GetTensorElementType(info, &type));
    // Must come before the cast to float further down, which would otherwise reinterpret another
    // type's bytes.
    if (type != c::kElementFloat) {
        throw domain::AppError::provider(
            fmt::format("model output {} is not a float tensor (element type {})", output, type));
    }
    std::size_t rank = 0;
    runtime_.check(api.GetDimensionsCount(info, &rank));
    result.shape_.resize(rank);
    runtime_.check(api.GetDimensions(info, result.shape_.data(), rank));
    // The product of the dimensions: an output of [2, 5, 384] has 3840 floats.
    std::size_t count = 0;
    runtime_.check(api.GetTensorShapeElementCount(info, &count));
    void* data = nullptr;
    runtime_.check(api.GetTensorMutableData(raw, &data));
    // A view, not a copy. Moving the FloatTensor moves only the handle in value_ and leaves the
    // buffer where it is, so the span stays valid for the new owner.
    result.data_ = std::span<const float>(static_cast<const float*>(data), count);
    return result;
}

}  // namespace lorvane::providers::onnx
