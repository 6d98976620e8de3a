/*
 * Builds the application context in eleven ordered steps and reports a failure as an
 * AppContextError carrying the step's number. run_build_app_context does this on a thread of its
 * own with a chosen stack size, joins it, and either returns the context or ends the process.
 * Exceptions do not cross the thread boundary; they travel back as fields of a ContextJob on the
 * caller's stack.
 */
#include "app_config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

namespace tova {

const std::string_view kPackageDescription =
    "Local-first AI visual context workspace with annotation, organization, OCR, and PDF tools";
const std::string_view kPackageName = "tovaline";

namespace {

// Fails `step` when a test asked for it.
void maybe_fail(std::optional<int> fail_at_step, AppContextStep step) {
  // Without a requested step this does nothing. The number is compared with the enum's integer
  // value, so a number that names no step has no effect.
  if (fail_at_step && *fail_at_step == static_cast<int>(step))
    throw AppContextError(static_cast<int>(step), "a failure inserted for a test");
}

// Turns an error result into an exception tagged with the step, so the builder can read as a
// straight sequence.
template <typename T>
T take(Result<T> r, AppContextStep step) {
  if (!r) throw AppContextError(static_cast<int>(step), r.error());
  return std::move(r).value();
}

bool failing(std::optional<int> fail_at_step, AppContextStep step) {
  return fail_at_step && *fail_at_step == static_cast<int>(step);
}

}  // namespace

AppContext build_app_context(const WebAssetTable& web_assets, std::optional<int> fail_at_step) {
  using Step = AppContextStep;

  // 1. The texts of the identity.
  maybe_fail(fail_at_step, Step::IdentityTexts);
  std::string display_name(kProductName);
  std::string version_text(kVersionText);
  std::string app_identifier(kAppIdentifier);

  // 2. The window "main".
  maybe_fail(fail_at_step, Step::MainWindow);
  WindowDefinition main_window = main_window_definition();

  // 3. The security policy.
  maybe_fail(fail_at_step, Step::SecurityPolicy);
  SecurityPolicy security = main_security_policy();
  SecuritySectionExtras security_extras = main_security_extras();
  ApplicationSwitches switches = main_application_switches();

  // 4. The build section: the development URL is parsed.
  BuildSection build = take(
      make_build_section(failing(fail_at_step, Step::BuildSection) ? "http://127.0.0.1:99999/" : kDevelopmentUrlText),
      Step::BuildSection);

  // 5. The bundle section and the empty plug-in settings.
  maybe_fail(fail_at_step, Step::BundleSection);
  BundleSection bundle = main_bundle_section();
  std::map<std::string, json::Value> plugin_settings;

  // 6. ShellConfig.
  maybe_fail(fail_at_step, Step::ShellConfig);
  ShellConfig config;
  config.display_name = std::move(display_name);
  // Copied while its neighbours are moved, because step 8 still parses version_text.
  config.version_text = version_text;
  config.app_identifier = std::move(app_identifier);
  config.windows.push_back(std::move(main_window));
  config.security = std::move(security);
  config.security_extras = std::move(security_extras);
  config.app = std::move(switches);
  config.build = std::move(build);
  config.bundle = std::move(bundle);
  config.plugin_settings = std::move(plugin_settings);

  // 7. The web asset descriptor, copied.
  maybe_fail(fail_at_step, Step::WebAssets);
  WebAssetTable assets = web_assets;

  // 8. The package identity: the version text is parsed, then released.
  PackageIdentity identity;
  identity.name = std::string(kProductName);
  // A view into version_text, so that string must stay unchanged until parse_version has returned;
  // it is cleared only afterwards.
  const std::string_view version_input =
      failing(fail_at_step, Step::PackageIdentity) ? std::string_view("6.33") : std::string_view(version_text);
  identity.version = take(parse_version(version_input), Step::PackageIdentity);
  identity.description = kPackageDescription;
  identity.package_name = kPackageName;
  version_text.clear();
  version_text.shrink_to_fit();

  // 9. The manifests.
  maybe_fail(fail_at_step, Step::Manifests);
  ManifestMap manifests = build_manifests();

  // 10. The access table; its window patterns are compiled as they are added.
  CommandAccessTable table;
  if (failing(fail_at_step, Step::AccessTable)) {
    // The declarations are constant, so the test changes a copy. The space in "main window" is
    // neither a label character nor a star, so the first pattern fails to compile.
    std::vector<CapabilitySource> capabilities(main_capabilities().begin(), main_capabilities().end());
    static constexpr std::string_view kBroken[] = {"main window"};
    capabilities.front().windows = kBroken;
    table = take(resolve_capabilities(manifests, capabilities), Step::AccessTable);
  } else {
    table = take(resolve_capabilities(manifests, main_capabilities()), Step::AccessTable);
  }

  // 11. The authority, then the context.
  maybe_fail(fail_at_step, Step::Authority);
  AppContext context;
  context.config = std::move(config);
  context.package_identity = std::move(identity);
  context.icon_bytes.reset();
  context.window_icon = application_icon();
  context.second_icon.reset();
  // The manifests are moved only now, since resolve_capabilities had to read them to fill the
  // table.
  context.access_authority = AccessAuthority(std::move(manifests), std::move(table));
  context.web_assets = assets;
  return context;
}

namespace {

// Carries the inputs to the thread and one outcome back: a context, a failure text, or the
// out-of-memory flag.
struct ContextJob {
  const WebAssetTable* web_assets = nullptr;
  std::optional<int> fail_at_step;
  std::optional<AppContext> context;
  std::string failure;
  bool out_of_memory = false;
};

// Catches everything, because an exception leaving a thread's start function would end the process
// without the message the caller prints.
void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Linux limits a thread name to 15 characters and refuses longer ones; this one has 11.
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context.emplace(build_app_context(*job->web_assets, job->fail_at_step));
  } catch (const std::bad_alloc&) {
    // Sets a flag instead of copying a message, which might need memory again. This handler must
    // precede the one for std::exception, the base class of std::bad_alloc.
    job->out_of_memory = true;
  } catch (const std::exception& e) {
    job->failure = e.what();
    if (job->failure.empty()) job->failure = "unknown failure";
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

AppContext run_build_app_context(const WebAssetTable& web_assets, std::optional<int> fail_at_step) {
  ContextJob job;
  job.web_assets = &web_assets;
  job.fail_at_step = fail_at_step;
  pthread_attr_t attr;
  pthread_t thread;
  // The pthread calls return zero on success. The attributes are destroyed only if their
  // initialisation succeeded, and doing so does not affect a thread already started.
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kAppContextStackSize) == 0 &&
              pthread_create(&thread, &attr, run_context_job, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  // The job lives on this stack and is written by the thread without a lock, so nothing in it may
  // be read, nor may this function return, before the join.
  pthread_join(thread, nullptr);
  if (job.out_of_memory) {
    std::fputs("memory allocation failed while the application context was built\n", stderr);
    std::abort();
  }
  // Lack of memory was handled above, so an empty context here means that failure holds a text.
  // This ends the process with an exit status, unlike the two aborts before it.
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::exit(kAppContextFailureExitStatus);
  }
  return std::move(*job.context);
}

}  // namespace tova
