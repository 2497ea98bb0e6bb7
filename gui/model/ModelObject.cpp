/*
 * Keeps a list of observers per key and calls them around a change. Registering stores an entry
 * with its own token in a shared map, and the returned handle later finds that entry by key and
 * token to remove it. A change walks the key's entries twice, once before and once after the
 * block.
 */
#include "gui/model/ModelObject.h"

#include <algorithm>

namespace nexalis::gui {

void ModelObject::changeValueForKey(const std::string& key, const std::function<void()>& block) {
  tell(key, Change::willChange);
  if (block) block();
  tell(key, Change::didChange);
}

void ModelObject::changeValueForKey(const std::string& key) { changeValueForKey(key, {}); }

rx::Disposable ModelObject::observeKey(const std::string& key, Observer observer) {
  const uint64_t token = nextToken_++;
  (*observers_)[key].push_back(Entry{token, std::move(observer)});
  // The handle holds the map weakly, so disposing it after the object is gone does nothing. A
  // second disposal finds no entry with the token.
  std::weak_ptr<std::map<std::string, std::vector<Entry>>> weak = observers_;
  return rx::Disposable([weak, key, token] {
    auto observers = weak.lock();
    if (!observers) return;
    auto found = observers->find(key);
    if (found == observers->end()) return;
    auto& entries = found->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [token](const Entry& e) { return e.token == token; }),
                  entries.end());
  });
}

void ModelObject::tell(const std::string& key, Change change) {
  auto found = observers_->find(key);
  if (found == observers_->end()) return;
  // A copy: an observer may register or dispose observers while it runs.
  const std::vector<Entry> entries = found->second;
  // An observer disposed during this round is still called in it, and one added waits for the next
  // round.
  for (const Entry& entry : entries) {
    if (entry.observer) entry.observer(key, change);
  }
}

bool withObjectForKey(const Json::Value& dictionary, const std::string& key,
                      const std::function<void(const Json::Value&)>& block) {
  // JsonCpp's find accepts only an object or null, hence the check. A member that holds null
  // counts as present.
  if (!dictionary.isObject()) return false;
  const Json::Value* member = dictionary.find(key.data(), key.data() + key.size());
  if (member == nullptr) return false;
  if (block) block(*member);
  return true;
}

}  // namespace nexalis::gui
