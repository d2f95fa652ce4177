// SPDX-License-Identifier: Apache-2.0
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "orvelant/platform/Platform.h"
#include "store/managed_object_context.h"

namespace ovt {

// Stores, lists, looks up and clears tags, each an object with a key and optional bytes, in the
// core data manager's context. Each operation holds the context's exclusive use while it works on
// the objects, and the writers call saveContext while still holding it, which takes it again on
// the same thread, so it must allow nesting. The readers release it before they run a completion.
// Storing does not look for an earlier tag with the same key.
void OVTDataManager::storeTag(const std::optional<Bytes>& data, const std::string& key) {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return;
  auto use = context->exclusiveUse();
  auto tag = std::static_pointer_cast<OVTUserDataModel>(context->insertNewObject(context->model().userDataModel()));
  tag->setUserData(data);
  tag->setUuid(key);
  coreDataManager_->saveContext();
}

void OVTDataManager::readTag(const std::string& key, const TagCompletion& completion) {
  std::optional<std::optional<Bytes>> found;  // outer: a tag has the key; inner: its data
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const auto& entity = context->model().userDataModel();
    const auto tags = context->fetch(entity, FetchFilter{*entity.attributeIndex("uuid"), key});
    // Assigning sets the outer optional even when the tag has no data. With several tags under one
    // key, the first one fetched is used.
    if (tags && !tags->empty()) found = static_cast<const OVTUserDataModel&>(*tags->front()).userData();
  }
  if (!found) {
    // A missing tag is reported later on the main queue, while a found one is reported on the
    // calling thread before readTag returns.
    if (completion) Platform::current().mainQueue->async([completion] { completion(nullptr); });
    return;
  }
  // The pointer refers to a local, so it is valid only during the call. A tag without data also
  // gives null.
  if (completion) completion(*found ? &**found : nullptr);
}

void OVTDataManager::readTagList(const TagListCompletion& completion) {
  std::optional<std::vector<std::shared_ptr<OVTUserDataModel>>> list;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    if (auto tags = context->fetch(context->model().userDataModel())) {
      list.emplace();
      list->reserve(tags->size());
      for (auto& tag : *tags) list->push_back(std::static_pointer_cast<OVTUserDataModel>(std::move(tag)));
    }
  }
  // Null means no context or a failed fetch; a store without tags gives an empty list.
  if (completion) completion(list ? &*list : nullptr);
}

void OVTDataManager::clearTags() {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return;
  auto use = context->exclusiveUse();
  const auto& entity = context->model().userDataModel();
  // A count that gives no value is treated as zero, so nothing is deleted or saved.
  if (context->count(entity).value_or(0) == 0) return;
  context->deleteAll(entity);
  // Saved at once, so that cleared tags do not come back after a restart.
  coreDataManager_->saveContext();
}

}  // namespace ovt
