#include "gui/rx/Disposable.h"

namespace nexalis::gui::rx {

namespace {
// A set that only grows with short-lived subscriptions is pruned of the
// disposed ones once it reaches this size.
constexpr size_t kPruneAt = 16;
}  // namespace

Disposable::Disposable(std::function<void()> onDispose) : state_(std::make_shared<State>()) {
  state_->action = std::move(onDispose);
}

void Disposable::dispose() const {
  if (!state_ || state_->disposed.exchange(true)) return;
  // Only the first caller gets here, so it alone touches the action.
  std::function<void()> action = std::move(state_->action);
  state_->action = nullptr;
  if (action) action();
}

bool Disposable::isDisposed() const { return !state_ || state_->disposed.load(); }

CompositeDisposable::CompositeDisposable() : state_(std::make_shared<State>()) {}

void CompositeDisposable::add(Disposable disposable) const {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->disposed) {
      if (state_->items.size() >= kPruneAt) {
        std::erase_if(state_->items, [](const Disposable& item) { return item.isDisposed(); });
      }
      state_->items.push_back(std::move(disposable));
      return;
    }
  }
  disposable.dispose();
}

void CompositeDisposable::dispose() const {
  std::vector<Disposable> items;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->disposed) return;
    state_->disposed = true;
    items.swap(state_->items);
  }
  // Outside the lock: an item's action may add to or dispose this set again.
  for (const Disposable& item : items) item.dispose();
}

bool CompositeDisposable::isDisposed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->disposed;
}

Disposable CompositeDisposable::asDisposable() const {
  return Disposable([composite = *this] { composite.dispose(); });
}

}  // namespace nexalis::gui::rx
