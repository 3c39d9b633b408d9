#pragma once

#include <cstdint>

#include "core/Tandrel.h"
#include "device/Device.h"

namespace tandrel::alloc {

// Twelve tracks kept as busy as a live set keeps them. Tracks 8 to 11 record a
// four-note chord on every step, all the time (track 8 is the current track and
// hears its notes through "note", with the echo); tracks 0 to 7 play four-beat
// loops of such chords at every quantisation, track 5 being muted and unmuted
// and track 6 re-quantised as they play. Notes last two steps, so note-offs
// fall due on every tick.
class BusySession {
public:
    static constexpr int tracks = 12;
    static constexpr int first_recording = 8;
    static constexpr int chord = 4;
    static constexpr int loop_beats = 4;

    // With finetime every note is played somewhere inside its step, and the
    // clock sends what it delays when it falls due, as the Pd object does.
    // With controls every track is also played a bend on every tick (24 a
    // beat) and a pedal down and up each beat, which its loop keeps.
    explicit BusySession(bool finetime = false, bool controls = false)
        : m_container(1536, tracks), m_device(m_container), m_controls(controls)
    {
        m_container.set_finetime(finetime);
        m_container.select_track(first_recording);
        m_device.set_active_page("pg_main");
        // Every track records the chords that tracks 0 to 7 will loop; their
        // last chords are released before the capture.
        for (int i = 0; i < loop_beats * 24; ++i)
            step(0, true);
        for (int i = 0; i < 2; ++i)
            step(0, false);
        const int capture_beats = m_container.loop_beats();
        m_container.set_loop_beats(loop_beats);
        for (int t = 0; t < first_recording; ++t) {
            m_container.capture(t);
            m_container.set_track_quantize(t, t % 5);
        }
        m_container.set_loop_beats(capture_beats);
    }

    // One tick of the session: the notes played on it, the clock, the screen
    // on the beat, and the queue drained after each message as the object does.
    void tick()
    {
        notes();
        clock();
        status();
    }

    void notes() { feed(first_recording, true, true); }

    void clock()
    {
        if (m_ticks % 48 == 0) {
            const MidiCycle& muted = m_container.track(5);
            if (muted.state() == Playing)
                m_container.mute(5);
            else if (muted.state() == Muted)
                m_container.unmute(5);
        }
        if (m_ticks % 24 == 0)
            m_container.set_track_quantize(6, static_cast<int>(m_ticks / 24 % 5));
        m_container.tick(m_phase);
        m_drained += drain();
        for (int when; m_container.delayed_due(when);) {
            m_container.play_delayed(when);
            m_delayed_sent += drain();
        }
        m_phase = (m_phase + 1) % 24;
        ++m_ticks;
    }

    void status()
    {
        if (m_phase == 1)
            m_device.get_status();
    }

    // What play_notes does: copy the front out, pop it, look again.
    int drain()
    {
        int sent = 0;
        while (m_container.has_output()) {
            if (m_container.control_next()) {
                m_checksum += m_container.next_control().event.value;
                m_container.drop_control();
                ++m_controls_sent;
                continue;
            }
            std::pair<int, noteEvent> front;
            m_container.take_note(front);
            m_checksum += static_cast<uint64_t>(front.first) + front.second.note + front.second.velocity;
            ++sent;
        }
        return sent;
    }

    Tandrel m_container;
    Device m_device;
    int m_phase = 0;
    int64_t m_ticks = 0;
    int64_t m_drained = 0;
    int64_t m_delayed_sent = 0;
    uint64_t m_checksum = 0;
    int64_t m_controls_sent = 0;

private:
    bool m_controls = false;
    static uint8_t key(int64_t tick, int j) { return static_cast<uint8_t>(36 + (tick % 4) * chord + j); }

    void step(int first_track, bool note_ons)
    {
        feed(first_track, note_ons, true);
        m_container.tick(m_phase);
        drain();
        m_phase = (m_phase + 1) % 24;
        ++m_ticks;
    }

    // Ends the chord begun two ticks ago and begins a new one on every track
    // from first_track on.
    void feed(int first_track, bool note_ons, bool note_offs)
    {
        for (int t = first_track; t < tracks; ++t) {
            if (m_controls && note_ons) {
                control(t, control_in_range(ControlKind::bend, 0, static_cast<int>(m_ticks * 300 % 16384)));
                if (m_ticks % 12 == 0)
                    control(t, control_in_range(ControlKind::cc, 64, m_ticks % 24 == 0 ? 127 : 0));
            }
            for (int j = 0; j < chord; ++j) {
                if (note_offs && m_ticks >= 2)
                    play(t, key(m_ticks - 2, j), 0);
                if (note_ons)
                    play(t, key(m_ticks, j), 100);
            }
        }
    }

    void control(int t, const controlEvent& e)
    {
        if (t == m_container.current_track()) {
            m_container.control_event(1, e);
            m_drained += drain();
        } else {
            m_container.track_control_event(t, e);
        }
    }

    void play(int t, uint8_t note, uint8_t velocity)
    {
        if (m_container.finetime())
            m_container.set_note_phase(static_cast<double>((m_ticks * 7 + note) % 10) / 10);
        if (t == m_container.current_track()) {
            m_container.note_event(1, note, velocity);
            m_drained += drain();
        } else {
            m_container.track_note_event(t, note, velocity);
        }
    }
};

}  // namespace tandrel::alloc
