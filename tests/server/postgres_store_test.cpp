// SPDX-License-Identifier: Apache-2.0
// What the PostgreSQL store does beyond what every store does (store_test.cpp), against a real
// server: env ZELK_TEST_POSTGRES names an administrator's URL (scripts/postgres.sh starts one);
// each test works in a database of its own. Instances migrate once, write a user one after the
// other, tell each other what they wrote, and come back on their own when the database does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_support.hpp"
#include "storage/postgres.hpp"
#include "storage/scratch_database.hpp"
#include "storage/store.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::server::Changes;
using zelk::server::Clock;
using zelk::server::Device;
using zelk::server::fromMillis;
using zelk::server::makePostgresStore;
using zelk::server::ScratchDatabase;
using zelk::server::Store;
using zelk::server::StoreError;
using zelk::server::StoreNotice;
using zelk::server::Unit;
using zelk::server::UserKey;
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

  std::unique_ptr<Store> open(int connections = 4, const std::string& instance = "in_test") {
    auto store = makePostgresStore(database_->url(), connections);
    store->setInstance(instance);
    store->setAuditRetention({});
    return store;
  }
  // A connection of the test's own to the test's database.
  std::unique_ptr<Connection> direct() {
    return Connection::open(database_->url(), "the test's database");
  }
  std::unique_ptr<Connection> adminConnection() { return Connection::open(admin_, "admin"); }

  std::string admin_;
  std::unique_ptr<ScratchDatabase> database_;
};

const UserKey kAlice{"client-a", "alice"};

// A unit of alice's on `base`: a device attached, with a message.
Unit attachOf(std::uint64_t base, const std::string& device, const std::string& data = "hello") {
  Unit unit;
  unit.user = kAlice;
  unit.baseVersion = base;
  unit.changes.profile.email = "alice@example.com";
  Device fresh;
  fresh.id = device;
  fresh.vendorId = device;
  fresh.lastEventId = 1;
  unit.changes.devices.emplace_back(fresh);
  unit.changes.messages.push_back({device, {1, at(1), data}});
  return unit;
}

bool write(Store& store, Unit unit) {
  std::vector<Unit> units;
  units.push_back(std::move(unit));
  store.commit(units);
  return !units[0].conflict;
}

TEST_F(PostgresStoreTest, ABatchIsWrittenWholeOrNotAtAll) {
  auto store = open();
  std::vector<Unit> batch;
  batch.push_back(attachOf(0, "dev-good"));
  Unit bad;
  bad.user = UserKey{"client-a", "bob"};
  // Not UTF-8: the database refuses it, and the batch with it.
  bad.changes.messages.push_back({"dev-x", {1, at(0), std::string("\xff\xfe", 2)}});
  batch.push_back(std::move(bad));
  EXPECT_THROW(store->commit(batch), StoreError);
  EXPECT_FALSE(store->readUser(kAlice));
  // A NUL would cut the value short and make it another user's: refused, not truncated.
  Unit cut;
  cut.user = UserKey{"client-a", std::string("alice\0x", 7)};
  std::vector<Unit> alone;
  alone.push_back(std::move(cut));
  EXPECT_THROW(store->commit(alone), StoreError);
  EXPECT_THROW(store->readUser({"client-a", std::string("alice\0x", 7)}), StoreError);
  EXPECT_TRUE(write(*store, attachOf(0, "dev-good")));
  EXPECT_EQ(store->readUser(kAlice)->record.devices.size(), 1u);
}

// Instances racing on one user: every write is decided on a version, and of the writes decided
// on the same version exactly one is written.
TEST_F(PostgresStoreTest, OfWritesDecidedOnOneVersionOfAUserExactlyOneIsWritten) {
  auto first = open(4, "in_one");
  auto second = open(4, "in_two");
  ASSERT_TRUE(write(*first, attachOf(0, "dev-0")));
  for (std::uint64_t version = 1; version <= 20; ++version) {
    std::atomic<int> written = 0;
    std::thread a(
        [&] { written += write(*first, attachOf(version, "dev-a" + std::to_string(version))); });
    std::thread b(
        [&] { written += write(*second, attachOf(version, "dev-b" + std::to_string(version))); });
    a.join();
    b.join();
    ASSERT_EQ(written, 1) << version;
    ASSERT_EQ(first->readUser(kAlice)->record.version, version + 1);
  }
  EXPECT_EQ(first->readUser(kAlice)->record.devices.size(), 21u);
}

// Collects the notices a store hears.
class Heard {
 public:
  void operator()(const StoreNotice& notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
    changed_.notify_all();
  }
  // The first notice `match` takes, waited for.
  std::optional<StoreNotice> waitFor(const std::function<bool(const StoreNotice&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<StoreNotice> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const auto& notice : notices_) {
        if (match(notice)) {
          found = notice;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool any(const std::function<bool(const StoreNotice&)>& match) {
    std::lock_guard lock(mutex_);
    return std::any_of(notices_.begin(), notices_.end(), match);
  }
  std::vector<StoreNotice> all() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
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

bool delivers(const StoreNotice& notice, const std::string& device) {
  return notice.kind == StoreNotice::Kind::messages &&
         std::any_of(notice.deliveries.begin(), notice.deliveries.end(),
                     [&](const auto& message) { return message.device == device; });
}

TEST_F(PostgresStoreTest, NoticesTellWhatWasWrittenAndWhoWroteItAndNeverWhatWasNot) {
  auto listener = open(4, "in_listener");
  auto writer = open(4, "in_writer");
  Heard heard;
  listener->listen([&heard](const StoreNotice& notice) { heard(notice); });
  ASSERT_TRUE(listening(*listener));

  Unit unit = attachOf(0, "dev-1", "{\"action\":\"challenge\"}");
  unit.changes.detached.push_back({"dev-gone", "client-a", {"old"}, 7, Clock::now()});
  unit.changes.projects.push_back({"client-a", true, {}, false});
  ASSERT_TRUE(write(*writer, std::move(unit)));
  const auto user =
      heard.waitFor([](const StoreNotice& n) { return n.kind == StoreNotice::Kind::user; });
  ASSERT_TRUE(user);
  EXPECT_EQ(user->sender, "in_writer");
  EXPECT_EQ(user->user, kAlice);
  EXPECT_EQ(user->version, 1u);
  // A short message travels in the notice; so does a logout.
  const auto message = heard.waitFor([](const StoreNotice& n) { return delivers(n, "dev-1"); });
  ASSERT_TRUE(message);
  ASSERT_EQ(message->deliveries.size(), 1u);
  EXPECT_EQ(message->deliveries[0].id, 1u);
  EXPECT_EQ(message->deliveries[0].data, "{\"action\":\"challenge\"}");
  const auto logout = heard.waitFor([](const StoreNotice& n) { return delivers(n, "dev-gone"); });
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->deliveries[0].id, 7u);
  EXPECT_EQ(logout->deliveries[0].data, "\"logout\"");
  EXPECT_TRUE(heard.waitFor([](const StoreNotice& n) {
    return n.kind == StoreNotice::Kind::project && n.key == "client-a";
  }));

  // A long one names only the device and the id: it is read.
  const std::string long_(6000, 'x');
  ASSERT_TRUE(write(*writer, attachOf(1, "dev-long", long_)));
  const auto named = heard.waitFor([](const StoreNotice& n) { return delivers(n, "dev-long"); });
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->deliveries[0].data);

  // Neither a unit not written nor a failed commit is told.
  EXPECT_FALSE(write(*writer, attachOf(0, "dev-never")));
  std::vector<Unit> failing;
  failing.push_back(attachOf(2, "dev-failed"));
  failing[0].changes.messages.push_back({"dev-failed", {2, at(0), std::string("\xff", 1)}});
  EXPECT_THROW(writer->commit(failing), StoreError);
  writer->writeStreams(zelk::server::StreamChanges{{"dev-1"}, {{"dev-long", at(9)}}});
  // Notices come in commit order: once the last is heard, the others would have been.
  const auto streams =
      heard.waitFor([](const StoreNotice& n) { return n.kind == StoreNotice::Kind::streams; });
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->sender, "in_writer");
  EXPECT_EQ(streams->streams.opened, std::vector<std::string>{"dev-1"});
  ASSERT_EQ(streams->streams.ended.size(), 1u);
  EXPECT_EQ(streams->streams.ended[0].second, at(9));
  EXPECT_FALSE(heard.any([](const StoreNotice& n) { return delivers(n, "dev-never"); }));
  EXPECT_FALSE(heard.any([](const StoreNotice& n) { return delivers(n, "dev-failed"); }));
  listener->stopListening();
}

// Plans are made once a connection and kept until the tables' statistics change, so the first
// ones are made while the tables are empty: a user's read must stay a lookup as the table grows.
TEST_F(PostgresStoreTest, ReadingAUserLooksAtItsOwnDevicesOnlyInAFreshDatabase) {
  auto store = open(2);
  constexpr int kUsers = 400;
  for (int i = 0; i < kUsers; ++i) {
    const UserKey user{"client-a", "user-" + std::to_string(i)};
    ASSERT_FALSE(store->readUser(user));
    Unit unit = attachOf(0, "dev-" + std::to_string(i));
    unit.user = user;
    ASSERT_TRUE(write(*store, std::move(unit)));
  }
  ASSERT_TRUE(store->readUser({"client-a", "user-7"}));
  // The store's sessions report what they read as they end.
  store.reset();
  auto own = direct();
  std::int64_t read = 0;
  ASSERT_TRUE(eventually([&] {
    const auto stats = own->query(
        "SELECT n_tup_ins, seq_tup_read + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
        "WHERE relname = 'devices'");
    read = stats.integer(0, 1);
    return stats.integer(0, 0) >= kUsers;
  }));
  // A scan of all the project's devices on each read would have read kUsers² / 2 of them.
  EXPECT_LT(read, 4 * kUsers);
}

TEST_F(PostgresStoreTest, ManyUsersOfOneCommitAreToldInOrderAndNeverToTheirWriter) {
  auto listener = open(4, "in_listener");
  auto writer = open(4, "in_writer");
  Heard heard, own;
  listener->listen([&heard](const StoreNotice& notice) { heard(notice); });
  writer->listen([&own](const StoreNotice& notice) { own(notice); });
  ASSERT_TRUE(listening(*listener));
  ASSERT_TRUE(listening(*writer));

  // More than one notification's worth of notices, each user with a message of its own.
  constexpr int kUsers = 120;
  std::vector<Unit> batch;
  for (int i = 0; i < kUsers; ++i) {
    Unit unit = attachOf(0, "dev-" + std::to_string(i), std::string(100, 'a' + i % 26));
    unit.user = zelk::server::UserKey{"client-a", "user-" + std::to_string(i)};
    batch.push_back(std::move(unit));
  }
  writer->commit(batch);
  ASSERT_TRUE(heard.waitFor([](const StoreNotice& n) { return delivers(n, "dev-119"); }));

  std::vector<std::string> users, devices;
  for (const StoreNotice& notice : heard.all()) {
    EXPECT_EQ(notice.sender, "in_writer");
    if (notice.kind == StoreNotice::Kind::user) users.push_back(notice.user.user);
    for (const auto& message : notice.deliveries) {
      devices.push_back(message.device);
      EXPECT_EQ(message.data, std::string(100, 'a' + std::stoi(message.device.substr(4)) % 26));
    }
  }
  ASSERT_EQ(users.size(), std::size_t{kUsers});
  ASSERT_EQ(devices.size(), std::size_t{kUsers});
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(users[i], "user-" + std::to_string(i));
    EXPECT_EQ(devices[i], "dev-" + std::to_string(i));
  }
  // The writer acted on its own changes as it made them: it hears the others' notices only (once
  // it hears one written after its own, its own would have come before).
  Unit later = attachOf(0, "dev-later");
  later.user = zelk::server::UserKey{"client-a", "later"};
  ASSERT_TRUE(write(*listener, std::move(later)));
  ASSERT_TRUE(own.waitFor([](const StoreNotice& n) { return delivers(n, "dev-later"); }));
  EXPECT_FALSE(own.any([](const StoreNotice& n) {
    return n.kind != StoreNotice::Kind::resync && n.sender != "in_listener";
  }));
  listener->stopListening();
  writer->stopListening();
}

TEST_F(PostgresStoreTest, ALostListeningConnectionComesBackWithAResync) {
  auto listener = open();
  auto writer = open(4, "in_writer");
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
  EXPECT_TRUE(
      heard.waitFor([](const StoreNotice& n) { return n.kind == StoreNotice::Kind::resync; }));
  ASSERT_TRUE(listening(*listener));
  ASSERT_TRUE(write(*writer, attachOf(0, "dev-after")));
  EXPECT_TRUE(heard.waitFor([](const StoreNotice& n) { return delivers(n, "dev-after"); }));
  std::string page;
  listener->appendMetrics(page);
  EXPECT_NE(page.find("\nzelk_db_listen_reconnects_total 1\n"), std::string::npos);
  listener->stopListening();
  listener->stopListening();  // a second stop is harmless
}

TEST_F(PostgresStoreTest, AnUnreachableDatabaseIsToldAndLeftBehindOnItsOwn) {
  auto store = open(2);
  ASSERT_TRUE(write(*store, attachOf(0, "dev-1")));
  ASSERT_TRUE(store->ready());

  auto admin = adminConnection();
  zelk::server::pg::Params name;
  name.add(database_->name());
  const std::string quoted = "\"" + database_->name() + "\"";
  admin->execute(("ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS false").c_str());
  admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", name);

  EXPECT_FALSE(store->ready());
  try {
    write(*store, attachOf(1, "dev-2"));
    FAIL() << "written to a database that takes no connections";
  } catch (const StoreError& error) {
    EXPECT_TRUE(error.unreachable()) << error.what();
  }
  EXPECT_THROW(store->readUser(kAlice), StoreError);
  EXPECT_THROW(store->beat(at(0), Clock::now()), StoreError);

  admin->execute(("ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS true").c_str());
  EXPECT_TRUE(store->ready());
  ASSERT_TRUE(write(*store, attachOf(1, "dev-2")));
  EXPECT_EQ(store->readUser(kAlice)->record.devices.size(), 2u);
  std::string page;
  store->appendMetrics(page);
  EXPECT_NE(page.find("\nzelk_db_pool_size 2\n"), std::string::npos);
}

// Both SQL stores keep one schema: the same tables, each column under one name in both.
TEST_F(PostgresStoreTest, BothSQLStoresNameEveryColumnAlike) {
  open();
  zelk::testing::TempDir dir;
  const std::string file = dir.file("zelk.db");
  zelk::server::makeSQLiteStore(file);
  const auto read = [](const std::string& command) {
    std::map<std::string, std::set<std::string>> tables;
    FILE* out = popen(command.c_str(), "r");
    char line[256];
    while (out && std::fgets(line, sizeof line, out)) {
      std::string row(line);
      while (!row.empty() && (row.back() == '\n' || row.back() == ' ')) row.pop_back();
      const auto bar = row.find('|');
      if (bar != std::string::npos) tables[row.substr(0, bar)].insert(row.substr(bar + 1));
    }
    if (out) pclose(out);
    return tables;
  };
  auto sqlite = read("sqlite3 " + file +
                     " \"SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                     "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'\"");
  auto conn = direct();
  const auto columns = conn->query(
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
      "'public' AND table_name <> 'schema_version'");
  std::map<std::string, std::set<std::string>> postgres;
  for (int i = 0; i < columns.rows(); ++i) postgres[columns.text(i, 0)].insert(columns.text(i, 1));
  // PostgreSQL keeps the outbox's order in a column; SQLite has its rowid. And PostgreSQL keeps the
  // number of devices as they change, which SQLite counts quickly enough from an index.
  postgres["outbox"].erase("added");
  postgres.erase("device_counts");
  ASSERT_FALSE(sqlite.empty());
  EXPECT_EQ(sqlite, postgres);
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
