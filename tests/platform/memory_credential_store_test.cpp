// The in-memory credential store and the process's store slot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"

using namespace tova;
using Op = MemoryCredentialStore::Operation;
using Call = MemoryCredentialStore::Call;

namespace {

// Checks an in-memory store that keeps one secret per provider id, and the process-wide slot that
// hands a store to callers. The first tests work the store through read, store and remove, and use
// put, item, items and calls to seed it and look behind those operations. Failures are switched on
// per operation and stay until switched off. The slot tests install a store with
// set_credential_store and fetch it with credential_store; their fixture empties the slot after
// each test, so a store installed by one never serves the next.
TEST(MemoryCredentialStoreTest, StoresReplacesReadsAndRemovesPerProvider) {
  MemoryCredentialStore store;
  // Absence is not a failure. The outer result is ok and the optional inside it is empty, so a
  // caller has to check both layers.
  auto missing = store.read("deepseek");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.store("deepseek", "sk-one").ok());
  ASSERT_TRUE(store.store("other", "sk-other").ok());
  ASSERT_TRUE(store.store("deepseek", "sk-two").ok());
  auto read = store.read("deepseek");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value_or(""), "sk-two");
  EXPECT_EQ(store.items(), (std::map<std::string, std::string>{{"deepseek", "sk-two"}, {"other", "sk-other"}}));

  ASSERT_TRUE(store.remove("deepseek").ok());
  ASSERT_TRUE(store.remove("deepseek").ok()) << "a missing item removes fine";
  EXPECT_FALSE(store.item("deepseek"));
  EXPECT_EQ(store.item("other"), "sk-other");
  // Ids are compared byte for byte: no case folding.
  EXPECT_FALSE(store.read("Other")->has_value());
}

TEST(MemoryCredentialStoreTest, KeepsSecretsWithAnyBytes) {
  MemoryCredentialStore store;
  // The length 8 counts bytes, not characters: k, two for é, y, the hyphen and three for the
  // bullet. With the zero byte and "tail" the secret has 13 bytes, so a store that treated it as a
  // C string would give back 8.
  const std::string secret = std::string("k\xC3\xA9y-\xE2\x80\xA2", 8) + std::string(1, '\0') + "tail";
  ASSERT_TRUE(store.store("deepseek", secret).ok());
  EXPECT_EQ(store.read("deepseek")->value_or(""), secret);
}

// The name ends up both in the generated test name and in the text printed for a failing
// parameter.
struct FailureCase {
  const char* name;
  Op operation;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MemoryCredentialStoreFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MemoryCredentialStoreFailureTest, FailingOperationChangesNothingUntilSwitchedBack) {
  MemoryCredentialStore store;
  store.put("deepseek", "sk-kept");
  store.set_failure(GetParam().operation, "store locked");
  // Gives the error text, or nullopt when the operation succeeded, so the same call can show the
  // failure first and the recovery later.
  auto run = [&]() -> std::optional<std::string> {
    switch (GetParam().operation) {
      case Op::read: {
        auto r = store.read("deepseek");
        return r.ok() ? std::nullopt : std::optional<std::string>(r.error());
      }
      case Op::store: {
        auto r = store.store("deepseek", "sk-new");
        return r.ok() ? std::nullopt : std::optional<std::string>(r.error());
      }
      case Op::remove: {
        auto r = store.remove("deepseek");
        return r.ok() ? std::nullopt : std::optional<std::string>(r.error());
      }
    }
    // Reached when no case matches; the cases themselves all return.
    return std::nullopt;
  };
  EXPECT_EQ(run(), "store locked");
  // Has to be checked before the failure is lifted: the second run() really stores "sk-new" or
  // removes the item. item() still answers while read is set to fail, so it can be used for this
  // check in all three cases.
  EXPECT_EQ(store.item("deepseek"), "sk-kept");
  // The other operations still work.
  if (GetParam().operation != Op::read) EXPECT_EQ(store.read("deepseek")->value_or(""), "sk-kept");
  if (GetParam().operation != Op::store) EXPECT_TRUE(store.store("other", "x").ok());

  store.set_failure(GetParam().operation, std::nullopt);
  EXPECT_EQ(run(), std::nullopt);
}

// The last argument turns each case into a test name suffix, which must be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Operations, MemoryCredentialStoreFailureTest,
                         ::testing::Values(FailureCase{"read", Op::read}, FailureCase{"store", Op::store},
                                           FailureCase{"remove", Op::remove}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryCredentialStoreTest, FailureLimitedToOneProviderAndDefaultText) {
  MemoryCredentialStore store;
  // The third argument limits the failure to one provider, so "first" can still be stored.
  store.set_failure(Op::store, std::string(MemoryCredentialStore::kDefaultFailure), "second");
  EXPECT_TRUE(store.store("first", "a").ok());
  auto failed = store.store("second", "b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MemoryCredentialStore::kDefaultFailure);
  EXPECT_EQ(store.items(), (std::map<std::string, std::string>{{"first", "a"}}));
  // With neither text nor provider given, the failure also hits "first", which no earlier switch
  // had named.
  store.set_failure(Op::read);
  EXPECT_FALSE(store.read("first").ok());
}

TEST(MemoryCredentialStoreTest, RecordsCallsWithoutSecretsFailedOnesIncluded) {
  MemoryCredentialStore store;
  store.put("seeded", "s");
  EXPECT_TRUE(store.calls().empty()) << "put is not a call";
  store.set_failure(Op::remove);
  (void)store.read("deepseek");
  (void)store.store("deepseek", "sk-secret");
  (void)store.remove("deepseek");
  // The failed remove is listed like the two calls that worked, in call order, and an entry is
  // compared by operation and provider id.
  EXPECT_EQ(store.calls(),
            (std::vector<Call>{{Op::read, "deepseek"}, {Op::store, "deepseek"}, {Op::remove, "deepseek"}}));
  store.clear_calls();
  EXPECT_TRUE(store.calls().empty());
}

TEST(MemoryCredentialStoreTest, ConcurrentCallsLoseNothing) {
  MemoryCredentialStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        // A failed ASSERT leaves just this lambda, not the test. The thread then stops early and
        // the totals below no longer add up.
        ASSERT_TRUE(store.store(id, id + "-key").ok());
        ASSERT_EQ(store.read(id)->value_or(""), id + "-key");
        if (i % 2) ASSERT_TRUE(store.remove(id).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Ids differ between threads, and each thread removes its odd ones: 100 of 200 stay, times 4.
  EXPECT_EQ(store.items().size(), 400u);
  // Per thread 200 stores, 200 reads and 100 removes make 500 calls, 2000 in all. The items() call
  // above adds nothing to the record.
  EXPECT_EQ(store.calls().size(), 4u * (200 * 2 + 100));
}

// The process's store: the installed one, else the Secret Service store.
class CredentialStoreSlotTest : public ::testing::Test {
 protected:
  void TearDown() override { set_credential_store(nullptr); }
};

TEST_F(CredentialStoreSlotTest, InstalledStoreServesUntilReplacedAndStaysAliveForHolders) {
  auto first = std::make_shared<MemoryCredentialStore>();
  set_credential_store(first);
  // A plain reference owns nothing, so it stays usable after the swap only if the replaced store
  // is kept alive elsewhere.
  CredentialStore& held = credential_store();
  EXPECT_EQ(&held, first.get());
  ASSERT_TRUE(held.store("deepseek", "sk-a").ok());

  auto second = std::make_shared<MemoryCredentialStore>();
  set_credential_store(second);
  // Watches the first store without owning it; after the reset below, this test holds no shared
  // pointer to it.
  std::weak_ptr<MemoryCredentialStore> watch = first;
  first.reset();
  EXPECT_EQ(&credential_store(), second.get());
  // A caller that took the first store before the swap still holds a living object.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(held.read("deepseek")->value_or(""), "sk-a");
  EXPECT_FALSE(second->item("deepseek"));
}

TEST_F(CredentialStoreSlotTest, WithoutAnInstalledStoreTheSecretServiceStoreIsMadeOnce) {
  set_credential_store(nullptr);
  CredentialStore& system = credential_store();
  EXPECT_EQ(dynamic_cast<MemoryCredentialStore*>(&system), nullptr);
  EXPECT_EQ(&credential_store(), &system);
  auto memory = std::make_shared<MemoryCredentialStore>();
  set_credential_store(memory);
  EXPECT_EQ(&credential_store(), memory.get());
  set_credential_store(nullptr);
  // Same address as before the swap: installing a store and taking it out again does not make a
  // second system store.
  EXPECT_EQ(&credential_store(), &system);
}

TEST_F(CredentialStoreSlotTest, FirstUseFromManyThreadsMakesOneStore) {
  set_credential_store(nullptr);
  std::vector<CredentialStore*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes its own element, so no lock is
  // needed; the joins make the writes visible to the loop below.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &credential_store(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
