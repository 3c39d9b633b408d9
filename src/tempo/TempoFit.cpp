#include "tempo/TempoFit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tandrel {

namespace {

struct Note {
    double on;
    double off;
    uint8_t key;
    uint8_t velocity;
    size_t cluster = 0;
};

// Notes struck together (a chord, give or take a hand's spread) are one onset.
constexpr double chord_ms = 35;
// An onset this near a line of the grid lies on it; human timing is some
// 10 ms either side of the beat.
constexpr double on_grid_ms = 20;
// The kernel's width: an onset further than this from the grid scores nothing.
constexpr double kernel_ms = 30;
constexpr size_t fewest_onsets = 4;
// Of the phrase's onsets, at least this share lie on the grid of a clear beat,
// with at least this weight on the lines that carry the beat.
constexpr double clear_share = 0.95;
constexpr double clear_weight = 0.62;
// The tempo a player most likely means, of a tempo and its double.
constexpr double preferred_bpm = 120;
// The notes' spacing counts for less than the tempo: sixteenths at 90 BPM
// are eighths at 180, and a player means the first more often.
constexpr double spacing_weight = 0.3;
// What an octave away from the preferred tempo costs in score.
constexpr double octave_weight = 0.25;
// What a capture half a bar from the grid's bar lines costs.
constexpr double press_weight = 0.6;
// The coarse search's step; a fit to the onsets refines the best few.
constexpr double search_step_bpm = 0.5;
constexpr size_t refined_candidates = 6;
// The search scores the first onsets only (some eight bars of eighths):
// enough to tell one beat from another, and the fit of the best then takes
// in every onset, a few passes drawing in those further on.
constexpr size_t searched_onsets = 64;
constexpr int refine_passes = 4;
// An onset this near the bar line after the loop is the next pass's first.
constexpr double next_pass_beats = 0.125;
constexpr int bar_counts[] = {1, 2, 4, 8};
// A pickup is at most this many onsets, within a beat before the one.
constexpr size_t most_pickups = 3;

// The lines of one feel inside a beat, with the weight of an onset on each:
// the beat itself, its eighth, its sixteenths (straight) or its triplets
// (swung, whose eighth is the second triplet).
struct Feel {
    int count;
    double points[5];
    double weights[5];
};
constexpr Feel feels[] = {
    {5, {0, 0.25, 0.5, 0.75, 1}, {1, 0.4, 0.75, 0.4, 1}},
    {4, {0, 1.0 / 3, 2.0 / 3, 1}, {1, 0.25, 0.85, 1}},
};

struct Cluster {
    double first;
    double sum;
    int count;
    double ms() const { return sum / count; }
};

struct Grid {
    const Feel* feel = nullptr;
    double period = 0;  // ms a beat
    double phase = 0;   // ms of a beat line
    double score = 0;   // weighted share of the onsets on the grid
    double share = 0;   // share of the onsets within on_grid_ms
    double rank = 0;    // the score less what its octave costs
    double bpm() const { return 60000 / period; }
};

// Where onset ms lies on the grid, in beats from the phase: the nearest line,
// its weight and the distance in ms.
struct Snap {
    double beat;
    double weight;
    double error_ms;
};
Snap snap(const Feel& feel, double period, double phase, double ms)
{
    const double x = (ms - phase) / period;
    const double whole = std::floor(x);
    const double within = x - whole;
    int best = 0;
    for (int i = 1; i < feel.count; ++i)
        if (std::fabs(within - feel.points[i]) < std::fabs(within - feel.points[best]))
            best = i;
    return {whole + feel.points[best], feel.weights[best], std::fabs(within - feel.points[best]) * period};
}

double kernel(double error_ms)
{
    const double r = error_ms / kernel_ms;
    return r < 1 ? 1 - r * r : 0;
}

void score(const std::vector<Cluster>& onsets, Grid& g)
{
    double sum = 0;
    size_t near = 0;
    for (const Cluster& c : onsets) {
        const Snap s = snap(*g.feel, g.period, g.phase, c.ms());
        sum += s.weight * kernel(s.error_ms);
        near += s.error_ms <= on_grid_ms;
    }
    g.score = sum / static_cast<double>(onsets.size());
    g.share = static_cast<double>(near) / static_cast<double>(onsets.size());
}

// The line through the onsets on the grid, by least squares: the period and
// phase that their human timing averages to.
void refine(const std::vector<Cluster>& onsets, Grid& g)
{
    // Each pass takes in the onsets that the last brought near the grid.
    for (int pass = 0; pass < refine_passes; ++pass) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const Cluster& c : onsets) {
            const Snap s = snap(*g.feel, g.period, g.phase, c.ms());
            if (s.error_ms > kernel_ms)
                continue;
            n += 1;
            sx += s.beat;
            sy += c.ms();
            sxx += s.beat * s.beat;
            sxy += s.beat * c.ms();
        }
        const double spread = n * sxx - sx * sx;
        if (n < 2 || spread <= 0)
            break;
        const double period = (n * sxy - sx * sy) / spread;
        if (period <= 0)
            break;
        g.phase = (sy - period * sx) / n;
        g.period = period;
    }
    score(onsets, g);
}

// How far, in octaves, the onsets' typical spacing (their geometric mean) is
// from an eighth of the grid's beat, and its tempo from the tempo players
// most often mean.
double octave_cost(const std::vector<Cluster>& onsets, double period)
{
    double logs = 0;
    for (size_t j = 1; j < onsets.size(); ++j)
        logs += std::log2((onsets[j].ms() - onsets[j - 1].ms()) / period);
    const double spacing = logs / static_cast<double>(onsets.size() - 1);
    return spacing_weight * std::fabs(spacing + 1) + std::fabs(std::log2(60000 / period / preferred_bpm));
}

// The moment the capture was asked for is the player's loop point: a grid
// whose bar lines (one through the anchor) fall far from it ranks lower.
struct Press {
    double now_ms;
    double anchor_ms;
    int beats_per_bar;
    double off_bar(double period) const
    {
        const double bar_ms = beats_per_bar * period;
        const double from_bar = std::fmod(now_ms - anchor_ms, bar_ms);
        const double within = from_bar < 0 ? from_bar + bar_ms : from_bar;
        return std::min(within, bar_ms - within) / bar_ms;
    }
};

// A straight grid twice as fast lays a tempo's eighths on its beats and its
// sixteenths on its eighths, so a tempo and its double, both in the range,
// carry the onsets alike: the better score of the two, and not the tempo's
// own, is what the slower weighs against other tempos; the octave costs
// decide between the two. (A swung eighth has no line of its own at twice
// the speed: a swung grid counts at its own.)
void rank(const std::vector<Cluster>& onsets, const Press& press, Grid& g)
{
    double carried = g.score;
    if (g.feel == &feels[0] && 2 * g.bpm() <= fastest_bpm + 0.5) {
        Grid twice{g.feel, g.period / 2, g.phase};
        score(onsets, twice);
        carried = std::max(carried, twice.score);
    }
    g.rank = carried - octave_weight * octave_cost(onsets, g.period) - press_weight * press.off_bar(g.period);
}

// Of the grids with a beat line through the anchor onset that carry every
// onset, the one of the best rank.
Grid best_grid(const std::vector<Cluster>& onsets, size_t anchor, const Press& press)
{
    // The search looks at the phrase's first onsets, its refinement at all.
    const std::vector<Cluster> head(onsets.begin(),
                                    onsets.begin() + static_cast<std::ptrdiff_t>(std::min(onsets.size(), searched_onsets)));
    std::vector<Grid> carrying;
    for (const Feel& feel : feels)
        for (double bpm = slowest_bpm; bpm <= fastest_bpm + 1e-9; bpm += search_step_bpm) {
            Grid g{&feel, 60000 / bpm, onsets[anchor].ms()};
            score(head, g);
            if (g.share < clear_share)
                continue;
            rank(head, press, g);
            carrying.push_back(g);
        }
    std::sort(carrying.begin(), carrying.end(), [](const Grid& a, const Grid& b) { return a.rank > b.rank; });
    Grid chosen;
    std::vector<Grid> tried;
    for (const Grid& candidate : carrying) {
        if (tried.size() == refined_candidates)
            break;
        bool near = false;
        for (const Grid& t : tried)
            near |= t.feel == candidate.feel && std::fabs(t.bpm() - candidate.bpm()) < 2;
        if (near)
            continue;
        tried.push_back(candidate);
        Grid g = candidate;
        refine(onsets, g);
        rank(onsets, press, g);
        if (g.bpm() < slowest_bpm - 0.05 || g.bpm() > fastest_bpm + 0.05 || g.share < clear_share)
            continue;
        if (chosen.feel == nullptr || g.rank > chosen.rank)
            chosen = g;
    }
    return chosen;
}

// Of the notes from from on, the first after the last silence (no note
// sounding, none struck) of at least gap_ms.
size_t phrase_start(const std::vector<Note>& notes, size_t from, double gap_ms)
{
    size_t start = from;
    double sounding_until = -std::numeric_limits<double>::infinity();
    for (size_t i = from; i < notes.size(); ++i) {
        if (i > from && notes[i].on - sounding_until >= gap_ms)
            start = i;
        sounding_until = std::max(sounding_until, notes[i].off);
    }
    return start;
}

std::vector<Note> pair_notes(const OnsetStore& played, double now_ms)
{
    std::vector<Note> notes;
    std::vector<size_t> held;
    notes.reserve(played.size());
    for (size_t i = 0; i < played.size(); ++i) {
        const Onset& e = played[i];
        if (e.velocity != 0) {
            held.push_back(notes.size());
            notes.push_back({e.ms, now_ms, e.key, e.velocity});
            continue;
        }
        // The earliest note-on of the key ends, as a track pairs them.
        for (auto h = held.begin(); h != held.end(); ++h)
            if (notes[*h].key == e.key) {
                notes[*h].off = e.ms;
                held.erase(h);
                break;
            }
    }
    return notes;
}

std::string refusal(size_t onsets)
{
    return "no clear beat in the " + std::to_string(onsets) + " onset" + (onsets == 1 ? "" : "s") + " played";
}

// A loop laid through one anchor onset: its grid, the beat it starts on
// and its length in beats.
struct Layout {
    Grid grid;
    double start = 0;  // in beats from the grid's phase
    int beats = 0;
    bool pickup = false;     // the onsets before start are played at the loop's end
    double start_ms = 0;
    double off_bar_ms = 0;  // from now to the nearest bar line of the loop
};

// The loop starts on the bar line through the anchor: the smallest number of
// bars that holds every onset after it, the onsets before it (within a beat)
// a pickup; or, longer than the longest loop, its last bars.
Layout lay_out(const Grid& g, const std::vector<double>& beat, size_t anchor, double now_ms, int bpb, int most_bars)
{
    Layout l;
    l.grid = g;
    l.start = beat[anchor];
    l.pickup = anchor > 0;
    const double last = *std::max_element(beat.begin(), beat.end());
    for (int bars : bar_counts)
        if (bars <= most_bars && last < l.start + bars * bpb - next_pass_beats) {
            l.beats = bars * bpb;
            break;
        }
    if (l.beats == 0) {
        l.beats = most_bars * bpb;
        l.start += bpb * std::ceil((last + next_pass_beats - l.beats - l.start) / bpb);
        l.pickup = false;
    }
    l.start_ms = g.phase + l.start * g.period;
    const double bar_ms = bpb * g.period;
    const double from_bar = std::fmod(now_ms - l.start_ms, bar_ms);
    const double within = from_bar < 0 ? from_bar + bar_ms : from_bar;
    l.off_bar_ms = std::min(within, bar_ms - within);
    return l;
}

TempoFit fit_from(std::vector<Note>& notes, size_t from, double now_ms, const StepGrid& steps)
{
    TempoFit fit;
    const int bpb = steps.beats_per_bar;
    fit.beats_per_bar = bpb;
    std::vector<Cluster> onsets;
    for (size_t i = from; i < notes.size(); ++i) {
        if (onsets.empty() || notes[i].on - onsets.back().first > chord_ms)
            onsets.push_back({notes[i].on, 0, 0});
        onsets.back().sum += notes[i].on;
        ++onsets.back().count;
        notes[i].cluster = onsets.size() - 1;
    }
    if (onsets.size() < fewest_onsets) {
        fit.refused = refusal(onsets.size()) + ": a beat needs " + std::to_string(fewest_onsets) + " at least";
        return fit;
    }
    int most_bars = 0;
    for (int bars : bar_counts)
        if (bars * bpb * steps.steps_per_beat <= steps.most_steps)
            most_bars = bars;
    if (most_bars == 0) {
        fit.refused = "a bar of " + std::to_string(bpb) + " beats is longer than the ring";
        return fit;
    }
    // The phrase's first onset is the one, unless the capture comes within a
    // sixteenth of a bar line of a loop that starts on a later onset, less
    // than a beat after the first (which is then a pickup), and not of the
    // loop that starts on the first.
    Layout chosen;
    bool chosen_near = false;
    std::vector<double> beat(onsets.size()), chosen_beat;
    for (size_t anchor = 0; anchor < onsets.size() && anchor < most_pickups + 1; ++anchor) {
        const double after_first = onsets[anchor].ms() - onsets.front().ms();
        if (after_first >= 60000 / slowest_bpm)
            break;
        Grid g = best_grid(onsets, anchor, {now_ms, onsets[anchor].ms(), bpb});
        if (g.feel == nullptr || g.score < clear_weight || after_first > g.period - on_grid_ms)
            continue;
        // A tempo to a tenth, the grid through the same anchor line.
        const double line = snap(*g.feel, g.period, g.phase, onsets[anchor].ms()).beat;
        const double line_ms = g.phase + line * g.period;
        g.period = 60000 / (std::round(g.bpm() * 10) / 10);
        g.phase = line_ms - line * g.period;
        for (size_t j = 0; j < onsets.size(); ++j) {
            const Snap s = snap(*g.feel, g.period, g.phase, onsets[j].ms());
            beat[j] = s.error_ms <= on_grid_ms ? s.beat : (onsets[j].ms() - g.phase) / g.period;
        }
        const Layout l = lay_out(g, beat, anchor, now_ms, bpb, most_bars);
        const bool near = l.off_bar_ms <= g.period / 4;
        if (chosen.grid.feel == nullptr || (near && !chosen_near)) {
            chosen = l;
            chosen_near = near;
            chosen_beat = beat;
        }
    }
    if (chosen.grid.feel == nullptr) {
        fit.refused = refusal(onsets.size());
        return fit;
    }
    const Grid& g = chosen.grid;
    const int loop_steps = chosen.beats * steps.steps_per_beat;
    fit.found = true;
    fit.bpm = std::round(g.bpm() * 10) / 10;
    fit.bars = chosen.beats / bpb;
    fit.loop_steps = loop_steps;
    fit.clarity = g.score;
    fit.start_ms = chosen.start_ms;
    // The loop plays from the next bar line, or from one a sixteenth past.
    const double bar_ms = bpb * g.period;
    const double k = std::ceil((now_ms - g.period / 4 - fit.start_ms) / bar_ms);
    fit.delay_ms = std::max(0.0, fit.start_ms + k * bar_ms - now_ms);
    const double eps = 1e-6;
    for (size_t i = from; i < notes.size(); ++i) {
        const Note& n = notes[i];
        const double b = chosen_beat[n.cluster];
        const bool before = b < chosen.start - eps;
        if (b >= chosen.start + chosen.beats - next_pass_beats || (before && !chosen.pickup))
            continue;
        double at = (n.on - fit.start_ms) / g.period;
        if (before)
            at += chosen.beats;
        const long step = std::lround(at * steps.steps_per_beat);
        const long length = std::lround((n.off - n.on) / g.period * steps.steps_per_beat);
        fit.notes.push_back({static_cast<int>(std::clamp<long>(step, 0, loop_steps - 1)), n.key, n.velocity,
                             static_cast<int>(std::clamp<long>(length, 0, loop_steps))});
    }
    std::stable_sort(fit.notes.begin(), fit.notes.end(),
                     [](const PlacedNote& a, const PlacedNote& b) { return a.step < b.step; });
    return fit;
}

}  // namespace

TempoFit fit_tempo(const OnsetStore& played, double now_ms, const StepGrid& steps)
{
    std::vector<Note> notes = pair_notes(played, now_ms);
    // A bar at the slowest tempo first; then, the tempo known, its own bar.
    const double slowest_bar_ms = steps.beats_per_bar * 60000 / slowest_bpm;
    const size_t from = phrase_start(notes, 0, slowest_bar_ms);
    TempoFit fit = fit_from(notes, from, now_ms, steps);
    if (!fit.found)
        return fit;
    const size_t later = phrase_start(notes, from, steps.beats_per_bar * 60000 / fit.bpm);
    return later == from ? fit : fit_from(notes, later, now_ms, steps);
}

}  // namespace tandrel
