// The FIFO queue of the bridge; no GTK here, so its ordering is tested without a window.
#include <utility>

#include "app/shell/bridge.h"

namespace app::shell {

// Dumps the value without indentation, replacing invalid UTF-8 instead of throwing.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outbox::Outbox(Deliver deliver, Wake wake) : deliver_(std::move(deliver)), wake_(std::move(wake)) {}

void Outbox::push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // `item` dies here, outside the queue
    items_.push_back(std::move(item));
    // Only the first push since the last emptying drain wakes the UI thread; `wake_` runs after
    // the lock is released.
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  if (wake) wake_();
}

void Outbox::post(std::function<void()> fn) { push({Item::Kind::Run, std::move(fn), 0, {}}); }

void Outbox::send(std::uint64_t channel, std::string message_json) {
  push({Item::Kind::Message, {}, channel, std::move(message_json)});
}

void Outbox::answer(std::function<void()> reply) {
  push({Item::Kind::Answer, std::move(reply), 0, {}});
}

void Outbox::drain() {
  // Re-entry guard: a call made from inside an item's function or from `deliver_` returns at once.
  if (draining_) return;
  draining_ = true;
  // While a batch is in flight nothing more is taken; the delivery callback clears the flag and
  // drains again.
  while (!in_flight_) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.empty()) {
        wake_pending_ = false;
        break;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    switch (item.kind) {
      case Item::Kind::Run:
        try {
          item.fn();
        } catch (...) {
          // Work posted to the UI thread reports its own failures; nothing may unwind the loop.
        }
        break;
      case Item::Kind::Message:
        batch_.emplace_back(item.channel, std::move(item.message));
        if (batch_.size() >= kMaxBatch) flush_batch();
        break;
      case Item::Kind::Answer:
        // An answer must not overtake messages queued before it: it goes back to the front, the
        // batch is sent, and the loop stops until delivery completes.
        if (!batch_.empty()) {
          {
            std::lock_guard lock(mu_);
            items_.push_front(std::move(item));
          }
          flush_batch();
          break;
        }
        try {
          item.fn();
        } catch (...) {
        }
        break;
    }
  }
  // Messages left below kMaxBatch go out once the queue is empty.
  if (!in_flight_ && !batch_.empty()) flush_batch();
  draining_ = false;
}

void Outbox::flush_batch() {
  // Builds a JSON array of [channel, message] pairs with each message pasted verbatim, e.g.
  // channel 3 with {"a":1} and 5 with "x" give [[3,{"a":1}],[5,"x"]].
  std::string text = "[";
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    if (i) text += ',';
    text += '[';
    text += std::to_string(batch_[i].first);
    text += ',';
    text += batch_[i].second;
    text += ']';
  }
  text += ']';
  batch_.clear();
  in_flight_ = true;
  deliver_(std::move(text), [this] {
    in_flight_ = false;
    drain();
  });
}

void Outbox::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Queued items move to a local, so they are destroyed after the lock is released.
    dropped.swap(items_);
  }
  batch_.clear();
}

}  // namespace app::shell
