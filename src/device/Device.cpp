#include "device/Device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/Bounds.h"

namespace tandrel {

namespace {
// Bit i set: track i sits in the upper row, where the black keys of an octave are.
constexpr unsigned upper_row_mask = 0x54A;

const char state_chars[] = {'o', '>', '|', 'A', 'R'};
}  // namespace

const char* get_src_display(int src)
{
    static const char* const codes[] = {"ogk", "mxx ", "m01", "m02", "m03", "m04", "m05",
                                        "m06", "m07",  "m08", "m09", "m10", "m11", "m12",
                                        "m13", "m14",  "m15", "m16"};
    if (src < -1 || src > 16)
        return "";
    return codes[src + 1];
}

const char* get_dst_display(int dest)
{
    static const char* const codes[] = {"a1 ", "a2 ", "a3 ", "b1 ", "b2 ", "b3 ", "b4 ",
                                        "c1 ", "c2 ", "c3 ", "m01", "m02", "m03", "m04",
                                        "m05", "m06", "m07", "m08", "m09", "m10", "m11",
                                        "m12", "m13", "m14", "m15", "m16"};
    if (dest < 1 || dest > 26)
        return "";
    return codes[dest - 1];
}

Device::Device(Tandrel& container)
    : m_view(container),
      m_status{"screenLine3", "", "screenLine4", "", "screenLine5", ""},
      m_idle_status{"screenLine5", ""},
      m_gate("oscOutGate"),
      m_rack("rackMsgs"),
      m_knob_values(m_num_knobs, m_knob_unset),
      m_main_page_active(false),
      m_module_active(false),
      m_page_changed(false)
{
    // A status line is a column for each track and nine more; a
    // transposition of many digits or the loop length's "L:" make it longer
    // by at most a few. Room for the most tracks, so that no load makes the
    // screen allocate.
    for (size_t line = 1; line < m_status.size(); line += 2)
        m_status[line].reserve(max_tracks + 9 + 16);
}

void Device::set_active_page(const std::string& page)
{
    m_main_page_active = page == "pg_main";
    m_page_changed = true;
}

void Device::set_active_module(const std::string& module)
{
    m_module_active = module == m_module_id;
}

void Device::set_module_id(const std::string& id)
{
    m_module_id = id;
}

// The first reading of a knob only fills its slot; later ones act once they
// are 1/256 away from the last stored value.
bool Device::knob_moved(int slot, float value)
{
    float& stored = m_knob_values[static_cast<size_t>(slot)];
    const float previous = stored;
    if (value == previous || std::fabs(value - previous) < m_knob_threshold)
        return false;
    stored = value;
    return previous != m_knob_unset && !(value < 0);
}

bool Device::knob_raw(int knob, float value, RackMessage& message)
{
    if (!m_main_page_active || !m_module_active)
        return false;
    // A reading that is no number says nothing of where the knob is; an
    // infinite one is as far as a float goes.
    if (std::isnan(value))
        return false;
    value = std::clamp(value, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    if ((knob == 3 || knob == 4) && knob_moved(knob - 1, value))
        (knob == 3 ? m_trans_msg : m_chan_msg) = {true, m_view.current_track(), value};
    // One message a reading, the channel's first; out of the device before
    // it is sent, so that an answer finds it gone.
    KnobMessage& pending = m_chan_msg.pending ? m_chan_msg : m_trans_msg;
    if (!pending.pending)
        return false;
    pending.pending = false;
    message.words[0] = "setparam";
    message.words[1] = m_module_id.c_str();
    std::snprintf(message.parameter, sizeof message.parameter, "%s%d",
                  &pending == &m_trans_msg ? "tandrel_trans_" : "tandrel_chan_", pending.track);
    message.words[2] = message.parameter;
    // As std::to_string writes a float: six decimals.
    std::snprintf(message.value, sizeof message.value, "%f", static_cast<double>(pending.value));
    message.words[3] = message.value;
    message.size = 4;
    return true;
}

// On the main page every request draws the lines. Off it a key, a track
// command and a page change blank line 5, a route shows its code there, and
// the rest leaves the screen alone. A page change reports the tracks' states
// as every refresh does.
Device::Shown Device::take_screen(const Tandrel::ScreenRequest& asked)
{
    using Screen = Tandrel::Screen;
    Screen screen = asked.screen;
    Shown shown{Show::nothing, "", asked.report};
    if (m_page_changed) {
        m_page_changed = false;
        screen = Screen::every_page;
        shown.report = true;
    }
    if (screen == Screen::none)
        return shown;
    if (m_main_page_active || screen == Screen::every_page) {
        shown.show = Show::status;
        return shown;
    }
    if (screen == Screen::source) {
        shown.show = Show::line5;
        // A source without a code still reads as one.
        const char* code = get_src_display(asked.route);
        shown.line5 = *code ? code : "m??";
    } else if (screen == Screen::destination) {
        shown.show = Show::line5;
        shown.line5 = get_dst_display(asked.route);
    }
    return shown;
}

const std::vector<std::string>& Device::get_status()
{
    const int n = m_view.num_tracks();
    const int current_track = m_view.current_track();
    if (!m_main_page_active || current_track < 0 || current_track >= n)
        return m_idle_status;

    std::string& top = m_status[1];
    std::string& middle = m_status[3];
    std::string& bottom = m_status[5];
    const MidiCycle& current = m_view.track(current_track);

    for (std::string* line : {&top, &middle, &bottom}) {
        line->clear();
        if (n + 9 > 0)
            line->append(n + 9, ' ');
    }
    top.replace(0, 3, "TRS");
    middle.replace(0, 3, std::to_string(current.transpose()));
    top.replace(n + 6, 3, "DST");
    middle.replace(n + 6, 3, get_dst_display(m_view.dest(current_track)));
    if (current.state() != Idle) {
        const std::string beats = std::to_string(current.loop_beats());
        const size_t r = beats.size() < 2 ? beats.size() : 2;
        bottom.replace(n + 5, r, "L:");
        bottom.replace(n + 7, r, beats);
    }
    for (int i = 0; i < n; ++i) {
        const MidiCycle& track = m_view.track(i);
        const bool upper = i <= 10 && ((upper_row_mask >> i) & 1u);
        if (i == current_track)
            (upper ? top : middle)[i + 4] = 'v';
        if (track.state() >= Idle && track.state() <= Capturing)
            (upper ? middle : bottom)[i + 4] = state_chars[track.state()];
    }
    m_view.states_shown();
    return m_status;
}

void Device::set_receiver_prefix(const std::string& prefix)
{
    for (size_t i = 0; i < m_status.size(); i += 2)
        m_status[i] = prefix + m_status[i];
    for (size_t i = 0; i < m_idle_status.size(); i += 2)
        m_idle_status[i] = prefix + m_idle_status[i];
    m_gate = prefix + m_gate;
    m_rack = prefix + m_rack;
}

}  // namespace tandrel
