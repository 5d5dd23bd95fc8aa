// What the command handlers share: the call being answered, reply makers and the way a long
// command runs its work on a worker and comes back to the UI thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/state.h"
#include "core/analysis/progress.h"

namespace app::dispatch {

Reply json_reply(nlohmann::ordered_json value);
Reply error_reply(std::string text);
Reply bytes_reply(std::vector<std::uint8_t> bytes);

// The shell's progress sink: every step goes to the page's channel through the UI thread, so it
// arrives before the command's answer; cancelled() reads the command's own flag.
class Forward final : public core::progress::Progress {
 public:
  Forward(Runtime& runtime, ChannelSink channel, CancelFlag flag)
      : runtime_(runtime), channel_(std::move(channel)), flag_(std::move(flag)) {}
  void report(core::progress::Step step) override;
  bool cancelled() override { return flag_->load(); }

 private:
  Runtime& runtime_;
  ChannelSink channel_;
  CancelFlag flag_;
};

nlohmann::ordered_json step_json(const core::progress::Step& step);

// Runs `work` on a worker of its own, then `finish` with its result on the UI thread, whose reply
// is the answer. A worker that throws is answered "the step stopped unexpectedly: {what}".
template <class Work, class Finish>
void run_async(Runtime& runtime, Answer answer, Work work, Finish finish) {
  auto shared_work = std::make_shared<Work>(std::move(work));
  auto shared_finish = std::make_shared<Finish>(std::move(finish));
  auto shared_answer = std::make_shared<Answer>(std::move(answer));
  runtime.spawn([&runtime, shared_work, shared_finish, shared_answer] {
    using T = decltype((*shared_work)());
    auto result = std::make_shared<std::optional<T>>();
    auto failure = std::make_shared<std::string>();
    try {
      result->emplace((*shared_work)());
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = "unknown failure";
    }
    runtime.post_to_ui([result, failure, shared_finish, shared_answer] {
      Reply reply;
      if (!result->has_value()) {
        reply = error_reply("the step stopped unexpectedly: " + *failure);
      } else {
        try {
          reply = (*shared_finish)(std::move(**result));
        } catch (const std::exception& e) {
          reply = error_reply(std::string("the step stopped unexpectedly: ") + e.what());
        } catch (...) {
          reply = error_reply("the step stopped unexpectedly: unknown failure");
        }
      }
      (*shared_answer)(std::move(reply));
    });
  });
}

}  // namespace app::dispatch
