// The Secret Service credential store against a throw-away gnome-keyring: these suites run only
// inside tests/support/keyring_session.sh (CTest's keyring_secret_service entry), never against
// the user's own keyring. The choice of the session bus is checked without any bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/linux/secret/secret_credential_store.h"
#include "platform/linux/session_bus_env.h"
#include "support/loopback.h"
#include "support/scratch.h"

using namespace tova;
namespace testing_support = tova::testing;

namespace {

// Must equal the schema name the store writes on its items, since the tests search for it with
// other clients. The MD5 text in AssistantSchemaMatchTest is made from the same name, so the two
// change together.
constexpr const char* kSchemaName = "com.pelkaro.desktop.ai-assistant";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const std::string& part) { return text.rfind(part, 0) == 0; }

// Unset and empty look the same here. Where the difference matters, as in the child without a bus,
// the tests call getenv themselves.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The bus of keyring_session.sh, or empty when this process runs anywhere else.
std::string throwaway_bus() {
  // Both variables must be set and equal. The session script's variable alone is not enough,
  // because a process may have inherited it while its bus address was changed or removed, as
  // happens to some child cases below.
  const std::string session = env_or_empty("TOVA_KEYRING_SESSION_BUS");
  if (session.empty() || session != env_or_empty("DBUS_SESSION_BUS_ADDRESS")) return "";
  return session;
}

// Runs one of the child cases below in a new process of this test program (a fork would share
// GLib's threads and connections), bounded so that a hang fails instead of waiting.
testing_support::ProcessResult run_child_case(const std::string& test, std::map<std::string, std::string> env) {
  // Resolved here, in the test program itself: the same link followed by the started command would
  // name that command instead.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child cases carry the DISABLED_ prefix so that an ordinary run passes over them, hence the
  // extra flag. After 30 seconds timeout ends the child with a nonzero exit code, which
  // expect_child_passed reports.
  return testing_support::run_process("/usr/bin/timeout", {"30", self, "--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=" + test},
                              env);
}

// The exit code alone proves little: googletest also returns 0 when the child skipped itself or
// when the filter matched no test. The line saying that one test passed rules out both.
void expect_child_passed(const testing_support::ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "[  PASSED  ] 1 test.")) << r.out << r.out;
}

// The Secret Service's own interface, for what the store must not do itself: locking and
// unlocking the collection (the daemon's password interface unlocks without a prompt).
class KeyringControl {
 public:
  // g_bus_get_sync hands out the connection shared by the whole process, with a reference for this
  // object. If it fails, the failure is recorded, bus_ stays null and later calls return their
  // empty results.
  KeyringControl() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
      ADD_FAILURE() << "session bus: " << error->message;
      g_error_free(error);
    }
    // GIO by default ends the process when the shared session bus connection closes. Turned off,
    // so that a vanished bus shows up as failed calls instead.
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  // Gives back the reference only. Closing the connection would cut off everyone else in the
  // process who uses it.
  ~KeyringControl() {
    if (bus_) g_object_unref(bus_);
  }
  // Borrowed, valid while this object lives. PromptWatch sends its marker through it, because a
  // connection that has become a monitor can no longer send.
  GDBusConnection* bus() const { return bus_; }

  // Returns "" when the call fails and "/" when the alias points to no collection. The child case
  // without a default collection relies on telling these apart.
  std::string default_collection() {
    GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                       g_variant_new("(s)", "default"));
    if (!r) return "";
    const char* path = nullptr;
    // The & form lends a pointer into the reply, so the path is copied before the reply is
    // released.
    g_variant_get(r, "(&o)", &path);
    std::string out = path;
    g_variant_unref(r);
    return out;
  }

  // True means only that the service answered the call. Callers check the result with locked().
  bool lock(const std::string& collection) {
    const char* paths[] = {collection.c_str(), nullptr};
    GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(^ao)", paths));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // Opens a session without encryption, wraps the password as a secret of that session and hands
  // it to the daemon's own interface. As with lock(), true means that the call was answered, so
  // the test asks locked() afterwards.
  bool unlock(const std::string& collection, const std::string& password) {
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    GVariant* output = nullptr;
    const char* session = nullptr;
    // The two results are held differently: output is a reference of its own and is released
    // below, while session points into opened, which must therefore live until the secret has been
    // built.
    g_variant_get(opened, "(v&o)", &output, &session);
    // A secret on the wire is a structure of session path, parameters, value and content type. It
    // is created as a floating reference that the argument tuple below takes over, so it is not
    // released here.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* r = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret));
    if (r) g_variant_unref(r);
    g_variant_unref(output);
    g_variant_unref(opened);
    return r != nullptr;
  }

  // How many of this schema's items for `provider` the collection holds.
  std::size_t items_in(const std::string& collection, const std::string& provider) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    g_variant_builder_add(&attributes, "{ss}", "provider", provider.c_str());
    // Asks the collection object itself rather than the whole service, so items in other
    // collections are not counted.
    GVariant* r = call(collection.c_str(), "org.freedesktop.Secret.Collection", "SearchItems",
                       g_variant_new("(a{ss})", &attributes));
    // A failed call also gives 0, but call() has already recorded a test failure by then.
    if (!r) return 0;
    // A new reference to the array inside the reply, so both are released.
    GVariant* paths = g_variant_get_child_value(r, 0);
    const std::size_t n = g_variant_n_children(paths);
    g_variant_unref(paths);
    g_variant_unref(r);
    return n;
  }

  // An unanswered call gives nullopt, which equals neither true nor false, so a comparison with
  // either value fails instead of passing by accident.
  std::optional<bool> locked(const std::string& collection) {
    GVariant* r = call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!r) return std::nullopt;
    GVariant* value = nullptr;
    // Unpacks the property from the variant that wraps it. The inner value is a reference of its
    // own, so two releases follow.
    g_variant_get(r, "(v)", &value);
    const bool out = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(r);
    return out;
  }

 private:
  // The one way to the service for all the methods above. It consumes args whatever happens,
  // records a failure of the test on error and returns null. A reply belongs to the caller, who
  // must release it. A call waits 10 seconds at most.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    if (!bus_) {
      // The D-Bus call would have taken over the floating arguments. Without a bus they are taken
      // over and dropped here, so callers need no cleanup of their own.
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << interface << "." << method << ": " << error->message;
      g_error_free(error);
    }
    return r;
  }

  GDBusConnection* bus_ = nullptr;
};

// Watches the bus for every request that makes the keyring ask a person: unlocking, creating a
// collection, showing a prompt. A bus monitor sees them whoever sends them.
class PromptWatch {
 public:
  // Opens a connection, installs the filter and only then becomes a monitor, so no watched message
  // can arrive before there is a filter to take it. Once the constructor returns without a
  // failure, every matching request sent from then on is recorded.
  PromptWatch() {
    GError* error = nullptr;
    // A connection of its own, not the shared one: after BecomeMonitor it can only listen, and the
    // store and KeyringControl would lose the connection they send on.
    monitor_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // monitor_ stays null, so the destructor has nothing to undo. A later requests() call then
    // waits its full time and reports that the marker never came.
    if (!monitor_) {
      ADD_FAILURE() << "monitor connection: " << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(monitor_, FALSE);
    // GDBus runs filters on its worker thread, which is why the data shared with requests() is
    // guarded by a mutex. The filter holds a plain pointer to this object.
    filter_ = g_dbus_connection_add_filter(monitor_, &PromptWatch::on_message, this, nullptr);
    // The first two rules name a member, the third takes any call on the Prompt interface. That
    // also lets through the marker, which is a Dismiss on that interface.
    const char* rules[] = {
        "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
        "type='method_call',interface='org.freedesktop.Secret.Service',member='CreateCollection'",
        "type='method_call',interface='org.freedesktop.Secret.Prompt'",
        nullptr};
    GVariant* r = g_dbus_connection_call_sync(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              10000, nullptr, &error);
    if (!r) {
      ADD_FAILURE() << "BecomeMonitor: " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(r);
  }
  // Closes the connection outright, unlike KeyringControl, because nobody else uses it. It also
  // runs after a failed BecomeMonitor, when the connection and the filter exist already.
  ~PromptWatch() {
    if (!monitor_) return;
    g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }

  // The requests seen until now, "member path" each. A marker request sent through the bus comes
  // after everything sent before it, so once the monitor sees it the list is complete.
  std::vector<std::string> requests(GDBusConnection* bus) {
    // The reply and any error are ignored on purpose: no prompt needs to exist at this path, the
    // request only has to pass over the bus where the monitor sees it.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", kMarkerPath,
                                              "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a marker that arrived during the call above is
    // not missed. A timeout is recorded as a failure, and the list gathered so far is still
    // returned.
    EXPECT_TRUE(seen_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return marker_seen_; }))
        << "the monitor never saw the marker";
    // Reset so that a further call waits for its own marker. The list itself is not cleared and
    // goes on growing.
    marker_seen_ = false;
    return requests_;
  }

 private:
  // The filter recognises the marker by this path alone, so it must differ from any path the
  // keyring uses.
  static constexpr const char* kMarkerPath = "/org/tova/test/marker";

  // A GDBus filter owns the message it is given: it either returns it to let it pass or releases
  // it and returns null.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self_ptr) {
    auto* self = static_cast<PromptWatch*>(self_ptr);
    // Outgoing messages and replies pass untouched. Among them is the answer to BecomeMonitor,
    // which the constructor is waiting for.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    {
      std::lock_guard lock(self->mutex_);
      if (path && std::string(path) == kMarkerPath) {
        self->marker_seen_ = true;
      } else {
        // Member and path in one text, such as "Unlock /org/freedesktop/secrets", with "?" for a
        // part that is missing.
        self->requests_.push_back(std::string(member ? member : "?") + " " + (path ? path : "?"));
      }
    }
    // Sent after the lock has been released, so the woken thread can take the mutex at once. Other
    // requests wake it too, and the condition in requests() sends it back to waiting.
    self->seen_cv_.notify_all();
    g_object_unref(message);
    return nullptr;  // a monitor never answers
  }

  // Null only when the connection could not be opened. It stays set when just BecomeMonitor
  // failed.
  GDBusConnection* monitor_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_cv_;
  bool marker_seen_ = false;         // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
};

// secret-tool, the desktop's own client: what another program sees of the stored items.
testing_support::ProcessResult secret_tool(const std::vector<std::string>& args, const std::string& input = "") {
  // The input goes to the tool's standard input, which is where its store command reads the secret
  // from, so the secret is not on the command line.
  return testing_support::run_process("/usr/bin/secret-tool", args, {}, input);
}

class SecretServiceCredentialStoreTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so store_ can stay null there. This is the
  // guard that keeps the fixture's tests away from any other keyring.
  void SetUp() override {
    if (throwaway_bus().empty()) {
      GTEST_SKIP() << "runs only inside tests/support/keyring_session.sh, never against the user's keyring";
    }
    store_ = make_secret_service_credential_store();
  }

  // Provider ids of this test only: no test finds another's items.
  std::string provider(const std::string& name) const {
    // In ProvidersAreKeptApart, for example, "other" becomes "other-ProvidersAreKeptApart". A
    // child case runs under another test name, so its parent passes the finished id through the
    // environment.
    return name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Folds a failed read into nullopt after recording it. A check for nullopt may then pass, but
  // the test has failed already.
  std::optional<std::string> read_ok(const std::string& id) {
    auto r = store_->read(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::nullopt;
  }

  std::shared_ptr<CredentialStore> store_;
};

// Walks one id through its whole life: absent, stored, replaced, removed, and removed once more.
TEST_F(SecretServiceCredentialStoreTest, StoresReadsReplacesAndRemoves) {
  const std::string id = provider("deepseek");
  EXPECT_EQ(read_ok(id), std::nullopt);
  ASSERT_TRUE(store_->store(id, "sk-first-0123456789").ok());
  EXPECT_EQ(read_ok(id), "sk-first-0123456789");

  ASSERT_TRUE(store_->store(id, "sk-second").ok());
  EXPECT_EQ(read_ok(id), "sk-second");
  // Replaced in place: one item, not a second one beside the first.
  auto listed = secret_tool({"search", "--all", "xdg:schema", kSchemaName, "provider", id});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string both = listed.out + listed.err;
  std::size_t items = 0;
  // Counts the lines that begin with the label, looking at both output streams so that it doesn't
  // matter which one the tool writes them to. Each search resumes one character after the last
  // hit.
  for (std::size_t at = both.find("\nlabel = "); at != std::string::npos; at = both.find("\nlabel = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << both;

  ASSERT_TRUE(store_->remove(id).ok());
  EXPECT_EQ(read_ok(id), std::nullopt);
  // Removing is repeatable: the item is already gone and the call must still succeed.
  auto again = store_->remove(id);
  EXPECT_TRUE(again.ok()) << "a missing item removes fine: " << (again.ok() ? "" : again.error());
}

TEST_F(SecretServiceCredentialStoreTest, ProvidersAreKeptApart) {
  const std::string a = provider("deepseek"), b = provider("other");
  ASSERT_TRUE(store_->store(a, "key-a").ok());
  ASSERT_TRUE(store_->store(b, "key-b").ok());
  EXPECT_EQ(read_ok(a), "key-a");
  EXPECT_EQ(read_ok(b), "key-b");
  ASSERT_TRUE(store_->remove(a).ok());
  EXPECT_EQ(read_ok(a), std::nullopt);
  // The second key is still stored here and during the next check, so finding nothing under
  // "Other" shows that upper and lower case are told apart.
  EXPECT_EQ(read_ok(b), "key-b");
  // Ids are matched exactly.
  EXPECT_EQ(read_ok(provider("Other")), std::nullopt);
  ASSERT_TRUE(store_->remove(b).ok());
}

TEST_F(SecretServiceCredentialStoreTest, SecretsComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string secret;
  };
  // The last secret is built with its length, 6 + 1 + 5 = 12 bytes. Without the length the
  // constructor would stop at the NUL and keep only "before", and the case would prove nothing.
  const std::vector<Case> cases = {
      {"non-ascii", "ключ-π-密钥-🔑"},
      {"spaces inside", "sk a b"},
      {"512 bytes", std::string(512, 'k')},
      {"a NUL is not an end", std::string("before\0after", 12)},
  };
  const std::string id = provider("deepseek");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id each time, so every secret replaces the one before it, which also covers a long
    // secret giving way to a shorter one.
    ASSERT_TRUE(store_->store(id, c.secret).ok());
    EXPECT_EQ(read_ok(id), c.secret);
  }
  ASSERT_TRUE(store_->remove(id).ok());
}

// Looks at the stored items through other clients, secret-tool and the D-Bus interface, so that a
// mistake the store makes in both writing and reading can't hide itself.
TEST_F(SecretServiceCredentialStoreTest, ItemsAreTheSchemasInTheDefaultCollection) {
  const std::string id = provider("deepseek");
  ASSERT_TRUE(store_->store(id, "sk-seen-by-others").ok());
  auto looked = secret_tool({"lookup", "xdg:schema", kSchemaName, "provider", id});
  EXPECT_EQ(looked.exit_code, 0) << looked.err;
  EXPECT_EQ(looked.out, "sk-seen-by-others");
  auto listed = secret_tool({"search", "xdg:schema", kSchemaName, "provider", id});
  const std::string both = listed.out + listed.err;
  // The label is what a person sees in a keyring manager. The provider id in it tells several keys
  // apart.
  EXPECT_TRUE(contains(both, "label = Tovaline AI assistant key (" + id + ")")) << both;
  KeyringControl keyring;
  const std::string collection = keyring.default_collection();
  ASSERT_FALSE(collection.empty());
  EXPECT_EQ(keyring.items_in(collection, id), 1u) << "stored in the default collection";

  // An item that another program keeps under the same schema is read; one of another schema is not.
  const std::string foreign = provider("foreign");
  // Stored by another program, with a label of its own: the store must find items by schema and
  // provider, whatever the label says.
  ASSERT_EQ(secret_tool({"store", "--label=by hand", "xdg:schema", kSchemaName, "provider", foreign}, "sk-by-hand")
                .exit_code,
            0);
  EXPECT_EQ(read_ok(foreign), "sk-by-hand");
  const std::string stranger = provider("stranger");
  ASSERT_EQ(secret_tool({"store", "--label=other app", "xdg:schema", "org.example.other", "provider", stranger},
                        "not-ours")
                .exit_code,
            0);
  EXPECT_EQ(read_ok(stranger), std::nullopt);
  // Succeeds because, as far as the store is concerned, there is no item for this id. The lookup
  // after it shows that the other program's item is still there.
  ASSERT_TRUE(store_->remove(stranger).ok());
  EXPECT_EQ(secret_tool({"lookup", "xdg:schema", "org.example.other", "provider", stranger}).out, "not-ours")
      << "removing touches only this schema's items";

  ASSERT_TRUE(store_->remove(id).ok());
  ASSERT_TRUE(store_->remove(foreign).ok());
  // secret-tool ends with a nonzero exit code when nothing matches, so this confirms the removal
  // from outside the store.
  EXPECT_NE(secret_tool({"lookup", "xdg:schema", kSchemaName, "provider", id}).exit_code, 0);
}

// The order matters: lock, start watching, try every operation, collect the requests, unlock, and
// only then judge the results.
TEST_F(SecretServiceCredentialStoreTest, LockedKeyringIsAnErrorAndNeverAPrompt) {
  const std::string id = provider("deepseek");
  ASSERT_TRUE(store_->store(id, "sk-behind-the-lock").ok());
  KeyringControl keyring;
  const std::string collection = keyring.default_collection();
  ASSERT_FALSE(collection.empty());
  ASSERT_TRUE(keyring.lock(collection));
  // lock() reports only that the call was answered, so the locked state is checked before anything
  // is built on it.
  ASSERT_EQ(keyring.locked(collection), true);
  // Created after the lock and before the operations, so the list covers just what the store
  // sends.
  PromptWatch watch;

  // Each refusal names the lock, and nothing asks the keyring to unlock: where a prompter runs,
  // that would wait for a person.
  auto read = store_->read(id);
  // Replacing an existing item and adding a new one are both tried, since neither may get past the
  // lock.
  auto stored = store_->store(id, "sk-new");
  auto stored_other = store_->store(provider("other"), "sk-other");
  auto removed = store_->remove(id);
  const std::vector<std::string> asked = watch.requests(keyring.bus());
  // Unlocked before the first assertion on the results. A failing ASSERT leaves the test at once,
  // and the tests after it would find the keyring still locked.
  const bool unlocked_again = keyring.unlock(collection, env_or_empty("TOVA_KEYRING_SESSION_PASSWORD"));

  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "credential store: reading a key: the keyring is locked");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "credential store: storing a key: the keyring is locked");
  ASSERT_FALSE(stored_other.ok());
  EXPECT_EQ(stored_other.error(), "credential store: storing a key: the keyring is locked");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "credential store: removing a key: the keyring is locked");
  // The keys used here share the "sk-" prefix, so this shows that no key text slips into a message
  // that may be logged or displayed.
  for (const std::string& text : {read.error(), stored.error(), removed.error()}) {
    EXPECT_FALSE(contains(text, "sk-")) << text;
  }

  EXPECT_TRUE(asked.empty()) << "asked the keyring to unlock or prompt: " << ::testing::PrintToString(asked);
  ASSERT_TRUE(unlocked_again);
  ASSERT_EQ(keyring.locked(collection), false);
  // The old value is still there, which rules out both a hidden replacement and a hidden removal.
  // The next check does the same for the new id.
  EXPECT_EQ(read_ok(id), "sk-behind-the-lock") << "nothing changed while locked";
  EXPECT_EQ(read_ok(provider("other")), std::nullopt);
  ASSERT_TRUE(store_->remove(id).ok());
}

// A desktop session whose keyring was never unlocked (the login password did not match): the
// daemon knows its items only by hashed attributes, and a search that names the schema finds
// nothing. The saved key must read as locked, never as absent, and nothing may be stored or
// removed beside it. Its own CTest entry: the daemon is restarted, which the other suites'
// cached connections to the keyring would not survive.
using SecretServiceLockedAtStartTest = SecretServiceCredentialStoreTest;

// Ends the session's keyring daemon and starts a new one unlocking with `password`.
bool restart_keyring_daemon(const std::string& password) {
  // The session script passes the command in the environment, since only the script knows how its
  // daemon was started.
  const std::string restart = env_or_empty("TOVA_KEYRING_SESSION_RESTART");
  if (restart.empty()) {
    ADD_FAILURE() << "keyring_session.sh gave no restart command";
    return false;
  }
  // The password goes in single quotes so that the shell passes it on as one word. Anything but a
  // zero exit status counts as failure.
  return std::system((restart + " '" + password + "'").c_str()) == 0;
}

// How many items secret-tool finds for the schema and `provider`, locked ones included.
std::size_t items_listed(const std::string& provider) {
  auto listed = secret_tool({"search", "--all", "xdg:schema", kSchemaName, "provider", provider});
  // The newline put in front lets a label on the very first line of the output match as well.
  const std::string both = "\n" + listed.out + listed.err;
  std::size_t items = 0;
  for (std::size_t at = both.find("\nlabel = "); at != std::string::npos; at = both.find("\nlabel = ", at + 1)) ++items;
  return items;
}

// Saves a key, restarts the daemon with a wrong password, lets a child try every operation, then
// restarts with the right password and checks that the key is untouched.
TEST_F(SecretServiceLockedAtStartTest, AKeyringLockedFromTheStartIsLockedNeverEmpty) {
  const std::string id = provider("deepseek");
  ASSERT_TRUE(store_->store(id, "sk-saved-before-0123").ok());
  // From here on this process leaves libsecret alone: its connection knows the ended daemon.
  ASSERT_TRUE(restart_keyring_daemon("not-the-login-password"));
  auto r = run_child_case("CredentialStoreChild.DISABLED_KeyringLockedFromTheStart",
                          {{"TOVA_CREDENTIAL_CHILD", "locked-at-start"}, {"TOVA_CREDENTIAL_CHILD_PROVIDER", id}});
  // Records a failure without leaving the test, so the daemon is restarted with the right password
  // even when the child failed.
  expect_child_passed(r);

  ASSERT_TRUE(restart_keyring_daemon(env_or_empty("TOVA_KEYRING_SESSION_PASSWORD")));
  // Read through secret-tool, a process of its own that connects to the new daemon, rather than
  // through store_.
  auto looked_up = secret_tool({"lookup", "xdg:schema", kSchemaName, "provider", id});
  EXPECT_EQ(looked_up.out, "sk-saved-before-0123") << "the key stayed as it was" << looked_up.err;
  EXPECT_EQ(items_listed(id), 1u) << "nothing was stored beside it";
  EXPECT_EQ(items_listed(provider("never-saved")), 0u);
}

// Child: a fresh process against the restarted daemon, the keyring locked since it started.
TEST(CredentialStoreChild, DISABLED_KeyringLockedFromTheStart) {
  // Run by hand or outside the session script, the case skips itself. When its parent starts it, a
  // skip shows as a failure, because expect_child_passed asks for one passed test.
  if (env_or_empty("TOVA_CREDENTIAL_CHILD") != "locked-at-start" || throwaway_bus().empty()) {
    GTEST_SKIP() << "a child case of SecretServiceLockedAtStartTest";
  }
  const std::string id = env_or_empty("TOVA_CREDENTIAL_CHILD_PROVIDER");
  KeyringControl keyring;
  const std::string collection = keyring.default_collection();
  ASSERT_FALSE(collection.empty());
  // Makes sure the wrong password had its effect. With an unlocked keyring the checks below would
  // be testing something else.
  ASSERT_EQ(keyring.locked(collection), true) << "the wrong password left the keyring locked";
  // Started before the store is made, so that whatever creating the store sends is watched too.
  PromptWatch watch;
  auto store = make_secret_service_credential_store();

  auto read = store->read(id);
  // One never saved cannot be told apart while the keyring is locked: it may be there too.
  auto read_other = store->read(id + "-never-saved");
  auto stored = store->store(id, "sk-typed-while-locked");
  auto stored_other = store->store(id + "-never-saved", "sk-other");
  auto removed = store->remove(id);
  const std::vector<std::string> asked = watch.requests(keyring.bus());

  // On failure the message tells the two wrong answers apart: a key was read although locked, or
  // the key was reported as absent.
  ASSERT_FALSE(read.ok()) << "read as " << (read.ok() && *read ? "a key" : "no key");
  EXPECT_EQ(read.error(), "credential store: reading a key: the keyring is locked");
  // An id that was never saved must fail in the same way. Answering "no key" would claim more than
  // a locked keyring can tell.
  ASSERT_FALSE(read_other.ok());
  EXPECT_EQ(read_other.error(), "credential store: reading a key: the keyring is locked");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "credential store: storing a key: the keyring is locked");
  ASSERT_FALSE(stored_other.ok());
  EXPECT_EQ(stored_other.error(), "credential store: storing a key: the keyring is locked");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "credential store: removing a key: the keyring is locked");
  EXPECT_TRUE(asked.empty()) << "asked the keyring to unlock or prompt: " << ::testing::PrintToString(asked);
  // Still locked at the end: none of the operations unlocked the keyring on the way.
  EXPECT_EQ(keyring.locked(collection), true);
}

TEST_F(SecretServiceCredentialStoreTest, BusFoundThroughTheRuntimeDirectory) {
  const std::string bus = throwaway_bus();
  const std::string prefix = "unix:path=";
  // Only an address that names a socket file can be reached through a link, so other kinds of
  // address skip the test.
  if (bus.rfind(prefix, 0) != 0) GTEST_SKIP() << "the session bus is not a socket path: " << bus;
  // Takes the part between the prefix and the first comma. For "unix:path=/tmp/x,guid=1" the
  // prefix has 10 characters and the comma is at 16, which leaves the 6 characters "/tmp/x". With
  // no comma the length comes out huge and substr stops at the end of the text.
  const std::string socket = bus.substr(prefix.size(), bus.find(',') - prefix.size());
  testing_support::ScratchDir runtime;
  std::filesystem::create_symlink(socket, runtime.path() / "bus");
  // The child has no bus address and gets a runtime directory whose "bus" entry links to the
  // throw-away bus, so the store has to find it there.
  auto r = run_child_case("CredentialStoreChild.DISABLED_OverRuntimeDirectoryBus",
                          {{"UNSET:DBUS_SESSION_BUS_ADDRESS", ""},
                           {"XDG_RUNTIME_DIR", runtime.path().string()},
                           {"TOVA_CREDENTIAL_CHILD", "runtime-dir"},
                           {"TOVA_CREDENTIAL_CHILD_PROVIDER", provider("deepseek")}});
  expect_child_passed(r);
  // The child leaves its item behind on purpose. Reading it here over the ordinary address proves
  // that both reached the same keyring.
  EXPECT_EQ(read_ok(provider("deepseek")), "sk-over-runtime-dir") << "the child reached the same keyring";
  ASSERT_TRUE(store_->remove(provider("deepseek")).ok());
}

// Child: no DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR/bus a link to the throw-away bus.
TEST(CredentialStoreChild, DISABLED_OverRuntimeDirectoryBus) {
  // throwaway_bus() can't serve as the guard here, because it compares with the bus address that
  // this child runs without.
  if (env_or_empty("TOVA_CREDENTIAL_CHILD") != "runtime-dir" || env_or_empty("TOVA_KEYRING_SESSION_BUS").empty()) {
    GTEST_SKIP() << "a child case of SecretServiceCredentialStoreTest";
  }
  const std::string id = env_or_empty("TOVA_CREDENTIAL_CHILD_PROVIDER");
  auto store = make_secret_service_credential_store();
  auto stored = store->store(id, "sk-over-runtime-dir");
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The variable was unset at the start, so its value now shows that the address found in the
  // runtime directory was put into the environment.
  EXPECT_EQ(env_or_empty("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + env_or_empty("XDG_RUNTIME_DIR") + "/bus");
  auto read = store->read(id);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "sk-over-runtime-dir");
}

TEST_F(SecretServiceCredentialStoreTest, KeyringWithoutADefaultCollectionIsAnErrorAndNeverAPrompt) {
  // A second private bus whose Secret Service is started on demand and has no login keyring:
  // libsecret would ask it to create a collection, which prompts for a password.
  testing_support::ScratchDir root;
  // The home, data, config, cache and runtime paths handed to the child all lie under this scratch
  // directory, so the new daemon finds no keyring of the user there.
  std::filesystem::create_directories(root.path() / "runtime");
  // A runtime directory must be open to its owner only, which the XDG base directory rules
  // require.
  std::filesystem::permissions(root.path() / "runtime", std::filesystem::perms::owner_all);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // dbus-run-session starts a new bus, gives its address to the command it runs and ends the bus
  // with it. timeout wraps the whole chain, so a hanging service is bounded as well.
  auto r = testing_support::run_process(
      "/usr/bin/timeout",
      {"30", "dbus-run-session", "--", self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=CredentialStoreChild.DISABLED_ServiceWithoutDefaultCollection"},
      {{"UNSET:DBUS_SESSION_BUS_ADDRESS", ""},
       {"UNSET:DISPLAY", ""},
       {"UNSET:GNOME_KEYRING_CONTROL", ""},
       {"HOME", root.path().string()},
       {"XDG_DATA_HOME", (root.path() / "data").string()},
       {"XDG_CONFIG_HOME", (root.path() / "config").string()},
       {"XDG_CACHE_HOME", (root.path() / "cache").string()},
       {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
       {"TOVA_CREDENTIAL_CHILD", "no-collection"},
       {"TOVA_CREDENTIAL_CHILD_PROVIDER", provider("deepseek")}});
  expect_child_passed(r);
  // Shows from the parent's side that the child stored nothing in the session's own keyring.
  EXPECT_EQ(read_ok(provider("deepseek")), std::nullopt) << "the child's keyring is not this one";
}

// Child: on a bus of its own whose keyring has no default collection.
TEST(CredentialStoreChild, DISABLED_ServiceWithoutDefaultCollection) {
  const std::string parent_bus = env_or_empty("TOVA_KEYRING_SESSION_BUS");
  const std::string bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  // The last condition matters most: on the parent's bus the store below would write into the
  // session's keyring, which does have a default collection.
  if (env_or_empty("TOVA_CREDENTIAL_CHILD") != "no-collection" || parent_bus.empty() || bus.empty() ||
      bus == parent_bus) {
    GTEST_SKIP() << "a child case of SecretServiceCredentialStoreTest";
  }
  const std::string id = env_or_empty("TOVA_CREDENTIAL_CHILD_PROVIDER");
  auto store = make_secret_service_credential_store();
  auto read = store->read(id);  // starts the service
  // With no collection there can be no key, so reading succeeds and finds nothing. Only storing
  // needs a collection and fails further down.
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, std::nullopt);
  KeyringControl keyring;
  // "/" is how ReadAlias says that the alias points nowhere. An empty text would mean that the
  // call itself failed.
  ASSERT_EQ(keyring.default_collection(), "/") << "the service has no default collection";
  PromptWatch watch;
  auto stored = store->store(id, "sk-nowhere");
  auto removed = store->remove(id);
  EXPECT_TRUE(watch.requests(keyring.bus()).empty());
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "credential store: storing a key: the keyring has no default collection");
  // Nothing to remove is a success here too, just as for a missing item in an ordinary keyring.
  EXPECT_TRUE(removed.ok()) << removed.error();
}

// Without any bus: every operation fails with "no session bus" at once, and none is started.
TEST(SessionBusAddressTest, StoreWithoutABusFailsAndStartsNone) {
  // An empty directory, so the search for a "bus" socket in it finds nothing.
  testing_support::ScratchDir runtime;
  auto r = run_child_case("CredentialStoreChild.DISABLED_WithoutABus",
                          {{"UNSET:DBUS_SESSION_BUS_ADDRESS", ""},
                           {"UNSET:DBUS_STARTER_ADDRESS", ""},
                           {"UNSET:DISPLAY", ""},
                           {"XDG_RUNTIME_DIR", runtime.path().string()},
                           {"TOVA_CREDENTIAL_CHILD", "no-bus"}});
  expect_child_passed(r);
}

TEST(CredentialStoreChild, DISABLED_WithoutABus) {
  // Asks getenv directly, because even an address that is set but empty would make this a
  // different case from the one meant here.
  if (env_or_empty("TOVA_CREDENTIAL_CHILD") != "no-bus" || std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "a child case of SessionBusAddressTest";
  }
  auto store = make_secret_service_credential_store();
  auto read = store->read("deepseek");
  auto stored = store->store("deepseek", "sk-nowhere");
  auto removed = store->remove("deepseek");
  ASSERT_FALSE(read.ok());
  ASSERT_FALSE(stored.ok());
  ASSERT_FALSE(removed.ok());
  // All three errors must begin with the same words, and the key passed to store() must not appear
  // in them.
  for (const std::string& text : {read.error(), stored.error(), removed.error()}) {
    EXPECT_TRUE(starts_with(text, "no session bus")) << text;
    EXPECT_FALSE(contains(text, "sk-nowhere")) << text;
  }
  // The counterpart of the runtime directory case, where the found address does end up in the
  // environment.
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "no address was made up";
}

// A listening Unix socket at `path`, closed with the object.
class ListeningSocket {
 public:
  // The test helper returns a negative number on failure. That is recorded, and the destructor
  // then has nothing to close.
  explicit ListeningSocket(const std::filesystem::path& path) : fd_(tova::testing::listen_on_unix_socket(path)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~ListeningSocket() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// Which listed items are the assistant's: by the schema name, or by gnome-keyring's MD5 of it
// while a keyring was never unlocked; one that shows neither can only be told once unlocked.
TEST(AssistantSchemaMatchTest, ByTheNameOrItsHashElseUnknown) {
  // MD5 of "com.pelkaro.desktop.ai-assistant" and of "org.example.other".
  constexpr const char* kHashedOurs = "e97d0f54232fc672e8dc19c7a3893b53";
  // Computed at run time, with -1 telling GLib to measure the text itself. The buffer belongs to
  // the caller and is freed once copied.
  const std::string hashed_other = [] {
    gchar* h = g_compute_checksum_for_string(G_CHECKSUM_MD5, "org.example.other", -1);
    std::string out = h;
    g_free(h);
    return out;
  }();
  struct Case {
    const char* name;
    std::map<std::string, std::string> attributes;
    AssistantSchemaMatch match;
  };
  // The schema name decides when it is there and must match in full. The hash counts only without
  // a name, and with neither the answer is unknown rather than foreign, so such an item isn't
  // wrongly ruled out.
  const std::vector<Case> cases = {
      {"our name", {{"xdg:schema", kSchemaName}, {"provider", "deepseek"}}, AssistantSchemaMatch::ours},
      {"another name", {{"xdg:schema", "org.example.other"}, {"provider", "deepseek"}}, AssistantSchemaMatch::foreign},
      {"a name that only starts alike", {{"xdg:schema", std::string(kSchemaName) + ".x"}}, AssistantSchemaMatch::foreign},
      {"our hash", {{"gkr:compat:hashed:xdg:schema", kHashedOurs}, {"gkr:compat:hashed:provider", "b6db407c448546bfe9afa7bd34935349"}},
       AssistantSchemaMatch::ours},
      {"another hash", {{"gkr:compat:hashed:xdg:schema", hashed_other}}, AssistantSchemaMatch::foreign},
      {"the name wins over a hash", {{"xdg:schema", "org.example.other"}, {"gkr:compat:hashed:xdg:schema", kHashedOurs}},
       AssistantSchemaMatch::foreign},
      {"neither", {{"provider", "deepseek"}}, AssistantSchemaMatch::unknown},
      {"nothing shown", {}, AssistantSchemaMatch::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assistant_schema_match(c.attributes), c.match);
  }
}

TEST(SessionBusAddressTest, PicksTheGivenAddressElseTheRuntimeDirectorysSocket) {
  testing_support::ScratchDir with_socket, with_file, empty;
  // Space, percent, comma and equals sign must be escaped in a D-Bus address. "a b%,=" becomes
  // "a%20b%25%2c%3d", while the slashes between directories stay as they are.
  const auto odd = with_socket.path() / "a b%,=";
  std::filesystem::create_directory(odd);
  ListeningSocket socket(with_socket.path() / "bus");
  ListeningSocket odd_socket(odd / "bus");
  // An entry with the right name that is not a socket, to show that mere existence does not count
  // as a bus.
  testing_support::write_file(with_file.path() / "bus", "not a socket");
  const std::string socket_dir = with_socket.path().string();

  struct Case {
    const char* name;
    const char* given;
    std::string runtime_dir;
    std::optional<std::string> address;  // nullopt: an error
  };
  // A given address is passed on unchanged unless it is empty, is the no-bus marker or has
  // autolaunch anywhere in its list. Autolaunch is an error even when the runtime directory holds
  // a socket, while an empty address or the marker falls through to that socket.
  const std::vector<Case> cases = {
      {"given wins", "unix:path=/run/user/7/bus", socket_dir, "unix:path=/run/user/7/bus"},
      {"given list", "unix:path=/x;tcp:host=localhost,port=1", "", "unix:path=/x;tcp:host=localhost,port=1"},
      {"runtime socket", nullptr, socket_dir, "unix:path=" + socket_dir + "/bus"},
      {"empty given counts as unset", "", socket_dir, "unix:path=" + socket_dir + "/bus"},
      {"escaped path", nullptr, odd.string(), "unix:path=" + socket_dir + "/a%20b%25%2c%3d/bus"},
      {"plain file is no bus", nullptr, with_file.path().string(), std::nullopt},
      {"no socket", nullptr, empty.path().string(), std::nullopt},
      {"relative runtime dir", nullptr, "run/user", std::nullopt},
      {"nothing at all", nullptr, "", std::nullopt},
      {"autolaunch", "autolaunch:", socket_dir, std::nullopt},
      {"autolaunch as a fallback", "unix:path=/x;autolaunch:scope=*user", socket_dir, std::nullopt},
      // The window host's marker where no bus was set is no address of its own.
      {"no-bus marker", kNoSessionBusAddress, empty.path().string(), std::nullopt},
      {"no-bus marker, socket since", kNoSessionBusAddress, socket_dir, "unix:path=" + socket_dir + "/bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty directory in the table stands for an unset variable and is passed as null.
    auto picked = pick_session_bus_address(c.given, c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str());
    if (c.address) {
      ASSERT_TRUE(picked.ok()) << picked.error();
      EXPECT_EQ(*picked, *c.address);
    } else {
      ASSERT_FALSE(picked.ok()) << *picked;
      EXPECT_TRUE(starts_with(picked.error(), "no session bus")) << picked.error();
    }
  }
}

// What the window host sets before GTK starts: only where no bus is set, the no-bus marker and the
// accessibility bridge off, each choice the environment already made kept.
TEST(SessionBusAddressTest, TheWindowHostKeepsTheLibrariesOffAMissingBus) {
  testing_support::ScratchDir with_socket, empty;
  ListeningSocket socket(with_socket.path() / "bus");
  constexpr const char* kUnset = nullptr;
  struct Case {
    const char* name;
    const char* address;  // the environment's before, null for unset
    std::string runtime_dir;
    const char* gtk_a11y;
    // After: DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE, GTK_A11Y ("-" for unset).
    std::string expected;
  };
  const std::string socket_dir = with_socket.path().string();
  // Three outcomes: no usable bus gives the marker and the bridge switched off, an address already
  // set leaves all three variables alone, and a socket in the runtime directory does so too,
  // without writing the address. An accessibility choice made beforehand is kept in the row that
  // sets one.
  const std::vector<Case> cases = {
      {"nothing set", kUnset, "", kUnset, "disabled:|1|none"},
      {"empty address, runtime folder without a bus", "", empty.path().string(), kUnset, "disabled:|1|none"},
      {"relative runtime folder", kUnset, "run/user", kUnset, "disabled:|1|none"},
      {"accessibility chosen", kUnset, "", "atspi", "disabled:|1|atspi"},
      {"address given", "unix:path=/run/user/7/bus", "", kUnset, "unix:path=/run/user/7/bus|-|-"},
      {"autolaunch asked for", "autolaunch:", "", kUnset, "autolaunch:|-|-"},
      {"runtime socket", kUnset, socket_dir, kUnset, "-|-|-"},
  };
  const char* names[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "GTK_A11Y"};
  // The environment belongs to the whole test process, so the values are saved here and restored
  // after the loop. nullopt stands for unset, which is not the same as empty.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Null removes the variable and an empty text sets it to empty. The table needs both, as its
  // first two rows show.
  const auto put = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Unset reads as "-", so that it can't be confused with an empty value in the joined text.
  const auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "-");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables are set anew for each row, because the call in the previous row may have
    // changed them.
    put("DBUS_SESSION_BUS_ADDRESS", c.address);
    put("XDG_RUNTIME_DIR", c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str());
    put("NO_AT_BRIDGE", nullptr);
    put("GTK_A11Y", c.gtk_a11y);
    keep_off_missing_session_bus();
    EXPECT_EQ(read("DBUS_SESSION_BUS_ADDRESS") + "|" + read("NO_AT_BRIDGE") + "|" + read("GTK_A11Y"), c.expected);
    // A second start of the host in the same process changes nothing more.
    const std::string once = read("DBUS_SESSION_BUS_ADDRESS");
    // By now the address may be the marker written by the first call, and that must neither be
    // replaced nor removed.
    keep_off_missing_session_bus();
    EXPECT_EQ(read("DBUS_SESSION_BUS_ADDRESS"), once);
  }
  // Reached on every run because the loop uses only EXPECT checks. An ASSERT inside it could leave
  // the test early, and the changed environment would carry over to the tests after it.
  for (std::size_t i = 0; i < saved.size(); ++i) put(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
