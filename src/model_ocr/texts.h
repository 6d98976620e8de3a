// The fixed texts of model OCR and model control: engine names, labels, endpoint paths, protocol
// words and every error text or code the commands return. The front end and the model servers
// compare several of them literally, so they live here once and are never spelled out elsewhere.
// A text that a caller completes (a prefix followed by an id, a label between two pieces) is kept
// as its pieces.
#pragma once

#include <cstdint>
#include <string_view>

namespace tova::model_ocr {

// ---- Engines, labels, default ports ----
inline constexpr std::string_view kEngineOllama = "ollama";
inline constexpr std::string_view kEngineLlamaCpp = "llama_cpp";
inline constexpr std::string_view kLabelOllama = "Ollama";
inline constexpr std::string_view kLabelLlamaCpp = "llama.cpp";
inline constexpr std::uint16_t kOllamaDefaultLocalPort = 11434;
inline constexpr std::uint16_t kLlamaCppDefaultLocalPort = 8080;

// ---- Hosts ----
inline constexpr std::string_view kSchemeHttp = "http";
inline constexpr std::string_view kSchemeHttps = "https";
inline constexpr std::string_view kSchemeSeparator = "://";
inline constexpr std::string_view kLoopbackName = "localhost";  // in any letter case

// ---- Endpoint paths, appended to a base address ----
inline constexpr std::string_view kOllamaGeneratePath = "/api/generate";  // recognition, load, unload
inline constexpr std::string_view kOllamaRunningModelsPath = "/api/ps";
inline constexpr std::string_view kOllamaTagsPath = "/api/tags";
inline constexpr std::string_view kLlamaCppChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kLlamaCppModelsPath = "/v1/models";
inline constexpr std::string_view kLlamaCppPropsPath = "/props";
inline constexpr std::string_view kLlamaCppLoadPath = "/models/load";
inline constexpr std::string_view kLlamaCppUnloadPath = "/models/unload";

// ---- HTTP ----
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kHttpClientBuildFailed = "failed to build HTTP client";
// The reason phrase of a status number that has no standard one.
inline constexpr std::string_view kUnknownStatusPhrase = "<unknown status code>";

// ---- Engine and host refusals ----
inline constexpr std::string_view kUnsupportedBackendPrefix = "Unsupported remote OCR backend: ";
// "Invalid " + label + " host: " + the URL parser's description.
inline constexpr std::string_view kInvalidHostStart = "Invalid ";
inline constexpr std::string_view kInvalidHostEnd = " host: ";
// "The " + label + one of the endings below.
inline constexpr std::string_view kHostRuleStart = "The ";
inline constexpr std::string_view kHostSchemeEnd = " host must use HTTP or HTTPS";
inline constexpr std::string_view kHostOriginEnd = " host must be an origin without credentials or a path";
inline constexpr std::string_view kHostPortRangeEnd = " port must be between 1 and 65535";
inline constexpr std::string_view kHostNoHostnameEnd = " host has no hostname";
// "Failed to apply the default local " + label + " port".
inline constexpr std::string_view kDefaultPortStart = "Failed to apply the default local ";
inline constexpr std::string_view kDefaultPortEnd = " port";

// ---- Failures shared by the server commands ----
inline constexpr std::string_view kCancelled = "cancelled";
// "Failed to connect to " + label + ": " + the HTTP client's description.
inline constexpr std::string_view kFailedToConnectStart = "Failed to connect to ";
inline constexpr std::string_view kDescriptionSeparator = ": ";
// label + " error (" + status + "): " + body text (a refused recognition).
inline constexpr std::string_view kStatusErrorStart = " error (";
inline constexpr std::string_view kStatusErrorEnd = "): ";
// label + " HTTP " + status (+ ": " + the answer's `error` as JSON, or null, for a load).
inline constexpr std::string_view kStatusHttp = " HTTP ";
inline constexpr std::string_view kJsonNull = "null";

// ---- Streamed recognition: request ----
inline constexpr std::string_view kProfileHunyuanOcr = "hunyuan_ocr";
inline constexpr std::string_view kProfileGlmOcr = "glm_ocr";
inline constexpr std::string_view kAutoloadParameter = "autoload";
inline constexpr std::string_view kAutoloadOff = "false";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kPartTypeText = "text";
inline constexpr std::string_view kPartTypeImageUrl = "image_url";
inline constexpr std::string_view kDataUrlStart = "data:";
inline constexpr std::string_view kDataUrlBase64 = ";base64,";
// What an inline image that is not a data URL gets in front for llama.cpp.
inline constexpr std::string_view kPngDataUrlStart = "data:image/png;base64,";
inline constexpr std::string_view kImageEncodingTaskFailedPrefix = "OCR image encoding task failed: ";
inline constexpr std::string_view kDuplicateStagedImagePrefix = "duplicate staged OCR image: ";
inline constexpr std::string_view kStagedImageNotFoundPrefix = "staged OCR image not found: ";
inline constexpr std::string_view kStagedImageOtherRequest = "staged OCR image belongs to another request";
inline constexpr std::string_view kNoImages = "OCR request contains no images";
inline constexpr std::string_view kModelNotLoaded = "MODEL_NOT_LOADED";

// ---- Media types of staged images, by their first bytes ----
inline constexpr std::string_view kMediaPng = "image/png";  // also every unknown signature
inline constexpr std::string_view kMediaJpeg = "image/jpeg";
inline constexpr std::string_view kMediaGif = "image/gif";
inline constexpr std::string_view kMediaBmp = "image/bmp";
inline constexpr std::string_view kMediaWebp = "image/webp";
inline constexpr std::string_view kSignatureGif87a = "GIF87a";
inline constexpr std::string_view kSignatureGif89a = "GIF89a";
inline constexpr std::string_view kSignatureBmp = "BM";
inline constexpr std::string_view kSignatureRiff = "RIFF";
inline constexpr std::string_view kSignatureWebp = "WEBP";  // at bytes 8 to 11

// ---- Streamed recognition: answer ----
inline constexpr std::string_view kStreamDataPrefix = "data:";
inline constexpr std::string_view kStreamDone = "[DONE]";
inline constexpr std::string_view kChunkContentPointer = "/choices/0/delta/content";
inline constexpr std::string_view kChunkFinishReasonPointer = "/choices/0/finish_reason";
inline constexpr std::string_view kFinishReasonLength = "length";
inline constexpr std::string_view kChunkEventKind = "chunk";
inline constexpr std::string_view kOutputLimitReached = "OCR_OUTPUT_LIMIT_REACHED";

// ---- Model state and residency ----
inline constexpr std::string_view kStateLoaded = "loaded";
inline constexpr std::string_view kStateLoading = "loading";
inline constexpr std::string_view kStateUnloaded = "unloaded";
inline constexpr std::string_view kStatusSleeping = "sleeping";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kModelNoLongerAvailable = "Model is no longer available on this server";
inline constexpr std::string_view kInvalidOllamaModelStatus = "Invalid Ollama model status";
inline constexpr std::string_view kModelLoading = "MODEL_LOADING";
inline constexpr std::string_view kLlamaRouterRequired = "LLAMA_ROUTER_REQUIRED";

// ---- Loading and releasing ----
inline constexpr std::string_view kModelLoadTimedOut = "Model load timed out; check the service log";
inline constexpr std::string_view kModelFailedToLoad = "Model failed to load; check the service log";
inline constexpr std::string_view kNoModelSelected = "No model selected";
inline constexpr std::string_view kReleaseNotConfirmed = "The server did not confirm model release";
inline constexpr std::string_view kModelStillLoaded = "MODEL_STILL_LOADED";

// ---- Staged images ----
inline constexpr std::string_view kRequestIdHeader = "x-ocr-request-id";
inline constexpr std::string_view kMissingRequestIdHeader = "missing x-ocr-request-id header";
inline constexpr std::string_view kInvalidRequestIdHeader =
    "invalid x-ocr-request-id header: failed to convert header to a str";
inline constexpr std::string_view kExpectedRawBody = "expected a raw binary IPC body";
inline constexpr std::string_view kImageEmpty = "OCR image is empty";
inline constexpr std::string_view kImageTooLarge = "OCR image is too large";
inline constexpr std::string_view kStagedMemoryLimitExceeded = "staged OCR image memory limit exceeded";
inline constexpr std::string_view kTooManyStagedImages = "too many staged OCR images";
inline constexpr std::string_view kImageStagingTaskFailedPrefix = "OCR image staging task failed: ";

// ---- Server check: where a llama.cpp model's metadata names its family ----
inline constexpr std::string_view kMetaGeneralArchitecture = "general.architecture";
inline constexpr std::string_view kMetaArchitecture = "architecture";

// ---- Model services: targets, files, the Ollama start ----
inline constexpr std::string_view kServiceHttpOnly = "Service control only supports a local HTTP host";
inline constexpr std::string_view kServiceLoopbackOnly = "Service control is only available for a loopback host";
inline constexpr std::string_view kInvalidLoopbackHost = "Invalid loopback host";
inline constexpr std::string_view kServicePortInUse = "MODEL_SERVICE_PORT_IN_USE";
inline constexpr std::string_view kOllamaLogName = "ollama-service.log";
inline constexpr std::string_view kLlamaLogName = "llama-service.log";
inline constexpr std::string_view kLlamaConfigName = "llama-service.json";
inline constexpr std::string_view kLlamaCacheName = "llama-server-cache";
inline constexpr std::string_view kOllamaHostVariable = "OLLAMA_HOST";
inline constexpr std::string_view kLlamaCacheVariable = "LLAMA_CACHE";
inline constexpr std::string_view kServeArgument = "serve";
// Where the Ollama program is looked for, in order; the home one is joined to the home folder.
inline constexpr std::string_view kOllamaLocalProgram = "/usr/local/bin/ollama";
inline constexpr std::string_view kOllamaSystemProgram = "/usr/bin/ollama";
inline constexpr std::string_view kOllamaHomeProgram = ".local/bin/ollama";
inline constexpr std::string_view kOllamaProgramName = "ollama";  // also the bare name on PATH
// "Failed to start the Ollama CLI service from '" + path + "': " + the system's text.
inline constexpr std::string_view kOllamaLaunchFailedStart = "Failed to start the Ollama CLI service from '";
inline constexpr std::string_view kOllamaLaunchFailedEnd = "': ";
inline constexpr std::string_view kUnableToStartOllamaPrefix = "Unable to start Ollama: ";
inline constexpr std::string_view kLaunchFailureSeparator = "; ";
inline constexpr std::string_view kOllamaNotInstalled = "OLLAMA_NOT_INSTALLED";

// ---- Model services: the llama.cpp configuration and start ----
inline constexpr std::string_view kLlamaExecutableMissing = "LLAMA_EXECUTABLE_MISSING";
inline constexpr std::string_view kSelectLlamaExecutable = "Select an installed llama-server or llama program";
inline constexpr std::string_view kLlamaPresetMissing = "LLAMA_PRESET_MISSING";
inline constexpr std::string_view kLlamaPresetAutoload = "LLAMA_PRESET_AUTOLOAD";
inline constexpr std::string_view kLlamaLaunchConfigRequired = "LLAMA_LAUNCH_CONFIG_REQUIRED";
inline constexpr std::string_view kLlamaProgramNames[] = {"llama", "llama.exe", "llama-server", "llama-server.exe"};
inline constexpr std::string_view kPresetExtension = ".ini";  // case-sensitive
inline constexpr std::string_view kPresetNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kLoadOnStartupKey = "load-on-startup";
inline constexpr std::string_view kLoadOnStartupValues[] = {"1", "on", "yes", "true"};
inline constexpr std::string_view kLlamaPresetFlag = "--models-preset";
inline constexpr std::string_view kLlamaModelsMaxFlag = "--models-max";
inline constexpr std::string_view kLlamaModelsMax = "1";
inline constexpr std::string_view kLlamaNoAutoloadFlag = "--no-models-autoload";
inline constexpr std::string_view kLlamaSleepIdleFlag = "--sleep-idle-seconds";
inline constexpr std::string_view kLlamaSleepIdleNever = "-1";
inline constexpr std::string_view kLlamaHostFlag = "--host";
inline constexpr std::string_view kLlamaPortFlag = "--port";
inline constexpr std::string_view kLlamaCorsFlag = "--cors-origins";
inline constexpr std::string_view kLlamaCorsOrigin = "localhost";

// ---- Model services: stopping, start failures ----
inline constexpr std::string_view kMultipleListeners = "Multiple listeners found; service was not stopped";
inline constexpr std::string_view kListenerNotService = "Listener is not the selected model service; it was not stopped";
inline constexpr std::string_view kInvalidServiceParent = "Invalid service parent";
inline constexpr std::string_view kServiceProcessChanged = "Service process changed; it was not stopped";
inline constexpr std::string_view kServiceRestarted = "MODEL_SERVICE_RESTARTED";
inline constexpr std::string_view kLlamaServerProgram = "llama-server";
// A program of this stem takes "serve" first; a listener of this name needs the word "serve".
inline constexpr std::string_view kLlamaProgram = "llama";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace tova::model_ocr
