// The PostgreSQL vocabulary store against a real, throwaway PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "postgres_process.h"
#include "postgres_store.h"
#include "test_support.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

// What a store's Watch reported, for a test to wait on.
class Changes {
public:
    std::function<void(StoreChange)> Callback() {
        return [this](StoreChange change) {
            std::lock_guard lock(mutex_);
            changes_.push_back(std::move(change));
            arrived_.notify_all();
        };
    }
    // The next change, or nullopt after wait.
    std::optional<StoreChange> Next(std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [&] { return !changes_.empty(); })) return std::nullopt;
        StoreChange change = std::move(changes_.front());
        changes_.pop_front();
        return change;
    }
    // Waits for a change that asks for a reload; false after wait.
    bool WaitForReload(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (auto change = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (change->reloadEverything) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<StoreChange> changes_;
};

// Why a store could not start on conninfo, or "" when it did.
std::string StartError(const std::string &conninfo) {
    try {
        PostgresStore store(conninfo);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::shared_ptr<const Word> SeedWord(std::string name, int id) {
    auto word = std::make_shared<Word>();
    word->name = std::move(name);
    word->recordings.push_back(SyntheticWord(id, 25));
    word->trained = TrainedSyntheticModel(id);
    return word;
}

// One server for the suite, a fresh database for each test.
class PostgresStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (PostgresProcess::Unavailable().empty()) server_ = new PostgresProcess();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (const std::string why = PostgresProcess::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        database_ = server_;
        database_->Start();  // when a test before stopped it and failed
        database_->Sql("CREATE DATABASE " + name_);
    }
    std::string ConnInfo() const { return database_->ConnInfo(name_); }
    std::unique_ptr<PostgresStore> Store() { return std::make_unique<PostgresStore>(ConnInfo()); }
    std::vector<std::vector<std::string>> Sql(std::string_view sql) { return database_->Sql(sql, name_); }
    std::string Scalar(std::string_view sql) { return Sql(sql).at(0).at(0); }

    static inline PostgresProcess *server_ = nullptr;
    static inline int count_ = 0;
    PostgresProcess *database_ = nullptr;
    const std::string name_ = "test" + std::to_string(++count_);
};

TEST_F(PostgresStoreTest, MakesTheSchemaOnceAndKeepsWordsAndRecordingsBitForBit) {
    // Silence's energy is minus infinity; a NaN and a denormal travel too.
    std::vector<float> odd = SilenceFrames(3);
    odd[0] = std::numeric_limits<float>::quiet_NaN();
    odd[1] = std::numeric_limits<float>::denorm_min();
    const std::vector<float> ano = SyntheticWord(0, 30);
    {
        auto store = Store();
        EXPECT_EQ(Scalar("SELECT version FROM tessary_schema"), "1");
        EXPECT_TRUE(store->Load({}).empty());
        EXPECT_FALSE(store->AddRecording("ticho", odd, {}));
        // The same word by its trimmed name: "\xA0" is Windows-1250's no-break space.
        EXPECT_FALSE(store->AddRecording(" nov\xE9 slovo\xA0", ano, {}));
        EXPECT_FALSE(store->AddRecording("nov\xE9 slovo", odd, {}));
    }
    // A second start finds the schema and every word.
    auto store = Store();
    EXPECT_EQ(Scalar("SELECT count(*) FROM tessary_schema"), "1");
    // The name is UTF-8 in the database, readable by anyone with psql.
    EXPECT_EQ(Scalar("SELECT name FROM tessary_words ORDER BY id DESC LIMIT 1"), "nov\xC3\xA9 slovo");
    const auto words = store->Load({});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0]->name, "ticho");
    EXPECT_EQ(words[1]->name, "nov\xE9 slovo");
    ASSERT_EQ(words[1]->recordings.size(), 2u);
    EXPECT_TRUE(SameBits(words[0]->recordings[0], odd));
    EXPECT_TRUE(SameBits(words[1]->recordings[0], ano));
    EXPECT_TRUE(SameBits(words[1]->recordings[1], odd));
}

TEST_F(PostgresStoreTest, LoadMergesTheDatabaseIntoTheSeedWithoutTwins) {
    auto store = Store();
    ASSERT_FALSE(store->AddRecording("ne", SyntheticWord(1, 20), {}));
    ASSERT_FALSE(store->AddRecording("nov\xE9", SyntheticWord(2, 20), {}));
    ASSERT_FALSE(store->AddRecording("ne", SyntheticWord(1, 22), {}));

    auto ne = std::make_shared<Word>(*SeedWord("ne", 1));
    ne->adapted = TrainedSyntheticModel(3);  // a model of its seed recording, to be made again
    const std::vector<std::shared_ptr<const Word>> seed{SeedWord("ano", 0), ne};
    const auto words = store->Load(seed);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], seed[0]);  // untouched by the database: the seed's own
    EXPECT_EQ(words[1]->name, "ne");
    ASSERT_EQ(words[1]->recordings.size(), 3u);
    EXPECT_TRUE(SameBits(words[1]->recordings[0], seed[1]->recordings[0]));
    EXPECT_TRUE(SameBits(words[1]->recordings[2], SyntheticWord(1, 22)));
    EXPECT_FALSE(words[1]->trained.Empty());
    EXPECT_TRUE(words[1]->adapted.Empty());
    EXPECT_EQ(words[2]->name, "nov\xE9");
    // The seed itself is not stored.
    EXPECT_EQ(Scalar("SELECT count(*) FROM tessary_words"), "2");
}

TEST_F(PostgresStoreTest, ProcessesStartingTogetherMigrateOnce) {
    // Without the lock, two CREATE TABLEs of one name at once fail.
    std::vector<std::thread> starts;
    std::vector<std::string> errors(4);
    for (std::size_t i = 0; i < errors.size(); ++i)
        starts.emplace_back([&, i] { errors[i] = StartError(ConnInfo()); });
    for (auto &t : starts) t.join();
    for (const auto &e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(Scalar("SELECT version FROM tessary_schema"), "1");
}

TEST_F(PostgresStoreTest, ANewerSchemaIsRefusedAndLeftAsItIs) {
    Store()->AddRecording("ano", SyntheticWord(0, 20), {});
    Sql("UPDATE tessary_schema SET version = 7");
    const std::string error = StartError(ConnInfo());
    EXPECT_NE(error.find("has schema version 7, newer than this tessary-server knows (1)"), std::string::npos)
        << error;
    EXPECT_EQ(Scalar("SELECT version FROM tessary_schema"), "7");
    EXPECT_EQ(Scalar("SELECT count(*) FROM tessary_recordings"), "1");
}

TEST_F(PostgresStoreTest, AFailedMigrationLeavesNothingHalfDone) {
    // A table of someone else's in the way: the migration's transaction
    // fails as a whole, and a later start may try again.
    Sql("CREATE TABLE tessary_words (theirs text); INSERT INTO tessary_words VALUES ('keep')");
    const std::string error = StartError(ConnInfo());
    EXPECT_NE(error.find("cannot migrate the schema to version 1"), std::string::npos) << error;
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_EQ(Scalar("SELECT version FROM tessary_schema"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'tessary_recordings'"), "0");
    EXPECT_EQ(Scalar("SELECT theirs FROM tessary_words"), "keep");
    Sql("ALTER TABLE tessary_words RENAME TO theirs");
    EXPECT_EQ(StartError(ConnInfo()), "");
    EXPECT_EQ(Scalar("SELECT version FROM tessary_schema"), "1");
}

TEST_F(PostgresStoreTest, TheConnectionStringIsCheckedAndItsPasswordNeverShown) {
    const std::string bad = StartError("host=/nowhere password=hunter2 bogus");
    EXPECT_NE(bad.find("the database connection string is not valid"), std::string::npos) << bad;
    EXPECT_EQ(bad.find("hunter2"), std::string::npos) << bad;
    // The throwaway server trusts every local user, whatever the password.
    PostgresStore store(ConnInfo() + " password=hunter2");
    EXPECT_EQ(store.Describe().find("hunter2"), std::string::npos);
    EXPECT_NE(store.Describe().find("port=" + std::to_string(database_->Port())), std::string::npos);
    const std::string uri = "postgresql://tessary:hunter2@127.0.0.1:" + std::to_string(database_->Port()) + "/postgres";
    EXPECT_EQ(PostgresStore(uri).Describe(), "PostgreSQL host=127.0.0.1 port=" + std::to_string(database_->Port()) +
                                                  " dbname=postgres user=tessary");
    const std::string unreachable = StartError("postgresql://tessary:hunter2@127.0.0.1:1/postgres");
    EXPECT_NE(unreachable.find("cannot connect to the vocabulary database"), std::string::npos) << unreachable;
    EXPECT_EQ(unreachable.find("hunter2"), std::string::npos) << unreachable;
}

TEST_F(PostgresStoreTest, TwoStoresAddingOneWordAtOnceMakeOneWordWithEveryRecording) {
    auto a = Store(), b = Store();
    constexpr int kAdds = 20;
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    auto adder = [&](PostgresStore &store, int id) {
        {
            std::unique_lock lock(mutex);
            go.wait(lock, [&] { return started; });
        }
        for (int i = 0; i < kAdds; ++i)
            // A new word each round, both at once, and one word throughout.
            if (store.AddRecording("slovo" + std::to_string(i), SyntheticWord(id, 20 + i), {}) ||
                store.AddRecording("spolecne", SyntheticWord(id, 20 + i), {}))
                ADD_FAILURE() << "an add failed";
    };
    std::thread first(adder, std::ref(*a), 0), second(adder, std::ref(*b), 1);
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    go.notify_all();
    first.join();
    second.join();
    const auto words = Store()->Load({});
    ASSERT_EQ(words.size(), static_cast<std::size_t>(kAdds + 1));
    for (const auto &w : words)
        EXPECT_EQ(w->recordings.size(), w->name == "spolecne" ? 2u * kAdds : 2u) << w->name;
}

TEST_F(PostgresStoreTest, WatchReportsOtherStoresAddsAndNeverItsOwn) {
    auto a = Store(), b = Store();
    Changes seenByA, seenByB;
    a->Load({});
    b->Load({});
    // Added between B's Load and its Watch: reported when watching starts.
    ASSERT_FALSE(a->AddRecording("d\xF8\xEDv", SyntheticWord(0, 20), {}));
    a->Watch(seenByA.Callback());
    b->Watch(seenByB.Callback());
    auto early = seenByB.Next();
    ASSERT_TRUE(early);
    ASSERT_EQ(early->addedRecordings.size(), 1u);
    EXPECT_EQ(early->addedRecordings[0].word, "d\xF8\xEDv");

    for (int i = 0; i < 5; ++i) {
        const std::vector<float> frames = SyntheticWord(i, 20 + i);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_FALSE(a->AddRecording("slovo " + std::to_string(i), frames, {}));
        auto change = seenByB.Next();
        const auto delay = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(change) << "add " << i << " never reached the other store";
        EXPECT_LT(delay, 1s);
        EXPECT_FALSE(change->reloadEverything);
        ASSERT_EQ(change->addedRecordings.size(), 1u);
        EXPECT_EQ(change->addedRecordings[0].word, "slovo " + std::to_string(i));
        EXPECT_TRUE(SameBits(change->addedRecordings[0].frames, frames));
    }
    ASSERT_FALSE(b->AddRecording("od b", SyntheticWord(1, 20), {}));
    auto fromB = seenByA.Next();
    ASSERT_TRUE(fromB);
    ASSERT_EQ(fromB->addedRecordings.size(), 1u);
    EXPECT_EQ(fromB->addedRecordings[0].word, "od b");
    // Neither reported its own adds, nor the early one twice.
    EXPECT_FALSE(seenByA.Next(300ms));
    EXPECT_FALSE(seenByB.Next(0ms));
    // A Load returns what was reported, and it is not reported again.
    EXPECT_EQ(b->Load({}).size(), 7u);
}

TEST_F(PostgresStoreTest, WhileTheDatabaseIsDownAddsAreRefusedAndNothingAcknowledgedIsLost) {
    auto writer = Store(), watcher = Store();
    Changes seen;
    watcher->Load({});
    watcher->Watch(seen.Callback());
    ASSERT_FALSE(writer->AddRecording("p\xF8\xED" "ed", SyntheticWord(0, 20), {}));
    ASSERT_TRUE(seen.Next());

    database_->Stop();
    // The add finds the connection closed by the shutdown before it sends anything.
    const auto refusal = writer->AddRecording("b\xEBhem", SyntheticWord(1, 20), {});
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->detail.find("No such file"), std::string::npos) << refusal->detail;
    EXPECT_EQ(refusal->reason, "the word cannot be added now: the vocabulary database cannot be reached");
    EXPECT_NE(refusal->detail.find(writer->Describe()), std::string::npos) << refusal->detail;
    // During the back-off, an add is refused at once, saying when it tries again.
    const auto again = writer->AddRecording("b\xEBhem", SyntheticWord(1, 20), {});
    ASSERT_TRUE(again);
    EXPECT_NE(again->detail.find("connecting again in"), std::string::npos) << again->detail;
    EXPECT_THROW(watcher->Load({}), std::runtime_error);

    database_->Start();
    EXPECT_TRUE(seen.WaitForReload(30s)) << "the watcher never reported the reconnection";
    std::optional<StoreError> error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        error = writer->AddRecording("po", SyntheticWord(2, 20), {});
        if (error) std::this_thread::sleep_for(100ms);
    } while (error && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(error) << error->detail;

    const auto words = watcher->Load({});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0]->name, "p\xF8\xED" "ed");
    EXPECT_EQ(words[1]->name, "po");
    // Listening again: a later add is reported as before.
    ASSERT_FALSE(writer->AddRecording("potom", SyntheticWord(3, 20), {}));
    // ("po" may come first: it was added before the Load, maybe reported before it.)
    std::optional<StoreChange> change;
    while ((change = seen.Next()) &&
           (change->addedRecordings.empty() || change->addedRecordings.back().word != "potom")) {
        for (const auto &r : change->addedRecordings) EXPECT_EQ(r.word, "po");
    }
    EXPECT_TRUE(change) << "an add after the reconnection was never reported";
}

TEST_F(PostgresStoreTest, AnAddAfterARestartGoesStraightToANewConnection) {
    auto store = Store();
    ASSERT_FALSE(store->AddRecording("p\xF8\xED" "ed", SyntheticWord(0, 20), {}));
    database_->Stop();
    database_->Start();
    // The old connection, closed by the server, is never sent the add.
    const auto error = store->AddRecording("po", SyntheticWord(1, 20), {});
    EXPECT_FALSE(error) << error->detail;
    EXPECT_EQ(store->Load({}).size(), 2u);
}

TEST_F(PostgresStoreTest, AnAddCutOffMidwayAsksForAReload) {
    // Its commit may have happened; its notification would be this store's
    // own, and so never reported.
    auto store = Store();
    Changes seen;
    store->Load({});
    store->Watch(seen.Callback());
    auto waitFor = [&](std::string_view countQuery) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Scalar(countQuery) == "0" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    };
    // The add waits behind a lock until its backend is ended.
    std::thread locking([&] {
        try {
            Sql("BEGIN; LOCK TABLE tessary_recordings IN EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT");
        } catch (const std::runtime_error &) {  // ended below
        }
    });
    waitFor("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
            " WHERE c.relname = 'tessary_recordings' AND l.mode = 'ExclusiveLock' AND l.granted");
    std::optional<StoreError> error;
    std::thread adding([&] { error = store->AddRecording("uprost\xF8" "ed", SyntheticWord(0, 20), {}); });
    const std::string waiting =
        " FROM pg_stat_activity WHERE application_name = 'tessary-server' AND wait_event_type = 'Lock'";
    waitFor("SELECT count(*)" + std::string(waiting));
    Sql("SELECT pg_terminate_backend(pid)" + std::string(waiting));
    adding.join();
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%'"
        " AND pid <> pg_backend_pid()");
    locking.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason, "the word cannot be added now: the vocabulary database cannot be reached");
    EXPECT_TRUE(seen.WaitForReload(5s));
    EXPECT_FALSE(store->AddRecording("potom", SyntheticWord(1, 20), {}));
}

TEST_F(PostgresStoreTest, AWatchingStoreStopsPromptlyWhileTheDatabaseIsDown) {
    auto store = Store();
    Changes seen;
    store->Watch(seen.Callback());
    database_->Stop();
    std::this_thread::sleep_for(1800ms);  // into a back-off of 1 or 2 s
    const auto before = std::chrono::steady_clock::now();
    store.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
}

}  // namespace
}  // namespace tessary::test
