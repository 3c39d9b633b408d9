#include "PianoRoll.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MidiCycle.h"
#include "midifile/MidiLoops.h"
#include "core/Tandrel.h"

namespace {

constexpr int label_width = 120;
constexpr int top = 44;
constexpr int right_margin = 16;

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

}  // namespace

std::string piano_roll_svg(const tandrel::Tandrel& c, const std::string& title)
{
    using namespace tandrel;
    struct Lane {
        const MidiCycle* track;
        std::vector<LoopNote> notes;
        int steps = 0, low = 60, high = 72, y = 0, height = 0;
    };
    std::vector<Lane> lanes;
    int widest = steps_per_beat * 8;  // two bars at least, so that short loops show their passes
    for (int i = 0; i < c.num_tracks(); ++i) {
        const MidiCycle& track = c.track(i);
        Lane lane{&track, loop_notes(track)};
        if (has_loop(track)) {
            lane.steps = loop_steps(track);
            widest = std::max(widest, lane.steps);
        }
        if (!lane.notes.empty()) {
            lane.low = lane.high = lane.notes.front().event.note;
            for (const LoopNote& n : lane.notes) {
                lane.low = std::min<int>(lane.low, n.event.note);
                lane.high = std::max<int>(lane.high, n.event.note);
            }
        }
        lanes.push_back(std::move(lane));
    }
    const int beats = (widest + steps_per_beat - 1) / steps_per_beat;
    // A beat as wide as fits 960 points, between 12 and 48.
    const double beat_width = std::clamp(960.0 / beats, 12.0, 48.0);
    const double step_width = beat_width / steps_per_beat;
    const double roll_width = beat_width * beats;
    const double width = label_width + roll_width + right_margin;

    int y = top;
    for (Lane& lane : lanes) {
        const int rows = lane.high - lane.low + 1;
        lane.height = lane.notes.empty() ? 36 : std::max(36, std::min(rows * 6, 120) + 8);
        lane.y = y;
        y += lane.height + 4;
    }
    const int height = y + 12;

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + num(width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text x=\"8\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" + escape(title) + "</text>\n";
    for (int b = 0; b < beats; b += 4)
        svg += "<text x=\"" + num(label_width + b * beat_width + 2) + "\" y=\"" + std::to_string(top - 6) +
               "\" fill=\"#555555\">bar " + std::to_string(b / 4 + 1) + "</text>\n";

    for (size_t i = 0; i < lanes.size(); ++i) {
        const Lane& lane = lanes[i];
        const MidiCycle& track = *lane.track;
        const bool muted = track.state() == Muted;
        svg += "<g class=\"lane\" id=\"track-" + std::to_string(i) + "\">\n";
        svg += "<rect x=\"0\" y=\"" + std::to_string(lane.y) + "\" width=\"" + num(width) + "\" height=\"" +
               std::to_string(lane.height) + "\" fill=\"" + (i % 2 ? "#f4f4f4" : "#fafafa") + "\"/>\n";
        if (lane.steps > 0)
            svg += "<rect x=\"" + std::to_string(label_width) + "\" y=\"" + std::to_string(lane.y) +
                   "\" width=\"" + num(lane.steps * step_width) + "\" height=\"" +
                   std::to_string(lane.height) + "\" fill=\"" + (muted ? "#e6e6e6" : "#e3edf7") + "\"/>\n";
        svg += "<text x=\"8\" y=\"" + std::to_string(lane.y + 15) + "\" font-weight=\"bold\"" +
               (muted ? " fill=\"#888888\"" : "") + ">track " + std::to_string(i) + "</text>\n";
        std::string detail = *get_state_name(track.state()) ? get_state_name(track.state()) : get_state_name(Idle);
        if (lane.steps > 0)
            detail += ", " + num(double(lane.steps) / steps_per_beat) +
                      (lane.steps == steps_per_beat ? " beat" : " beats");
        svg += "<text x=\"8\" y=\"" + std::to_string(lane.y + 29) + "\" fill=\"#666666\" font-size=\"11\">" +
               detail + "</text>\n";
        // Beats thin, bars strong.
        for (int b = 0; b <= beats; ++b)
            svg += "<line x1=\"" + num(label_width + b * beat_width) + "\" y1=\"" + std::to_string(lane.y) +
                   "\" x2=\"" + num(label_width + b * beat_width) + "\" y2=\"" +
                   std::to_string(lane.y + lane.height) + "\" stroke=\"" + (b % 4 ? "#dddddd" : "#999999") +
                   "\" stroke-width=\"" + (b % 4 ? "0.5" : "1") + "\"/>\n";
        if (!lane.notes.empty()) {
            const int rows = lane.high - lane.low + 1;
            const double row = std::min(8.0, double(lane.height - 8) / rows);
            const double base = lane.y + (lane.height - row * rows) / 2;
            svg += "<text x=\"" + std::to_string(label_width - 4) + "\" y=\"" +
                   std::to_string(lane.y + lane.height - 4) +
                   "\" text-anchor=\"end\" fill=\"#888888\" font-size=\"9\">" + key_name(lane.low) +
                   (rows > 1 ? "–" + key_name(lane.high) : "") + "</text>\n";
            const char* colour = muted ? "#8a8a8a" : "#1f5fa8";
            for (int pass = 0; pass * lane.steps < widest; ++pass) {
                for (const LoopNote& n : lane.notes) {
                    const double x = label_width + (pass * lane.steps + n.step) * step_width;
                    const double w = std::max(n.event.length * step_width, 1.5);
                    const double ny = base + (lane.high - n.event.note) * row;
                    const double shade = 0.25 + 0.75 * std::min(n.event.velocity, uint8_t(127)) / 127.0;
                    svg += "<rect class=\"note\" x=\"" + num(x) + "\" y=\"" + num(ny) + "\" width=\"" + num(w) +
                           "\" height=\"" + num(std::max(row - 0.5, 1.0)) + "\" fill=\"" + colour +
                           "\" fill-opacity=\"" + num(pass ? shade * 0.35 : shade) + "\"/>\n";
                }
            }
        } else if (lane.steps == 0) {
            svg += "<text x=\"" + std::to_string(label_width + 6) + "\" y=\"" + std::to_string(lane.y + 22) +
                   "\" fill=\"#aaaaaa\">no loop</text>\n";
        }
        svg += "</g>\n";
    }
    svg += "</svg>\n";
    return svg;
}
