/*
 * Runs a core::review::Player on a thread of its own, which alone makes, drives and destroys it.
 * play queues a Play holding a shared Reply and sleeps until the thread answers it or marks it
 * closed. stop and position touch only the atomics in Shared, which the thread refreshes through
 * publish. When the loop ends, or no player is made, close_replies refuses further messages and
 * wakes every Play still queued.
 */
#include "player/thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "player/device_player.h"

namespace player::thread {

namespace {

// The answer of one Play, handed from the playback thread to the waiting caller.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  // Set by the thread with the player's answer. closed is set instead when the thread ends before
  // handling the Play; either one ends the caller's wait.
  std::optional<Result<void, std::string>> result;
  bool closed = false;
};

struct Play {
  std::shared_ptr<Reply> reply;
  std::size_t recording;
  std::uint64_t from;
  std::uint64_t to;
};
struct Stop {};
struct Quit {};
using Msg = std::variant<Play, Stop, Quit>;

}  // namespace

// An unbounded message channel to the playback thread; closed once the thread has ended.
struct PlayerThread::Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Msg> queue;
  // Set under the mutex by close_replies. So a message is either queued before the queue is
  // swapped out, and answered there, or refused by send.
  bool receiver_gone = false;

  // Returns false once the thread is gone, so callers can answer without waiting. The notify comes
  // after unlocking.
  bool send(Msg m) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      queue.push_back(std::move(m));
    }
    cv.notify_one();
    return true;
  }
};

PlayerThread::PlayerThread(std::vector<std::string> files)
    : PlayerThread(Factory([files = std::move(files)]() -> std::unique_ptr<core::review::Player> {
        return std::make_unique<device_player::DevicePlayer>(files);
      })) {}

PlayerThread::PlayerThread(Factory factory)
    : channel_(std::make_shared<Channel>()), shared_(std::make_shared<Shared>()) {
  try {
    thread_ = std::thread(&PlayerThread::run, std::move(factory), channel_, shared_);
  } catch (...) {
    // Without a thread every play answers that the player has stopped.
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
  }
}

PlayerThread::~PlayerThread() { quit(); }

void PlayerThread::quit() {
  channel_->send(Quit{});
  // A second quit, such as the destructor's after a test's, only has its Quit refused and skips
  // the join.
  if (thread_.joinable()) thread_.join();
}

Result<void, std::string> PlayerThread::play(std::size_t recording, std::uint64_t from,
                                             std::uint64_t to) {
  auto reply = std::make_shared<Reply>();
  if (!channel_->send(Play{reply, recording, from, to}))
    return core::fail(std::string("the player has stopped"));
  std::unique_lock lock(reply->mutex);
  reply->cv.wait(lock, [&] { return reply->result.has_value() || reply->closed; });
  if (!reply->result) return core::fail(std::string("the player has stopped"));
  return *reply->result;
}

void PlayerThread::stop() {
  // Cleared before sending, so position answers nothing at once, before the thread has handled the
  // Stop.
  shared_->playing.store(false);
  channel_->send(Stop{});
}

std::optional<Position> PlayerThread::position() {
  if (!shared_->playing.load()) return std::nullopt;
  return Position{shared_->recording.load(), shared_->frame.load()};
}

void PlayerThread::run(Factory factory, std::shared_ptr<Channel> channel,
                       std::shared_ptr<Shared> shared) {
  auto close_replies = [&] {
    std::deque<Msg> left;
    {
      std::lock_guard lock(channel->mutex);
      channel->receiver_gone = true;
      left.swap(channel->queue);
    }
    for (auto& m : left) {
      if (auto* p = std::get_if<Play>(&m)) {
        std::lock_guard lock(p->reply->mutex);
        p->reply->closed = true;
        p->reply->cv.notify_all();
      }
    }
  };
  std::unique_ptr<core::review::Player> player;
  try {
    player = factory();
  } catch (...) {
  }
  if (!player) {
    close_replies();
    return;
  }
  auto publish = [&] {
    if (auto pos = player->position()) {
      shared->recording.store(pos->recording);
      shared->frame.store(pos->frame);
      shared->playing.store(true);
    } else {
      shared->playing.store(false);
    }
  };

  for (;;) {
    std::chrono::nanoseconds wait = std::chrono::milliseconds(16);
    // While playing, the loop wakes every 16 ms to refresh the playhead. Otherwise it sleeps for
    // the player's idle hint, or an hour when it gives none.
    if (!shared->playing.load()) wait = player->idle().value_or(std::chrono::hours(1));
    std::optional<Msg> msg;
    {
      std::unique_lock lock(channel->mutex);
      const auto now = std::chrono::steady_clock::now();
      // now + wait would overflow the clock for a very long idle hint, so such a wait has no
      // deadline.
      if (wait > std::chrono::steady_clock::time_point::max() - now) {
        channel->cv.wait(lock, [&] { return !channel->queue.empty(); });
      } else {
        channel->cv.wait_until(lock, now + wait, [&] { return !channel->queue.empty(); });
      }
      if (!channel->queue.empty()) {
        msg = std::move(channel->queue.front());
        channel->queue.pop_front();
      }
    }
    if (!msg) {
      publish();
      continue;
    }
    if (auto* p = std::get_if<Play>(&*msg)) {
      Result<void, std::string> result = core::fail(std::string("the player has stopped"));
      try {
        result = player->play(p->recording, p->from, p->to);
      } catch (...) {
      }
      // Published before the answer, so a position read right after play returns already shows the
      // new playhead.
      publish();
      std::lock_guard lock(p->reply->mutex);
      p->reply->result = std::move(result);
      p->reply->cv.notify_all();
    } else if (std::holds_alternative<Stop>(*msg)) {
      player->stop();
      shared->playing.store(false);
    } else {
      break;
    }
  }
  // Queued Plays are released before the player is destroyed here, on this thread.
  close_replies();
  player.reset();
}

}  // namespace player::thread
