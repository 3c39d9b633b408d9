#include "PianoRoll.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "GeneralMidi.h"

namespace {

using tandrel::steps_per_beat;

constexpr double label_width = 176;
constexpr double axis_width = 34;
// Room for the names of the drums, where a lane has them.
constexpr double drum_axis_width = 110;
// A drum lane's rows are half as high again: a row a drum, named.
constexpr double drum_row_scale = 1.5;
// Under each lane's rows, its notes' velocities as stems, as a DAW draws them.
constexpr double velocity_height = 16;
constexpr double right_margin = 16;
constexpr double top = 68;
constexpr double line_height = 13;
constexpr double idle_height = 26;
// The roll is about this wide, whatever the length: a beat between 3 and 48,
// and narrower still where 3 would pass the widest roll, so that a file whose
// notes span years draws as one of a minute, with as many lines.
constexpr double roll_target = 1152;
constexpr double max_roll_width = 16000;
// Bar lines at least this far apart, numbers this far.
constexpr double min_bar_gap = 3;
constexpr double min_label_gap = 28;
// A picture a viewer opens and rsvg-convert turns into a PNG (cairo's limit
// is 32,767 pixels a side), of some megabytes at most: rows grow thinner
// down to the least, then lanes that do not fit are left out and named.
constexpr double max_height = 16000;
constexpr double row_height = 6;
constexpr double min_row_height = 3;
constexpr size_t max_note_shapes = 100000;
// Under the velocity lane, a line a controller the lane's track moves, a few
// at most.
constexpr double curve_height = 14;
constexpr size_t max_curves = 4;

// A lane draws notes it does not own: a track of the song it was made from.
struct Lane {
    std::string name;
    std::vector<std::string> details;
    bool muted = false;
    bool loop = true;  // false: nothing to draw but its name
    const std::vector<tandrel::MidiNote>* notes = nullptr;
    const std::vector<tandrel::MidiControl>* controls = nullptr;  // in time order
    double ticks_per_beat = tandrel::steps_per_beat;
    bool drums = false;  // channel 10: a row for each drum it plays, named by the General MIDI map
};

// The lanes of a picture, made one at a time: a picture of 65,535 tracks
// holds a few hundred, and only those are ever made whole.
struct Lanes {
    size_t count = 0;
    std::function<Lane(size_t)> make;
};

// Where a lane's rows lie: the keys of its notes in whole octaves, C to B
// (of drums, the keys it plays), found once; the rows its words need are
// added for each row height.
struct Span {
    bool loop = false;
    bool drums = false;
    int low = 60, high = 71;
    std::bitset<128> used;
    double words = 0;
    size_t curves = 0;

    double row_height(double row) const { return drums ? row * drum_row_scale : row; }
    // The keys drawn with rows of this height, the words beside them.
    std::pair<int, int> keys(double row) const
    {
        const int have = high - low + 1;
        const int need = std::min(128, static_cast<int>(std::ceil(words / row - 1e-9)));
        int l = low, h = high;
        if (need > have) {
            const int up = std::min(need - have, 127 - h);
            h += up;
            l -= need - have - up;
        }
        return {l, h};
    }
    int rows(double row) const
    {
        if (!drums) {
            const auto [l, h] = keys(row);
            return h - l + 1;
        }
        const double r = row_height(row);
        return std::max(static_cast<int>(std::max<size_t>(used.count(), 1)),
                        static_cast<int>(std::ceil(words / r - 1e-9)));
    }
    double height(double row) const
    {
        if (!loop)
            return idle_height;
        return rows(row) * row_height(row) + 8 + velocity_height + curve_height * static_cast<double>(curves);
    }
    // The top of each key's row below the rows' top, or -1 where it has none.
    std::array<double, 128> rows_of(double row) const
    {
        std::array<double, 128> y;
        y.fill(-1);
        const double r = row_height(row);
        if (!drums) {
            const auto [l, h] = keys(row);
            for (int k = l; k <= h; ++k)
                y[static_cast<size_t>(k)] = (h - k) * r;
            return y;
        }
        // The drums from the highest key down, under the rows the words need.
        double at = (rows(row) - static_cast<double>(used.count())) * r;
        for (int k = 127; k >= 0; --k)
            if (used[static_cast<size_t>(k)]) {
                y[static_cast<size_t>(k)] = at;
                at += r;
            }
        return y;
    }
};

// A controller's kind, as a lane's line draws it: the bend and the pedal
// first, then the other controllers, then the pressures.
struct CurveKind {
    int order;
    double most;
};
CurveKind curve_kind(const tandrel::MidiControl& c)
{
    switch (c.status & 0xf0) {
    case 0xe0:
        return {0, 16383};
    case 0xd0:
        return {200, 127};
    case 0xa0:
        return {300, 127};
    default:
        return {c.number == 64 ? 1 : 2 + c.number, 127};
    }
}
std::string curve_name(int order)
{
    return order == 0 ? "bend" : order == 1 ? "pedal" : order == 200 ? "pressure" : order == 300 ? "key pressure"
                                                                                        : "cc " + std::to_string(order - 2);
}

// The kinds a lane draws, in their order: a few at most.
std::vector<int> curve_orders(const Lane& lane)
{
    std::vector<int> orders;
    if (!lane.controls || !lane.loop)
        return orders;
    std::bitset<301> seen;
    for (const tandrel::MidiControl& c : *lane.controls)
        seen.set(static_cast<size_t>(curve_kind(c).order));
    for (size_t k = 0; k < seen.size() && orders.size() < max_curves; ++k)
        if (seen[k])
            orders.push_back(static_cast<int>(k));
    return orders;
}

// A controller's values over the roll, under the lane's notes: (x, 0 to 1),
// one a pixel at most (the last value there), whatever the events.
struct Curve {
    std::string name;
    std::vector<std::pair<double, double>> points;
};
std::vector<Curve> curves_of(const Lane& lane, double beat_width)
{
    const std::vector<int> orders = curve_orders(lane);
    std::vector<Curve> curves;
    for (int order : orders)
        curves.push_back({curve_name(order), {}});
    if (curves.empty())
        return curves;
    const double scale = beat_width / lane.ticks_per_beat;
    for (const tandrel::MidiControl& c : *lane.controls) {
        const CurveKind kind = curve_kind(c);
        const auto at = std::find(orders.begin(), orders.end(), kind.order);
        if (at == orders.end())
            continue;
        auto& points = curves[static_cast<size_t>(at - orders.begin())].points;
        const double x = std::floor(double(c.time) * scale);
        if (!points.empty() && points.back().first == x)
            points.back().second = c.value / kind.most;
        else
            points.emplace_back(x, c.value / kind.most);
    }
    return curves;
}

// One line for the name and one for each detail: three details need 8 + 13 * 4 = 60.
double words_height(const Lane& lane)
{
    return 8 + line_height * (1 + static_cast<double>(lane.details.size()));
}

Span span_of(const Lane& lane)
{
    Span span;
    span.loop = lane.loop;
    span.drums = lane.drums;
    span.words = words_height(lane);
    span.curves = curve_orders(lane).size();
    if (lane.notes && !lane.notes->empty()) {
        int low = 127, high = 0;
        for (const tandrel::MidiNote& n : *lane.notes) {
            low = std::min<int>(low, n.key & 127);
            high = std::max<int>(high, n.key & 127);
            span.used.set(n.key & 127);
        }
        span.low = low - low % 12;
        // The top octave stops at G9, MIDI's last key.
        span.high = std::min(127, high + 11 - high % 12);
    }
    return span;
}

// text() passes its words through here; attributes go into the tags as they are, so they have to
// be well formed already. Working character by character keeps the & of an entity just written
// from being escaped again. The unsigned cast below matters: bytes of UTF-8 from 0x80 up could be
// negative as plain char and would be dropped with the control characters.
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

// 60 gives C4 and 0 gives C-1. A negative key would index before the table.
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
    char buf[48];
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

// y is the baseline of the words, not their top.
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

// A bar on one key's row, from x0 to x1 in picture units. Its velocity is the highest among the
// notes merged into it.
struct Shape {
    double x0, x1;
    int key, velocity;
};

// A lane's notes as shapes: notes of a row that no pixel parts are one, so
// that a full lane stays small. The notes are taken key by key in the order
// they start (a counting sort: linear in them), through order, a buffer
// the lanes share.
std::vector<Shape> shapes_of(const Lane& lane, double left, double beat_width, std::vector<uint32_t>& order)
{
    std::vector<Shape> shapes;
    if (!lane.notes)
        return shapes;
    const std::vector<tandrel::MidiNote>& notes = *lane.notes;
    std::array<size_t, 129> first{};
    for (const tandrel::MidiNote& n : notes)
        ++first[size_t(n.key & 127) + 1];
    for (size_t k = 1; k < first.size(); ++k)
        first[k] += first[k - 1];
    order.resize(notes.size());
    std::array<size_t, 128> next{};
    std::copy(first.begin(), first.end() - 1, next.begin());
    // In the order of their starts within a key, whatever the list's order.
    std::vector<uint32_t> by_start(notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
        by_start[i] = static_cast<uint32_t>(i);
    if (!std::is_sorted(notes.begin(), notes.end(),
                        [](const tandrel::MidiNote& a, const tandrel::MidiNote& b) { return a.start < b.start; }))
        std::stable_sort(by_start.begin(), by_start.end(),
                         [&notes](uint32_t a, uint32_t b) { return notes[a].start < notes[b].start; });
    for (uint32_t i : by_start)
        order[next[notes[i].key & 127]++] = i;
    by_start = {};
    const double scale = beat_width / lane.ticks_per_beat;
    for (size_t k = 0; k < order.size();) {
        const tandrel::MidiNote& head = notes[order[k]];
        Shape shape{left + double(head.start) * scale, 0, head.key, head.velocity};
        shape.x1 = shape.x0 + double(head.length) * scale;
        size_t at = k + 1;
        for (; at < order.size() && notes[order[at]].key == head.key; ++at) {
            const tandrel::MidiNote& n = notes[order[at]];
            const double nx = left + double(n.start) * scale;
            if (nx >= shape.x1 + 1)
                break;
            shape.x1 = std::max(shape.x1, nx + double(n.length) * scale);
            shape.velocity = std::max<int>(shape.velocity, n.velocity);
        }
        k = at;
        shapes.push_back(shape);
    }
    return shapes;
}

// The velocity lane's stems: for each pixel of the roll where notes start,
// the loudest of them; as many as the roll has pixels, whatever the notes.
std::vector<std::pair<double, int>> velocity_stems(const Lane& lane, double beat_width, double roll_width)
{
    std::vector<std::pair<double, int>> stems;
    if (!lane.notes || !lane.loop)
        return stems;
    std::vector<uint8_t> loudest(static_cast<size_t>(std::ceil(roll_width)) + 1, 0);
    const double scale = beat_width / lane.ticks_per_beat;
    for (const tandrel::MidiNote& n : *lane.notes) {
        const double x = std::clamp(std::floor(double(n.start) * scale), 0.0, double(loudest.size() - 1));
        uint8_t& v = loudest[static_cast<size_t>(x)];
        v = std::max<uint8_t>(v, std::min<uint8_t>(n.velocity, 127));
    }
    for (size_t x = 0; x < loudest.size(); ++x)
        if (loudest[x])
            stems.emplace_back(double(x), loudest[x]);
    return stems;
}

std::string draw(const Lanes& lanes, const std::string& title, const std::string& subtitle, double beats,
                 double beats_per_bar)
{
    beats = std::max(beats, 1.0);
    if (!(beats_per_bar > 0))
        beats_per_bar = 4;
    // Each lane's keys once, then the thickest rows, down to the least, that
    // let every lane fit; then as many lanes as fit: linear in the lanes.
    std::vector<Span> spans(lanes.count);
    bool drums = false;
    for (size_t i = 0; i < lanes.count; ++i) {
        spans[i] = span_of(lanes.make(i));
        drums = drums || (spans[i].drums && spans[i].loop);
    }
    const double roll_left = label_width + (drums ? drum_axis_width : axis_width);
    double beat_width = std::clamp(roll_target / beats, 3.0, 48.0);
    if (beat_width * beats > max_roll_width)
        beat_width = max_roll_width / beats;
    const double roll_width = beat_width * beats;
    // Room for the title and the words under it, however short the loops.
    const double width = std::max(roll_left + roll_width + right_margin, 720.0);
    auto lanes_height = [&](double r) {
        double h = 0;
        for (const Span& s : spans)
            h += s.height(r) + 2;
        return h;
    };
    double row = row_height;
    while (row > min_row_height && top + lanes_height(row) > max_height)
        row -= 1;
    size_t drawn = 0;
    for (double h = top; drawn < spans.size(); ++drawn) {
        h += spans[drawn].height(row) + 2;
        if (h + (drawn + 1 < spans.size() ? 40 : 0) > max_height)
            break;
    }
    // Whole lanes only, as many as the shapes allow.
    std::vector<Lane> made;
    std::vector<std::vector<Shape>> shapes;
    std::vector<std::vector<std::pair<double, int>>> stems;
    std::vector<std::vector<Curve>> curves;
    std::vector<uint32_t> order;
    size_t total = 0, total_stems = 0;
    for (size_t i = 0; i < drawn; ++i) {
        Lane lane = lanes.make(i);
        std::vector<Shape> s = shapes_of(lane, roll_left, beat_width, order);
        std::vector<std::pair<double, int>> v = velocity_stems(lane, beat_width, roll_width);
        if (i > 0 && (total + s.size() > max_note_shapes || total_stems + v.size() > max_note_shapes))
            break;
        total += s.size();
        total_stems += v.size();
        curves.push_back(curves_of(lane, beat_width));
        made.push_back(std::move(lane));
        shapes.push_back(std::move(s));
        stems.push_back(std::move(v));
    }
    order = {};
    drawn = made.size();

    std::vector<double> ys(drawn), heights(drawn);
    double y = top;
    for (size_t i = 0; i < drawn; ++i) {
        ys[i] = y;
        heights[i] = spans[i].height(row);
        y += heights[i] + 2;
    }
    const double lanes_bottom = y;
    const bool cut = drawn < lanes.count;
    const double height = lanes_bottom + (cut ? 40 : 12);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += text(8, 20, title, "font-size=\"14\" font-weight=\"bold\"");
    svg += text(8, 38, subtitle, "fill=\"#555555\"");

    // The ruler: bar numbers, as many as have room; bar lines, as many as
    // are apart; counted in 64 bits, since a file may span 2^60 bars.
    const double bar_width = beat_width * beats_per_bar;
    const double bars = std::ceil(beats / beats_per_bar - 1e-9);
    auto spacing = [bar_width](double gap) {
        double every = 1;
        while (bar_width * every < gap)
            every *= 2;
        return every;
    };
    // Room for the last bar's number.
    const double label_every = spacing(std::max(min_label_gap, 6.5 * static_cast<double>(num(bars).size()) + 8));
    for (double b = 0; b < bars; b += label_every)
        svg += text(roll_left + b * bar_width + 2, top - 8, num(b + 1), "fill=\"#555555\"");
    svg += text(roll_left - 4, top - 8, "bar", "fill=\"#999999\" text-anchor=\"end\"");

    // Lanes: the background, and the rows of the black keys a shade darker.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = made[i];
        svg += "<g class=\"lane\" id=\"lane-" + std::to_string(i) + "\">\n";
        svg += rect(0, ys[i], width, heights[i], std::string("fill=\"") + (i % 2 ? "#f3f3f3" : "#fafafa") + "\"");
        if (lane.loop && spans[i].drums) {
            // A row a drum, shaded in turn, named as the General MIDI map names it.
            const double rows_top = ys[i] + 4, r = spans[i].row_height(row);
            const std::array<double, 128> at = spans[i].rows_of(row);
            svg += rect(roll_left, rows_top, roll_width, spans[i].rows(row) * r,
                        lane.muted ? "fill=\"#ececec\"" : "fill=\"#f4f8fc\"");
            int nth = 0;
            for (int key = 127; key >= 0; --key) {
                if (at[static_cast<size_t>(key)] < 0)
                    continue;
                const double ky = rows_top + at[static_cast<size_t>(key)];
                if (nth++ % 2)
                    svg += rect(roll_left, ky, roll_width, r, "fill=\"#e2e8ef\"");
                if (r >= 7) {
                    const std::string name = *gm_drum_name(key) ? gm_drum_name(key) : key_name(key);
                    svg += text(roll_left - 6, ky + r - 1.5, name,
                                "text-anchor=\"end\" font-size=\"" + num(std::min(9.0, r - 1)) +
                                    "\" fill=\"#667788\" class=\"drum\"");
                }
            }
        } else if (lane.loop) {
            const auto [low, high] = spans[i].keys(row);
            const double rows_top = ys[i] + 4;
            svg += rect(roll_left, rows_top, roll_width, (high - low + 1) * row,
                        lane.muted ? "fill=\"#ececec\"" : "fill=\"#f4f8fc\"");
            for (int key = low; key <= high; ++key) {
                const double ky = rows_top + (high - key) * row;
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
    if (beat_width >= 6)
        for (double b = 0; b <= std::ceil(beats); ++b)
            if (std::fmod(b, beats_per_bar) >= 1e-9) {
                const double x = roll_left + std::min(b, beats) * beat_width;
                svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" +
                       num(lanes_bottom) + "\" stroke=\"#d5dbe1\" stroke-width=\"0.5\"/>\n";
            }
    const double bar_every = spacing(min_bar_gap);
    for (double b = 0; b <= bars; b += bar_every) {
        const double x = roll_left + std::min(b * beats_per_bar, beats) * beat_width;
        svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" + num(lanes_bottom) +
               "\" stroke=\"#8899aa\" stroke-width=\"1\"/>\n";
    }

    // Notes: their length on their key's row, velocity as shade.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = made[i];
        if (!lane.loop)
            continue;
        const std::array<double, 128> at = spans[i].rows_of(row);
        const double rows_top = ys[i] + 4, r = spans[i].row_height(row);
        const std::string colour = lane.muted ? "#8a8a8a" : "#1f5fa8";
        svg += "<g class=\"notes\" fill=\"" + colour + "\">\n";
        for (const Shape& shape : shapes[i]) {
            // A pixel's gap before the next note where there is room for it.
            const double w = std::max(shape.x1 - shape.x0 > 3 ? shape.x1 - shape.x0 - 1 : shape.x1 - shape.x0, 1.0);
            const double shade = 0.3 + 0.7 * std::min(shape.velocity, 127) / 127.0;
            svg += rect(shape.x0, rows_top + at[static_cast<size_t>(shape.key & 127)] + (r > 3 ? 0.5 : 0), w,
                        r > 3 ? r - 1 : r, "class=\"note\" fill-opacity=\"" + num(shade) + "\"");
        }
        svg += "</g>\n";
        // The velocity lane: a stem a pixel, as high as the loudest note that starts there.
        const double base = rows_top + spans[i].rows(row) * r + velocity_height - 2;
        svg += rect(roll_left, base - (velocity_height - 4), roll_width, velocity_height - 4,
                    "fill=\"#eef1f4\" class=\"velocity-lane\"");
        if (!stems[i].empty()) {
            std::string path;
            for (const auto& [x, velocity] : stems[i])
                path += "M" + num(roll_left + x + 0.5) + " " + num(base) + "v-" +
                        num((velocity_height - 4) * std::min(velocity, 127) / 127.0);
            svg += "<path class=\"velocity\" stroke=\"" + colour + "\" stroke-width=\"1\" d=\"" + path + "\"/>\n";
        }
        // Under it the controllers, each a line that steps to each value.
        double cy = rows_top + spans[i].rows(row) * r + velocity_height;
        for (const Curve& curve : curves[i]) {
            auto level = [&](double v) { return num(cy + curve_height - 3 - v * (curve_height - 5)); };
            svg += rect(roll_left, cy, roll_width, curve_height - 1, "fill=\"#f7f3ea\"");
            svg += text(roll_left - 6, cy + curve_height - 4, curve.name,
                        "text-anchor=\"end\" font-size=\"9\" fill=\"#886644\"");
            std::string path = "M" + num(roll_left) + " " + level(curve.points.front().second);
            for (const auto& [x, value] : curve.points)
                path += " H" + num(roll_left + std::min(x, roll_width)) + " V" + level(value);
            path += " H" + num(roll_left + roll_width);
            svg += "<path class=\"controller\" d=\"" + path +
                   "\" fill=\"none\" stroke=\"#b06a1f\" stroke-width=\"1\"/>\n";
            cy += curve_height;
        }
    }

    // The words last, over the lanes' left ends.
    for (size_t i = 0; i < drawn; ++i) {
        const Lane& lane = made[i];
        const std::string grey = lane.muted || !lane.loop ? " fill=\"#888888\"" : "";
        if (!lane.loop) {
            svg += text(8, ys[i] + 17, lane.name, "font-weight=\"bold\"" + grey);
            if (!lane.details.empty())
                svg += text(8 + 7.5 * static_cast<double>(lane.name.size()) + 8, ys[i] + 17, lane.details.front(),
                            "fill=\"#999999\"");
            continue;
        }
        svg += text(8, ys[i] + 4 + line_height, lane.name, "font-weight=\"bold\"" + grey);
        for (size_t d = 0; d < lane.details.size(); ++d)
            svg += text(8, ys[i] + 4 + line_height * static_cast<double>(d + 2), lane.details[d],
                        "fill=\"#666666\" font-size=\"10\"");
    }
    if (cut) {
        const size_t left = lanes.count - drawn;
        svg += text(8, lanes_bottom + 24,
                    std::to_string(left) + " more " + (left == 1 ? "lane" : "lanes") + " (" + lanes.make(drawn).name +
                        " on) not drawn: a picture holds " + num(max_height) + " points and " +
                        std::to_string(max_note_shapes) + " notes; draw one with --track",
                    "fill=\"#aa3333\"");
    }
    svg += "</svg>\n";
    return svg;
}

// Empty for values outside 1 to 4, and the caller then adds no line.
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
    // The lanes: a track each, its loop's notes those of the export's track.
    std::vector<int> tracks, exported;
    for (int i = 0, next = 0; i < c.num_tracks(); ++i) {
        if (only >= 0 && i != only)
            continue;
        tracks.push_back(i);
        const bool has = static_cast<size_t>(next) < snapshot.loops.size() && snapshot.loops[next].track == i;
        exported.push_back(has ? next++ : -1);
    }
    Lanes lanes;
    lanes.count = tracks.size();
    lanes.make = [&](size_t k) {
        const int i = tracks[k];
        const MidiCycle& track = c.track(i);
        Lane lane;
        lane.name = "track " + std::to_string(i);
        const std::string state = *get_state_name(track.state()) ? get_state_name(track.state()) : "unknown";
        const int channel = midi_channel(c.dest(i)) + 1;
        if (exported[k] >= 0) {
            const auto e = static_cast<size_t>(exported[k]);
            lane.muted = snapshot.loops[e].muted;
            lane.details.push_back(state + ", loop of " + beats_text(loop_steps(track) / double(steps_per_beat)));
            lane.details.push_back("channel " + std::to_string(channel) + ", destination " + std::to_string(c.dest(i)));
            const std::string q = quantize_text(track.quantisation());
            if (!q.empty())
                lane.details.push_back(q);
            if (track.transpose() != 0)
                lane.details.push_back("transposed by " + std::string(track.transpose() > 0 ? "+" : "") +
                                       std::to_string(track.transpose()));
            lane.notes = &song.tracks[e].notes;
            lane.controls = &song.tracks[e].controls;
            lane.ticks_per_beat = song.ticks_per_beat;
            lane.drums = channel == 10;
        } else {
            lane.loop = false;
            lane.details.push_back(state + ", no loop");
        }
        return lane;
    };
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
    // The file's ticks a beat, or one step a tick where it names none.
    const double tpb = song.ticks_per_beat > 0 ? song.ticks_per_beat : tandrel::steps_per_beat;
    std::vector<size_t> tracks;
    double beats = 0;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
        if (song.tracks[t].notes.empty() || (only >= 0 && static_cast<size_t>(only) != t))
            continue;
        tracks.push_back(t);
        beats = std::max(beats, double(song.tracks[t].end) / tpb);
    }
    Lanes lanes;
    lanes.count = tracks.size();
    lanes.make = [&](size_t k) {
        const size_t t = tracks[k];
        const tandrel::MidiTrack& track = song.tracks[t];
        Lane lane;
        lane.name = track.name.empty() ? "track " + std::to_string(t) : track.name;
        lane.notes = &track.notes;
        lane.controls = &track.controls;
        lane.ticks_per_beat = tpb;
        bool used[16] = {};
        for (const tandrel::MidiNote& n : track.notes)
            used[n.channel & 15] = true;
        std::string channels;
        int count = 0;
        for (int ch = 0; ch < 16; ++ch)
            if (used[ch]) {
                channels += (count++ ? ", " : "") + std::to_string(ch + 1);
            }
        lane.details.push_back("the file's track " + std::to_string(t));
        lane.details.push_back((count == 1 ? "channel " : "channels ") + channels);
        // Channel 10 alone is General MIDI's drums; a program names the sound.
        lane.drums = count == 1 && used[9];
        if (track.program >= 0 && !lane.drums)
            lane.details.push_back("program " + std::to_string(track.program + 1) + ": " +
                                   gm_program_name(track.program));
        for (size_t i = 0; i < track.texts.size() && i < 3; ++i) {
            lane.details.push_back(track.texts[i]);
            lane.muted = lane.muted || track.texts[i] == "muted";
        }
        return lane;
    };
    beats = std::ceil(beats - 1e-9);
    // As long as an import of it would be, where a track holds it; the
    // looper's own export is as long as its loops fill.
    if (tandrel::marked_parts(song).empty()) {
        tandrel::Clip clip;
        std::string error;
        tandrel::ClipSource source;
        source.track = only;
        if (tandrel::source_clip(song, source, tandrel::ring_beats, clip, error))
            beats = clip.beats;
    }
    const double bar = song.denominator > 0 ? song.numerator * 4.0 / song.denominator : 4;
    const std::string subtitle = std::to_string(lanes.count) + (lanes.count == 1 ? " track" : " tracks") +
                                 " with notes, " + beats_text(beats) + ", " + std::to_string(song.numerator) + "/" +
                                 std::to_string(song.denominator) + ", " + num(song.bpm) + " BPM";
    return draw(lanes, title, subtitle, beats, bar > 0 ? bar : 4);
}
