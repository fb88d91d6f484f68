/*
 * Describes the ONNX Runtime function table by hand so that the library can be called without its
 * header. A caller gets OrtApiBase from a GetApiBaseFn, asks its GetApi for a version and then
 * makes its calls through the function pointers in OrtApi. Objects are opaque handles, filled in
 * through out parameters. The assertions at the end tie each declared function to its slot number.
 */
#pragma once

// The part of the ONNX Runtime C API that lorvane calls, declared here because the
// library comes without a header. `struct OrtApi` is append-only across releases, so a
// prefix of it with every used slot pinned at its index stays valid for later libraries.

#include <cstddef>
#include <cstdint>

namespace lorvane::providers::onnx::c {

// These types stay incomplete: the program holds only pointers to them and cannot create, copy or
// delete the objects itself. What a call hands over goes back through the matching Release
// function.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

using OrtErrorCode = int;
using OrtLoggingLevel = int;
using ONNXTensorElementDataType = int;
using OrtAllocatorType = int;
using OrtMemType = int;
using GraphOptimizationLevel = int;

// The library's enums are plain ints here, so the compiler cannot notice a wrong value or a
// constant of the wrong kind. The numbers must equal those of the C API.
inline constexpr OrtLoggingLevel kLoggingWarning = 2;
inline constexpr ONNXTensorElementDataType kElementFloat = 1;
inline constexpr ONNXTensorElementDataType kElementInt64 = 7;
inline constexpr OrtAllocatorType kArenaAllocator = 1;
inline constexpr OrtMemType kMemTypeDefault = 0;
inline constexpr GraphOptimizationLevel kEnableBasic = 1;
inline constexpr GraphOptimizationLevel kEnableExtended = 2;
inline constexpr GraphOptimizationLevel kEnableAll = 99;

// The lowest API version whose table reaches the highest slot declared below.
inline constexpr std::uint32_t kApiVersion = 5;

using St = OrtStatus*;

// Member order is the binary interface: adding, removing or moving one shifts the slots after it.
// The void* members only fill space and must not be called. A function returning St reports
// success as null; otherwise the caller owns the status and must pass it to ReleaseStatus.
struct OrtApi {
    void* slot0_create_status;
    OrtErrorCode (*GetErrorCode)(const OrtStatus*);
    // The text belongs to the status, so copy it before ReleaseStatus.
    const char* (*GetErrorMessage)(const OrtStatus*);
    St (*CreateEnv)(OrtLoggingLevel, const char* logid, OrtEnv** out);
    // An array stands for a run of unused slots. Two pointers cover 4 and 5, which puts the next
    // member at 6.
    void* slots4_5[2];
    St (*DisableTelemetryEvents)(const OrtEnv*);
    St (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                        OrtSession** out);
    void* slot8_create_session_from_array;
    // Names and values are matched by position. A null entry in `outputs` makes the library
    // allocate that result, which the caller then frees with ReleaseValue. Null run options select
    // the defaults.
    St (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
              const OrtValue* const* inputs, std::size_t input_count,
              const char* const* output_names, std::size_t output_count, OrtValue** outputs);
    St (*CreateSessionOptions)(OrtSessionOptions** out);
    void* slots11_16[6];
    St (*DisableMemPattern)(OrtSessionOptions*);
    St (*EnableCpuMemArena)(OrtSessionOptions*);
    St (*DisableCpuMemArena)(OrtSessionOptions*);
    void* slots20_22[3];
    St (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, GraphOptimizationLevel);
    // 0 leaves the number of threads to the library.
    St (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);
    void* slots25_29[5];
    St (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
    St (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
    void* slot32_overridable_initializer_count;
    // The index must be below the matching count from slot 30 or 31. Free the result with
    // ReleaseTypeInfo.
    St (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
    St (*SessionGetOutputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
    void* slot35_overridable_initializer_type_info;
    // The name is allocated with the allocator passed in and must go back to that same one through
    // AllocatorFree.
    St (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    St (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    void* slots38_48[11];
    // The tensor uses `data` in place, so the buffer must outlive the OrtValue. The size is in
    // bytes: a 2 by 3 float tensor has rank 2 and data_bytes 24.
    St (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                         const std::int64_t* shape, std::size_t rank,
                                         ONNXTensorElementDataType, OrtValue** out);
    void* slot50_is_tensor;
    // The pointer leads into the tensor's own storage and is valid only while the value lives.
    St (*GetTensorMutableData)(OrtValue*, void** out);
    void* slots52_54[3];
    // The result is a view into the OrtTypeInfo, hence the const. It must not be released, and it
    // ends with its owner. It is null when the type is not a tensor.
    St (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
    void* slots56_59[4];
    St (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType* out);
    St (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    // The caller provides `dims` with room for n entries, n coming from GetDimensionsCount. A
    // dimension that the model leaves open reads -1.
    St (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t n);
    void* slot63_symbolic_dimensions;
    // The product of the dimensions: a shape of 2, 3, 4 gives 24.
    St (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    // Unlike the cast in slot 55, this creates an object that the caller must free with
    // ReleaseTensorTypeAndShapeInfo.
    St (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
    void* slots66_68[3];
    St (*CreateCpuMemoryInfo)(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out);
    void* slots70_75[6];
    St (*AllocatorFree)(OrtAllocator*, void* p);
    void* slot77_allocator_get_info;
    // The default allocator belongs to the library and is not released by the caller.
    St (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void* slots79_91[13];
    // The Release functions return no status, so they cannot report failure. Release sessions
    // before the environment they were created with.
    void (*ReleaseEnv)(OrtEnv*);
    void (*ReleaseStatus)(OrtStatus*);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
    void (*ReleaseSession)(OrtSession*);
    void (*ReleaseValue)(OrtValue*);
    void* slot97_release_run_options;
    void (*ReleaseTypeInfo)(OrtTypeInfo*);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(OrtSessionOptions*);
    void* slots101_129[29];
    St (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);
};

struct OrtApiBase {
    // Returns null when the library does not support the requested version, so check the result
    // before using the table.
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using GetApiBaseFn = const OrtApiBase* (*)();

// Compares a member's byte offset with its slot number times the pointer size: Run in slot 9 must
// lie at byte 72 on a 64-bit system. A miscounted filler then stops the build instead of calling a
// wrong function at run time.
#define LORVANE_ORT_SLOT(member, slot)                                        \
    static_assert(offsetof(OrtApi, member) == (slot) * sizeof(void*), #member \
                  " is not "                                                  \
                  "slot " #slot)
LORVANE_ORT_SLOT(GetErrorCode, 1);
LORVANE_ORT_SLOT(GetErrorMessage, 2);
LORVANE_ORT_SLOT(CreateEnv, 3);
LORVANE_ORT_SLOT(DisableTelemetryEvents, 6);
LORVANE_ORT_SLOT(CreateSession, 7);
LORVANE_ORT_SLOT(Run, 9);
LORVANE_ORT_SLOT(CreateSessionOptions, 10);
LORVANE_ORT_SLOT(DisableMemPattern, 17);
LORVANE_ORT_SLOT(EnableCpuMemArena, 18);
LORVANE_ORT_SLOT(DisableCpuMemArena, 19);
LORVANE_ORT_SLOT(SetSessionGraphOptimizationLevel, 23);
LORVANE_ORT_SLOT(SetIntraOpNumThreads, 24);
LORVANE_ORT_SLOT(SessionGetInputCount, 30);
LORVANE_ORT_SLOT(SessionGetOutputCount, 31);
LORVANE_ORT_SLOT(SessionGetInputTypeInfo, 33);
LORVANE_ORT_SLOT(SessionGetOutputTypeInfo, 34);
LORVANE_ORT_SLOT(SessionGetInputName, 36);
LORVANE_ORT_SLOT(SessionGetOutputName, 37);
LORVANE_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
LORVANE_ORT_SLOT(GetTensorMutableData, 51);
LORVANE_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
LORVANE_ORT_SLOT(GetTensorElementType, 60);
LORVANE_ORT_SLOT(GetDimensionsCount, 61);
LORVANE_ORT_SLOT(GetDimensions, 62);
LORVANE_ORT_SLOT(GetTensorShapeElementCount, 64);
LORVANE_ORT_SLOT(GetTensorTypeAndShape, 65);
LORVANE_ORT_SLOT(CreateCpuMemoryInfo, 69);
LORVANE_ORT_SLOT(AllocatorFree, 76);
LORVANE_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
LORVANE_ORT_SLOT(ReleaseEnv, 92);
LORVANE_ORT_SLOT(ReleaseStatus, 93);
LORVANE_ORT_SLOT(ReleaseMemoryInfo, 94);
LORVANE_ORT_SLOT(ReleaseSession, 95);
LORVANE_ORT_SLOT(ReleaseValue, 96);
LORVANE_ORT_SLOT(ReleaseTypeInfo, 98);
LORVANE_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
LORVANE_ORT_SLOT(ReleaseSessionOptions, 100);
// The last slot in use, so the table must hold at least 131 pointers. A function declared beyond
// it needs its own assertion here and a fresh look at kApiVersion.
LORVANE_ORT_SLOT(AddSessionConfigEntry, 130);
#undef LORVANE_ORT_SLOT

}  // namespace lorvane::providers::onnx::c
