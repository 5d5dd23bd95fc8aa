// The rules by which a side's music span is told: how its music opens out of the lead-in
// (trim_opening.cpp) and how it ends into the run-out (trim_ending.cpp), as `music_in`
// weighs them. Internal to the music span.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/audio/trim.h"
#include "core/audio/turntable.h"

namespace core::audio::trim::rules {

// The rules speak of the turntable model's measures throughout.
using namespace core::audio::turntable;

// A run at most 5 s long whose median lies more than 10 dB below typical.
bool quiet_and_short(const Envelope& env, const Levels& levels, Windows run);

// More than the noise moves: played music, however faint.
inline constexpr float kMovesMore = 1.5f;

// A quarter second this far above the noise is heard; the pauses between the phrases of a faint
// intro may sink back into the noise for this long.
inline constexpr float kHeard = 2.0f;

inline constexpr double kPhrasePause = 1.5;

inline constexpr double kRingOut = 0.5;

// True when a window of [a, b) is a thump over the groove `noise` (the needle dropping, a click).
bool thump_over(const Envelope& env, Noise noise, std::size_t a, std::size_t b);

bool thump_over(const Envelope& env, const Levels& levels, Noise noise, std::size_t a, std::size_t b);

// Where the ring-out of the last thump in [from, s) (the needle dropping, a click) has died back
// into the groove `noise`: the first tenth of a second after it whose median lies under
// kHeard over the noise, within kRingOut. `from` when no thump lies there, or when it rings on
// into what follows (which may then be music rising out of it).
std::size_t after_ring_out(const Envelope& env, const Levels& levels, Noise noise, std::size_t from,
                           std::size_t s);

inline constexpr float kGrooveIsMusic = 10.0f;

// The needle may drop so shortly before the music that the quiet between them is shorter than
// the pauses a sound run bridges: the run at `s` then opens with the drop. Where it opens with a
// thump over the groove `noise` that rings out into the groove before the sound comes back, the
// music opens where it does: the first sound after the ring-out, as it would after a longer
// lead-in. A sound that rings out so but is no thump (a soft drop, or the music's own first
// note) stays, in doubt.
struct Opening {
  std::size_t at = 0;
  bool doubtful = false;
};

Opening after_opening_thump(const Envelope& env, const Levels& levels, Noise noise,
                            const std::vector<bool>& quiet, std::size_t s, std::size_t e);

// Quarter seconds find a sound's first quarter standing over the noise; its onset may lie inside
// the quarter before, whose median the noise still sets. The onset is where the level, over a
// few windows either side, last stands at `mark` going back from `x`, no further than one quarter
// and never before `limit`.
std::size_t onset_before(const Envelope& env, float mark, std::size_t x, std::size_t limit);

// A note opens somewhere inside the window before the first one found standing over the groove,
// and the groove fills the rest of that window: it stands over the groove by less than the note's
// whole windows do. Holding half of a note that stands kHeard over the groove it stands about
// kOneNoise over it, and holding less it leaves out less than half a window. Standing that far
// over the groove `noise`, and no higher than the window after it (a crackle's stands higher),
// the window before `start` is where the note opens; never before `earliest`.
std::size_t opening_window(const Envelope& env, Noise noise, std::size_t start,
                           std::size_t earliest);

// Where a faint intro before `s` starts: the sound just before s, heard over the noise, fainter
// than the music (typical - 10 dB), with pauses of at most kPhrasePause, and no groove: it moves
// more than the noise does, over quarter seconds or over tenths (soft notes struck a few tenths
// apart stand over the groove for a tenth or three each and sink back towards it before the next,
// which hardly moves a quarter second's median), or it is as loud as the noise itself, however
// steady; sound standing over the groove that is neither is kept in doubt. Heard back into the
// ring-out of a thump (the needle dropping just before it), it opens where it stands at `heard`
// again once the ring-out has died back into the groove; where the ring-out never dies back the
// intro may have opened inside it, and is kept from where the ring-out may reach, in doubt.
// Nothing when no such sound comes before s.
inline constexpr float kAsLoud = 3.0f;

struct FaintIntro {
  std::size_t start = 0;
  bool doubtful = false;
};

// Soft notes struck a few tenths apart may stand over the groove for no quarter second's median
// and move its quarters and tenths no more than the groove does: where no quarter is heard, the
// opening is sought by its notes' attacks (notes_before).
std::optional<FaintIntro> faint_intro(const Envelope& env, const Levels& levels, Noise noise,
                                      std::size_t lo, std::size_t s);

struct WarpedIntro {
  std::size_t start = 0;
  bool doubtful = false;
  // The start may lie on the groove's climb into a crest: in doubt unless the foot of the
  // music's rise is found after it.
  bool on_climb = false;
};

// A note struck in a faint opening steps up out of what sounded before it within a window or two
// and holds a while before it dies away; a warp's swell rises into its crest as smoothly as it
// came (over a quarter of a turn, a few tenths of a second), and a crackle holds for a window. So
// a note's attack is where the level over the kStrike after a window stands over that of the
// kStrike before it, beyond what that was rising already, by more than the groove's own flutter
// from one tenth of a second to the next reaches (its jitter and kAttackOver more, at least
// kLeastOver), and the level over the kStrikeHold after it stands as far over. The warp swells
// the note with the groove under it, so the step is the same in its dips as on its crests.
inline constexpr float kAttackOver = 1.7f;

// A note need step only kOverSteps further than the groove's own steps over its swell.
inline constexpr float kOverSteps = 1.0f;

float attack_step(Noise noise);

// How far window i steps up out of the groove `noise` as a note's attack does (negative when it
// does not; nothing steps out of silence or another noise, which lie further under the groove
// than its dips, and a faint opening's note never reaches `loud`, as a thump or the music does).
float strike_at(const Envelope& env, Noise noise, float loud, std::size_t i);

// The notes struck and held in [a, b), fainter than `loud`: where each is struck, and where they
// sound, from each attack until the level over a tenth of a second sinks back under kLeastOver
// over what sounded before it, at most kPhrasePause on.
struct Struck {
  std::vector<std::size_t> onsets;
  std::vector<std::size_t> ends;  // where each onset's note stops sounding
  std::vector<bool> sounds;       // per window of [a, b)
  // Over a swell: attacks that clear the bar only with its fall credited, by kSureStep or more
  // (the groove's flutter steps just over it now and then), or over a fast swell by less than
  // kSureStep, and die away, as a soft note struck as the swell falls does, and as the groove's
  // own flutter there may.
  std::vector<std::size_t> unsure;
};

Struck struck_in(const Envelope& env, Noise noise, float loud, std::size_t a, std::size_t b);

// Soft pulses ending the music (notes, a heartbeat) are struck one after another up to its end
// and on past it, each within kPulsesApart of the one before (a slow heartbeat's beat and more);
// one note alone may be a burst of crackle on a warp's crest, and shows no pulses.
inline constexpr double kPulsesApart = 2.5;

// Where the last of the soft pulses running on past the end `a`, short of `b`, stops sounding:
// notes struck over the warped groove `warped` (struck_in, fainter than the music) from
// kPulsesApart before `a` on, each past `a` within kPulsesApart of the one before (the first of
// `a`); nothing when fewer than kLeastPulses are struck so past `a`. Before a swish once a `turn`
// (seen from where it stands at its bar) its first bursts may stand out as notes do: the last
// notes struck, kSwishTurns and more in a row a turn apart, are its own.
std::optional<std::size_t> last_struck(const Envelope& env, const Levels& levels, Noise warped,
                                       std::size_t a, std::size_t b, std::optional<double> turn);

// The warped opening before `s` told by the notes `struck` in [lo, s) (struck_in, against the
// groove's own flutter); notes further back than a phrase's pause may be chained by the stretch
// standing over the groove's turns (over_grooves_turns) where `by_turns`.
std::optional<WarpedIntro> warped_intro(const Envelope& env, const Levels& levels, Noise noise,
                                        std::size_t lo, std::size_t s, const Struck& struck,
                                        bool by_turns);

// A recording started with the stylus already on the record opens with the needle landing
// within this many seconds: on a warped record a soft drop there steps up as a note does, and an
// opening kept back to it may be that drop.
inline constexpr double kNeedleLands = 1.0;

// Soft notes struck far apart on a warped record may leave those between too soft to be told from
// the swell, and the notes found chain back to a later one than the first: a note surely struck
// (sure_notes) before the opening found, heard apart from it, after the needle has landed
// (kNeedleLands) and with no thump or quarter second at the music's level from its ring-out on,
// may be where the music opens. It is kept, and the start left in doubt.
std::optional<WarpedIntro> warped_intro(const Envelope& env, const Levels& levels, Noise noise,
                                        float flutter, std::size_t lo, std::size_t s);

// Over a fast swell (`turn` told) a note's attack is told against the swell's steps in two turns
// before it that hold the groove alone (attack_over_turn): the first notes after the needle
// drop's ring-out go untold, and an opening found at a later note may have begun with them. Where
// no attack can be told so within two turns before the opening's `start`, a note's attack is
// still told against the one turn before it that holds the groove alone (no higher than the
// swell's top and crests and kHeard): a step over the kStrike after a window, and over the
// kStrikeHold after it, beyond the swell's own steps there by as much as a note's attack over a
// fast swell surely steps (attack_step and kSureStep), to a level standing over the swell's there
// by the margin a sound needs to be heard over the swell (over_margin): a sound dying away a turn
// before steps down further than the swell, and its fall alone would pass for a step. So is a
// step that the swell's own measure (attack_over_swell, by which a slow swell's notes are told)
// tells surely, as sure_notes has it (kSureStep past its bar, and kClimbSteps), and that dies away
// after it, once the needle has landed (kNeedleLands) and short of a thump's ring-out: a soft
// note struck on a crest stands hardly further over the swell a turn before than the crest itself.
// The first window stepping up so; nothing when none does.
std::optional<std::size_t> untold_before(const Envelope& env, Noise noise, float flutter,
                                         std::size_t lo, std::size_t start);

// On a warped record a needle drop too soft to be a thump stands over the groove no further than
// a soft opening's first note struck on a crest, and the crests themselves stand over the groove's
// level about as far as such a drop still rings: against that level it would step out of no
// groove and never ring out. It is sought from the first sound over the crests (three windows at
// their median, as a crackle never holds) after `x` with no note struck before it, within
// `within` seconds, against the level the groove plays at in the quarter second before it, and
// falls back to that faster than a note dies away (fast_drop_rung_out). Its top stands kHeard
// further over that level than it rings out to: a soft note merely hovering there, its tenths
// sinking under it as the groove flutters, has no fall to ring out by. A first note can fall as
// fast, but the drop is heard apart from what follows: no note surely struck and held (struck_in
// and sure_notes, against the groove's own `flutter`: a warp's climb into a crest steps up as a
// note does) for a phrase's pause after it has rung out, or up to `s` where the music follows
// sooner, as a soft opening's notes follow each other closer. And the needle drops once: where a
// thump or a quarter second at the music's level comes before the sound, after `lo`, that was the
// drop. True when such a drop opens the sound.
bool warped_drop_at(const Envelope& env, const Levels& levels, Noise noise, float flutter,
                    std::size_t lo, std::size_t x, std::size_t s, double within);

// On a warped record the running median the music's rise is found with reaches back over the
// groove's last swell before the music: the foot `s` it finds may lie in the trough before the
// music, or on the crest before it, a turn's fraction before the music. What lies between holds
// no note struck (a soft opening's, which warped_intro keeps). Where the warp's turn is told, what
// repeats the turn before it (off_the_turn) is the groove's, however high its crests stand, and
// the music opens where the level first stands over it. Else the sound stands over the groove
// where a tenth of a second first stands over the swell's top and the groove's crests, within a
// turn of the foot; what lies before that is the groove's where the sound then opens at the
// music's level, which starts at its onset out of the swell's top (as warped_intro has it). A
// faint sound's first moments may lie lower, in a dip: where none of the tenths before its onset
// out of the groove's level stands kNearCrest over that level (a trough), it starts at that
// onset; else what lies before may be its opening, as high as the crests, and is kept, the start
// in doubt where it lies more than a quarter second before the sound stands over the crests. So
// is a climb out of the trough longer than onset_before reaches back (a quarter second): it may
// be a crest's. A note struck after the foot, before the sound stands over the crests, is where
// the music opens where nothing from the foot up to it stands kNearCrest over the groove's level:
// the foot lay on the swell's ebb into the trough the note is struck out of (a steady intro's
// first moments). Struck sooner, or after sound standing that high, it leaves the foot where it is.
// The turn's repeat is taken from a tenth of a second after the foot on: a fast swell's crest may
// lie that close before the music.
WarpedIntro warped_rise_foot(const Envelope& env, const Levels& levels, Noise noise, float flutter,
                             std::size_t lo, std::size_t s, std::size_t e);

// A swell fast enough to turn about twice a second (a warp at 45 rpm, or twice a turn) fills each
// quarter second with as much crest as trough: the quarters hardly move (less than kOwnNoise),
// and no swell is told by them, though the groove's tenths swing with it and its turn is told.
// Where what is left of the tenths once the swell is taken away flutters no more than a groove's
// own (kOneNoise; soft notes in those seconds leave more), the groove swells as far as its tenths
// move: the noise it is measured as.
Noise told_by_tenths(Noise noise);

// True when some second of the run (counted from its start, the last one maybe shorter) has its
// median at `level` or over it.
bool level_second(const Envelope& env, Windows run, float level);

// True when some second of the run lies at the music's level: typical - 10 dB or over.
bool music_level_second(const Envelope& env, const Levels& levels, Windows run);

// Seconds by which a listed last track may differ from the final sound that it is.
inline constexpr double kListedSlack = 2.0;

// A listed length may be off by this share of it (a pressing cut a little fast or slow).
inline constexpr double kListedShare = 0.02;

// Sound beside the music's edge `edge`, out to `limit` (after the end when `limit` lies past
// `edge`, before the start when it lies before it), standing over the groove `noise` by the margin
// its movement sets for at least half a second: how far out it reaches, and whether it is heard
// apart from the music (after a pause of more than kPhrasePause). A thump ends the search: what
// lies beyond it is the turntable's, and so is the sound it rings out in. Where the groove stops
// (the stylus off the record), the sound of at most kTurntableSecs next to that is the arm lifting
// off or landing. Nothing when no such sound lies beside the edge.
struct Beside {
  std::size_t reach = 0;
  bool apart = false;
  // Whether it reaches past a dip into the groove, beyond the edge's own rise or fall running on
  // out of it (which rise_in and fall_in measure).
  bool past_dip = false;
};

std::optional<Beside> faint_beside(const Envelope& env, Noise noise, std::size_t edge,
                                   std::size_t limit);

// On a warped record (the side's groove swelling by `swells`) a run-out whose measure shows no
// swell, its tenths of a second moving apart as far as the warp swells the groove, is moved by
// more than the warp (a swish once a turn over a louder run-out): the margin that movement sets
// does not tell the music's last sound from the run-out's own crests, and sound found past the
// end `e` out to `reach` may be the run-out's.
bool swish_lifted(Noise run_out, float swells, std::size_t e, std::size_t reach);

// How long a stretch of the run-out the turn is measured over.
inline constexpr double kTurnMeasure = 8.0;

// What repeats every `turn` windows in the levels `x` (a window apart): the mean of the levels
// that lie a whole number of turns apart, at each window of the turn. A swish once a record's turn
// repeats so; a warp at another pace than the record's turn falls on another point of its swell
// each turn, and what its turns leave in that mean is small.
std::vector<double> each_turn(const std::vector<double>& x, std::size_t turn);

// The run-out's warp turn (windows), and where it was measured with a swish taken away, that
// swish: what repeats every `swish_turn` windows, from window `from` on (each_turn).
struct WarpTurn {
  std::size_t turn = 0;
  std::size_t swish_turn = 0;
  std::vector<double> swish = {};
  std::size_t from = 0;
  // Where a swish was taken away, the turn first measured with it (0: none).
  std::size_t first = 0;

  // Whether the swish stands at window `i`: its shape there over the middle of its range.
  bool on_swish(std::size_t i) const {
    if (swish_turn == 0) return false;
    const auto [low, high] = std::minmax_element(swish.begin(), swish.end());
    const std::size_t k = i >= from ? (i - from) % swish_turn
                                    : (swish_turn - (from - i) % swish_turn) % swish_turn;
    return swish[k] > (*low + *high) / 2;
  }
};

// The run-out's warp turn in [lo, hi): where its tenths of a second repeat (repeats_at). A swish
// once a record's turn at another pace than the warp's repeats too, and may hide the warp's turn
// or pass for it: where the tenths repeat at no turn, or at about a record's turn (within
// kSpeedSlack), they are measured again less the swish: what repeats every record's turn
// (kTurnSecs, held three times over the stretch) shaped as a swish is (swish_shaped), at the turn
// where it stands out furthest. A lag at which what is left repeats, other than that turn, is the
// warp's; where none does, the turn first measured stands, and so it does where what is left
// repeats at about that turn and no more closely (what was taken away hid nothing: a warp at
// about the record's turn leaves a shape of its own at another record's turn).
std::optional<WarpTurn> warp_turn(const Envelope& env, std::size_t lo, std::size_t hi);

// How much of the run-out's movement over [from, to) a warp's swell once every `turn` windows
// holds: the run-out's tenths of a second folded at the turn (each point of the turn the mean of
// the turns it holds), the share of that folded level's spread its first harmonic holds. A swell
// rising and falling over the whole turn is nearly all first harmonic; a swish once a turn, a
// fifth of a turn long, spreads over many harmonics, and a warp at another pace than the swish's
// turn averages out of the fold. Nothing where fewer than two turns fit. A swell holds nearly all
// of it (0.96 and more, measured), a swish far less (0.85 at the most, on a record warped at the
// swish's own pace).
inline constexpr double kSwellShare = 0.92;

std::optional<double> swell_share(const Envelope& env, std::size_t from, std::size_t to,
                                  std::size_t turn);

// Sound after the end `e` on a warped record, out to `limit`: a tenth of a second standing
// kOverTurns over the same point of the swell one turn and two turns on (the run-out's noise
// there, swelling as it did; the loudest tenth within `slack` windows of it, where the turn is
// told no closer), for as long as such tenths follow each other within kTurnsGap (a fade plays on
// between the swell's crests; a swish once a turn, at another turn than the warp's, is heard
// apart). Where the turn was measured with a swish taken away (`warp`), a tenth on that swish is
// none of the fade's and breaks no run of them (the gap is bridged without the windows on it,
// which a swish fills for longer than kTurnsGap), and a later turn falling on it is passed over
// for the next. Where the last of them ends; nothing when none does. A fade stopping a few dB over
// the run-out stands hardly more than kOverTurns over it there: where the last tenth stands less
// than kFaintOverTurns over, its last windows may sink under the bar before the sound stops, and
// the median places the end up to half its reach early: the end keeps that much more. Where
// `unbridged` is given, it is set to where the run ended short of the first swish it bridged
// (where it ends, when it bridges none).
inline constexpr float kOverTurns = 2.0f;

std::optional<std::size_t> over_later_turns(const Envelope& env, std::size_t e, std::size_t limit,
                                            const WarpTurn& warp, std::size_t slack,
                                            std::optional<std::size_t>* unbridged = nullptr);

// How loud the run-out's crests stand, turn after turn, in [from, to): the loudest tenth of a
// second of each slowest turn of the record (a swish once a turn, or the swell's top), the middle
// of those over kTurnMeasure at most; nothing where fewer than two turns of it are heard. A single
// turn's loudest tenth may stand out of the noise by chance; the middle one stands as every turn.
std::optional<float> crests_each_turn(const Envelope& env, std::size_t from, std::size_t to);

bool louder_past_end(const Envelope& env, float groove, std::size_t e, std::size_t limit,
                     const WarpTurn* warp = nullptr);

// Whether the crest whose tenths of a second start in [a, b) comes back a turn or two of the
// record later, its loudest tenth matched within kOneNoise by a tenth within kTurnJitterSecs of
// that point (out to `limit`): a swish once a turn does, where a fade's last crest stands over
// the run-out that follows it.
bool crest_recurs(const Envelope& env, std::size_t a, std::size_t b, std::size_t limit);

// On a slowly warped record the run-out's quietest two seconds hold its troughs, and each crest of
// its swell stands over that measure for half a second or more, as a faint sound does. Sound found
// past a dip after the end `e` (faint_beside), reaching more than a slowest turn past it, with no
// note struck in it over the groove's swell (`swelling`) and standing no higher than the run-out's
// own crests after it (its loudest quarter second within kOneNoise of theirs, over kTurnMeasure at
// most and a slowest turn at least, short of `limit`), may be one of those crests.
bool swell_crest_beside(const Envelope& env, const Levels& levels, Noise swelling, std::size_t e,
                        const Beside& beside, std::size_t limit);

// Whether the crest whose tenths of a second start in [a, b) stood as loud a turn of the record
// before (within kOneNoise either way, kTurnJitterSecs about that point) and is matched a turn
// and two turns later (out to `limit`): a swish once a turn holds its height turn after turn,
// where a fade's last crest stood louder a turn before and the run-out after it falls away.
bool crest_held_each_turn(const Envelope& env, std::size_t a, std::size_t b, std::size_t limit);

// Whether the music's last second before `run_end` has faded at least half way (in dB) from the
// side's typical level down to the crest whose tenths of a second start in [a, b): a fade's last
// crests over the run-out are its own, where music stopping short at its own level is followed
// by nothing of its own so loud.
bool faded_to_crest(const Envelope& env, const Levels& levels, std::size_t run_end, std::size_t a,
                    std::size_t b);

// On a warped record a fade's last sounds rise over the run-out's swell only on the warp's crests,
// a few tenths of a second a turn: too briefly for the half second faint_beside asks. The crests
// after the end `e` (out to `limit`) whose tenth of a second stands over the run-out's `noise` by
// the margin its swell and flutter set, for kCrestSecs or more, each following the end or the
// crest before it within kCrestGap (a turn of a warp fast enough to hide a crest from a half
// second's measure), are the music's; where `each_turn` is given, only those standing over it
// too (the run-out's own crests, turn after turn). A thump or the stylus leaving the record ends
// the search. Where the last of them stops standing over it; nothing when none does. Where
// `last_from` is given, it is set to the first window of the last crest's tenths.
inline constexpr double kCrestSecs = 0.1;

// A turn of the slowest record (33 rpm): no run-out's crest a turn apart lies further apart.
inline constexpr double kSlowestTurn = kTurnSecs[0];

inline constexpr double kCrestGap = 1.0;

std::optional<std::size_t> crests_after(const Envelope& env, Noise noise, std::size_t e,
                                        std::size_t limit, std::optional<float> each_turn,
                                        std::size_t* last_from = nullptr);

// A soft note found by its quarters over the groove `level` (faint_beside) dies on past the last
// of them, for a tenth of a second or a few, before it has sunk into the groove: while each tenth
// of a second from `e` on stands more than kOneNoise over the groove and under the tenth before
// it, the end rides on (for at most kPhrasePause, short of `limit`), up to the first tenth that
// does not. A level held or rising again is no note's fall.
std::size_t after_fall(const Envelope& env, float level, std::size_t e, std::size_t limit);

// Where the stylus leaves the record for good after `from`: the first quarter second from which
// every quarter of the next two seconds (or up to `limit`, the recording's end) lies far under the
// groove at `groove`; `limit` when none does.
std::size_t groove_stops(const Envelope& env, float groove, std::size_t from, std::size_t limit);

// On a warped record (the side's groove swelling by `swells`) sound found past the end `e` over
// the run-out's measure, reaching more than a phrase's pause past it (further than a last note's
// decay) and to within kGrooveSeconds of where the run-out stops (the stylus off the record, a
// sound left out such as the arm's lift, or the recording's end: `limit`), leaves no run-out after
// it to be told from. A slow warp's turn is about as long as the 2 s the run-out's level is
// measured over, which then hold all of its swell but the top: its crests, turn after turn, stand
// over that measure as a fade's last crests do, out to where the run-out stops. Such an end is in
// doubt.
bool run_out_swallowed(const Envelope& env, float groove, float swells, std::size_t e,
                       std::size_t reach, std::size_t limit);

// A fade may stop while it still stands a few dB over the run-out's groove: it ends in a step down
// to that groove. The running medians of `gaps::fall_in` smear such a step over most of a second,
// and a played sound's windows flutter so far about its level that many sink under the 3 dB the
// walk over single windows asks, so the end stopped short of the step. Centred on a window, the
// median of a tenth of a second standing kOneNoise over the groove `level` (whose own tenths hardly
// move) still holds the sound: the end rides on from `e`, over dips of the sound's own flutter
// of up to kStepReach, to the first window where that median sinks under it, short of `limit`.
// That is a step only where the quarter second before it stands kLeastOver over the groove: a fade
// sinking into the groove passes the bar as slowly as it falls, and keeps the end it had. A sound
// so faint that its windows come within kSinksToGroove of the groove may have its last ones sink
// into it, and the median then places the step up to its own reach early: the end keeps that much
// more.
inline constexpr double kStepReach = 0.05;  // half the tenth of a second the median reads

std::size_t step_down_after(const Envelope& env, float level, std::size_t e, std::size_t limit);

// A soft note struck after the end `e`, out to `limit`, over the run-out's groove `noise`: a faint
// last note after the rest of the ending stands over the groove for a few tenths of a second only,
// too briefly for the half second faint_beside asks, yet it steps up out of the groove as a note's
// attack does (struck_in), and its first two tenths of a second stand over the groove by the
// margin the groove's own tenths set, the first one's quietest windows too (a burst of crackle
// lifts a few windows, for a tenth at most). A run-out swishing once a turn moves its tenths so
// far that neither the swish nor a note under it counts, and a burst struck a turn from another
// is left out too: the swish's own rule keeps what lies before it. The arm lifting off is struck
// as sharply, just before the groove stops or gives way to another noise, and on a loud surface
// the crackle stands as far over the groove as such a note does: nothing is sought there. Where
// the last such note stops sounding; nothing when none is struck.
std::optional<std::size_t> note_after(const Envelope& env, const Levels& levels, Noise noise,
                                      std::size_t e, std::size_t limit);

// True when the stylus is off the record somewhere in [a, b), before the groove it lands in runs
// over [b, c): a quarter second there lies as far under that groove as where a take of a whole
// album is divided (the preamp alone while the record is turned, near silence before the
// recording starts), further than a warp's troughs ever reach.
bool off_record_before(const Envelope& env, std::size_t a, std::size_t b, std::size_t c);

// How far back a music's rise measured from its first sound run reaches into its attack.
inline constexpr double kRiseReach = 0.25;

// True when some quarter second of [a, b) stands over the warped groove `noise`'s swell by the
// margin its jitter sets, as a faint opening does.
bool heard_over_swell(const Envelope& env, Noise noise, std::size_t a, std::size_t b);

}  // namespace core::audio::trim::rules
