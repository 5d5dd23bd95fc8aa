// The command handlers, one per page command, grouped by step in their own files.
#pragma once

#include <memory>
#include <string_view>

#include "app/args.h"
#include "app/commands.h"
#include "app/dispatch.h"
#include "app/state.h"

namespace app::handlers {

struct Call {
  std::shared_ptr<SharedApp> app;
  Runtime& runtime;
  std::string_view name;
  args::Args args;
  const MakeChannel& channels;
  Answer answer;
};

using Handler = void (*)(Call&);

// The handler of a command name; null for a name that is not a command.
Handler find(std::string_view name);

// One file per step registers its commands here.
void app_info(Call&);
void cancel(Call&);
void set_files(Call&);
void load_recordings(Call&);
void find_release(Call&);
void pick_candidate(Call&);
void get_settings(Call&);
void save_settings(Call&);
void validate_template(Call&);
void analyze(Call&);
void review_state(Call&);
void review_apply(Call&);
void review_waveform(Call&);
void review_playhead(Call&);
void review_close(Call&);
void write_defaults(Call&);
void write_tracks(Call&);
void input_devices(Call&);
void record_ready(Call&);
void record_start(Call&);
void record_status(Call&);
void record_waveform(Call&);
void record_keep(Call&);
void record_hold(Call&);
void record_stop(Call&);
void record_discard(Call&);
void record_close(Call&);

}  // namespace app::handlers
