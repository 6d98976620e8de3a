#include "privacy_model/worker/main.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ocr_engine/pipeline/onnx_runtime.h"
#include "privacy_model/files.h"
#include "privacy_model/release.h"
#include "privacy_model/worker/inference.h"
#include "privacy_model/worker/onnx_session.h"
#include "privacy_model/worker/protocol.h"
#include "tokenizer/tokenizer.h"

namespace tova::privacy_model {

namespace {

constexpr std::size_t kWorkerVocabularySize = 40'003;

// What the worker holds while it serves.
struct LoadedWorker {
  std::unique_ptr<OnnxPrivacySession> session;
  std::optional<tokenizer::Tokenizer> tokenizer;
};

// The processors this process may run on; 0 when the mask cannot be read.
unsigned worker_affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Takes standard output for the protocol alone: the replies go to a private copy of it, and
// descriptor 1 is pointed at standard error, so that nothing else in the process (the runtime's
// own messages included) can put a stray line between two replies.
int take_protocol_output() {
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return STDOUT_FILENO;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error to point it at: keep writing where we were.
    ::close(out);
    return STDOUT_FILENO;
  }
  return out;
}

bool worker_load(int argc, char** argv, LoadedWorker& worker) {
  // Program path, flag, model file, runtime library.
  if (argc != 4) return false;
  const std::filesystem::path model_file(argv[2]);
  const std::filesystem::path runtime_library(argv[3]);
  const std::filesystem::path folder = model_file.parent_path();
  // The name compared byte for byte: equal to the plain ASCII name, it is valid UTF-8.
  if (folder.empty() || model_file.filename().native() != kModelGraphFile) return false;

  // The pins beside the executable itself, never from the environment or the command line.
  const auto executable = running_executable_path();
  if (!executable) return false;
  const auto release = read_privacy_model_release(executable->parent_path());
  if (!release) return false;
  if (!verify_model_files(folder, *release, nullptr)) return false;
  if (!check_runtime_library_arch(runtime_library)) return false;

  auto environment = load_privacy_runtime(runtime_library, kWorkerEnvironmentName);
  if (!environment) return false;
  auto session = OnnxPrivacySession::open(std::move(environment).value(), model_file,
                                          privacy_intra_op_threads(worker_affinity_processors()));
  if (!session) return false;
  worker.session = std::move(session).value();

  // The reader never truncates, pads or post-processes, whatever the file says.
  auto loaded = tokenizer::load_tokenizer_file(folder / kTokenizerFile);
  if (!loaded) return false;
  if (loaded->token_to_id("<s>") != std::optional<std::uint32_t>(static_cast<std::uint32_t>(kBeginTokenId)) ||
      loaded->token_to_id("</s>") != std::optional<std::uint32_t>(static_cast<std::uint32_t>(kEndTokenId)) ||
      loaded->vocab_size_with_added() != kWorkerVocabularySize)
    return false;
  worker.tokenizer.emplace(std::move(loaded).value());
  return true;
}

Result<std::vector<TextToken>> worker_encode(const tokenizer::Tokenizer& tokenizer, std::string_view text) {
  TOVA_TRY(auto encoding, tokenizer.encode(text));
  if (encoding.offsets.size() != encoding.ids.size()) return err(std::string("offsets do not match the ids"));
  std::vector<TextToken> tokens;
  tokens.reserve(encoding.ids.size());
  for (std::size_t i = 0; i < encoding.ids.size(); ++i)
    tokens.push_back(TextToken{encoding.ids[i], encoding.offsets[i].first, encoding.offsets[i].second});
  return tokens;
}

}  // namespace

bool privacy_model_worker_main(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kWorkerFlag) return false;
  // A closed pipe must end serving through a failed write (and exit 0), never kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  const int out = take_protocol_output();

  LoadedWorker worker;
  bool loaded = false;
  try {
    loaded = worker_load(argc, argv, worker);
  } catch (...) {
    loaded = false;
  }
  if (!loaded) {
    // Whatever the cause, the application hears only that loading failed.
    (void)write_all(out, worker_message_line(error_message(std::nullopt, kLoadFailed)));
    return true;
  }
  if (!write_all(out, worker_message_line(ready_message()))) return true;

  const TextEncoder encode = [&worker](std::string_view text) { return worker_encode(*worker.tokenizer, text); };
  try {
    (void)serve_worker_requests(STDIN_FILENO, out,
                                [&](const std::string& text) { return run_privacy_inference(text, encode, *worker.session); });
  } catch (...) {
    // Serving answers every fault of an examination itself; anything past that ends the worker.
  }
  // The tokenizer and the session go before the output they were serving.
  worker.tokenizer.reset();
  worker.session.reset();
  return true;
}

}  // namespace tova::privacy_model
