/* A capture PCM that behaves like a sound card, for the tests: an alsa-lib I/O plugin (ioplug)
 * loaded through a test-only ALSA configuration.
 *
 * It delivers a known pattern in real time from the monotonic clock: frame f of the stream (f
 * counts frames since the first start after opening, whatever was lost since) holds, on even
 * channels, p = (f mod 2^24) - 2^23 and on odd channels -(p + 1); as S32_LE the 24-bit values sit
 * in the top three bytes (p << 8), as S16_LE the pattern is p16 = (f mod 2^16) - 2^15. A reader
 * that records it finds a lost stretch as a jump of the counter.
 *
 * Like a card it offers a fixed list of rates, one sample format and a fixed channel count,
 * honours the negotiated period and buffer sizes (its position moves a period at a time, as a
 * card's interrupts move it, and it wakes its reader once a period), and reports
 * an overrun (-EPIPE) as soon as more than the buffer is waiting; after the restart the frames
 * that were not read are gone.
 *
 * Configuration (all optional but `type`):
 *   pcm.card { type platterhand_card
 *              rates [ 44100 48000 96000 192000 ]   # the rates it takes
 *              format S32_LE                        # S16_LE or S32_LE
 *              channels 2
 *              control "/some/folder"   # files the test creates there change the card:
 *                                       #   busy   opening answers "Device or resource busy"
 *                                       #   gone   a running stream is disconnected (ENODEV)
 *                                       #   stall  the card stops delivering (no frame, no error)
 *              hold_ms 300 hold_every_ms 2000       # the reader is held up inside the read for
 *                                                   # hold_ms every hold_every_ms of audio
 *            }
 * and the plugin itself:  pcm_type.platterhand_card { lib "/path/to/this.so" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define MAX_RATES 16

typedef struct {
  snd_pcm_ioplug_t io;
  unsigned rates[MAX_RATES];
  unsigned rate_count;
  snd_pcm_format_t format;
  unsigned channels;
  char *control;
  unsigned hold_ms;
  unsigned hold_every_ms;

  int timer;               /* wakes the reader once a period */
  int have_origin;
  uint64_t origin_ns;      /* the first start: frame 0 of the pattern */
  uint64_t start_ns;       /* the current start */
  uint64_t base;           /* pattern frame of the current start */
  int stalled;
  uint64_t stalled_pos;    /* stream position when the stall began */
  uint64_t stall_ns;       /* time spent stalled since the start, excluded from the position */
  uint64_t stall_since_ns;
  uint64_t last_until_ns;  /* the time the last reported position stood for */
  uint64_t next_hold;      /* stream frame of the next hold-up */
  snd_pcm_uframes_t boundary;
} card_t;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int control_has(const card_t *card, const char *name) {
  if (!card->control) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", card->control, name);
  return access(path, F_OK) == 0;
}

/* Frames the card has captured since the current start (time spent stalled delivers nothing),
 * in whole periods as a card's interrupts report them. */
static uint64_t position(card_t *card) {
  const uint64_t now = now_ns();
  struct stat st;
  char path[4096];
  snprintf(path, sizeof path, "%s/stall", card->control ? card->control : "");
  if (card->control && stat(path, &st) == 0) {
    if (!card->stalled) {
      /* the card stalled when the switch was made, not when it was first seen */
      struct timespec real;
      clock_gettime(CLOCK_REALTIME, &real);
      const int64_t ago = ((int64_t)real.tv_sec - st.st_mtim.tv_sec) * 1000000000ll +
                          ((int64_t)real.tv_nsec - st.st_mtim.tv_nsec);
      card->stalled = 1;
      const uint64_t running = now - card->start_ns;
      card->stall_since_ns = ago <= 0 ? now : (uint64_t)ago < running ? now - (uint64_t)ago : card->start_ns;
      /* A file's time is the kernel's coarse clock, a tick or so behind: never stall before a
       * position already reported, or the position would go back and alsa-lib would take it
       * for a wrap of the whole boundary and hand out frames that never came. */
      if (card->stall_since_ns < card->last_until_ns) card->stall_since_ns = card->last_until_ns;
    }
  } else if (card->stalled) {
    card->stalled = 0;
    card->stall_ns += now - card->stall_since_ns;
  }
  const uint64_t until = card->stalled ? card->stall_since_ns : now;
  if (!card->stalled) card->last_until_ns = now;
  const uint64_t ns = until - card->start_ns - card->stall_ns;
  const uint64_t frames = (uint64_t)((unsigned __int128)ns * card->io.rate / 1000000000ull);
  const uint64_t period = card->io.period_size ? card->io.period_size : 1;
  return frames / period * period;
}

static void arm(card_t *card, int on) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on && card->io.rate > 0) {
    const uint64_t ns = (uint64_t)card->io.period_size * 1000000000ull / card->io.rate;
    spec.it_interval.tv_sec = (time_t)(ns / 1000000000ull);
    spec.it_interval.tv_nsec = (long)(ns % 1000000000ull);
    if (ns == 0) spec.it_interval.tv_nsec = 1000000;
    spec.it_value = spec.it_interval;
  }
  timerfd_settime(card->timer, 0, &spec, NULL);
}

static int card_start(snd_pcm_ioplug_t *io) {
  card_t *card = io->private_data;
  const uint64_t now = now_ns();
  if (!card->have_origin) {
    card->have_origin = 1;
    card->origin_ns = now;
  }
  card->start_ns = now;
  card->base = (uint64_t)((unsigned __int128)(now - card->origin_ns) * io->rate / 1000000000ull);
  card->stalled = 0;
  card->stall_ns = 0;
  card->last_until_ns = now;
  card->next_hold = card->hold_every_ms ? (uint64_t)card->hold_every_ms * io->rate / 1000 : UINT64_MAX;
  arm(card, 1);
  return 0;
}

static int card_stop(snd_pcm_ioplug_t *io) {
  card_t *card = io->private_data;
  arm(card, 0);
  return 0;
}

static snd_pcm_sframes_t card_pointer(snd_pcm_ioplug_t *io) {
  card_t *card = io->private_data;
  if (io->state == SND_PCM_STATE_DISCONNECTED) return (snd_pcm_sframes_t)io->hw_ptr;
  if (control_has(card, "gone")) {
    /* unplugged: the stream is disconnected (a negative answer here would read as an overrun) */
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    return (snd_pcm_sframes_t)io->hw_ptr;
  }
  if (io->state != SND_PCM_STATE_RUNNING) return (snd_pcm_sframes_t)io->hw_ptr;
  const uint64_t pos = position(card);
  if (pos > (uint64_t)io->appl_ptr + io->buffer_size) return -EPIPE;
  if (card->boundary) return (snd_pcm_sframes_t)(pos % card->boundary);
  return (snd_pcm_sframes_t)(pos % io->buffer_size);
}

static void put_frame(card_t *card, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t at,
                      uint64_t frame) {
  for (unsigned c = 0; c < card->io.channels; ++c) {
    char *addr = (char *)areas[c].addr + (areas[c].first + areas[c].step * at) / 8;
    if (card->format == SND_PCM_FORMAT_S16_LE) {
      const int32_t p = (int32_t)(frame & 0xFFFF) - 0x8000;
      const int16_t v = (int16_t)((c & 1) ? -(p + 1) : p);
      memcpy(addr, &v, sizeof v);
    } else {
      const int32_t p = (int32_t)(frame & 0xFFFFFF) - 0x800000;
      const int32_t q = (c & 1) ? -(p + 1) : p;
      const int32_t v = (int32_t)((uint32_t)q << 8);
      memcpy(addr, &v, sizeof v);
    }
  }
}

static snd_pcm_sframes_t card_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  card_t *card = io->private_data;
  const uint64_t first = (uint64_t)io->appl_ptr;
  if (first + size > card->next_hold) {
    /* the reader is held up here, as a busy machine would hold it */
    struct timespec ts = {(time_t)(card->hold_ms / 1000), (long)(card->hold_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    card->next_hold += (uint64_t)card->hold_every_ms * io->rate / 1000;
  }
  for (snd_pcm_uframes_t i = 0; i < size; ++i)
    put_frame(card, areas, offset + i, card->base + first + i);
  return (snd_pcm_sframes_t)size;
}

static int card_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
  card_t *card = io->private_data;
  snd_pcm_uframes_t b = 0;
  if (snd_pcm_sw_params_get_boundary(params, &b) == 0) card->boundary = b;
  return 0;
}

static int card_prepare(snd_pcm_ioplug_t *io) {
  card_t *card = io->private_data;
  if (control_has(card, "gone")) return -ENODEV;
  arm(card, 0);
  return 0;
}

static int card_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                             unsigned short *revents) {
  card_t *card = io->private_data;
  (void)nfds;
  *revents = 0;
  if (control_has(card, "gone") || io->state == SND_PCM_STATE_DISCONNECTED ||
      io->state == SND_PCM_STATE_XRUN) {
    *revents = POLLERR | POLLIN;
    return 0;
  }
  /* Like a card's descriptor, the timer stays readable while a period or more is waiting, so a
   * reader that fell behind is woken at once until it has caught up. */
  const uint64_t waiting = io->state == SND_PCM_STATE_RUNNING ? position(card) - (uint64_t)io->appl_ptr : 0;
  if (waiting >= io->period_size && io->period_size > 0) {
    *revents = POLLIN;
  } else if (pfd[0].revents & POLLIN) {
    uint64_t expirations = 0;
    (void)!read(card->timer, &expirations, sizeof expirations);
  }
  return 0;
}

static int card_close(snd_pcm_ioplug_t *io) {
  card_t *card = io->private_data;
  if (card->timer >= 0) close(card->timer);
  free(card->control);
  free(card);
  return 0;
}

static const snd_pcm_ioplug_callback_t card_callbacks = {
    .start = card_start,
    .stop = card_stop,
    .pointer = card_pointer,
    .transfer = card_transfer,
    .close = card_close,
    .sw_params = card_sw_params,
    .prepare = card_prepare,
    .poll_revents = card_poll_revents,
};

static int read_unsigned(snd_config_t *n, unsigned *out) {
  long v = 0;
  if (snd_config_get_integer(n, &v) < 0 || v < 0) return -EINVAL;
  *out = (unsigned)v;
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(platterhand_card) {
  (void)root;
  snd_config_iterator_t i, next;
  card_t *card = calloc(1, sizeof *card);
  if (!card) return -ENOMEM;
  card->timer = -1;
  card->format = SND_PCM_FORMAT_S32_LE;
  card->channels = 2;
  const unsigned default_rates[] = {44100, 48000, 96000, 192000};
  memcpy(card->rates, default_rates, sizeof default_rates);
  card->rate_count = 4;
  int err = 0;

  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "rates")) {
      card->rate_count = 0;
      snd_config_iterator_t j, jnext;
      snd_config_for_each(j, jnext, n) {
        unsigned r = 0;
        if (card->rate_count < MAX_RATES && read_unsigned(snd_config_iterator_entry(j), &r) == 0)
          card->rates[card->rate_count++] = r;
      }
    } else if (!strcmp(id, "format")) {
      const char *s = NULL;
      if (snd_config_get_string(n, &s) < 0) { err = -EINVAL; break; }
      card->format = snd_pcm_format_value(s);
      if (card->format != SND_PCM_FORMAT_S16_LE && card->format != SND_PCM_FORMAT_S32_LE) {
        SNDERR("platterhand_card: format %s is not S16_LE or S32_LE", s);
        err = -EINVAL;
        break;
      }
    } else if (!strcmp(id, "channels")) {
      if ((err = read_unsigned(n, &card->channels)) < 0 || card->channels == 0) { err = -EINVAL; break; }
    } else if (!strcmp(id, "control")) {
      const char *s = NULL;
      if (snd_config_get_string(n, &s) < 0) { err = -EINVAL; break; }
      card->control = strdup(s);
    } else if (!strcmp(id, "hold_ms")) {
      if ((err = read_unsigned(n, &card->hold_ms)) < 0) break;
    } else if (!strcmp(id, "hold_every_ms")) {
      if ((err = read_unsigned(n, &card->hold_every_ms)) < 0) break;
    } else {
      SNDERR("platterhand_card: unknown field %s", id);
      err = -EINVAL;
      break;
    }
  }
  if (err == 0 && stream != SND_PCM_STREAM_CAPTURE) err = -EINVAL;
  if (err == 0 && card->rate_count == 0) err = -EINVAL;
  if (err == 0 && control_has(card, "busy")) err = -EBUSY;
  if (err == 0) {
    card->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (card->timer < 0) err = -errno;
  }
  if (err < 0) {
    if (card->timer >= 0) close(card->timer);
    free(card->control);
    free(card);
    return err;
  }

  card->io.version = SND_PCM_IOPLUG_VERSION;
  card->io.name = "Platterhand test card";
  card->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  card->io.poll_fd = card->timer;
  card->io.poll_events = POLLIN;
  card->io.mmap_rw = 0;
  card->io.callback = &card_callbacks;
  card->io.private_data = card;
  err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
  if (err < 0) {
    close(card->timer);
    free(card->control);
    free(card);
    return err;
  }

  static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  const unsigned format = (unsigned)card->format;
  unsigned max_rate = 0;
  for (unsigned k = 0; k < card->rate_count; ++k)
    if (card->rates[k] > max_rate) max_rate = card->rates[k];
  const unsigned frame_bytes = card->channels * (card->format == SND_PCM_FORMAT_S16_LE ? 2 : 4);
  if ((err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_CHANNELS, card->channels,
                                             card->channels)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_RATE, card->rate_count,
                                           card->rates)) < 0 ||
      /* periods of 1 ms to 1 s at the highest rate, buffers of 2 to 1024 periods up to 4 s */
      (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                             frame_bytes * 32, frame_bytes * max_rate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                             frame_bytes * 64, frame_bytes * max_rate * 4)) < 0) {
    snd_pcm_ioplug_delete(&card->io);
    return err;
  }
  *pcmp = card->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(platterhand_card);
