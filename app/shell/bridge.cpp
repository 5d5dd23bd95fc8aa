/*
 * Connects WebKit script messages to the commands and carries answers and channel messages back
 * through the Outbox. on_message checks the page's origin, turns the message into a command name
 * and an args object, and wraps WebKit's reply in a shared ReplySlot. The Answer it builds turns a
 * Reply into envelope text and queues the send on the outbox, behind any messages queued before
 * it. make_outbox gives the Outbox a deliver function that calls the page's receiver with the
 * batch as an argument, and a wake function that schedules drain() on the GLib main loop.
 */
#include "app/shell/bridge.h"

#include <utility>

#include <webkit2/webkit2.h>

#include "app/shell/extras.h"

namespace app::shell {

std::string envelope(const Reply& reply) {
  nlohmann::ordered_json e;
  switch (reply.kind) {
    case Reply::Kind::Json:
      e["ok"] = true;
      e["value"] = reply.value;
      break;
    case Reply::Kind::Bytes: {
      e["ok"] = true;
      // The reply carries JSON only, so bytes travel as base64; the GLib buffer is freed once
      // copied into the JSON.
      gchar* b64 = g_base64_encode(reply.bytes.data(), reply.bytes.size());
      e["bytes"] = b64;
      g_free(b64);
      break;
    }
    case Reply::Kind::Error:
      e["ok"] = false;
      e["error"] = reply.error;
      break;
  }
  return compact(e);
}

namespace {

// One reply slot of WebKit, released on the UI thread whoever drops the last copy. The answer is
// built in the context of the message it answers: values made in a context of their own
// (jsc_context_new) now and then crash JavaScriptCore's allocator when the reply is serialised.
class ReplySlot {
 public:
  // Takes its own references to the reply and the context; the destructor gives them back.
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last copy may be dropped on a worker thread, so the references are released directly only
  // when this thread owns the default main context, and otherwise from an idle callback there.
  ~ReplySlot() {
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      static gboolean release(gpointer p) {
        auto* h = static_cast<Held*>(p);
        webkit_script_message_reply_unref(h->reply);
        g_object_unref(h->context);
        delete h;
        return G_SOURCE_REMOVE;
      }
    };
    auto* held = new Held{reply_, context_};
    if (g_main_context_is_owner(g_main_context_default())) {
      Held::release(held);
    } else {
      g_idle_add(Held::release, held);
    }
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // UI thread only; a second call is ignored, as every command answers once.
  void send(const std::string& envelope_json) {
    if (sent_) return;
    sent_ = true;
    // The envelope is turned into a value in the context of the message it answers.
    JSCValue* v = jsc_value_new_from_json(context_, envelope_json.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

Reply refusal(std::string text) {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = std::move(text);
  return r;
}

bool from_our_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // A view with no URI yet is not our page either.
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  // Messages from any other page get no slot and no answer here.
  if (!from_our_page(bridge->view())) return FALSE;
  auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(message));
  // Held weakly: once the outbox is gone the answer is dropped, and the slot is still released
  // when the Answer is destroyed.
  std::weak_ptr<Outbox> outbox = bridge->outbox();
  Answer answer = [outbox, slot](Reply r) {
    std::string text = envelope(r);
    if (auto box = outbox.lock()) box->answer([slot, text = std::move(text)] { slot->send(text); });
  };
  // Malformed messages are answered at once with a refusal envelope, so the page's promise still
  // resolves.
  if (!jsc_value_is_object(message)) {
    answer(refusal("a command must be an object with cmd and args"));
    return TRUE;
  }
  JSCValue* c = jsc_value_object_get_property(message, "cmd");
  std::string cmd;
  bool named = jsc_value_is_string(c);
  if (named) {
    gchar* s = jsc_value_to_string(c);
    cmd = s;
    g_free(s);
  }
  g_object_unref(c);
  if (!named) {
    answer(refusal("a command must name itself in cmd"));
    return TRUE;
  }
  nlohmann::json args = nlohmann::json::object();
  JSCValue* a = jsc_value_object_get_property(message, "args");
  // Absent args mean {}; a failed conversion or parse leaves null, which the object check below
  // refuses.
  if (!jsc_value_is_undefined(a)) {
    gchar* json = jsc_value_to_json(a, 0);
    try {
      args = json ? nlohmann::json::parse(json) : nlohmann::json();
    } catch (const std::exception&) {
      args = nullptr;
    }
    g_free(json);
  }
  g_object_unref(a);
  if (!args.is_object()) {
    answer(refusal("the arguments of " + cmd + " must be an object"));
    return TRUE;
  }
  bridge->handle(cmd, args, std::move(answer));
  return TRUE;
}

struct Delivery {
  std::function<void()> done;
};

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  GError* err = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(view), result, &err)) {
    g_object_unref(v);
  }
  // A page without a receiver (still loading, or not ours) loses the batch, as a closed
  // channel would.
  g_clear_error(&err);
  // done is taken out before the Delivery is freed and is called whether or not the script
  // succeeded.
  auto done = std::move(d->done);
  delete d;
  done();
}

}  // namespace

std::shared_ptr<Outbox> Bridge::make_outbox(WebKitWebView* view) {
  // wake needs the outbox, but the outbox is built with wake, so the holder is filled afterwards
  // and keeps only a weak reference, and the Outbox does not keep itself alive.
  auto holder = std::make_shared<std::weak_ptr<Outbox>>();
  auto deliver = [view](std::string batch, std::function<void()> done) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    // The batch is passed as the argument named batch, so its text never becomes script source.
    webkit_web_view_call_async_javascript_function(
        view, "window.__platterhand.deliver(JSON.parse(batch));", -1, g_variant_builder_end(&b),
        nullptr, nullptr, nullptr, on_delivered, new Delivery{std::move(done)});
  };
  auto wake = [holder] {
    // Each wake gets its own weak copy, freed by the destroy function after the idle source runs;
    // drain runs only if the outbox still exists.
    auto* weak = new std::weak_ptr<Outbox>(*holder);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          if (auto box = static_cast<std::weak_ptr<Outbox>*>(p)->lock()) box->drain();
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<Outbox>*>(p); });
  };
  auto box = std::make_shared<Outbox>(deliver, wake);
  *holder = box;
  return box;
}

Bridge::Bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandSink commands,
               std::shared_ptr<Outbox> outbox, Extras& extras)
    : content_(content), view_(view), commands_(std::move(commands)), outbox_(std::move(outbox)),
      extras_(extras) {
  // The detail after "::" limits the signal to messages for this handler name.
  std::string signal = "script-message-with-reply-received::" + std::string(kHandlerName);
  handler_id_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(kHandlerName).c_str(), nullptr);
}

Bridge::~Bridge() {
  webkit_user_content_manager_unregister_script_message_handler(
      content_, std::string(kHandlerName).c_str());
  if (g_signal_handler_is_connected(content_, handler_id_)) {
    g_signal_handler_disconnect(content_, handler_id_);
  }
}

MakeChannel Bridge::channels() const {
  std::weak_ptr<Outbox> outbox = outbox_;
  return [outbox](std::uint64_t id) -> ChannelSink {
    // Each sink holds the outbox weakly and drops its messages once the outbox is gone.
    return [outbox, id](const nlohmann::ordered_json& message) {
      if (auto box = outbox.lock()) box->send(id, compact(message));
    };
  };
}

void Bridge::handle(std::string_view cmd, const nlohmann::json& args, Answer answer) {
  // Commands with this prefix go only to the extras, never to the command sink.
  if (cmd.starts_with("shell_")) {
    extras_.run(cmd, args, std::move(answer));
    return;
  }
  // Any exception is swallowed so it cannot escape into the GLib callback.
  try {
    commands_(cmd, args, channels(), std::move(answer));
  } catch (...) {
    // The command layer answers its own failures; this only keeps the main loop alive.
  }
}

}  // namespace app::shell
