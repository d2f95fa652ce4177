// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/export.h"

namespace ovt {

class OVTCoreDataManager;
class OVTUserDataModel;

/// The sensor log and the beacon tags, kept in ServiceModel.sqlite.
///
/// A process-wide singleton (shareInstance); the class-level operations act on it.
/// OVTContextManager derives from it: when the context manager is asked for first, one
/// object serves both classes. Completion callbacks may be empty. A read that finds
/// rows calls back on the calling thread before it returns; a read of an empty log, or
/// of a missing tag key, posts its callback to the main queue with null. The store is
/// held exclusively by one operation at a time and released before a callback on the
/// calling thread runs, so a callback may call any operation.
class OVT_EXPORT OVTDataManager : public std::enable_shared_from_this<OVTDataManager> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using RecordsCompletion = std::function<void(const std::vector<BeaconRecord>* records)>;
  using JSONCompletion = std::function<void(const Bytes* json)>;
  using CountCompletion = std::function<void(std::size_t count)>;
  /// Takes the next piece of a streamed read; false stops the read (nothing more is read).
  using JSONChunkConsumer = std::function<bool(std::span<const std::uint8_t> bytes)>;
  using RecordBatchConsumer = std::function<bool(std::span<const BeaconRecord> records)>;
  /// How a streamed read of the log ended.
  enum class LogReadEnd {
    Complete,  ///< every row was handed over (none at all for an empty log, or without a store)
    Stopped,   ///< the consumer returned false
    Failed,    ///< the store failed meanwhile (logged): what was handed over is the log's start only
  };
  using TagCompletion = std::function<void(const Bytes* data)>;
  using TagListCompletion =
      std::function<void(const std::vector<std::shared_ptr<OVTUserDataModel>>* tags)>;

  virtual ~OVTDataManager();

  /// The shared data manager, created on first use (once, also from two threads); it
  /// attaches the store stack, whose file is opened at the first read or write.
  static std::shared_ptr<OVTDataManager> shareInstance();

  // Sensor log. The pointers handed to callbacks are valid during the call only.

  /// Every logged reading as a record, in the order logged (status dates read back from
  /// their local "yyyy-MM-dd HH:mm:ss" text). Empty log or no store: null, posted to the
  /// main queue.
  static void selectBeaconLogAllWithCompletionBlock(RecordsCompletion completion);
  /// The log as a pretty-printed UTF-8 JSON array, one object per row with the row's
  /// non-empty attributes and "statusUpdatedDate" as 14 local digits (yyyyMMddHHmmss).
  /// Empty log or no store: null (not "[]"), posted to the main queue.
  static void selectBeaconLogAllJSONWithCompletionBlock(JSONCompletion completion);
  /// The text selectBeaconLogAllJSONWithCompletionBlock gives, byte for byte, handed to
  /// `consume` in pieces (about 1 MB each) on the calling thread, in order, as it is made:
  /// memory stays bounded whatever the size of the log, and the log is read in parallel
  /// ahead of `consume`. An empty log (or no store) gives no piece at all. The rows are
  /// all seen in one state of the store. The store is held until the call returns, so
  /// `consume` must not call the library; the bytes are valid during the call only.
  static LogReadEnd selectBeaconLogAllJSONInChunks(const JSONChunkConsumer& consume);
  /// The records selectBeaconLogAllWithCompletionBlock gives, in order, handed to `consume`
  /// in batches (about 2,000 each) under the same terms as the JSON chunks above; a
  /// consumer may keep the records it is handed. The base for reading a long log as a
  /// series (dates, readings) without holding all of it.
  static LogReadEnd selectBeaconLogAllInBatches(const RecordBatchConsumer& consume);
  /// The number of rows, unsaved work included, on the calling thread (0 without a store).
  static void selectBeaconLogAllCountWithCompletionBlock(CountCompletion completion);
  /// Deletes every row and saves (also when there were none).
  static void deleteBeaconLog();
  /// Deletes the saved rows whose statusUpdatedDate is before `before` (a retention), a
  /// thousand at a time, each batch in a short write transaction of its own, so that
  /// other writers wait for at most one batch; the space freed goes back to the file
  /// system in a store created with incremental vacuum (every new one), and is reused by
  /// later rows in an older one. How many went; none without a store or when a batch
  /// failed (the batches before it stay deleted). Any thread.
  static std::optional<std::uint64_t> deleteBeaconLogBefore(Date before);
  /// The rows deleted per transaction by deleteBeaconLogBefore.
  static constexpr std::size_t kLogPruneBatch = 1000;

  // Beacon tags: byte strings under text keys (exact, case-sensitive, any bytes).

  /// Adds a tag and saves; a tag already under `key` stays (keys may repeat). `data`
  /// none: a tag without data.
  static void setBeaconTagWithData(const std::optional<Bytes>& data, const std::string& key);
  /// The data of the first tag under `key`, on the calling thread (null for a tag
  /// without data); no such tag or no store: null, posted to the main queue.
  static void getBeaconTag(const std::string& key, TagCompletion completion);
  /// Every tag, on the calling thread: the store's own objects (a change made to one is
  /// written with the next save); an empty list when there are none; null without a store.
  static void getBeaconTagListWithCompletionBlock(TagListCompletion completion);
  /// Deletes every tag and saves at once, so that a restart does not bring them back;
  /// with no tags it does nothing at all.
  static void clearBeaconTag();

  /// The logging switch: off in every new process; the library never sets it.
  bool isLogSave() const { return isLogSave_.load(std::memory_order_relaxed); }
  void setIsLogSave(bool on) { isLogSave_.store(on, std::memory_order_relaxed); }
  /// Adds one log row for `record` and saves, whatever isLogSave says: the row is on
  /// disk when the call returns (with the platform's Full store durability). Any thread.
  /// When saves fail, the row is kept in memory instead and saved by a later retry (see
  /// OVTCoreDataManager); OVTCoreDataManager::health() says so and counts what was lost.
  void loggingForSensor(const OVTBeaconDataModel& record);
  const std::shared_ptr<OVTCoreDataManager>& coreDataManager() const { return coreDataManager_; }
  void setCoreDataManager(std::shared_ptr<OVTCoreDataManager> manager) { coreDataManager_ = std::move(manager); }

 protected:
  /// init: attaches the store stack (load).
  OVTDataManager();
  void load();

  /// The shared data manager, created with `make` when there is none yet (once per
  /// process: the first caller's `make` wins). `make` must not ask for the shared data
  /// manager itself.
  static std::shared_ptr<OVTDataManager> shareInstance(
      const std::function<std::shared_ptr<OVTDataManager>()>& make);

  // The instance work behind the class-level operations.
  void logRecords(const RecordsCompletion& completion);
  void logJSON(const JSONCompletion& completion);
  void logCount(const CountCompletion& completion);
  LogReadEnd logJSONChunks(const JSONChunkConsumer& consume);
  LogReadEnd logRecordBatches(const RecordBatchConsumer& consume);
  void deleteLog();
  std::optional<std::uint64_t> deleteLogBefore(Date before);
  void storeTag(const std::optional<Bytes>& data, const std::string& key);
  void readTag(const std::string& key, const TagCompletion& completion);
  void readTagList(const TagListCompletion& completion);
  void clearTags();

 private:
  std::atomic<bool> isLogSave_{false};
  std::shared_ptr<OVTCoreDataManager> coreDataManager_;
};

}  // namespace ovt
