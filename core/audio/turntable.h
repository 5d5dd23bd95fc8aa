// The groove noise of a record side and the turntable's own sounds at its edges: how loud and how
// steady the side's groove sounds, and which sounds beside the music are the arm lifting off, the
// needle dropping or hands on the arm. Pure measurements over the 10 ms loudness envelope; the
// music span's decisions (trim.h) are built on them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "core/audio/trim.h"

namespace core::audio::turntable {

using core::audio::Envelope;
using core::audio::gaps::Levels;
using core::audio::trim::Windows;

// ---- Stretches of the envelope ----

// Window count of a duration: round(secs / w), halves away from zero, saturating.
std::size_t windows(double secs, double w);
std::size_t add_sat(std::size_t a, std::size_t b);
std::size_t sub_sat(std::size_t a, std::size_t b);

// Median of the levels of windows [a, b), clipped to the envelope; nothing for an empty range.
std::optional<float> median(const Envelope& env, std::size_t a, std::size_t b);
// True when the median of [a, b) exists and lies below `limit`, or at least at it.
bool median_below(const Envelope& env, std::size_t a, std::size_t b, float limit);
bool median_at_least(const Envelope& env, std::size_t a, std::size_t b, float limit);

// How far the level of [a, b) moves: the spread (10th to 90th percentile) of its quarter-second
// medians. Played music swells and ebbs over quarter seconds; groove noise hardly does, its
// crackle lost in the medians. Nothing for less than two quarter seconds. The same over medians
// `secs` long: soft notes struck a few tenths apart hardly move a quarter second's median.
std::optional<float> movement(const Envelope& env, std::size_t a, std::size_t b, double secs = 0.25);
// How far the level of [a, b) flutters from one tenth of a second to the next, apart from a swell
// that rises and falls over many of them (a warped record's, once a revolution): at least about
// `movement` for noise whose stretches move apart from each other, far less for a slow swell.
// A fast swell (a warp at 45 rpm or over) bends between neighbouring tenths as far as the noise
// flutters: the swell fitted to them (a sinusoid at kSlowestWarp to kFastestWarp Hz) is then
// taken away first, where it bends more than kSwellBends times as far as what is left and two of
// its turns fit within [a, b).
// Nothing for less than four tenths.
std::optional<float> jitter(const Envelope& env, std::size_t a, std::size_t b);
// The rates a warp swells at: once a turn at 33 1/3 rpm, turning a little slow, to twice a turn
// at 78 rpm turning fast.
inline constexpr double kSlowestWarp = 0.4;
inline constexpr double kFastestWarp = 2.8;
// An unwarped groove's tenths leave a fitted swell bending well under what is left of them. A
// warped groove's quietest two seconds may yet hold a soft note's attack or a crest that stands
// out of the swell, which lifts what is left: half as far again as that is enough.
inline constexpr float kSwellBends = 1.5f;

// ---- The side's groove noise ----

// How far above the noise floor lead-in groove noise may lie.
inline constexpr float kNearFloor = 6.0f;
// How far under the side's own groove noise a stretch may lie and still be taken for it. The
// motor and preamp before the stylus lands, or another pressing in a take of a whole album, lie
// 3 dB and more under it; the seconds of one groove's noise lie well within a decibel of each
// other.
inline constexpr float kOwnNoise = 2.0f;
inline constexpr float kOneNoise = 1.0f;
// A warped record's groove comes back over its usual level within this long, once a turn (a
// revolution at 33 1/3 rpm; 1.33 s at 45, 0.77 s at 78).
inline constexpr double kWarpDip = 1.8;
// Seconds of one noise it takes to be the side's groove rather than a stretch of another noise.
inline constexpr std::size_t kGrooveSeconds = 4;
// Groove noise lies within this many dB under the music, even on a quiet pressing (-70 dB under
// music at -16); digital silence and the near silence of a preamp with no record playing lie
// further down.
inline constexpr float kGrooveUnderMusic = 60.0f;
// How far the level of a quiet stretch must be exceeded for a sound to stand over it: at least
// kLeastOver dB, and twice as far as the stretch's own quarter seconds move (a warped record's
// swell, dense crackle).
inline constexpr float kLeastOver = 2.0f;

float over_margin(float movement);

// A stretch of the side's own noise: its level, how far its quarter seconds move, and how far
// they move apart from a slow swell (`jitter`), how far its tenths of a second move, and how far
// its loudest quarter second stands over its level (a warp's crest).
struct Noise {
  float level = 0;
  float movement = 0;
  float jitter = 0;
  float tenths = 0;
  float crest = 0;
  // On a warped groove: how far its own windows step up at the most over its quietest 2 s, as
  // attack_over_swell measures a note's attack.
  std::optional<float> steps;
  // Where a fast swell bends between neighbouring tenths of a second (jitter): its turn
  // (seconds), which attack_at measures a note's attack over.
  std::optional<double> turn;
};

// How far a slow swell (a warped record's, once a turn) lifts the noise's quarter seconds over its
// level: half its movement where that and over_margin of its jitter come to less than
// over_margin of its movement; else 0 (the noise moves apart from one tenth to the next).
float swell(Noise noise);
// How far a sound must stand over the noise's level to be heard over it: over the swell's top by
// over_margin of its jitter on a swelling noise, else over_margin of its movement.
float over_margin(Noise noise);

// The side's own groove noise in windows [lo, hi): the quietest level at which at least
// kGrooveSeconds of its seconds lie within kOneNoise dB, counting only seconds well under the
// music (typical - 20 dB) that are not near silence nor further under the floor than lead-in
// groove lies (the preamp alone, which the floor leaves out); the median of those seconds. Lead-in,
// gaps and run-out hold many seconds of it; a few seconds of a quieter noise do not make it, and
// a faint intro, which moves, spreads its seconds too wide. Nothing without such seconds.
std::optional<float> groove_level(const Envelope& env, const Levels& levels, std::size_t lo,
                                  std::size_t hi);
// The same on a loud surface (shellac, a worn pressing), whose groove lies less than 20 dB under
// the music: the seconds counted are those that lie quiet (three quarters of their windows in
// `quiet`) and are not near silence. Played music hardly holds four quiet seconds within a
// decibel of each other; lead-in, gaps and run-out do.
std::optional<float> loud_groove_level(const Envelope& env, const Levels& levels,
                                       const std::vector<bool>& quiet, std::size_t lo,
                                       std::size_t hi);

// A run-out's own groove, which a worn pressing may play louder than the groove before the music:
// the quietest level at which at least kGrooveSeconds of the seconds of [lo, hi) lie within
// kOneNoise dB, counting only seconds no quieter than `quietest` (the side's own noise) and under
// the music (typical - 10 dB), whose quiet passages it never reaches. Nothing without such seconds.
std::optional<float> run_out_level(const Envelope& env, const Levels& levels, float quietest,
                                   std::size_t lo, std::size_t hi);

// How far under the music's typical level a worn run-out's steady noise lies at the least.
inline constexpr float kRunOutUnderMusic = 6.0f;
// A worn run-out may play louder than the groove the music dies into and start only a while after
// the music has sunk into that groove (a fade or a reverb tail dies out over it first). With no
// swish to tell it by its turn, it is told by how it runs on: from where the level last steps up
// out of the groove at `groove` (a tenth of a second under it by less than kOwnNoise), each second
// lies within kOneNoise of the run-out's level (its first kGrooveSeconds' median), for
// kGrooveSeconds at least and on up to where the groove was last heard (no further under it than
// kOffRecord; the stylus off the record or the recording's end) but for the arm lifting off
// (kLiftSecs and a second); that level stands two kOwnNoise or more over the groove and
// kRunOutUnderMusic or more under the music. Played music moves and dies away; the run-out runs
// on unchanged until the stylus leaves it. The run-out from that step, after `from`, to where the
// groove was last heard; nothing where [from, hi) does not end so. On a warped record (`swells`,
// how far the groove's swell lifts it: `swell`) the run-out swells as far, its troughs ebbing down
// to the groove once a turn: the step is told by a tenth under kOwnNoise less that swell over the
// groove, and the run-out's seconds lie within kOneNoise and that swell of its level. A run-out
// whose troughs never ebb down to the groove may start right where the music stops: the step is
// then where the music, held at its level (kRunOutUnderMusic under the typical, and far over the
// run-out's swell) over the quarter second before it, falls into that swell at once; a fade or a
// tail does not.
std::optional<Windows> louder_run_out_from(const Envelope& env, const Levels& levels, float groove,
                                           std::size_t from, std::size_t hi, float swells = 0);

// Stretches quieter than this are not the side's own noise: digital silence, near silence, or
// another noise quieter than the side's groove.
float not_own_noise(const Levels& levels, std::optional<float> groove);

// The side's own noise in windows [lo, hi): its quietest 2 s (stretches under `quietest` left
// aside) and how far that moves. Nothing when the range holds no such stretch.
// `warped` tells a warped record's groove from another noise: its quarter seconds dip under
// `quietest` once a turn, never kOwnNoise + kOffRecord under the stretch's level and never for a
// whole turn (kWarpDip), where silence lies further down and another noise lies under it for
// seconds; and a stretch rising as far over its own level (into the music, a thump) is no groove
// either. Its jitter is then measured, so that
// over_margin sees the swell. Without it, any quarter second under `quietest` leaves the stretch
// aside, and the jitter is the movement (no swell is told).
std::optional<Noise> quietest_noise(const Envelope& env, std::size_t lo, std::size_t hi,
                                    float quietest, bool warped = false);

// ---- A note's attack ----

// A note steps up out of the groove within a few hundredths of a second, where a warp's swell
// rises as smoothly as it falls, over a quarter of a turn, and a crackle holds for a window.
inline constexpr double kStrike = 0.06;
inline constexpr double kStrikeHold = 0.1;

// How far window i steps up as a note's attack does: the level over the kStrike after it against
// that of the kStrike before it, beyond what that was rising already, and the level over the
// kStrikeHold after it as far. Callers keep i at least two kStrikeHold in and kStrikeHold short
// of the envelope's end.
float attack_rise(const Envelope& env, std::size_t i);
// The same over a warped groove's swell: a note struck as the swell falls steps up out of where
// the swell was heading, not out of where it was. Where the level falls steadily over the three
// kStrike before i, that fall is credited as a rise is charged (over the kStrikeHold, as far as
// the middle of that span lies on).
float attack_over_swell(const Envelope& env, std::size_t i);
// The same over a fast swell (`noise.turn` set), which bends a step as far as a note's attack:
// the level over the kStrike after i against that of the kStrike before it, and the level over
// the kStrikeHold after it as far, each beyond how far the swell stepped so in the turns before,
// where it stood as it stands at i: the further up of its steps in the two nearest of the
// kTurnsBack turns before that hold the groove alone (within its dips and crests, from `from`
// on; a sound dying away in the groove steps down further than the swell does). -infinity where
// fewer than `least_turns` such turns (two, unless the caller tells the step apart otherwise) lie
// in reach.
inline constexpr std::size_t kTurnsBack = 4;
float attack_over_turn(const Envelope& env, const Noise& noise, std::size_t i, std::size_t from,
                       std::size_t least_turns = 2);
// How far window i steps up as a note's attack over `noise`: attack_over_turn where a fast swell
// was found (`Noise::turn`), attack_over_swell where the groove's
// own steps over its swell were measured (`Noise::steps`, a warped groove), else attack_rise.
float attack_at(const Envelope& env, const Noise& noise, std::size_t i);
// How far a note's attack (attack_at) must step up to be told from `noise`: past its jitter (the
// groove's own flutter from one tenth of a second to the next) by `over`, at least kLeastOver. A
// fast warp bends its swell between neighbouring tenths of a second, which lifts the jitter over
// the groove's own flutter; where the groove's own steps were measured, they bound the bar: an
// attack need step only `over_steps` further than the groove itself ever does.
float attack_bar(const Noise& noise, float over, float over_steps);
// A struck note dies away after its attack, where a warp's climb into its crest runs on: true when
// the level over the two tenths of a second after the tenth from window `at` sinks kOneNoise under
// that tenth's.
bool dies_after(const Envelope& env, std::size_t at);
// A note's attack over a warp's climb into its crest is sure where it steps kSureStep over the
// bar its noise sets, or dies away after it (dies_after): the groove's own flutter now and then
// makes the climb step just over the bar, and the climb runs on after it.
inline constexpr float kSureStep = 0.5f;

// ---- The turntable's own sounds at a side's edges ----
//
// The arm lifting off is a thump and a short rustle after which the groove noise itself stops (the
// stylus has left the record); the needle dropping, or hands on the arm, a thump where no groove
// sounds yet or any more. Played music is not steady like a rustle: it dies away into the groove
// noise, which goes on. These sounds are told by that shape and by the groove noise around them,
// never by how loud they are beside the music: on a quiet record a lift's rustle is as loud as
// the music's quiet passages.

// A window this far over the noise is a thump (the needle dropping, say), which no faint intro
// holds.
inline constexpr float kThumpOverNoise = 30.0f;
// Sounds this long at most may be the turntable's own.
inline constexpr double kTurntableSecs = 5.0;
// A thump: a window in the first kThumpSecs of a sound this far above the sound's median.
inline constexpr double kThumpSecs = 0.25;
inline constexpr float kThumpAbove = 6.0f;
inline constexpr float kThumpRest = 3.0f;
// After its opening, a sound that falls this far over its length dies away.
inline constexpr float kDiesAway = 3.0f;
// Where the stylus is off the record the level lies this far under the groove noise (a warped
// record's groove noise swells and ebbs by a few dB).
inline constexpr float kOffRecord = 6.0f;
// Quiet at or under this level is digital silence (the envelope's floor is -120 dB).
inline constexpr float kDigitalSilence = -119.0f;
// Seconds of quiet judged on either side of a sound, and the least that is judged at all.
inline constexpr double kBeside = 1.5;
inline constexpr double kLeastBeside = 0.5;

// The median level of the quiet [from, a) next to a sound that starts at a, over its last kBeside
// seconds; nothing when less than kLeastBeside seconds of it exist.
std::optional<float> quiet_before(const Envelope& env, std::size_t from, std::size_t a);
// The same for the quiet [b, to) after a sound that ends at b, over its first kBeside seconds.
std::optional<float> quiet_after(const Envelope& env, std::size_t b, std::size_t to);

// True when the sound is short enough to be the turntable's own.
bool turntable_long(const Envelope& env, Windows run);

// A thump opens the sound: a window in its first kThumpSecs this far above its median, and the
// rest of its first second no louder than the rest of it (a loud opening second of music is no
// thump).
bool opens_with_thump(const Envelope& env, Windows run);

// True when the sound, after its first kThumpSecs, falls by kDiesAway over its length: the line
// through the medians of its tenths of a second (crackle left out) slopes down that far. A sound
// too short to tell does not.
bool dies_away(const Envelope& env, Windows run);

// The groove noise around a sound, measured on either side of it.
struct Around {
  std::optional<float> before;
  std::optional<float> after;
};

// The turntable's own sound, judged against the side's groove noise at `groove` dB: a steady
// sound where no groove sounds on either side of it (hands on the arm between two sides), one
// after which the groove stops for the preamp's own noise (the arm lifting off), or one opening
// with a thump where no groove sounds on one side (the needle dropping onto the record, the arm
// lifting off it).
bool turntable_sound(const Envelope& env, Windows run, Around around, float groove);

// True when the run stands over the groove noise in the quiet [from, run.start) before it: its
// median lies over that quiet's median by the margin the quiet's own movement sets. Quiet that is
// no groove (digital silence, near silence far under the music) tells nothing: false.
bool stands_over_groove(const Envelope& env, const Levels& levels, Windows run, std::size_t from);

// Played music at a side's end: a sound dying away into the groove noise, which goes on after it.
bool dies_into_groove(const Envelope& env, Windows run, Around around);

// ---- A run-out's swish once a turn ----
//
// An eccentric run-out groove swishes under the stylus once a turn: a burst of noise over a
// fraction of the turn, alike every turn, for as long as the stylus rides the run-out. It stands
// over the run-out's own noise for a few tenths of a second at a time, enough to hold a side's
// last run together past the music. Played music may pulse at that pace (a note every 1.8 s, a
// slow heartbeat), but it fades or stops while the groove goes on; the swish runs on unchanged,
// one turn of a record's speed apart, until the groove stops or the recording ends.

// One turn of the record at 33 1/3, 45 and 78 rpm.
inline constexpr double kTurnSecs[] = {1.8, 60.0 / 45.0, 60.0 / 78.0};
// How far a turntable may turn off the record's speed: a belt-driven deck drifts by a percent or
// two, a pitch control moves it a few percent, and 78s were cut at anything from 74 to 82 rpm.
inline constexpr double kSpeedSlack = 0.06;
// How far one swish may lie from a turn after the one before, as measured (the turn itself hardly
// changes; where a burst first stands out of the noise moves by a window or two): this share of
// the turn, or kTurnJitterSecs where that is more.
inline constexpr double kTurnJitter = 0.04;
inline constexpr double kTurnJitterSecs = 0.04;
// A swish stands over the run-out for at most this share of a turn (it lasts about a fifth).
inline constexpr double kSwishShare = 0.45;
// Over a tenth of a second's median a swish stands out for kSwishBlip at least, but where it is
// faint; dense crackle for less, now and then.
inline constexpr double kSwishBlip = 0.05;
// The swishes of one run-out lie within this many dB of their median at their height.
inline constexpr float kSwishAlike = 2.0f;
// Nor is the first of them longer than the rest by more than this share of their length (and
// kSwishBlip).
inline constexpr double kSwishLonger = 0.3;
// A swish is the run-out's own noise, louder where the stylus rides the groove's eccentric side:
// no further over the run-out than this, unless that still lies under the music (typical - 10 dB).
inline constexpr float kSwishOver = 15.0f;
// The least number of swishes, a turn apart, that show a run-out swishing once a turn.
inline constexpr std::size_t kSwishTurns = 4;
// The arm lifting off takes up to this long before the groove stops: the cue lowering it onto its
// rest, the stylus rustling as it rises (the swish stops as it leaves the groove).
inline constexpr double kLiftSecs = 2.0;

// A run-out's swish: where its first burst stands at the bar; where the sound before it has sunk
// back into the noise (a window past the last one standing kOneNoise over the quietest tenth of a
// second between that sound and the swish; the swish's onset where the sound runs on into its
// rise; `from` when nothing stands out there); and the turn it keeps (seconds).
struct Swish {
  std::size_t first = 0;
  std::size_t before = 0;
  double turn = 0;
};

// The swish once a turn that [from, to) ends with, over a run-out whose noise lies at `run_out`,
// `to` being where the groove stops or the recording ends: bursts standing at `bar` (over a tenth
// of a second's median) and never at `loud`, each at most kSwishShare of a turn long and within
// kSwishAlike of their median height (the first no longer than the rest but by kSwishLonger),
// their onsets one turn apart (within kTurnJitter, the turn within kSpeedSlack of a record's), at
// least kSwishTurns of them in a row with nothing standing
// at `bar` between them but crackle (under kSwishBlip), the run-out's own noise sounding between
// them (their median no more than kOwnNoise under `run_out`), and running on to `to`: the groove
// goes on under a turn after the last of them, but for the arm lifting off just before `to`
// (kLiftSecs, or a sound at `bar` coming before the next swish is due and kTurntableSecs at most
// before `to`). The earliest such train; nothing when [from, to) does not end with one, nor
// where a sound no longer than a turn stands out where the swish before the first was due (but
// for a note that set in before that slot, out of step, and stands over the swishes' height by
// more than kSwishAlike: the music's last, dying away through it).
std::optional<Swish> once_a_turn(const Envelope& env, float run_out, float bar, float loud,
                                 std::size_t from, std::size_t to);

}  // namespace core::audio::turntable
