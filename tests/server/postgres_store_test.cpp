// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL store against a real server: env ZELK_TEST_POSTGRES names an administrator's
// URL (scripts/postgres.sh starts one); each test works in a database of its own.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/postgres.hpp"
#include "storage/scratch_database.hpp"
#include "storage/store.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::server::AuditEntry;
using zelk::server::Challenge;
using zelk::server::Changes;
using zelk::server::Clock;
using zelk::server::DetachedDevice;
using zelk::server::Device;
using zelk::server::DeviceType;
using zelk::server::fromMillis;
using zelk::server::makePostgresStore;
using zelk::server::OutboxMessage;
using zelk::server::OutboxState;
using zelk::server::ScratchDatabase;
using zelk::server::Store;
using zelk::server::StoreError;
using zelk::server::StoreNotice;
using zelk::server::pg::Connection;

// Whole milliseconds, as the store keeps times.
Clock::time_point at(std::int64_t millis) {
  return fromMillis(1'800'000'000'000 + millis);
}

// Waits for `done` with a deadline, so that a fault fails the test instead of hanging it.
template <typename Done>
bool eventually(Done done, std::chrono::seconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* admin = std::getenv("ZELK_TEST_POSTGRES");
    if (!admin || !*admin)
      GTEST_SKIP() << "ZELK_TEST_POSTGRES is not set (start a server with scripts/postgres.sh)";
    admin_ = admin;
    database_ = std::make_unique<ScratchDatabase>(admin_);
  }

  std::unique_ptr<Store> open(int connections = 4) {
    return makePostgresStore(database_->url(), connections);
  }
  // A connection of the test's own to the test's database.
  std::unique_ptr<Connection> direct() {
    return Connection::open(database_->url(), "the test's database");
  }
  std::unique_ptr<Connection> adminConnection() { return Connection::open(admin_, "admin"); }

  std::string admin_;
  std::unique_ptr<ScratchDatabase> database_;
};

Device deviceNamed(const std::string& id, DeviceType type, std::uint64_t lastEventId) {
  Device device;
  device.id = id;
  device.vendorId = "vendor-" + id;
  device.type = type;
  device.library = "zelk-cpp";
  device.version = "1.2.3";
  device.identity = "identity-" + id;
  device.accesses = {"access-1-" + id, "access-2-" + id};
  device.deviceInfo = zelk::server::SharedJSON(
      nlohmann::json{{"device", {{"type", "tablet"}, {"name", "Ünïcode ☃"}}}});
  device.metadata = zelk::server::SharedJSON(nlohmann::json{{"quote", "it's \"quoted\" \\ $1"}});
  device.attachedAt = at(1);
  device.lastSeenAt = at(2);
  device.lastEventId = lastEventId;
  device.activeAt = at(3);
  return device;
}

// One of each record, as an attach, a challenge and a detach would write them.
Changes everyKind() {
  Changes changes;
  Changes::ProjectRow project;
  project.clientId = "client-a";
  project.configured = true;
  project.settings.name = "Project A";
  project.settings.overallLimit = 5;
  project.settings.mobileLimit = 2;
  project.settings.tabletLimit = 1;
  project.settings.computerLimit = 0;
  project.settings.logo = "https://example.com/logo.png";
  project.settings.primaryColor = "#123456";
  project.settings.requireVerification = true;
  project.settings.blockOverUsage = true;
  project.settings.showContacts = true;
  project.settings.livenessGraceSeconds = 60;
  project.settings.webhookUrl = "https://example.com/hook";
  project.settings.webhookSecret = "whsec";
  changes.projects.push_back(project);
  changes.users.push_back({"client-a", "alice", {"alice@example.com", "+1 555 010 4821"}});
  changes.devices.push_back({"client-a", "alice", deviceNamed("dev-1", DeviceType::tablet, 2)});
  changes.devices.push_back({"client-a", "alice", deviceNamed("dev-2", DeviceType::computer, 1)});
  changes.messages.push_back({"dev-1", {1, at(10), "{\"type\":\"challenge\"}"}});
  changes.messages.push_back({"dev-1", {2, at(11), "{\"type\":\"logout\"}"}});
  changes.messages.push_back({"dev-2", {1, at(12), "second device"}});
  zelk::server::Identity identity;
  identity.id = "identity-1";
  identity.vendorId = "vendor-dev-1";
  identity.deviceInfo = {{"model", "X"}};
  identity.createdAt = at(4);
  identity.lastSeenAt = at(5);
  changes.identities.push_back({"client-a", identity});
  Challenge challenge;
  challenge.id = "challenge-1";
  challenge.project = "client-a";
  challenge.user = "alice";
  challenge.reason = "overall";
  challenge.createdAt = at(20);
  challenge.codeHash = "abcdef";
  challenge.channel = "email";
  challenge.codeSentAt = at(21);
  challenge.codeChecks = 1;
  challenge.codesSent = 2;
  challenge.checks = 3;
  challenge.recentSends = {at(21), at(22)};
  changes.challenges.push_back(challenge);
  DetachedDevice detached;
  detached.id = "dev-gone";
  detached.project = "client-a";
  detached.accesses = {"old-access"};
  detached.logoutId = 7;
  detached.detachedAt = Clock::now();
  changes.detached.push_back(detached);
  return changes;
}

TEST_F(PostgresStoreTest, EveryKindOfRecordComesBackAsCommitted) {
  auto store = open();
  EXPECT_TRUE(store->shared());
  store->commit(everyKind());

  auto data = open()->load();
  ASSERT_EQ(data.projects.count("client-a"), 1u);
  const auto& project = data.projects["client-a"];
  EXPECT_TRUE(project.configured);
  EXPECT_EQ(project.settings.name, "Project A");
  EXPECT_EQ(project.settings.overallLimit, 5);
  EXPECT_EQ(project.settings.mobileLimit, 2);
  EXPECT_EQ(project.settings.tabletLimit, 1);
  EXPECT_EQ(project.settings.computerLimit, 0);
  EXPECT_EQ(project.settings.logo, "https://example.com/logo.png");
  EXPECT_EQ(project.settings.primaryColor, "#123456");
  EXPECT_TRUE(project.settings.requireVerification);
  EXPECT_TRUE(project.settings.blockOverUsage);
  EXPECT_TRUE(project.settings.showContacts);
  EXPECT_EQ(project.settings.livenessGraceSeconds, 60);
  EXPECT_EQ(project.settings.webhookUrl, "https://example.com/hook");
  EXPECT_EQ(project.settings.webhookSecret, "whsec");

  const auto& alice = project.users.at("alice");
  EXPECT_EQ(alice.profile.email, "alice@example.com");
  EXPECT_EQ(alice.profile.phone, "+1 555 010 4821");
  ASSERT_EQ(alice.devices.size(), 2u);
  const Device& first = alice.devices[0];
  const Device expected = deviceNamed("dev-1", DeviceType::tablet, 2);
  EXPECT_EQ(first.id, "dev-1");
  EXPECT_EQ(first.vendorId, expected.vendorId);
  EXPECT_EQ(first.type, DeviceType::tablet);
  EXPECT_EQ(first.library, expected.library);
  EXPECT_EQ(first.version, expected.version);
  EXPECT_EQ(first.identity, expected.identity);
  EXPECT_EQ(first.accesses, expected.accesses);
  EXPECT_EQ(first.deviceInfo.value(), expected.deviceInfo.value());
  EXPECT_EQ(first.metadata.value(), expected.metadata.value());
  EXPECT_EQ(first.attachedAt, at(1));
  EXPECT_EQ(first.lastSeenAt, at(2));
  EXPECT_EQ(first.lastEventId, 2u);
  EXPECT_EQ(first.activeAt, at(3));
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].id, 1u);
  EXPECT_EQ(first.messages[0].sentAt, at(10));
  EXPECT_EQ(first.messages[1].data, "{\"type\":\"logout\"}");
  EXPECT_EQ(alice.devices[1].id, "dev-2");
  EXPECT_EQ(alice.devices[1].type, DeviceType::computer);
  ASSERT_EQ(alice.challenges.size(), 1u);

  const auto& identity = project.identities.at("identity-1");
  EXPECT_EQ(identity.vendorId, "vendor-dev-1");
  EXPECT_EQ(identity.createdAt, at(4));
  EXPECT_EQ(project.identityByVendorId.at("vendor-dev-1"), "identity-1");

  const Challenge& challenge = data.challenges.at("challenge-1");
  EXPECT_EQ(challenge.reason, "overall");
  EXPECT_EQ(challenge.codeHash, "abcdef");
  EXPECT_EQ(challenge.channel, "email");
  EXPECT_EQ(challenge.codeSentAt, at(21));
  EXPECT_EQ(challenge.codeChecks, 1);
  EXPECT_EQ(challenge.codesSent, 2);
  EXPECT_EQ(challenge.checks, 3);
  EXPECT_EQ(challenge.recentSends, (std::vector{at(21), at(22)}));
  EXPECT_FALSE(challenge.verified);

  const DetachedDevice& gone = data.detached.at("dev-gone");
  EXPECT_EQ(gone.accesses, std::vector<std::string>{"old-access"});
  EXPECT_EQ(gone.logoutId, 7u);

  // Updates, a trim, a removal and a forgotten detached device.
  Changes later;
  Challenge verified = challenge;
  verified.verified = verified.resolved = true;
  later.challenges.push_back(verified);
  later.trims.push_back({"dev-1", 1, at(0)});
  later.eventIds.push_back({"dev-1", 9});
  later.removedDevices.push_back("dev-2");
  later.forgottenDetached.push_back("dev-gone");
  store->commit(later);
  data = store->load();
  const auto& user = data.projects["client-a"].users.at("alice");
  ASSERT_EQ(user.devices.size(), 1u);
  EXPECT_EQ(user.devices[0].lastEventId, 9u);
  ASSERT_EQ(user.devices[0].messages.size(), 1u);
  EXPECT_EQ(user.devices[0].messages[0].id, 2u);
  EXPECT_TRUE(data.challenges.at("challenge-1").verified);
  EXPECT_TRUE(data.challenges.at("challenge-1").resolved);
  EXPECT_EQ(data.detached.count("dev-gone"), 0u);
  EXPECT_TRUE(store->messagesAfter("dev-2", 0).empty());
}

TEST_F(PostgresStoreTest, ABatchIsWrittenWholeOrNotAtAll) {
  auto store = open();
  Changes good;
  good.users.push_back({"client-a", "bob", {"bob@example.com", ""}});
  Changes bad;
  // Not UTF-8: the database refuses it, and the batch with it.
  bad.messages.push_back({"dev-x", {1, at(0), std::string("\xff\xfe", 2)}});
  EXPECT_THROW(store->commitAll({good, bad}), StoreError);
  EXPECT_TRUE(store->load().projects.empty());
  EXPECT_THROW(store->commit(bad), StoreError);
  // A NUL would cut the value short and make it another user's: refused, not truncated.
  Changes cut;
  cut.users.push_back({"client-a", std::string("alice\0x", 7), {"", ""}});
  EXPECT_THROW(store->commit(cut), StoreError);
  EXPECT_THROW(store->lockUser("client-a", std::string("alice\0x", 7)), StoreError);

  store->commitAll({good, everyKind()});
  const auto data = store->load();
  EXPECT_EQ(data.projects.at("client-a").users.count("bob"), 1u);
  EXPECT_EQ(data.projects.at("client-a").users.count("alice"), 1u);
}

TEST_F(PostgresStoreTest, InstancesStartingAtOnceMigrateOnce) {
  std::vector<std::future<std::unique_ptr<Store>>> starting;
  for (int i = 0; i < 4; ++i)
    starting.push_back(std::async(std::launch::async, [this] { return open(); }));
  std::vector<std::unique_ptr<Store>> stores;
  for (auto& store : starting) stores.push_back(store.get());  // none of them threw
  auto conn = direct();
  const auto versions = conn->query("SELECT count(*), count(DISTINCT version) FROM schema_version");
  EXPECT_EQ(versions.integer(0, 0), versions.integer(0, 1));
  EXPECT_GE(versions.integer(0, 0), 1);

  // A database from a newer server is refused with a clear message.
  conn->query("INSERT INTO schema_version (version) VALUES (1000)");
  try {
    open();
    FAIL() << "a newer schema was taken";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("newer zelk-server"), std::string::npos);
  }
}

TEST_F(PostgresStoreTest, ALockedUserWaitsForTheCommitOnEveryInstanceAndOthersDoNot) {
  auto first = open();
  auto second = open();
  first->commit(everyKind());

  const auto locked = first->lockUser("client-a", "alice");
  EXPECT_TRUE(locked.projectExists);
  EXPECT_EQ(locked.project.settings.name, "Project A");
  ASSERT_EQ(locked.user.devices.size(), 2u);
  EXPECT_EQ(locked.user.devices[0].messages.size(), 2u);
  ASSERT_EQ(locked.challenges.size(), 1u);
  EXPECT_EQ(locked.user.challenges, std::vector<std::string>{"challenge-1"});

  // Another user of the same project is not held up.
  auto other = std::async(std::launch::async, [&] {
    const auto bob = second->lockUser("client-a", "bob");
    second->rollback();
    return bob;
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  const auto bob = other.get();
  EXPECT_TRUE(bob.user.devices.empty());
  EXPECT_TRUE(bob.projectExists);

  // The same user on the other instance waits, and then sees what the first one wrote.
  auto same = std::async(std::launch::async, [&] {
    const auto alice = second->lockUser("client-a", "alice");
    second->rollback();
    return alice;
  });
  auto watcher = direct();
  ASSERT_TRUE(eventually([&] {
    return watcher
               ->query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
               .integer(0, 0) > 0;
  }));
  EXPECT_EQ(same.wait_for(0s), std::future_status::timeout);
  Changes attach;
  attach.devices.push_back({"client-a", "alice", deviceNamed("dev-3", DeviceType::mobile, 0)});
  first->commit(attach);
  ASSERT_EQ(same.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(same.get().user.devices.size(), 3u);
}

TEST_F(PostgresStoreTest, ARollbackWritesNothingAndFreesTheUser) {
  auto first = open(1);  // one connection: a unit left open would hold it for good
  auto second = open();
  first->lockUser("client-a", "carol");
  first->rollback();
  EXPECT_TRUE(first->load().projects.empty());  // nothing written, not even the user

  const auto carol = second->lockUser("client-a", "carol");
  EXPECT_TRUE(carol.user.devices.empty());
  EXPECT_FALSE(carol.projectExists);
  Changes attach;
  attach.devices.push_back({"client-a", "carol", deviceNamed("dev-c", DeviceType::mobile, 0)});
  second->commit(attach);
  // Reads of the one connection work again, and commit with no unit opens its own transaction.
  EXPECT_EQ(first->deviceOwner("dev-c")->user, "carol");
  first->commit(everyKind());
  EXPECT_EQ(first->challengeOwner("challenge-1")->user, "alice");
  EXPECT_FALSE(first->deviceOwner("nobody").has_value());
  EXPECT_EQ(first->readProject("client-a")->settings.name, "Project A");
  EXPECT_FALSE(first->readProject("client-z").has_value());
  EXPECT_EQ(first->readDetached("dev-gone")->logoutId, 7u);
  const auto after = first->messagesAfter("dev-1", 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, 2u);

  first->markActive({"dev-1", "dev-\"odd\",{id}"}, at(500));
  EXPECT_EQ(second->lockUser("client-a", "alice").user.devices[0].activeAt, at(500));
  second->rollback();
}

// Collects the notices a store hears.
class Heard {
 public:
  void operator()(const StoreNotice& notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
    changed_.notify_all();
  }
  bool waitFor(StoreNotice::Kind kind, const std::string& key) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return has(kind, key); });
  }
  bool heard(StoreNotice::Kind kind, const std::string& key) {
    std::lock_guard lock(mutex_);
    return has(kind, key);
  }

 private:
  bool has(StoreNotice::Kind kind, const std::string& key) const {
    for (const auto& notice : notices_) {
      if (notice.kind == kind && notice.key == key) return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StoreNotice> notices_;
};

bool listening(Store& store) {
  return eventually([&] {
    std::string page;
    store.appendMetrics(page);
    return page.find("\nzelk_db_listen_connected 1\n") != std::string::npos;
  });
}

Changes messageFor(const std::string& device, std::uint64_t id) {
  Changes changes;
  changes.messages.push_back({device, {id, Clock::now(), "hello"}});
  return changes;
}

TEST_F(PostgresStoreTest, NoticesAreHeardOnceCommittedAndNeverForWhatWasTakenBack) {
  auto listener = open();
  auto writer = open();
  Heard heard;
  listener->listen([&heard](const StoreNotice& notice) { heard(notice); });
  ASSERT_TRUE(listening(*listener));

  writer->lockUser("client-a", "alice");
  writer->commit(everyKind());
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-1"));
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-2"));
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::project, "client-a"));
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-gone"));  // its logout

  Changes bad = messageFor("dev-never", 1);
  bad.messages.push_back({"dev-x", {1, at(0), std::string("\xff", 1)}});
  EXPECT_THROW(writer->commit(bad), StoreError);
  writer->lockUser("client-a", "alice");
  writer->rollback();
  Changes removal;
  removal.removedDevices.push_back("dev-2");
  writer->commit(removal);
  // Notices come in commit order: once the last is heard, the one taken back would have been.
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-2"));
  writer->commit(messageFor("dev-last", 1));
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-last"));
  EXPECT_FALSE(heard.heard(StoreNotice::Kind::messages, "dev-never"));
  listener->stopListening();
}

TEST_F(PostgresStoreTest, ALostListeningConnectionComesBackWithAResync) {
  auto listener = open();
  auto writer = open();
  Heard heard;
  listener->listen([&heard](const StoreNotice& notice) { heard(notice); });
  ASSERT_TRUE(listening(*listener));

  auto admin = adminConnection();
  zelk::server::pg::Params params;
  params.add(database_->name());
  const auto killed = admin->query(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = $1 AND query = 'LISTEN zelk'",
      params);
  ASSERT_EQ(killed.integer(0, 0), 1);
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::resync, ""));
  ASSERT_TRUE(listening(*listener));
  writer->commit(messageFor("dev-after", 1));
  EXPECT_TRUE(heard.waitFor(StoreNotice::Kind::messages, "dev-after"));
  std::string page;
  listener->appendMetrics(page);
  EXPECT_NE(page.find("\nzelk_db_listen_reconnects_total 1\n"), std::string::npos);
  listener->stopListening();
  listener->stopListening();  // a second stop is harmless
}

TEST_F(PostgresStoreTest, TheOutboxHandsOutDueMessagesAndKeepsTheirAttempts) {
  auto store = open();
  EXPECT_FALSE(store->nextDue().has_value());
  Changes changes;
  for (int i = 0; i < 3; ++i) {
    OutboxMessage message;
    message.id = "m" + std::to_string(i);
    message.kind = i == 0 ? "webhook" : "email";
    message.project = "client-a";
    message.payload = "{\"n\":" + std::to_string(i) + "}";
    message.createdAt = at(i);
    message.nextAttemptAt = at(100 - i * 10);  // m2 is due first
    changes.outbox.push_back(message);
  }
  store->commit(changes);
  EXPECT_EQ(store->nextDue(), at(80));
  auto due = store->dueMessages(at(95), 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, "m2");
  EXPECT_EQ(due[1].id, "m1");
  EXPECT_EQ(store->dueMessages(at(1000), 1).size(), 1u);

  OutboxMessage failed = due[0];
  failed.attempts = 5;
  failed.state = OutboxState::failed;
  failed.lastError = "connection refused";
  failed.payload = "{}";
  store->updateMessage(failed);
  OutboxMessage done = due[1];
  done.attempts = 1;
  done.state = OutboxState::done;
  store->updateMessage(done);
  EXPECT_EQ(store->nextDue(), at(100));

  const auto all = store->messages(std::nullopt, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "m2");  // newest first
  const auto failures = store->messages(OutboxState::failed, 10);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].attempts, 5);
  EXPECT_EQ(failures[0].lastError, "connection refused");
  EXPECT_EQ(failures[0].payload, "{}");

  store->purgeMessages(at(1000), at(0));  // the done one goes, the failed one is too recent
  EXPECT_EQ(store->messages(std::nullopt, 10).size(), 2u);
  EXPECT_TRUE(store->messages(OutboxState::done, 10).empty());
}

TEST_F(PostgresStoreTest, TheAuditTrailIsPagedByProjectAndKeptWithinItsRetention) {
  auto store = open();
  store->setAuditRetention({5, std::chrono::hours(24)});
  for (int i = 0; i < 8; ++i) {
    Changes changes;
    AuditEntry entry;
    entry.at = Clock::now();
    entry.project = i % 2 ? "client-b" : "client-a";
    entry.kind = "code.sent";
    entry.subject = "user-" + std::to_string(i);
    entry.detail = {{"n", i}};
    changes.audit.push_back(entry);
    store->commit(changes);
  }
  const auto all = store->auditEntries("", 0, 100);
  ASSERT_EQ(all.size(), 5u);  // the newest five
  EXPECT_EQ(all[0].subject, "user-7");
  EXPECT_GT(all[0].seq, all[1].seq);
  EXPECT_EQ(all[0].detail["n"], 7);
  const auto ofA = store->auditEntries("client-a", 0, 100);
  ASSERT_EQ(ofA.size(), 2u);
  EXPECT_EQ(ofA[0].subject, "user-6");
  const auto older = store->auditEntries("", all[1].seq, 2);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].seq, all[2].seq);

  Changes old;
  AuditEntry stale;
  stale.at = Clock::now() - std::chrono::hours(48);
  stale.kind = "rate_limited";
  old.audit.push_back(stale);
  store->commit(old);  // too old to keep: trimmed at once
  for (const auto& entry : store->auditEntries("", 0, 100)) EXPECT_NE(entry.kind, "rate_limited");
}

TEST_F(PostgresStoreTest, AnUnreachableDatabaseIsToldAndLeftBehindOnItsOwn) {
  auto store = open(2);
  store->commit(everyKind());
  ASSERT_TRUE(store->ready());

  auto admin = adminConnection();
  zelk::server::pg::Params name;
  name.add(database_->name());
  const std::string quoted = "\"" + database_->name() + "\"";
  admin->execute(("ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS false").c_str());
  admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", name);

  EXPECT_FALSE(store->ready());
  EXPECT_THROW(store->commit(messageFor("dev-1", 3)), StoreError);
  EXPECT_THROW(store->lockUser("client-a", "alice"), StoreError);
  EXPECT_THROW(store->load(), StoreError);

  admin->execute(("ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS true").c_str());
  EXPECT_TRUE(store->ready());
  store->commit(messageFor("dev-1", 3));
  EXPECT_EQ(store->messagesAfter("dev-1", 2).size(), 1u);
  std::string page;
  store->appendMetrics(page);
  EXPECT_NE(page.find("\nzelk_db_pool_size 2\n"), std::string::npos);
  EXPECT_EQ(page.find("\nzelk_db_connections_broken_total 0\n"), std::string::npos);
}

TEST_F(PostgresStoreTest, ThePasswordIsNeverShown) {
  const std::string url = zelk::server::withDatabase(
      "postgres://postgres:hunter2secret@127.0.0.1:1/none", database_->name());
  try {
    makePostgresStore(url, 1);
    FAIL() << "port 1 answered";
  } catch (const StoreError& error) {
    EXPECT_EQ(std::string(error.what()).find("hunter2secret"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:1/"), std::string::npos) << error.what();
  }
  // A server that lets anyone from the loopback in ignores the password; it is still not shown.
  std::string withPassword = database_->url();
  const auto hostStart = withPassword.find("://") + 3;
  const auto at = withPassword.find('@', hostStart);
  if (at == std::string::npos) {
    withPassword.insert(hostStart, "postgres:hunter2secret@");
  } else {
    withPassword.insert(at, ":hunter2secret");
  }
  auto store = makePostgresStore(withPassword, 1);
  EXPECT_EQ(store->describe().find("hunter2secret"), std::string::npos);
  EXPECT_EQ(store->describe().rfind("postgres ", 0), 0u);
}

}  // namespace
