#include "PianoRoll.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"

namespace {

using tandrel::steps_per_beat;

constexpr double label_width = 176;
constexpr double axis_width = 34;
constexpr double roll_left = label_width + axis_width;
constexpr double right_margin = 16;
constexpr double top = 68;
constexpr double line_height = 13;
constexpr double idle_height = 26;
// The roll is about this wide, whatever the length: a beat between 3 and 48.
constexpr double roll_target = 1152;
// A picture a viewer opens and rsvg-convert turns into a PNG (cairo's limit
// is 32,767 pixels a side), of some megabytes at most: rows grow thinner
// down to the least, then lanes that do not fit are left out and named.
constexpr double max_height = 16000;
constexpr double row_height = 6;
constexpr double min_row_height = 3;
constexpr size_t max_note_shapes = 100000;

struct Note {
    double start, length;  // in beats
    int key, velocity;
};

// A controller's values over the lane, under its notes: (beat, 0 to 1).
struct Curve {
    std::string name;
    std::vector<std::pair<double, double>> points;
};
constexpr double curve_height = 14;
constexpr size_t max_curves = 4;

struct Lane {
    std::vector<Curve> curves;
    std::string name;
    std::vector<std::string> details;
    bool muted = false;
    bool loop = true;  // false: nothing to draw but its name
    std::vector<Note> notes;
    int low = 60, high = 71;
    double y = 0, height = 0;
};

std::string escape(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters are not allowed in XML.
            if (static_cast<unsigned char>(ch) >= 0x20)
                out += ch;
        }
    }
    return out;
}

std::string key_name(int key)
{
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[key % 12] + std::to_string(key / 12 - 1);
}

bool black(int key)
{
    const int k = key % 12;
    return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

std::string beats_text(double beats)
{
    return num(beats) + (beats == 1 ? " beat" : " beats");
}

std::string text(double x, double y, const std::string& what, const std::string& attributes = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + (attributes.empty() ? "" : " " + attributes) + ">" +
           escape(what) + "</text>\n";
}

std::string rect(double x, double y, double w, double h, const std::string& attributes)
{
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) + "\" " +
           attributes + "/>\n";
}

// Whole octaves, C to B, around the notes, and as many rows as the lane's
// words need beside them.
void key_range(Lane& lane, double row, double words)
{
    if (!lane.notes.empty()) {
        lane.low = lane.high = lane.notes.front().key;
        for (const Note& n : lane.notes) {
            lane.low = std::min(lane.low, n.key);
            lane.high = std::max(lane.high, n.key);
        }
        lane.low -= lane.low % 12;
        lane.high += 11 - lane.high % 12;
    }
    while ((lane.high - lane.low + 1) * row < words && (lane.high < 127 || lane.low > 0)) {
        if (lane.high < 127)
            ++lane.high;
        else
            --lane.low;
    }
}

struct Shape {
    double x0, x1;
    int key, velocity;
};

// A lane's notes as shapes: notes of a row that no pixel parts are one, so
// that a full lane stays small.
std::vector<Shape> shapes_of(Lane& lane, double beat_width)
{
    std::vector<Shape> shapes;
    std::stable_sort(lane.notes.begin(), lane.notes.end(),
                     [](const Note& a, const Note& b) { return a.key != b.key ? a.key < b.key : a.start < b.start; });
    for (size_t k = 0; k < lane.notes.size();) {
        const Note& first = lane.notes[k];
        Shape shape{roll_left + first.start * beat_width, 0, first.key, first.velocity};
        shape.x1 = shape.x0 + first.length * beat_width;
        size_t next = k + 1;
        for (; next < lane.notes.size() && lane.notes[next].key == first.key; ++next) {
            const double nx = roll_left + lane.notes[next].start * beat_width;
            if (nx >= shape.x1 + 1)
                break;
            shape.x1 = std::max(shape.x1, nx + lane.notes[next].length * beat_width);
            shape.velocity = std::max(shape.velocity, lane.notes[next].velocity);
        }
        k = next;
        shapes.push_back(shape);
    }
    return shapes;
}

double words_height(const Lane& lane)
{
    return 8 + line_height * (1 + static_cast<double>(lane.details.size()));
}

std::string draw(std::vector<Lane>& lanes, const std::string& title, const std::string& subtitle, double beats,
                 double beats_per_bar)
{
    beats = std::max(beats, 1.0);
    const double beat_width = std::clamp(roll_target / beats, 3.0, 48.0);
    const double roll_width = beat_width * beats;
    // Room for the title and the words under it, however short the loops.
    const double width = std::max(roll_left + roll_width + right_margin, 720.0);

    // The thickest rows, down to the least, that let every lane fit; then as
    // many lanes as fit.
    double row = row_height;
    auto lanes_height = [&](double r, size_t count) {
        double h = 0;
        for (size_t i = 0; i < count; ++i) {
            Lane lane = lanes[i];
            if (!lane.loop) {
                h += idle_height + 2;
                continue;
            }
            key_range(lane, r, words_height(lane));
            h += (lane.high - lane.low + 1) * r + 8 + 2 + curve_height * static_cast<double>(lane.curves.size());
        }
        return h;
    };
    while (row > min_row_height && top + lanes_height(row, lanes.size()) > max_height)
        row -= 1;
    size_t drawn = lanes.size();
    while (drawn > 0 && top + lanes_height(row, drawn) + 40 > max_height)
        --drawn;
    // Whole lanes only, as many as the shapes allow.
    std::vector<std::vector<Shape>> shapes(drawn);
    size_t total = 0;
    for (size_t i = 0; i < drawn; ++i) {
        shapes[i] = shapes_of(lanes[i], beat_width);
        if (i > 0 && total + shapes[i].size() > max_note_shapes) {
            drawn = i;
            shapes.resize(drawn);
            break;
        }
        total += shapes[i].size();
    }

    double y = top;
    for (size_t i = 0; i < drawn; ++i) {
        Lane& lane = lanes[i];
        lane.y = y;
        if (lane.loop) {
            key_range(lane, row, words_height(lane));
            lane.height = (lane.high - lane.low + 1) * row + 8 + curve_height * static_cast<double>(lane.curves.size());
        } else {
            lane.height = idle_height;
        }
        y += lane.height + 2;
    }
    const double lanes_bottom = y;
    const bool cut = drawn < lanes.size();
    const double height = lanes_bottom + (cut ? 40 : 12);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += text(8, 20, title, "font-size=\"14\" font-weight=\"bold\"");
    svg += text(8, 38, subtitle, "fill=\"#555555\"");

    // The ruler: bar numbers, as many as have room.
    const double bar_width = beat_width * beats_per_bar;
    int every = 1;
    while (bar_width * every < 28)
        every *= 2;
    const int bars = static_cast<int>(std::ceil(beats / beats_per_bar - 1e-9));
    for (int b = 0; b < bars; b += every)
        svg += text(roll_left + b * bar_width + 2, top - 8, std::to_string(b + 1), "fill=\"#555555\"");
    svg += text(roll_left - 4, top - 8, "bar", "fill=\"#999999\" text-anchor=\"end\"");

    // Lanes: the background, and the rows of the black keys a shade darker.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = lanes[i];
        svg += "<g class=\"lane\" id=\"lane-" + std::to_string(i) + "\">\n";
        svg += rect(0, lane.y, width, lane.height, std::string("fill=\"") + (i % 2 ? "#f3f3f3" : "#fafafa") + "\"");
        if (lane.loop) {
            const double rows_top = lane.y + 4;
            svg += rect(roll_left, rows_top, roll_width, (lane.high - lane.low + 1) * row,
                        lane.muted ? "fill=\"#ececec\"" : "fill=\"#f4f8fc\"");
            for (int key = lane.low; key <= lane.high; ++key) {
                const double ky = rows_top + (lane.high - key) * row;
                if (black(key))
                    svg += rect(roll_left, ky, roll_width, row, "fill=\"#e2e8ef\"");
                if (key % 12 == 0) {
                    svg += "<line x1=\"" + num(roll_left - 4) + "\" y1=\"" + num(ky + row) + "\" x2=\"" +
                           num(roll_left + roll_width) + "\" y2=\"" + num(ky + row) +
                           "\" stroke=\"#b8c2cc\" stroke-width=\"0.75\"/>\n";
                    svg += text(roll_left - 6, ky + row, key_name(key),
                                "text-anchor=\"end\" font-size=\"9\" fill=\"#667788\"");
                }
            }
        }
        svg += "</g>\n";
    }

    // Beats thin, bars strong, across every lane at once.
    const bool beat_lines = beat_width >= 6;
    for (int b = 0; b <= static_cast<int>(std::ceil(beats)); ++b) {
        const bool bar = std::fmod(b, beats_per_bar) < 1e-9;
        if (!bar && !beat_lines)
            continue;
        const double x = roll_left + std::min<double>(b, beats) * beat_width;
        svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" + num(lanes_bottom) +
               "\" stroke=\"" + (bar ? "#8899aa" : "#d5dbe1") + "\" stroke-width=\"" + (bar ? "1" : "0.5") + "\"/>\n";
    }

    // Notes: their length on their key's row, velocity as shade.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = lanes[i];
        if (!lane.loop)
            continue;
        const double rows_top = lane.y + 4;
        svg += "<g class=\"notes\" fill=\"" + std::string(lane.muted ? "#8a8a8a" : "#1f5fa8") + "\">\n";
        for (const Shape& shape : shapes[i]) {
            // A pixel's gap before the next note where there is room for it.
            const double w = std::max(shape.x1 - shape.x0 > 3 ? shape.x1 - shape.x0 - 1 : shape.x1 - shape.x0, 1.0);
            const double shade = 0.3 + 0.7 * std::min(shape.velocity, 127) / 127.0;
            svg += rect(shape.x0, rows_top + (lane.high - shape.key) * row + (row > 3 ? 0.5 : 0), w,
                        row > 3 ? row - 1 : row, "class=\"note\" fill-opacity=\"" + num(shade) + "\"");
        }
        svg += "</g>\n";
    }

    // The controllers under the notes, each a line that steps to each value.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = lanes[i];
        if (!lane.loop || lane.curves.empty())
            continue;
        double cy = lane.y + 4 + (lane.high - lane.low + 1) * row + 2;
        for (const Curve& curve : lane.curves) {
            auto level = [&](double v) { return num(cy + curve_height - 3 - v * (curve_height - 5)); };
            svg += rect(roll_left, cy, roll_width, curve_height - 1, "fill=\"#f7f3ea\"");
            svg += text(roll_left - 6, cy + curve_height - 4, curve.name,
                        "text-anchor=\"end\" font-size=\"9\" fill=\"#886644\"");
            std::string path = "M" + num(roll_left) + " " + level(curve.points.front().second);
            for (const auto& [beat, value] : curve.points)
                path += " H" + num(roll_left + std::min(beat, beats) * beat_width) + " V" + level(value);
            path += " H" + num(roll_left + roll_width);
            svg += "<path class=\"controller\" d=\"" + path +
                   "\" fill=\"none\" stroke=\"#b06a1f\" stroke-width=\"1\"/>\n";
            cy += curve_height;
        }
    }

    // The words last, over the lanes' left ends.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = lanes[i];
        const std::string grey = lane.muted || !lane.loop ? " fill=\"#888888\"" : "";
        if (!lane.loop) {
            svg += text(8, lane.y + 17, lane.name, "font-weight=\"bold\"" + grey);
            if (!lane.details.empty())
                svg += text(8 + 7.5 * static_cast<double>(lane.name.size()) + 8, lane.y + 17, lane.details.front(),
                            "fill=\"#999999\"");
            continue;
        }
        svg += text(8, lane.y + 4 + line_height, lane.name, "font-weight=\"bold\"" + grey);
        for (size_t d = 0; d < lane.details.size(); ++d)
            svg += text(8, lane.y + 4 + line_height * static_cast<double>(d + 2), lane.details[d],
                        "fill=\"#666666\" font-size=\"10\"");
    }
    if (cut) {
        const size_t left = lanes.size() - drawn;
        svg += text(8, lanes_bottom + 24,
                    std::to_string(left) + " more " + (left == 1 ? "lane" : "lanes") + " (" + lanes[drawn].name +
                        " on) not drawn: a picture holds " + num(max_height) + " points and " +
                        std::to_string(max_note_shapes) + " notes; draw one with --track",
                    "fill=\"#aa3333\"");
    }
    svg += "</svg>\n";
    return svg;
}

// A lane's controllers as curves: the bend and the pedal first, then the
// others the track holds most of, a few at most.
std::vector<Curve> curves_of(const std::vector<tandrel::MidiControl>& controls, double ticks_per_beat)
{
    struct Kind {
        int order;
        std::string name;
        double most;
    };
    auto kind_of = [](const tandrel::MidiControl& c) -> Kind {
        switch (c.status & 0xf0) {
        case 0xe0:
            return {0, "bend", 16383};
        case 0xd0:
            return {200, "pressure", 127};
        case 0xa0:
            return {300, "key pressure", 127};
        default:
            return {c.number == 64 ? 1 : 2 + c.number, c.number == 64 ? "pedal" : "cc " + std::to_string(c.number),
                    127};
        }
    };
    std::vector<std::pair<Kind, Curve>> found;
    for (const tandrel::MidiControl& c : controls) {
        const Kind kind = kind_of(c);
        auto at = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first.order == kind.order; });
        if (at == found.end()) {
            found.push_back({kind, {kind.name, {}}});
            at = found.end() - 1;
        }
        at->second.points.emplace_back(double(c.time) / ticks_per_beat, c.value / kind.most);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.order < b.first.order; });
    std::vector<Curve> curves;
    for (auto& [kind, curve] : found)
        if (curves.size() < max_curves)
            curves.push_back(std::move(curve));
    return curves;
}

std::string quantize_text(int q)
{
    static const char* const names[] = {"", "1 beat", "1/2 beat", "1/3 beat", "1/4 beat"};
    return q >= 1 && q <= 4 ? std::string("quantised to ") + names[q] : "";
}

}  // namespace

std::string piano_roll_svg(const tandrel::Tandrel& c, const std::string& title, int only)
{
    using namespace tandrel;
    ExportOptions options;
    options.muted = true;
    LoopsSnapshot snapshot;
    MidiSong song;
    std::string error;
    if (only >= 0 && !c.track(only).has_loop()) {
        snapshot = {};
    } else {
        options.track = only;
        // Two bars at least, so that short loops show their passes.
        const int64_t least = 8 * steps_per_beat;
        if (snapshot_loops(c, options, snapshot, error) && snapshot.steps > 0 && snapshot.steps < least) {
            options.repeat = static_cast<int>((least + snapshot.steps - 1) / snapshot.steps);
            snapshot_loops(c, options, snapshot, error);
        }
        if (error.size() || !snapshot_song(snapshot, song, error))
            snapshot = {};
    }
    std::vector<Lane> lanes;
    size_t next = 0;
    for (int i = 0; i < c.num_tracks(); ++i) {
        if (only >= 0 && i != only)
            continue;
        const MidiCycle& track = c.track(i);
        Lane lane;
        lane.name = "track " + std::to_string(i);
        const std::string state = *get_state_name(track.state()) ? get_state_name(track.state()) : "unknown";
        const int channel = midi_channel(c.dest(i)) + 1;
        if (next < snapshot.loops.size() && snapshot.loops[next].track == i) {
            lane.muted = snapshot.loops[next].muted;
            lane.details.push_back(state + ", loop of " + beats_text(loop_steps(track) / double(steps_per_beat)));
            lane.details.push_back("channel " + std::to_string(channel) + ", destination " + std::to_string(c.dest(i)));
            const std::string q = quantize_text(track.quantisation());
            if (!q.empty())
                lane.details.push_back(q);
            if (track.transpose() != 0)
                lane.details.push_back("transposed by " + std::string(track.transpose() > 0 ? "+" : "") +
                                       std::to_string(track.transpose()));
            for (const MidiNote& n : song.tracks[next].notes)
                lane.notes.push_back({double(n.start) / steps_per_beat, double(n.length) / steps_per_beat, n.key,
                                      n.velocity});
            lane.curves = curves_of(song.tracks[next].controls, steps_per_beat);
            ++next;
        } else {
            lane.loop = false;
            lane.details.push_back(state + ", no loop");
        }
        lanes.push_back(std::move(lane));
    }
    const double beats = double(snapshot.steps) / steps_per_beat;
    std::string subtitle = only >= 0 ? "track " + std::to_string(only) + " of " + std::to_string(c.num_tracks())
                                     : std::to_string(c.num_tracks()) + (c.num_tracks() == 1 ? " track" : " tracks") +
                                           ", " + std::to_string(snapshot.loops.size()) + " with a loop";
    if (!snapshot.loops.empty())
        subtitle += "; " + beats_text(beats) + " as they play (quantised, from the first beat of the longest loop)";
    return draw(lanes, title, subtitle, beats, 4);
}

std::string piano_roll_svg(const tandrel::MidiSong& song, const std::string& title, int only)
{
    const double tpb = song.ticks_per_beat > 0 ? song.ticks_per_beat : 24;
    std::vector<Lane> lanes;
    double beats = 0;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
        const tandrel::MidiTrack& track = song.tracks[t];
        if (track.notes.empty() || (only >= 0 && static_cast<size_t>(only) != t))
            continue;
        Lane lane;
        lane.name = track.name.empty() ? "track " + std::to_string(t + 1) : track.name;
        bool used[16] = {};
        for (const tandrel::MidiNote& n : track.notes) {
            used[n.channel & 15] = true;
            lane.notes.push_back({double(n.start) / tpb, double(n.length) / tpb, n.key, n.velocity});
        }
        std::string channels;
        int count = 0;
        for (int ch = 0; ch < 16; ++ch)
            if (used[ch]) {
                channels += (count++ ? ", " : "") + std::to_string(ch + 1);
            }
        lane.details.push_back("the file's track " + std::to_string(t + 1));
        lane.details.push_back((count == 1 ? "channel " : "channels ") + channels);
        for (size_t k = 0; k < track.texts.size() && k < 3; ++k) {
            lane.details.push_back(track.texts[k]);
            lane.muted = lane.muted || track.texts[k] == "muted";
        }
        lane.curves = curves_of(track.controls, tpb);
        beats = std::max(beats, double(track.end) / tpb);
        lanes.push_back(std::move(lane));
    }
    beats = std::ceil(beats - 1e-9);
    const double bar = song.denominator > 0 ? song.numerator * 4.0 / song.denominator : 4;
    const std::string subtitle = std::to_string(lanes.size()) + (lanes.size() == 1 ? " track" : " tracks") +
                                 " with notes, " + beats_text(beats) + ", " + std::to_string(song.numerator) + "/" +
                                 std::to_string(song.denominator) + ", " + num(song.bpm) + " BPM";
    return draw(lanes, title, subtitle, beats, bar > 0 ? bar : 4);
}
