// A load that waits for the bar line, and where the song it brings starts.
#include "core/Tandrel.h"

namespace tandrel {

namespace {

int modulo(int64_t value, int length)
{
    const int64_t r = value % length;
    return static_cast<int>(r < 0 ? r + length : r);
}

bool looping(const TrackPlace& p)
{
    return p.state == Playing || p.state == Muted;
}

// Bounds that are equal are the whole ring.
int loop_length(const TrackPlace& p)
{
    const int steps = modulo(static_cast<int64_t>(p.loop_end) - p.loop_start, p.max_length);
    return steps == 0 ? p.max_length : steps;
}

// The first step of the loop, from its start, that holds a note; -1 when none does.
int first_note(const TrackImage& t, int length)
{
    const std::vector<timestep>& steps = t.ring.steps();
    for (int k = 0; k < length; ++k) {
        const size_t step = static_cast<size_t>(modulo(static_cast<int64_t>(t.place.loop_start) + k, t.place.max_length));
        if (step < steps.size() && !steps[step].empty())
            return k;
    }
    return -1;
}

// The song from the top: its longest loop (the first of that length) from
// the beat of its first note, and every loop moved back by as many steps,
// so that the loops keep together as they played when they were saved and
// every note keeps its place in the beat. A loop the device captured a
// while after the phrase ended starts a beat or more before its first note;
// the steps between are rests that play at the end of each pass.
void from_the_top(Tandrel::Image& image)
{
    const TrackImage* top = nullptr;
    for (const TrackImage& t : image.tracks)
        if (looping(t.place) && t.place.max_length > 0 &&
            (top == nullptr || loop_length(t.place) > loop_length(top->place)))
            top = &t;
    if (top == nullptr)
        return;
    const TrackPlace& p = top->place;
    const int length = loop_length(p);
    const int note = first_note(*top, length);
    // The beat the note lies in, as a distance from the loop's start.
    int beat = 0;
    if (note > 0) {
        const int in_beat = modulo(static_cast<int64_t>(p.loop_start) + note, steps_per_beat);
        beat = note - in_beat;
        if (beat < 0)
            beat = 0;
    }
    const int back = modulo(static_cast<int64_t>(p.position) - p.loop_start - beat, length);
    for (TrackImage& t : image.tracks) {
        TrackPlace& q = t.place;
        if (!looping(q) || q.max_length <= 0)
            continue;
        const int steps = loop_length(q);
        const int into = modulo(static_cast<int64_t>(q.position) - q.loop_start - back, steps);
        q.position = static_cast<int16_t>(modulo(static_cast<int64_t>(q.loop_start) + into, q.max_length));
        q.play_position = q.position;
        // A quantised loop finds its quantum again from there.
        q.resync = true;
    }
}

}  // namespace

std::unique_ptr<Tandrel::Image> Tandrel::restore_at_bar(std::unique_ptr<Image> image)
{
    std::unique_ptr<Image> replaced = std::move(m_load);
    m_load = std::move(image);
    if (m_load)
        from_the_top(*m_load);
    m_load_waiting = m_load != nullptr;
    return replaced;
}

std::unique_ptr<Tandrel::Image> Tandrel::drop_waiting_load()
{
    if (!m_load_waiting)
        return nullptr;
    m_load_waiting = false;
    return std::move(m_load);
}

std::unique_ptr<Tandrel::Image> Tandrel::take_spent_load()
{
    if (m_load_waiting)
        return nullptr;
    return std::move(m_load);
}

// On the tick that starts the bar, before any track moves: the old loops'
// note-offs lead the tick, the new loops' first notes follow on it.
void Tandrel::restore_waiting_load()
{
    m_load_waiting = false;
    restore(*m_load);
    // The tracks changed on no message: the patch and the screen hear of it now.
    m_screen.report = true;
}

}  // namespace tandrel
