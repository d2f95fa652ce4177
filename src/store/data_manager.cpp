// SPDX-License-Identifier: Apache-2.0
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"

namespace ovt {
namespace {

// Guards the single creation of gShared. Callers racing for the first instance wait inside
// call_once until the pointer is set, so the read that follows it needs no lock.
std::once_flag gSharedCreation;
// Never destroyed: logging may run on other threads until the process ends.
std::shared_ptr<OVTDataManager>* gShared = nullptr;

}  // namespace

// Each manager is bound to the shared core data manager from construction on, before a caller can
// reach it.
OVTDataManager::OVTDataManager() { load(); }

OVTDataManager::~OVTDataManager() = default;

void OVTDataManager::load() { coreDataManager_ = OVTCoreDataManager::sharedManager(); }

// Only the `make` that first succeeds counts: later calls, through either overload, ignore theirs
// and get the existing instance. If `make` throws, the flag stays unset and the next call tries
// again.
std::shared_ptr<OVTDataManager> OVTDataManager::shareInstance(
    const std::function<std::shared_ptr<OVTDataManager>()>& make) {
  std::call_once(gSharedCreation, [&] { gShared = new std::shared_ptr<OVTDataManager>(make()); });
  // Returns a copy, while gShared keeps its own reference, so the instance outlives the callers
  // that drop theirs.
  return *gShared;
}

std::shared_ptr<OVTDataManager> OVTDataManager::shareInstance() {
  return shareInstance([] { return std::shared_ptr<OVTDataManager>(new OVTDataManager()); });
}

// Like the functions below, goes through shareInstance(), so whichever is called first also
// creates the manager.
void OVTDataManager::selectBeaconLogAllWithCompletionBlock(RecordsCompletion completion) {
  shareInstance()->logRecords(completion);
}

void OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock(JSONCompletion completion) {
  shareInstance()->logJSON(completion);
}

void OVTDataManager::selectBeaconLogAllCountWithCompletionBlock(CountCompletion completion) {
  shareInstance()->logCount(completion);
}

OVTDataManager::LogReadEnd OVTDataManager::selectBeaconLogAllJSONInChunks(const JSONChunkConsumer& consume) {
  return shareInstance()->logJSONChunks(consume);
}

OVTDataManager::LogReadEnd OVTDataManager::selectBeaconLogAllInBatches(const RecordBatchConsumer& consume) {
  return shareInstance()->logRecordBatches(consume);
}

void OVTDataManager::deleteBeaconLog() { shareInstance()->deleteLog(); }

std::optional<std::uint64_t> OVTDataManager::deleteBeaconLogBefore(Date before) {
  return shareInstance()->deleteLogBefore(before);
}

void OVTDataManager::setBeaconTagWithData(const std::optional<Bytes>& data, const std::string& key) {
  shareInstance()->storeTag(data, key);
}

void OVTDataManager::getBeaconTag(const std::string& key, TagCompletion completion) {
  shareInstance()->readTag(key, completion);
}

void OVTDataManager::getBeaconTagListWithCompletionBlock(TagListCompletion completion) {
  shareInstance()->readTagList(completion);
}

void OVTDataManager::clearBeaconTag() { shareInstance()->clearTags(); }

}  // namespace ovt
