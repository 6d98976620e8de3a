// The assistant's API keys in the Secret Service, through libsecret on the session bus.
//
// Two rules shape this file. No call may wait for a person: libsecret answers a locked item or
// collection by asking the service to unlock it, which shows a password prompt (and waits forever
// where no prompter can appear), so every operation first finds out, without unlocking, whether
// what it needs is locked, and refuses then; a watchdog cancels whatever still waits too long. And
// no bus is ever started: GLib falls back to `dbus-launch --autolaunch` when it finds no session
// bus, so the address is settled before libsecret is called.
#include "platform/linux/secret/secret_credential_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "platform/linux/session_bus_env.h"

namespace tova {

namespace secret_store_detail {

// Whatever waits on the service longer than this is cancelled: a session bus call answers in well
// under a second, a prompt only when a person acts.
constexpr auto kOperationDeadline = std::chrono::seconds(15);

const SecretSchema& assistant_key_schema() {
  static const SecretSchema schema = {
      "com.pelkaro.desktop.ai-assistant",
      SECRET_SCHEMA_NONE,
      {{"provider", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// The same schema for searches that leave its name out: a keyring that was never unlocked in this
// session (gnome-keyring's login keyring after a login password that did not match) knows its
// items' attributes only hashed and matches "provider" by its hash, but never "xdg:schema", so a
// search that names the schema finds nothing where the key is. Listed items are sorted by
// `assistant_schema_match` instead.
const SecretSchema& assistant_key_search_schema() {
  static const SecretSchema schema = {
      "com.pelkaro.desktop.ai-assistant",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"provider", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// D-Bus address values escape every byte outside [-0-9A-Za-z_/.\*] as %xx.
std::string escape_address_value(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || std::strchr("-_/.\\*", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

bool asks_to_autolaunch(const std::string& address) {
  // An address is a list of entries separated by ';', each "transport:key=value,...".
  std::size_t start = 0;
  while (start <= address.size()) {
    std::size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    if (address.compare(start, std::strlen("autolaunch:"), "autolaunch:") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Settles the process's session bus address before GLib looks for it: one taken from
// XDG_RUNTIME_DIR is set as DBUS_SESSION_BUS_ADDRESS, so that GLib never goes on to autolaunch
// a bus should the socket vanish meanwhile.
Status<> settle_session_bus() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto picked = pick_session_bus_address(given, std::getenv("XDG_RUNTIME_DIR"));
  if (!picked) return err(std::move(picked).error());
  if ((!given || !*given) && setenv("DBUS_SESSION_BUS_ADDRESS", picked->c_str(), 1) != 0) {
    return err(fmt::format("no session bus: cannot set DBUS_SESSION_BUS_ADDRESS: {}", std::strerror(errno)));
  }
  return ok_status();
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  // libsecret keeps a value's bytes in its own memory, wiped when the last reference goes.
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Cancels `cancellable` once the deadline passes, unless the operation ended before.
class OperationWatchdog {
 public:
  OperationWatchdog() : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, kOperationDeadline, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~OperationWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  OperationWatchdog(const OperationWatchdog&) = delete;
  OperationWatchdog& operator=(const OperationWatchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;       // guarded by mutex_
  bool timed_out_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The error text of a failed libsecret call. The service's messages name objects and reasons,
// never the secret handed over.
std::string service_failure(OperationWatchdog& watchdog, const char* doing, GError* error) {
  if (watchdog.timed_out()) {
    return fmt::format("credential store: {}: the Secret Service did not answer within {} seconds", doing,
                       std::chrono::duration_cast<std::chrono::seconds>(kOperationDeadline).count());
  }
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return fmt::format("credential store: {}: the keyring is locked", doing);
  }
  return fmt::format("credential store: {}: {}", doing, error ? error->message : "the Secret Service failed");
}

Status<> check_provider(std::string_view provider) {
  if (provider.empty()) return err("credential store: the provider id is empty");
  // D-Bus carries attribute values as UTF-8 strings without NUL.
  if (provider.find('\0') != std::string_view::npos ||
      !g_utf8_validate(provider.data(), static_cast<gssize>(provider.size()), nullptr)) {
    return err("credential store: the provider id is not valid UTF-8");
  }
  return ok_status();
}

std::unique_ptr<GHashTable, HashTableUnref> provider_attributes(const std::string& provider) {
  std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(table.get(), const_cast<char*>("provider"), g_strdup(provider.c_str()));
  return table;
}

std::map<std::string, std::string> item_attributes(SecretItem* item) {
  std::map<std::string, std::string> out;
  std::unique_ptr<GHashTable, HashTableUnref> table(secret_item_get_attributes(item));
  if (!table) return out;
  GHashTableIter it;
  gpointer key = nullptr, value = nullptr;
  g_hash_table_iter_init(&it, table.get());
  while (g_hash_table_iter_next(&it, &key, &value)) {
    out.emplace(static_cast<const char*>(key), value ? static_cast<const char*>(value) : "");
  }
  return out;
}

// What the service lists for one provider id, found without unlocking anything.
struct ProviderItems {
  std::unique_ptr<GList, ItemListFree> items;
  SecretItem* unlocked = nullptr;  // the first readable item of the schema, owned by `items`
  // Some item that may be this provider's key is out of reach behind a lock: one of the schema, or
  // one whose schema a locked keyring does not show; or, where nothing is listed at all, the
  // default collection is locked, which may hide the key from the listing.
  bool locked = false;
};

Result<ProviderItems> find_provider_items(SecretService* service, const std::string& provider,
                                          OperationWatchdog& watchdog, const char* doing) {
  auto attributes = provider_attributes(provider);
  // Without SECRET_SEARCH_UNLOCK: a locked item is listed, not unlocked.
  GError* raw = nullptr;
  ProviderItems found;
  found.items.reset(secret_service_search_sync(service, &assistant_key_search_schema(), attributes.get(),
                                               SECRET_SEARCH_ALL, watchdog.cancellable(), &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (error) return err(service_failure(watchdog, doing, error.get()));
  bool listed = false;
  for (GList* l = found.items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    const AssistantSchemaMatch match = assistant_schema_match(item_attributes(item));
    if (match == AssistantSchemaMatch::foreign) continue;
    if (secret_item_get_locked(item)) {
      listed = true;
      found.locked = true;
    } else if (match == AssistantSchemaMatch::ours) {
      listed = true;
      if (!found.unlocked) found.unlocked = item;
    }
  }
  if (listed) return found;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, watchdog.cancellable(), &raw));
  error.reset(raw);
  if (error) return err(service_failure(watchdog, doing, error.get()));
  found.locked = collection && secret_collection_get_locked(collection.get());
  return found;
}

class SecretServiceCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view provider) override {
    TOVA_CHECK(check_provider(provider));
    std::lock_guard lock(mutex_);
    TOVA_CHECK(settle_session_bus());
    OperationWatchdog watchdog;
    TOVA_TRY(GObjectPtr<SecretService> service, open_service(watchdog, "reading a key"));
    TOVA_TRY(ProviderItems found, find_provider_items(service.get(), std::string(provider), watchdog, "reading a key"));
    SecretItem* unlocked = found.unlocked;
    if (!unlocked) {
      // Never "no key" for a key that is only out of reach: the window would offer to save one.
      if (found.locked) return err("credential store: reading a key: the keyring is locked");
      return std::optional<std::string>();
    }
    GError* raw = nullptr;
    std::unique_ptr<GError, GErrorFree> error;
    if (!secret_item_load_secret_sync(unlocked, watchdog.cancellable(), &raw)) {
      error.reset(raw);
      return err(service_failure(watchdog, "reading a key", error.get()));
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(unlocked));
    if (!value) return err("credential store: reading a key: the item holds no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status<> store(std::string_view provider, std::string_view secret) override {
    TOVA_CHECK(check_provider(provider));
    std::lock_guard lock(mutex_);
    TOVA_CHECK(settle_session_bus());
    OperationWatchdog watchdog;
    TOVA_TRY(GObjectPtr<SecretService> service, open_service(watchdog, "storing a key"));
    // A locked item of this provider would stay beside the new one and come back once unlocked.
    TOVA_TRY(ProviderItems found, find_provider_items(service.get(), std::string(provider), watchdog, "storing a key"));
    if (found.locked) return err("credential store: storing a key: the keyring is locked");
    // Checked here rather than left to libsecret, which would ask to unlock a locked collection
    // and to create a missing one, both through a prompt.
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, watchdog.cancellable(), &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (error) return err(service_failure(watchdog, "storing a key", error.get()));
    if (!collection) return err("credential store: storing a key: the keyring has no default collection");
    if (secret_collection_get_locked(collection.get())) {
      return err("credential store: storing a key: the keyring is locked");
    }
    const std::string id(provider);
    auto attributes = provider_attributes(id);
    const std::string label = fmt::format("Tovaline AI assistant key ({})", id);
    // The value copies the bytes into libsecret's own memory, wiped when released; with the length
    // given, a secret is never cut short at a NUL.
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    if (!secret_service_store_sync(service.get(), &assistant_key_schema(), attributes.get(), path, label.c_str(),
                                   value.get(), watchdog.cancellable(), &raw)) {
      error.reset(raw);
      return err(service_failure(watchdog, "storing a key", error.get()));
    }
    return ok_status();
  }

  Status<> remove(std::string_view provider) override {
    TOVA_CHECK(check_provider(provider));
    std::lock_guard lock(mutex_);
    TOVA_CHECK(settle_session_bus());
    OperationWatchdog watchdog;
    TOVA_TRY(GObjectPtr<SecretService> service, open_service(watchdog, "removing a key"));
    const std::string id(provider);
    TOVA_TRY(ProviderItems found, find_provider_items(service.get(), id, watchdog, "removing a key"));
    // A locked item could only go after an unlock; leaving it would bring the key back.
    if (found.locked) return err("credential store: removing a key: the keyring is locked");
    if (!found.unlocked) return ok_status();
    auto attributes = provider_attributes(id);
    GError* raw = nullptr;
    std::unique_ptr<GError, GErrorFree> error;
    // FALSE without an error: nothing was there to remove.
    if (!secret_service_clear_sync(service.get(), &assistant_key_schema(), attributes.get(), watchdog.cancellable(),
                                   &raw) &&
        raw) {
      error.reset(raw);
      return err(service_failure(watchdog, "removing a key", error.get()));
    }
    return ok_status();
  }

 private:
  Result<GObjectPtr<SecretService>> open_service(OperationWatchdog& watchdog, const char* doing) {
    GError* raw = nullptr;
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog.cancellable(), &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!service) return err(service_failure(watchdog, doing, error.get()));
    // GLib ends the whole process when the shared session bus connection closes; a keyring that
    // goes away must cost the assistant its keys, not the user the application.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
    return service;
  }

  std::mutex mutex_;  // one operation at a time: each checks the lock state before it acts
};

}  // namespace secret_store_detail

AssistantSchemaMatch assistant_schema_match(const std::map<std::string, std::string>& attributes) {
  const char* name = secret_store_detail::assistant_key_schema().name;
  if (auto it = attributes.find("xdg:schema"); it != attributes.end()) {
    return it->second == name ? AssistantSchemaMatch::ours : AssistantSchemaMatch::foreign;
  }
  // gnome-keyring's form of a string attribute in a keyring not unlocked yet: the MD5 of its value.
  if (auto it = attributes.find("gkr:compat:hashed:xdg:schema"); it != attributes.end()) {
    std::unique_ptr<gchar, decltype(&g_free)> hashed(g_compute_checksum_for_string(G_CHECKSUM_MD5, name, -1), &g_free);
    return it->second == hashed.get() ? AssistantSchemaMatch::ours : AssistantSchemaMatch::foreign;
  }
  return AssistantSchemaMatch::unknown;
}

Result<std::string> pick_session_bus_address(const char* bus_address, const char* runtime_dir) {
  // The window host's marker for "no bus" is no address to connect to.
  if (bus_address && std::strcmp(bus_address, kNoSessionBusAddress) == 0) bus_address = nullptr;
  if (bus_address && *bus_address) {
    std::string address(bus_address);
    if (secret_store_detail::asks_to_autolaunch(address)) {
      return err("no session bus: DBUS_SESSION_BUS_ADDRESS asks to start one (autolaunch)");
    }
    return address;
  }
  if (runtime_dir && *runtime_dir && runtime_dir[0] == '/') {
    std::string socket = std::string(runtime_dir) + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return "unix:path=" + secret_store_detail::escape_address_value(socket);
    }
  }
  return err("no session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket");
}

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<secret_store_detail::SecretServiceCredentialStore>();
}

}  // namespace tova
