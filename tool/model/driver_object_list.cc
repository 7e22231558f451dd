/*
 * The list owns raw TDriverObject pointers in a vector guarded by a non-recursive pthread mutex,
 * cancels and deletes each object when it is destroyed, and forwards a command to the object a
 * DriverObjectRef names. Connection reporting takes two calls in order: UpdateAllConnectionRecs
 * lets every object refresh its records under the lock, then CreateConnectionList sums their
 * counts, sizes one buffer and has each object append its records at a shared index. The pointer
 * it hands out points into connection_list_, so it holds only until the next CreateConnectionList
 * or ReleaseConnectionList. Both lookups scan the array and return the first match.
 */
#include "tool/model/driver_object_list.h"

#include <algorithm>
#include <cstring>
#include <new>

TDriverObjectList::TDriverObjectList() { pthread_mutex_init(&mutex_, nullptr); }

TDriverObjectList::~TDriverObjectList() {
  for (TDriverObject* object : objects_) {
    // No helper thread may outlive its object.
    object->Cancel();
    delete object;
  }
  objects_.clear();
  pthread_mutex_destroy(&mutex_);
}

void TDriverObjectList::UpdateAllConnectionRecs() {
  LockList();
  for (TDriverObject* object : objects_) object->UpdateConnectionRecs();
  UnlockList();
}

OSErr TDriverObjectList::CreateConnectionList(unsigned long* count, ConnectionRec** list) {
  unsigned long n = 0;
  // Counting first lets one allocation hold everything: objects with 2, 0 and 1 records give n =
  // 3.
  for (const TDriverObject* object : objects_) n += object->ReturnNumberConnectionRecs();
  // Clearing before resizing value-initialises every element again instead of keeping the previous
  // call's records.
  connection_list_.clear();
  try {
    connection_list_.resize(n);
  } catch (const std::bad_alloc&) {
    // On failure the buffer stays empty and neither `count` nor `list` is written.
    return memFullErr;
  }
  unsigned long index = 0;
  // The shared index carries each object on from where the previous one stopped: with counts 2 and
  // 1, the first fills slots 0–1 and the second starts at 2; n is passed as the limit.
  for (TDriverObject* object : objects_) object->FillInConnectionRecs(connection_list_.data(), &index, n);
  *count = n;
  *list = n > 0 ? connection_list_.data() : nullptr;
  return noErr;
}

OSErr TDriverObjectList::HandleCommand(ApplicationCommandID command,
                                       const DriverObjectCmdParamsRec* params,
                                       uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                                       uint32_t* replyLength) {
  // A missing or short record never reaches an object; the error travels in the reply word, while
  // the call itself returns noErr.
  if (params == nullptr || paramsLength < sizeof(DriverObjectRef)) {
    SetReplyWord(reply, replyLength, paramErr);
    return noErr;
  }
  // Preset, so the not-found answer stands unless an object is found and overwrites it.
  SetReplyWord(reply, replyLength, kMirovaneErrNotFound);
  LockList();
  TDriverObject* object = FindObjectWithDriverObjectRef(&params->object, nullptr);
  // The lock covers only the lookup; the object's own handler then runs without the list mutex
  // held.
  UnlockList();
  // Objects leave the list only on the thread that sends commands, so the object
  // stays alive while it answers.
  if (object == nullptr) return noErr;
  return object->HandleCommand(command, params, paramsLength, reply, replyCapacity, replyLength);
}

TDriverObject* TDriverObjectList::FindObjectWithDriverObjectRef(const DriverObjectRef* ref,
                                                                unsigned long* index) const {
  if (ref == nullptr) return nullptr;
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i]->ReturnObjectRef() == *ref) {
      if (index) *index = i;
      return objects_[i];
    }
  }
  return nullptr;
}

TDriverObject* TDriverObjectList::FindObjectWithBSDName(const char* bsdName,
                                                        unsigned long* index) const {
  if (bsdName == nullptr) return nullptr;
  for (size_t i = 0; i < objects_.size(); ++i) {
    // The bound of kBSDNameBytes + 1 lets the terminator take part in the comparison, so a name
    // never matches a longer name that starts with it.
    if (std::strncmp(objects_[i]->ReturnBSDName(), bsdName, TDriverObject::kBSDNameBytes + 1) == 0) {
      if (index) *index = i;
      return objects_[i];
    }
  }
  return nullptr;
}

OSErr TDriverObjectList::InsertObject(TDriverObject* object, size_t position) {
  if (object == nullptr) return paramErr;
  try {
    // The position is clamped to the size: with 3 objects, position 10 inserts at index 3, which
    // appends.
    objects_.insert(objects_.begin() + static_cast<std::ptrdiff_t>(std::min(position, objects_.size())),
                    object);
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

void TDriverObjectList::RemoveObject(TDriverObject* object, bool destroy) {
  auto it = std::find(objects_.begin(), objects_.end(), object);
  if (it != objects_.end()) objects_.erase(it);
  // The object is deleted when `destroy` is set even if it was not in the array.
  if (destroy && object != nullptr) {
    object->Cancel();
    delete object;
  }
}
