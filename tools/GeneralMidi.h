#pragma once

// The General MIDI names a DAW shows: of its 128 programs (0 is "Acoustic
// Grand Piano", program 1 to a musician), and of the percussion keys 35 to
// 81 on channel 10. An empty name for a key the map leaves out.
const char* gm_program_name(int program);
const char* gm_drum_name(int key);
