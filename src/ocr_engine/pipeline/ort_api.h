// The slots of ONNX Runtime's C function table that the program calls. The runtime is loaded at run
// time (never linked), so its table is declared here: the slots we call with their C signatures,
// every other slot as opaque padding, and each offset checked at compile time. The table only
// grows at its end, so these offsets hold for every runtime that answers our API version.
// Only the engine's own sources and the privacy model worker's session include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tova::ocr::ortc {

// These types are declared but never defined: the program only passes their pointers back to the
// runtime, so their layout does not matter here.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtModelMetadata;

// The API version we ask the runtime for.
inline constexpr std::uint32_t kOrtApiVersion = 16;

// Enumeration values of the C API.
inline constexpr int kLoggingLevelError = 3;
inline constexpr int kGraphOptimizationAll = 99;
// This and the next two constants share the value 1 but belong to different enumerations. The
// slots take plain int, so the compiler will not notice one used in place of another.
inline constexpr int kOnnxTypeTensor = 1;
inline constexpr int kElementFloat = 1;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;

// What the library's exported OrtGetApiBase returns. The order of the two members is part of the C
// interface and must stay.
struct OrtApiBase {
  // Returned as an untyped pointer, null for an unsupported version; the loader casts it to
  // OrtApiTable.
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using Status = OrtStatus*;

// Position is everything here: a call goes to whatever function the runtime keeps at that offset.
// The trailing numbers are slot indexes, and a padding array covers its named range, so slot11_15
// has 15 − 11 + 1 = 5 entries. To use slot 13, split it into slot11_12[2], the new member and
// slot14_15[2]; the members after it then keep their offsets.
struct OrtApiTable {
  void* slot0;                                                              // 0
  int (*GetErrorCode)(const OrtStatus*);                                    // 1
  // The text lives inside the status and is gone once ReleaseStatus has run.
  const char* (*GetErrorMessage)(const OrtStatus*);                         // 2
  Status (*CreateEnv)(int level, const char* log_id, OrtEnv** out);         // 3
  void* slot4_6[3];
  Status (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out);  // 7
  void* slot8;
  // The names and values of the inputs are parallel arrays of `input_count` entries, as are the
  // output names and `outputs` with `output_count`. An output entry that is null on entry is
  // allocated by the runtime, and the caller then frees it with ReleaseValue.
  Status (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                std::size_t input_count, const char* const* output_names, std::size_t output_count,
                OrtValue** outputs);                                        // 9
  Status (*CreateSessionOptions)(OrtSessionOptions** out);                  // 10
  void* slot11_15[5];
  Status (*EnableMemPattern)(OrtSessionOptions*);                           // 16
  Status (*DisableMemPattern)(OrtSessionOptions*);                          // 17
  Status (*EnableCpuMemArena)(OrtSessionOptions*);                          // 18
  Status (*DisableCpuMemArena)(OrtSessionOptions*);                         // 19
  void* slot20_22[3];
  Status (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);  // 23
  Status (*SetIntraOpNumThreads)(OrtSessionOptions*, int count);            // 24
  Status (*SetInterOpNumThreads)(OrtSessionOptions*, int count);            // 25
  void* slot26_29[4];
  Status (*SessionGetInputCount)(const OrtSession*, std::size_t* out);      // 30
  Status (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);     // 31
  void* slot32;
  // The caller owns the result and frees it with ReleaseTypeInfo.
  Status (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);   // 33
  Status (*SessionGetOutputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);  // 34
  void* slot35;
  // The name is allocated by the allocator passed in and must go back through AllocatorFree with
  // that same allocator.
  Status (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);   // 36
  Status (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);  // 37
  void* slot38;
  Status (*CreateRunOptions)(OrtRunOptions** out);                          // 39
  void* slot40_45[6];
  // Marks the options rather than a particular run: they stay marked, so a later run given the
  // same options is stopped as well.
  Status (*RunOptionsSetTerminate)(OrtRunOptions*);                         // 46
  void* slot47_48[2];
  // Wraps the caller's buffer without copying, so `data` must outlive the value. The size is in
  // bytes and the rank counts the entries of `shape`: floats of shape 1 × 3 × 4 × 4 are 48
  // elements, so 192 bytes and rank 4.
  Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                           const std::int64_t* shape, std::size_t rank, int element_type,
                                           OrtValue** out);                 // 49
  void* slot50;
  // Points into the value's own storage and is valid only until the value is released.
  Status (*GetTensorMutableData)(OrtValue*, void** out);                    // 51
  void* slot52_54[3];
  // The result is a borrowed part of the type info: it is not released by itself and must not be
  // used after ReleaseTypeInfo.
  Status (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);  // 55
  Status (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out);          // 56
  void* slot57_59[3];
  Status (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);       // 60
  // Comes before GetDimensions, whose caller has to supply an array of this many entries.
  Status (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);  // 61
  // In a model's declared input or output shape, a dimension without a fixed size is reported as
  // -1, so check the sign before multiplying.
  Status (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t count);  // 62
  void* slot63_64[2];
  // Unlike the cast in slot 55, this makes a new object, which the caller frees with
  // ReleaseTensorTypeAndShapeInfo.
  Status (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);  // 65
  void* slot66_68[3];
  Status (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
  void* slot70_75[6];
  Status (*AllocatorFree)(OrtAllocator*, void* p);                          // 76
  void* slot77;
  // The runtime owns this shared allocator; callers use it but do not release it.
  Status (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);             // 78
  void* slot79_91[13];
  // The release slots return nothing, so there is no status to pass to failed().
  void (*ReleaseEnv)(OrtEnv*);                                              // 92
  void (*ReleaseStatus)(OrtStatus*);                                        // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                // 94
  void (*ReleaseSession)(OrtSession*);                                      // 95
  void (*ReleaseValue)(OrtValue*);                                          // 96
  void (*ReleaseRunOptions)(OrtRunOptions*);                                // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo*);                                    // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);        // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                        // 100
  void* slot101_110[10];
  Status (*SessionGetModelMetadata)(const OrtSession*, OrtModelMetadata** out);  // 111
  void* slot112_115[4];
  // `value` comes back null when the model has no such key; otherwise the text is freed through
  // AllocatorFree with the same allocator.
  Status (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata*, OrtAllocator*, const char* key,
                                                 char** value);             // 116
  void* slot117;
  void (*ReleaseModelMetadata)(OrtModelMetadata*);                          // 118
};

// Compares a member's byte offset with its slot index times the pointer size: with 8-byte
// pointers, CreateEnv must lie at 3 × 8 = 24. A padding array one entry too long or too short
// moves the members behind it and stops the build.
#define TOVA_ORT_SLOT(name, index) \
  static_assert(offsetof(OrtApiTable, name) == (index) * sizeof(void*), #name " is not at its slot")
TOVA_ORT_SLOT(GetErrorCode, 1);
TOVA_ORT_SLOT(CreateEnv, 3);
TOVA_ORT_SLOT(CreateSession, 7);
// The assertions fix positions, not signatures; parameter lists have to be matched to the C API by
// hand.
TOVA_ORT_SLOT(Run, 9);
TOVA_ORT_SLOT(CreateSessionOptions, 10);
TOVA_ORT_SLOT(EnableMemPattern, 16);
TOVA_ORT_SLOT(DisableMemPattern, 17);
TOVA_ORT_SLOT(EnableCpuMemArena, 18);
TOVA_ORT_SLOT(SetSessionGraphOptimizationLevel, 23);
TOVA_ORT_SLOT(SetInterOpNumThreads, 25);
TOVA_ORT_SLOT(SessionGetInputCount, 30);
TOVA_ORT_SLOT(SessionGetInputTypeInfo, 33);
TOVA_ORT_SLOT(SessionGetInputName, 36);
TOVA_ORT_SLOT(SessionGetOutputName, 37);
TOVA_ORT_SLOT(CreateRunOptions, 39);
TOVA_ORT_SLOT(RunOptionsSetTerminate, 46);
TOVA_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
TOVA_ORT_SLOT(GetTensorMutableData, 51);
TOVA_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
TOVA_ORT_SLOT(GetTensorElementType, 60);
TOVA_ORT_SLOT(GetDimensions, 62);
TOVA_ORT_SLOT(GetTensorTypeAndShape, 65);
TOVA_ORT_SLOT(CreateCpuMemoryInfo, 69);
TOVA_ORT_SLOT(AllocatorFree, 76);
TOVA_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
// ReleaseStatus (93) to ReleaseValue (96) need no assertion of their own: they are pointer-sized
// members that fill the room between slots 92 and 97.
TOVA_ORT_SLOT(ReleaseEnv, 92);
TOVA_ORT_SLOT(ReleaseRunOptions, 97);
TOVA_ORT_SLOT(ReleaseSessionOptions, 100);
TOVA_ORT_SLOT(SessionGetModelMetadata, 111);
TOVA_ORT_SLOT(ModelMetadataLookupCustomMetadataMap, 116);
// As the last member, this one also confirms the total of the padding before it: 118 × 8 = 944
// with 8-byte pointers.
TOVA_ORT_SLOT(ReleaseModelMetadata, 118);
#undef TOVA_ORT_SLOT

// The loaded runtime's table; null until a library was loaded.
const OrtApiTable* api();

// Takes a status: null (success) gives an empty text, anything else its message (and releases it).
// `code` receives the runtime's error code when not null.
bool failed(Status status, std::string* message, int* code = nullptr);

}  // namespace tova::ocr::ortc
