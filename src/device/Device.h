#pragma once

#include <string>
#include <vector>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"

namespace tandrel {

// The screen's codes of a source and of a destination; "" for a number
// without one.
const char* get_src_display(int src);
const char* get_dst_display(int dest);

// The little the device reads of the container (its tracks, the current
// track, the routes) and the one thing it tells it: that the screen now
// shows every track's state.
class ContainerView {
public:
    explicit ContainerView(Tandrel& container) : m_container(container) {}
    int num_tracks() const { return m_container.num_tracks(); }
    int current_track() const { return m_container.current_track(); }
    const MidiCycle& track(int track) const { return m_container.track(track); }
    int dest(int track) const { return m_container.dest(track); }
    void states_shown() { m_container.states_shown(); }

private:
    Tandrel& m_container;
};

// The device around one container: its screen of three lines, the rack's
// pages and modules, and the knobs that set the current track's parameters
// through the rack. It decides what the screen shows and which rack message
// leaves; the Pd object sends them.
class Device {
public:
    explicit Device(Tandrel& container);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The rack's four knobs; a slot no reading has filled holds
    // m_knob_unset, and a reading acts once it is m_knob_threshold away from
    // the last one stored.
    static constexpr int m_num_knobs = 4;
    static constexpr float m_knob_unset = -1.0f;
    static constexpr float m_knob_threshold = 1.0f / 256;

    // The rack's notices: the page it shows, the module it has active, and
    // this object's module id.
    void set_active_page(const std::string& page);
    void set_active_module(const std::string& module);
    void set_module_id(const std::string& id);

    // A rack message as its words, written into the caller's own record:
    // "setparam", the module id (the device's, valid until it changes), the
    // parameter's name and the value as text.
    struct RackMessage {
        const char* words[4];
        int size = 0;
        char parameter[32];
        char value[64];
    };
    // Writes the rack message to send now into message, out of the device;
    // false when there is none.
    bool knob_raw(int knob, float value, RackMessage& message);

    // What the screen shows once an operation is done: the status lines, a
    // code on line 5, or nothing; and whether the tracks' states are
    // reported to the patch.
    enum class Show { nothing, status, line5 };
    struct Shown {
        Show show;
        const char* line5;
        bool report;
    };
    // For what the container's operation asked and what the rack changed
    // since the last call, on the page shown now.
    Shown take_screen(const Tandrel::ScreenRequest& asked);

    // The status lines as pairs (receiver, text); off the main page the
    // pair that blanks line 5.
    const std::vector<std::string>& get_status();
    // The lines get_status built last, on the main page and off it.
    const std::vector<std::string>& status_lines() const { return m_status; }
    const std::vector<std::string>& idle_status_lines() const { return m_idle_status; }
    // Puts the names of every receiver of the screen and the rack behind a
    // prefix, so that two objects need not share a screen.
    void set_receiver_prefix(const std::string& prefix);
    // The receivers that are sent to beside the status lines: the screen's
    // gate, line 5 for a route's code, and the rack.
    const std::string& gate_receiver() const { return m_gate; }
    const std::string& line5_receiver() const { return m_idle_status[0]; }
    const std::string& rack_receiver() const { return m_rack; }

    bool main_page_active() const { return m_main_page_active; }
    bool module_active() const { return m_module_active; }
    // The last reading stored for knob slot (knob - 1).
    float knob_value(int slot) const { return m_knob_values[static_cast<size_t>(slot)]; }

private:
    ContainerView m_view;
    std::vector<std::string> m_status;
    std::vector<std::string> m_idle_status;
    std::string m_gate;
    std::string m_rack;
    // A knob's rack message waiting to be sent: the track and the reading it
    // was made for, kept as numbers so that making one allocates nothing.
    struct KnobMessage {
        bool pending = false;
        int track = 0;
        float value = 0;
    };
    KnobMessage m_trans_msg;
    KnobMessage m_chan_msg;
    std::vector<float> m_knob_values;
    bool m_main_page_active;
    bool m_module_active;
    std::string m_module_id;
    // The page changed since the last take_screen: the screen is drawn again.
    bool m_page_changed;

    bool knob_moved(int slot, float value);
};

}  // namespace tandrel
