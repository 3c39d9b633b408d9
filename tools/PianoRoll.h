#pragma once

#include <string>

namespace tandrel {
class Tandrel;
}

// A piano roll of every track as an SVG picture: one lane per track, the
// loop from its start with its later passes fainter, beats and bars marked,
// velocity as shade, muted tracks grey, tracks without a loop named so.
std::string piano_roll_svg(const tandrel::Tandrel& container, const std::string& title);
