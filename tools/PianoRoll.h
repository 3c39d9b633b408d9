#pragma once

#include <string>

namespace tandrel {
class Tandrel;
struct MidiSong;
}

// A piano roll as a DAW draws one, as an SVG picture: a lane per track with
// a key axis (a row a key, the note names at each C), the notes as they
// play (quantised, transposed where the source knows it), beats and bars,
// lengths, velocity as shade, the track's channel; muted tracks grey, tracks
// without a loop named so. The picture stays within a bounded size: rows
// grow thinner, and lanes that do not fit are named at its foot.
//
// Of a container: every track, over the length its export would have.
// only is a track index, or -1 for all.
std::string piano_roll_svg(const tandrel::Tandrel& container, const std::string& title, int only = -1);
// Of a MIDI file: every track that holds notes.
std::string piano_roll_svg(const tandrel::MidiSong& song, const std::string& title, int only = -1);
