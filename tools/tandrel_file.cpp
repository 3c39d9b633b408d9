// tandrel-file: looks into, exports, imports and draws the save files of
// tandrel, through the engine's own reader and writers.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "io/AtomicFile.h"
#include "loopfile/LoopFile.h"
#include "core/MidiCycle.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "PianoRoll.h"
#include "core/Tandrel.h"
#include "device/Device.h"

namespace {

using tandrel::Tandrel;

using tandrel::steps_per_beat;

// The file was written, without some of the notes it was given.
constexpr int notes_left_out = 3;

// Prints one message to the error stream and returns 1, so a caller can report and leave in a
// single return. The tool's statuses are 0 for success, 1 for work that failed, 2 for a command
// line that doesn't parse and 3 (notes_left_out) for an import that was saved with notes missing.
int fail(const std::string& what, const std::string& path, const std::string& why)
{
    std::cerr << "tandrel-file: couldn't " << what << " " << path << ": " << why << "\n";
    return 1;
}

// What the reader passed over in a file it read anyway, in one line.
void note_of(const std::string& path, const std::string& note)
{
    if (!note.empty())
        std::cerr << "tandrel-file: note: " << path << ": " << note << "\n";
}

// The loader that "load" uses: what it refuses, this refuses with the same words.
bool load(Tandrel& c, const std::string& path, int& status)
{
    std::string error;
    // status is written only on the paths that return false, so callers start it at 0 and return
    // it only after a false. A missing file gets its words here; other refusals pass on the text
    // that load_file put in error.
    switch (tandrel::load_file(c, path, error)) {
    case tandrel::LoadStatus::loaded:
        return true;
    case tandrel::LoadStatus::missing:
        status = fail("load", path, "no such file");
        return false;
    // Any status besides loaded and missing counts as a refusal, so one added to the enum later
    // would not pass as a loaded file.
    default:
        status = fail("load", path, error);
        return false;
    }
}

// Strips spaces at the end only; those at the start or inside stay. The empty test has to come
// first, because back() on an empty string is undefined, and a string of nothing but spaces gets
// there.
std::string trimmed(std::string code)
{
    while (!code.empty() && code.back() == ' ')
        code.pop_back();
    return code;
}

// Splits a step count into whole beats and the steps over. One step more than two beats reads "2
// beats and 1 step", an exact multiple leaves the steps out, and 0 reads "0 beats".
std::string beats_text(int steps)
{
    const int whole = steps / steps_per_beat, rest = steps % steps_per_beat;
    std::string text = std::to_string(whole) + (whole == 1 ? " beat" : " beats");
    if (rest)
        text += " and " + std::to_string(rest) + (rest == 1 ? " step" : " steps");
    return text;
}

// The state's word, as the object reports it, capitalised as the spoken name of a state.
std::string state_name(int state)
{
    std::string name = tandrel::get_state_name(state);
    if (name.empty())
        return "unknown";
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold. The empty case has returned by now, so there is a
    // first letter to change.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// The quantisation value is the index into the names: 0 is "off", 2 is "1/2 beat". The bound 4
// belongs to the five entries, so a new name needs both changed; values outside give "unknown"
// instead of reading past the array.
const char* quantize_name(int q)
{
    static const char* const names[] = {"off", "1 beat", "1/2 beat", "1/3 beat", "1/4 beat"};
    return q >= 0 && q <= 4 ? names[q] : "unknown";
}

// A destination in a Pd user's words, with the device's code beside them: 11 to 26 are MIDI channels,
// 1 to 10 the device's outputs, which leave [tandrel-midi] (and [tandrel-out]) by its left outlet.
std::string dest_text(int dest)
{
    std::string text = "destination " + std::to_string(dest);
    const std::string code = trimmed(tandrel::get_dst_display(dest));
    if (dest >= 11 && dest <= 26)
        text += " (MIDI channel " + std::to_string(dest - 10) + ", the device's " + code + ")";
    else if (!code.empty())
        text += " (no MIDI channel: the left outlet, the device's output " + code + ")";
    return text;
}

std::string source_text(int src)
{
    std::string text = "source " + std::to_string(src);
    const std::string code = trimmed(tandrel::get_src_display(src));
    if (src == 0)
        text += " (every MIDI channel, the device's " + code + ")";
    else if (src == -1)
        text += " (the device's own keys, " + code + ")";
    else if (!code.empty())
        text += " (MIDI channel " + std::to_string(src) + ", the device's " + code + ")";
    return text;
}

int info(const std::string& path)
{
    Tandrel c(tandrel::ring_length, 1);
    int status = 0;
    if (!load(c, path, status))
        return status;
    std::cout << path << ": " << c.num_tracks() << (c.num_tracks() == 1 ? " track" : " tracks") << " of "
              << c.steps_per_track() << " steps (" << beats_text(c.steps_per_track()) << "), capture length "
              << c.loop_beats() << (c.loop_beats() == 1 ? " beat" : " beats") << ", current track "
              << c.current_track() << ", " << source_text(c.src());
    // The trailer that finetime adds, which the device's files lack.
    bool offsets = false;
    for (int i = 0; i < c.num_tracks(); ++i)
        offsets = offsets || c.track(i).recorder().fine().any();
    if (offsets)
        std::cout << ", offsets inside steps";
    // And the controllers' section, when any track keeps controllers.
    bool controllers = false;
    for (int i = 0; i < c.num_tracks(); ++i)
        controllers = controllers || (c.track(i).controls() && c.track(i).controls()->count() != 0);
    if (controllers)
        std::cout << ", controllers";
    // And the transpositions, when a track is transposed.
    bool transposed = false;
    for (int i = 0; i < c.num_tracks(); ++i)
        transposed = transposed || c.track(i).transpose() != 0;
    if (transposed)
        std::cout << ", transpositions";
    std::cout << "\n";
    for (int i = 0; i < c.num_tracks(); ++i) {
        const tandrel::MidiCycle& t = c.track(i);
        const int notes = t.recorder().note_count();
        std::cout << "track " << i << ": " << state_name(t.state());
        if (tandrel::has_loop(t))
            std::cout << ", loop of " << beats_text(tandrel::loop_steps(t));
        std::cout << ", bounds " << t.loop_start() << " to " << t.loop_end() << ", position " << t.position()
                  << ", " << notes << (notes == 1 ? " note" : " notes") << " stored, quantisation "
                  << quantize_name(t.quantisation()) << ", " << dest_text(c.dest(i));
        if (const size_t n = t.controls() ? t.controls()->count() : 0)
            std::cout << ", " << n << (n == 1 ? " controller event" : " controller events");
        if (t.transpose() != 0)
            std::cout << ", transposed by " << (t.transpose() > 0 ? "+" : "") << t.transpose();
        std::cout << "\n";
    }
    return 0;
}

int export_midi(const std::string& path, const std::string& out, const tandrel::ExportOptions& options)
{
    Tandrel c(tandrel::ring_length, 1);
    int status = 0;
    if (!load(c, path, status))
        return status;
    std::string error;
    // The options go through as the command line set them, the track choice included. A failure
    // here is reported against the output file, one in load against the input.
    if (!tandrel::export_loops(c, out, options, error))
        return fail("export", out, error);
    return 0;
}

// Each part of the file (one channel, or one of its tracks) goes to a track
// of its own from track on, with its channel as its destination; what went
// where is printed, and notes that no step or track holds are left out,
// said on the console and in the exit status.
// A file the looper wrote puts each loop back with its own length and
// destination, on its own track unless --track says where, unless --channel
// or --split ask for the file's channels or tracks.
int import_midi(const std::string& in, const std::string& out, int track, bool track_given, const std::string& into,
                int channel, const std::string& split, bool split_given, int tracks, bool tracks_given,
                bool keep_offsets, const std::string& bars)
{
    tandrel::MidiSong song;
    std::string error;
    if (!tandrel::read_midi_file(in, song, error))
        return fail("read", in, error);
    if (!bars.empty()) {
        int from = 0, to = 0;
        char rest = 0;
        const int got = std::sscanf(bars.c_str(), "%d-%d%c", &from, &to, &rest);
        if (got == 1 && bars.find('-') == std::string::npos)
            to = from;
        else if (got != 2)
            return fail("import", in, "--bars " + bars + " is not FROM-TO, such as 9-24, or one bar");
        if (!tandrel::take_bars(song, from, to, error))
            return fail("import", in, error);
    }
    std::vector<tandrel::ClipSource> parts;
    std::vector<tandrel::LoopMark> marks;
    if (channel)
        parts.push_back({channel, -1});
    else if (split == "none")
        parts.push_back({0, -1});
    else if (!split_given && !tandrel::marked_parts(song).empty())
        for (const auto& [part, mark] : tandrel::marked_parts(song)) {
            parts.push_back(part);
            marks.push_back(mark);
        }
    else
        parts = tandrel::song_parts(song, split == "tracks");
    if (parts.empty())
        return fail("import", in, "no notes");
    for (tandrel::ClipSource& part : parts)
        part.fine = keep_offsets;
    // Where each part goes: from track on, or to the track of its mark.
    std::vector<int> to(parts.size());
    int last = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        to[i] = marks.empty() || track_given ? track + static_cast<int>(i) : marks[i].track;
        last = std::max(last, to[i]);
    }
    if (into.empty() && !tracks_given)
        tracks = std::clamp(last + 1, tracks, tandrel::max_tracks);
    Tandrel c(tandrel::ring_length, into.empty() ? tracks : 1);
    int status = 0;
    if (!into.empty() && !load(c, into, status))
        return status;
    // A new file's tracks without a part play on MIDI channel 1, as the
    // parts do on theirs: a destination that sounds where the file's loops
    // do (the desktop's [noteout]), not the device's output a1.
    if (into.empty())
        for (int i = 0; i < c.num_tracks(); ++i)
            c.set_dest(i, 11);
    const int first = *std::min_element(to.begin(), to.end());
    if (!c.has_track(first) || !c.has_track(last))
        return fail("import", in,
                    (parts.size() == 1 ? "no track " + std::to_string(last)
                                       : std::to_string(parts.size()) + " parts need tracks " + std::to_string(first) +
                                             " to " + std::to_string(last)) +
                        " (tracks are 0 to " + std::to_string(c.num_tracks() - 1) + ")");
    std::vector<tandrel::Clip> clips(parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        if (!tandrel::source_clip(song, parts[i], c.track(to[i]).max_length() / steps_per_beat, clips[i], error)) {
            // A song longer than a track: the bars to take are the player's choice.
            if (error.rfind("its notes span ", 0) == 0)
                error += bars.empty() ? ": take part of it with --bars FROM-TO" : ": take fewer bars";
            return fail("import", in,
                        parts.size() == 1 ? error
                        : parts[i].track >= 0
                            ? "the file's track " + std::to_string(parts[i].track) + ": " + error
                            : "channel " + std::to_string(parts[i].channel) + ": " + error);
        }
    int64_t left_out = 0;
    std::string said;
    for (size_t i = 0; i < parts.size(); ++i) {
        const tandrel::Clip& clip = clips[i];
        c.play_clip(to[i], clip.notes, clip.beats, keep_offsets ? &clip.fine : nullptr, &clip.controls);
        // Channel n is destination 10 + n, the code m01 to m16 the device
        // shows; a loop the looper wrote keeps its own.
        const int dest = marks.empty() ? 10 + clip.channel : marks[i].dest;
        c.set_dest(to[i], dest);
        said += "track " + std::to_string(to[i]) + ": ";
        if (parts[i].track >= 0) {
            const std::string& name = song.tracks[static_cast<size_t>(parts[i].track)].name;
            said += "the file's track " + std::to_string(parts[i].track) + (name.empty() ? "" : " (" + name + ")") +
                    ", ";
        }
        // Notes of several channels on one track all play on its destination: said so.
        std::string merged;
        for (int ch : clip.channels)
            merged += (merged.empty() ? "" : ", ") + std::to_string(ch);
        said += (clip.channels.size() > 1 ? "channels " + merged + " merged, all on channel " +
                                                std::to_string(clip.channel)
                                          : "channel " + std::to_string(clip.channel)) +
                ", " + std::to_string(clip.notes.size()) +
                (clip.notes.size() == 1 ? " note in " : " notes in ") + beats_text(clip.beats * steps_per_beat) +
                ", " + dest_text(dest) + "\n";
        if (clip.left_out)
            said += "track " + std::to_string(to[i]) + ": " + std::to_string(clip.left_out) +
                    (clip.left_out == 1 ? " note" : " notes") + " left out: a step holds " +
                    std::to_string(tandrel::max_step_notes) + " notes and a track " +
                    std::to_string(tandrel::max_track_notes) + "\n";
        left_out += clip.left_out;
    }
    if (!tandrel::save_file(c, out, error))
        return fail("save", out, error);
    note_of(in, song.note);
    std::cout << said;
    if (left_out) {
        std::cerr << "tandrel-file: " << left_out << (left_out == 1 ? " note" : " notes") << " of " << in
                  << " left out\n";
        return notes_left_out;
    }
    return 0;
}

// A save file, or a MIDI file (the object's export among them), as a piano roll.
int render(const std::string& path, const std::string& out, int only)
{
    std::string error;
    if (out.empty())
        return fail("render", out, "no file name given");
    std::string head(4, '\0');
    {
        std::ifstream in(path, std::ios::binary);
        in.read(&head[0], 4);
    }
    std::string svg, note;
    if (head == "MThd") {
        tandrel::MidiSong song;
        if (!tandrel::read_midi_file(path, song, error))
            return fail("read", path, error);
        note = song.note;
        // The file's tracks counted as the looper's are: 0 is the first.
        const int index = only;
        if (only >= 0 && (static_cast<size_t>(index) >= song.tracks.size() ||
                          song.tracks[static_cast<size_t>(index)].notes.empty()))
            return fail("render", path, "the file's track " + std::to_string(only) + " holds no notes");
        svg = piano_roll_svg(song, path, index);
    } else {
        Tandrel c(tandrel::ring_length, 1);
        int status = 0;
        if (!load(c, path, status))
            return status;
        if (only >= 0 && !c.has_track(only))
            return fail("render", path, "no track " + std::to_string(only) + " (tracks are 0 to " +
                                            std::to_string(c.num_tracks() - 1) + ")");
        svg = piano_roll_svg(c, path, only);
    }
    if (!tandrel::replace_file(out, svg, error))
        return fail("render", out, error);
    note_of(path, note);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Looks into, exports, imports and draws tandrel's save files.", "tandrel-file"};
    app.require_subcommand(1);
    const std::string routes = "Destinations, as info and import print them: 11 to 26 are MIDI channels 1 to 16 (the device's "
               "screen shows m01 to m16); 1 to 10 are no MIDI channel but the device's outputs a1 to c3, which "
               "[tandrel-midi] and [tandrel-out] send from their left outlet. Sources: 0 every MIDI channel "
               "(mxx), 1 to 16 one channel (m01 to m16), -1 the device's own keys (ogk).";
    app.footer(routes);
    // On Windows CLI11 would take a path such as /songs/a.mid for an option.
    app.allow_windows_style_options(false);

    std::string file, out, into, split = "channels";
    tandrel::ExportOptions options;
    int track = 0, channel = 0, tracks = 12;

    CLI::App* info_cmd = app.add_subcommand("info", "Print the header and every track of a save file");
    info_cmd->add_option("FILE", file, "A save file")->required();
    info_cmd->footer(routes);

    CLI::App* export_cmd = app.add_subcommand("export", "Write the loops of a save file as a MIDI file");
    export_cmd->add_option("FILE", file, "A save file")->required();
    export_cmd->add_option("OUT", out, "The MIDI file to write")->required();
    export_cmd->add_option("--bpm", options.bpm, "Tempo in beats a minute")->default_val(120);
    export_cmd->add_option("--track", options.track, "Only this track (0 is the first)");
    export_cmd->add_option("--bars", options.bars,
                           "Length in bars of 4 beats (default: every loop's least common multiple up to 64 "
                           "bars, else the longest loop)");
    export_cmd->add_option("--repeat", options.repeat, "Times that length")->default_val(1);
    export_cmd->add_flag("--muted", options.muted, "Muted tracks too, named as muted");
    export_cmd->add_flag("--finetime", options.finetime,
                         "Each note inside its step, as finetime plays it (960 ticks a beat where the file "
                         "holds offsets)");

    CLI::App* import_cmd = app.add_subcommand(
        "import", "Make the parts of a MIDI file (its channels, or its tracks) the loops of tracks in a save file");
    import_cmd->add_option("IN", file, "A MIDI file")->required();
    import_cmd->footer(routes);
    import_cmd->add_option("OUT", out, "The save file to write")->required();
    import_cmd->add_option("--track", track, "The first track that gets a part (0 is the first)")->default_val(0);
    import_cmd->add_option("--into", into, "Keep the other tracks of this save file");
    import_cmd->add_option("--channel", channel, "Only the notes of this MIDI channel, on one track")
        ->check(CLI::Range(1, 16));
    CLI::Option* track_option = import_cmd->get_option("--track");
    CLI::Option* split_option =
        import_cmd
            ->add_option("--split", split,
                         "A track for each channel, for each of the file's tracks, or one for all (default: "
                         "channels; a file the looper wrote, each loop to its own track)")
            ->default_val("channels")
            ->check(CLI::IsMember({"channels", "tracks", "none"}));
    CLI::Option* tracks_option =
        import_cmd
            ->add_option("--tracks", tracks, "Tracks of a new save file (default: 12, or as many as the parts need)")
            ->default_val(12)
            ->check(CLI::Range(1, tandrel::max_tracks));
    bool keep_offsets = false;
    import_cmd->add_flag("--finetime", keep_offsets,
                         "Keep where each note lies inside its step, for finetime to play it there");
    std::string import_bars;
    import_cmd->add_option("--bars", import_bars,
                           "Only bars FROM-TO of the file (1 is the first, of its time signature), such as 9-24; "
                           "a note held across an edge is cut there");

    CLI::App* render_cmd =
        app.add_subcommand("render", "Draw the loops of a save file, or a MIDI file, as an SVG piano roll");
    render_cmd->add_option("FILE", file, "A save file or a MIDI file")->required();
    render_cmd->add_option("OUT", out, "The SVG file to write")->required();
    int render_track = -1;
    render_cmd->add_option("--track", render_track,
                           "Only this track (0 is the first, of a save file and of a MIDI file)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tandrel-file: " << e.what() << " (see tandrel-file --help)\n";
        return 2;
    }

    try {
        if (*info_cmd)
            return info(file);
        if (*export_cmd)
            return export_midi(file, out, options);
        if (*import_cmd)
            return import_midi(file, out, track, track_option->count() > 0, into, channel, split,
                               split_option->count() > 0, tracks, tracks_option->count() > 0, keep_offsets,
                               import_bars);
        return render(file, out, render_track);
    } catch (const std::exception& e) {
        std::cerr << "tandrel-file: " << e.what() << "\n";
        return 1;
    }
}
