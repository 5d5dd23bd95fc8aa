// The page bridge: how the page's commands reach the back end and how answers and progress
// messages travel back, in order, on the user-interface thread.
//
// THE WIRE (what the page's accessor relies on)
//
// Commands. The page posts one object per command to the script message handler "platterhand":
//     window.webkit.messageHandlers.platterhand.postMessage({cmd: "load_recordings",
//                                                            args: {progress: 7}})
// `cmd` is the command's name, `args` an object of named arguments (absent means {}). The
// returned promise always resolves (it never rejects for a command's failure) with one
// envelope:
//     {ok: true,  value: <JSON>}        a JSON answer (null for commands without a result)
//     {ok: true,  bytes: "<base64>"}    a byte answer (review_waveform, record_waveform): standard
//                                       base64 with padding; the accessor turns it into an
//                                       ArrayBuffer (WebKit's reply carries JSON only)
//     {ok: false, error: "<text>"}      the exact text to show; the accessor rejects with this
//                                       plain string, not an Error
// A message that is not such an object is answered {ok:false, error:...} too. Messages posted
// while the view shows anything but app://localhost/ are not handled. WebKit's reply keeps every
// value exactly but not the order of an object's keys: the page must not rely on key order.
//
// Channels. A channel is a number the page chooses (a positive integer, unique among the page's
// open channels) and passes as the argument's value, e.g. {progress: 7}. Its messages are
// delivered by calling
//     window.__platterhand.deliver(batch)
// where `batch` is an array of [channel, message] pairs in the order sent, `message` being the
// record as a JSON value (for progress, a Step: {"stage":..., ...}). The shell passes the batch as
// a value, never as script text. Every message of a command's channel is delivered before that
// command's envelope resolves, and none after it, so the page may drop the channel once the
// command has settled. Messages for a channel the page no longer knows should be ignored.
//
// Native extras, beside the 27 commands, named with the prefix "shell_" and answered with the
// same envelopes:
//     shell_open_dialog  {}                  -> value: array of chosen paths, or null when the
//                                               user cancelled ("Open recordings", several files,
//                                               filter "Recordings": wav aif aiff aifc); error
//                                               naming a chosen file whose path is not valid
//                                               UTF-8, which must be renamed
//     shell_open_url     {url: string}       -> value: null once handed to the system browser;
//                                               error when the address is not https: with a host
//                                               or the browser cannot be started
//     shell_set_zoom     {factor: number}    -> value: null; error when not finite or outside
//                                               0.25 to 5 (the text size is the page zoom)
//     shell_watch_drop   {channel: number}   -> value: null; from then on that channel receives
//                                               {over: true} when files are dragged over the
//                                               window, {over: false} when they leave or are
//                                               dropped, and {drop: [paths]} after a drop of
//                                               local files (the DOM never sees their paths), or
//                                               {refused: "<text>"} instead when a path is not
//                                               valid UTF-8. Files given on the command line of
//                                               this or a later start arrive the same way, those
//                                               given before this call right after its answer.
//                                               A later call replaces the channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace app::shell {

// The name of the script message handler.
inline constexpr std::string_view kHandlerName = "platterhand";
// The one origin whose messages are handled and to which the view may navigate.
inline constexpr std::string_view kPageOrigin = "app://localhost/";

// The envelope of a reply as compact JSON text. Invalid UTF-8 in texts is replaced, never fatal.
std::string envelope(const Reply& reply);
// Compact JSON text that never throws: invalid UTF-8 becomes U+FFFD, non-finite numbers null.
std::string compact(const nlohmann::ordered_json& value);

// The queue between the back end and the page. Work posted for the UI thread, channel messages
// and command answers all go onto one FIFO queue, drained on the UI thread. Channel messages are
// collected into batches; an answer waits until the batch before it has been delivered, so a
// command's progress is always on the page before its answer.
class Outbox {
 public:
  // Hands a batch (JSON text of [channel, message] pairs) to the page; `done` is called on the UI
  // thread once the page has taken it (or the delivery failed).
  using Deliver = std::function<void(std::string batch, std::function<void()> done)>;
  // Asks for drain() to run soon on the UI thread. Called from any thread.
  using Wake = std::function<void()>;

  Outbox(Deliver deliver, Wake wake);

  // All three are safe from any thread; after close() they drop what they are given.
  void post(std::function<void()> fn);
  void send(std::uint64_t channel, std::string message_json);
  void answer(std::function<void()> reply);

  // UI thread only: runs and delivers what is queued, in order.
  void drain();
  // Stops delivery for good: what is queued and what comes later is dropped (on the UI thread).
  void close();

  // More messages than this go to the page in several script calls.
  static constexpr std::size_t kMaxBatch = 1000;

 private:
  struct Item {
    enum class Kind : std::uint8_t { Run, Message, Answer } kind;
    std::function<void()> fn;  // Run, Answer
    std::uint64_t channel = 0;
    std::string message;
  };
  void push(Item item);
  void flush_batch();

  Deliver deliver_;
  Wake wake_;
  std::mutex mu_;
  std::deque<Item> items_;
  bool wake_pending_ = false;
  bool closed_ = false;
  // UI thread only.
  std::vector<std::pair<std::uint64_t, std::string>> batch_;
  bool in_flight_ = false;
  bool draining_ = false;
};

// Everything a command can reach besides the Dispatcher: the native extras.
class Extras;

// Runs a page command (not one of the "shell_" extras). The Dispatcher in the program; a table
// of test commands in the window checks.
using CommandSink = std::function<void(std::string_view name, const nlohmann::json& args,
                                       const MakeChannel& channels, Answer answer)>;

// Connects the message handler of `content` to `commands` and to the extras, and the outbox to
// `view`. Lives as long as the view.
class Bridge {
 public:
  Bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandSink commands,
         std::shared_ptr<Outbox> outbox, Extras& extras);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Makes the outbox deliver to `view`; the returned outbox is what the Runtime posts to.
  static std::shared_ptr<Outbox> make_outbox(WebKitWebView* view);

  // Turns a channel id into a sink on the outbox.
  MakeChannel channels() const;

  WebKitWebView* view() const { return view_; }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  // Runs one command of the page: an extra, or one for `commands`.
  void handle(std::string_view cmd, const nlohmann::json& args, Answer answer);

 private:
  WebKitUserContentManager* content_;
  WebKitWebView* view_;
  CommandSink commands_;
  std::shared_ptr<Outbox> outbox_;
  Extras& extras_;
  unsigned long handler_id_ = 0;
};

}  // namespace app::shell
