#include "lib/activity/uploader.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/activity/testing/test_connection.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/conversation.h"

namespace orvexa::activity {
namespace {

using namespace std::chrono_literals;
using orvexa::testing::RecordingConnection;
using orvexa::testing::RunningConversation;

// The uploader against a real cache file and a conversation over an
// in-process connection, with the pause after a batch made short.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_.InitWithPath(dir_ / "activity.db").has_value());
    SetCacheForTest(&cache_);
    SetHostnameForTest("PC1");
    CacheUpdated().Set(false);
    options_.upload_interval = 400ms;
    options_.conv = &conv_;
    options_.flags = &flags_;
  }
  void TearDown() override {
    StopUploader();
    SetCacheForTest(nullptr);
    SetHostnameForTest(std::nullopt);
  }

  // Caches `n` records "u<i> has been taken over ..." (i from `first`).
  void AddRecords(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) AddUserEnabled(fmt::format("u{:03}", i));
  }

  std::size_t CachedCount() {
    Result<std::vector<ActivityCtx>> all = cache_.ListActivityCache(100000);
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }

  // Waits until the cache holds `n` records: a written batch leaves it just
  // after the connection took the message.
  bool WaitCachedCount(std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (CachedCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return CachedCount() == n;
  }

  void StartUploader() {
    abort_ = Context::Background().WithCancel();
    wg_ = std::make_unique<WaitGroup>();
    wg_->Add();
    thread_ = std::thread([this, ctx = abort_, wg = wg_.get()] { RunUploader(*wg, ctx, options_); });
  }
  void StopUploader() {
    if (!thread_.joinable()) return;
    abort_.Cancel();
    EXPECT_TRUE(wg_->WaitFor(2s));
    thread_.join();
  }

  // The "log" batches written so far, each as its list of texts.
  static std::vector<std::vector<std::string>> Batches(RecordingConnection& conn) {
    std::vector<std::vector<std::string>> out;
    for (const protocol::Message& m : conn.Messages()) {
      EXPECT_EQ(m.Channel, "log");
      auto list = protocol::Unmarshal<std::vector<protocol::ActivityMessage>>(m.Data);
      EXPECT_TRUE(list.has_value()) << m.Data;
      std::vector<std::string> texts;
      if (list) {
        for (const auto& a : *list) texts.push_back(a.Event);
      }
      out.push_back(std::move(texts));
    }
    return out;
  }

  static std::string Text(int i) {
    return fmt::format("u{:03} has been taken over by Orvexa successfully.", i);
  }

  orvexa::testing::TempDir dir_;
  db::activityDb cache_;
  websocket::conversation conv_{200ms};
  utils::FlagWatcher flags_;
  UploaderOptions options_;
  Context abort_ = Context::Background();
  std::unique_ptr<WaitGroup> wg_;
  std::thread thread_;
};

TEST_F(UploaderTest, OneBatchOfTheLowestIdsPerInterval) {
  AddRecords(150);
  RunningConversation run(conv_);
  flags_.Set(utils::WebsocketConnected);
  StartUploader();

  ASSERT_TRUE(run.Conn().WaitWritten(2, 3s));
  auto batches = Batches(run.Conn());
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 100u);
  ASSERT_EQ(batches[1].size(), 50u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(batches[0][i], Text(i));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(batches[1][i], Text(100 + i));
  auto times = run.Conn().WrittenTimes();
  EXPECT_GE(times[1] - times[0], 350ms);

  // Both batches were written, so they left the cache; with nothing new,
  // nothing more is sent.
  EXPECT_TRUE(WaitCachedCount(0));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.Conn().Written().size(), 2u);

  // A new record wakes the uploader again.
  AddRecords(1, 500);
  ASSERT_TRUE(run.Conn().WaitWritten(3, 3s));
  EXPECT_EQ(Batches(run.Conn())[2], std::vector<std::string>{Text(500)});
}

// With the pause after a batch an hour long, only the events it sleeps for
// move the uploader on: the server connection, a record added, the stop.
TEST_F(UploaderTest, SleepsUntilTheConnectionARecordAndTheStop) {
  options_.upload_interval = 1h;
  RunningConversation run(conv_);
  StartUploader();
  std::this_thread::sleep_for(50ms);
  flags_.Set(utils::WebsocketConnected);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(run.Conn().Written().empty()) << "nothing to send yet";

  AddRecords(1);
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
  EXPECT_EQ(Batches(run.Conn())[0], std::vector<std::string>{Text(0)});
  EXPECT_TRUE(WaitCachedCount(0));

  // A record added during the pause waits for its end, or for the stop.
  AddRecords(1, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.Conn().Written().size(), 1u);
  auto stop_started = std::chrono::steady_clock::now();
  StopUploader();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s);
}

TEST_F(UploaderTest, WaitsForTheServerConnection) {
  AddRecords(3);
  RunningConversation run(conv_);
  StartUploader();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(run.Conn().Written().empty());
  EXPECT_EQ(CachedCount(), 3u);

  flags_.Set(utils::WebsocketConnected);
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
  EXPECT_EQ(Batches(run.Conn())[0].size(), 3u);
}

TEST_F(UploaderTest, RecordsLeftByAnEarlierRunWaitForTheFirstNewRecord) {
  AddRecords(2);
  CacheUpdated().Set(false);  // as after a restart
  RunningConversation run(conv_);
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(run.Conn().Written().empty());

  AddRecords(1, 2);
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
  EXPECT_EQ(Batches(run.Conn())[0], (std::vector<std::string>{Text(0), Text(1), Text(2)}));
}

// The start-up offers them (OfferCachedRecords): a restart that records
// nothing new still sends what the last run left.
TEST_F(UploaderTest, RecordsLeftByAnEarlierRunGoOutAtOnceWhenOfferedAtStart) {
  AddRecords(2);
  CacheUpdated().Set(false);  // as after a restart
  OfferCachedRecords();
  RunningConversation run(conv_);
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
  EXPECT_EQ(Batches(run.Conn())[0], (std::vector<std::string>{Text(0), Text(1)}));
  EXPECT_TRUE(WaitCachedCount(0));
}

TEST_F(UploaderTest, UnformattableRecordsAreLeftOutAndDeleted) {
  ActivityCtx two_args;
  two_args.LogTime = std::chrono::system_clock::now();
  two_args.Actor = "system";
  two_args.Event = "user_renamed";
  two_args.DisplayArgs = {"bob", "robert"};
  ActivityCtx unknown = two_args;
  unknown.Event = "no_such_event";
  AddToCache(two_args);
  AddRecords(1);
  AddToCache(unknown);

  RunningConversation run(conv_);
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
  EXPECT_EQ(Batches(run.Conn())[0], std::vector<std::string>{Text(0)});
  EXPECT_TRUE(WaitCachedCount(0));
}

TEST_F(UploaderTest, AFailedQueueKeepsTheBatchForTheNextPass) {
  AddRecords(4);
  // Armed but not running: the first envelope fills the queue of one, so
  // the uploader's batch times out.
  auto conn = std::make_shared<RecordingConnection>();
  conv_.Reset();
  conv_.SetConn(conn);
  ASSERT_TRUE(conv_.BufferResponse("log", std::vector<protocol::ActivityMessage>{}).has_value());
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(300ms);  // the attempt timed out after 200 ms
  EXPECT_EQ(CachedCount(), 4u);

  std::thread run([&] { conv_.Run(); });
  ASSERT_TRUE(conn->WaitWritten(2, 3s));
  auto batches = Batches(*conn);
  EXPECT_TRUE(batches[0].empty());
  EXPECT_EQ(batches[1].size(), 4u);
  EXPECT_TRUE(WaitCachedCount(0));
  (void)conn->Close();  // only ends the reader
  run.join();
}

// A batch handed to a connection that is ending is not sent; it must stay
// cached and go out over the next connection.
TEST_F(UploaderTest, ABatchDroppedByAnEndingConnectionIsKept) {
  AddRecords(5);
  {
    RunningConversation ended(conv_);
    ended.Stop();
  }
  Result<std::vector<ActivityCtx>> batch = cache_.ListActivityCache(100);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(uploadActivity(*batch, conv_), UploadOutcome::kDropped);
  EXPECT_EQ(CachedCount(), 5u);

  // The uploader of the ending connection tries and ends with the records
  // still cached.
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(100ms);
  StopUploader();
  EXPECT_EQ(CachedCount(), 5u);

  // The next connection's uploader sends them.
  RunningConversation next(conv_);
  StartUploader();
  ASSERT_TRUE(next.Conn().WaitWritten(1, 3s));
  auto batches = Batches(next.Conn());
  ASSERT_EQ(batches[0].size(), 5u);
  EXPECT_EQ(batches[0][0], Text(0));
  EXPECT_TRUE(WaitCachedCount(0));
}

TEST_F(UploaderTest, WrittenBatchIsDeleted) {
  AddRecords(2);
  RunningConversation run(conv_);
  Result<std::vector<ActivityCtx>> batch = cache_.ListActivityCache(100);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(uploadActivity(*batch, conv_), UploadOutcome::kSent);
  EXPECT_EQ(CachedCount(), 0u);  // deleted before the outcome was told
  ASSERT_TRUE(run.Conn().WaitWritten(1, 3s));
}

// The last window of a connection: the sender hangs in a write while the
// batch waits in the queue of one, and then the connection ends. The batch
// was never written, so it stays cached and the next connection sends
// every record exactly once.
TEST_F(UploaderTest, ABatchStillQueuedWhenTheRunEndsArrivesOnceOverTheNextConnection) {
  AddRecords(5);
  auto first = std::make_unique<RunningConversation>(conv_);
  first->Conn().BlockWrites(true);
  ASSERT_TRUE(conv_.BufferResponse("systemStatus", protocol::SystemStatus{}));
  ASSERT_TRUE(first->Conn().WaitHangingWrite(2s));
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(150ms);  // the uploader has queued its batch
  EXPECT_EQ(CachedCount(), 5u);

  first->Stop();  // the hanging write fails and the run ends
  EXPECT_TRUE(first->Conn().Written().empty());
  std::this_thread::sleep_for(50ms);
  StopUploader();
  EXPECT_EQ(CachedCount(), 5u);

  RunningConversation next(conv_);
  StartUploader();
  ASSERT_TRUE(next.Conn().WaitWritten(1, 3s));
  std::this_thread::sleep_for(options_.upload_interval + 100ms);
  auto batches = Batches(next.Conn());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{Text(0), Text(1), Text(2), Text(3), Text(4)}));
  EXPECT_TRUE(WaitCachedCount(0));
}

// An uploader that stops while its batch is still queued leaves the batch's
// fate to the connection: once written, the records leave the cache, and
// the next uploader does not send them again.
TEST_F(UploaderTest, ABatchWrittenAfterItsUploaderStoppedIsDeleted) {
  AddRecords(3);
  RunningConversation run(conv_);
  run.Conn().BlockWrites(true);
  ASSERT_TRUE(conv_.BufferResponse("systemStatus", protocol::SystemStatus{}));
  ASSERT_TRUE(run.Conn().WaitHangingWrite(2s));
  Result<std::vector<ActivityCtx>> batch = cache_.ListActivityCache(100);
  ASSERT_TRUE(batch.has_value());
  Context stopped = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    stopped.Cancel();
  });
  EXPECT_EQ(uploadActivity(*batch, conv_, stopped), UploadOutcome::kPending);
  cancel.join();
  EXPECT_EQ(CachedCount(), 3u);

  run.Conn().BlockWrites(false);
  ASSERT_TRUE(run.Conn().WaitWritten(2, 3s));
  EXPECT_TRUE(WaitCachedCount(0));

  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.Conn().Written().size(), 2u);
}

TEST_F(UploaderTest, ListingFailurePausesAndCancellationStopsAtEveryWait) {
  // Waiting for the connection flag.
  StartUploader();
  std::this_thread::sleep_for(30ms);
  StopUploader();

  // Waiting for the setter.
  flags_.Set(utils::WebsocketConnected);
  StartUploader();
  std::this_thread::sleep_for(30ms);
  StopUploader();

  // Pausing after a failed listing (the cache is not open).
  db::activityDb unopened;
  SetCacheForTest(&unopened);
  CacheUpdated().Set(true);
  options_.upload_interval = 60s;
  RunningConversation run(conv_);
  StartUploader();
  std::this_thread::sleep_for(50ms);
  auto stop_started = std::chrono::steady_clock::now();
  StopUploader();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);
  EXPECT_TRUE(run.Conn().Written().empty());
  EXPECT_TRUE(CacheUpdated().Get());
}

}  // namespace
}  // namespace orvexa::activity
