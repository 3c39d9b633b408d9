/* tandrel: a multi-track MIDI looper as a Pd object.  The looping lives in
   the engine (src/); this file turns Pd messages into calls on it and sends
   what it queues. */

#include <m_pd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "loopfile/LoopFile.h"
#include "midifile/MidiLoops.h"
#include "storage/FileQueue.h"
#include "io/System.h"
#include "core/FineTime.h"
#include "core/Tandrel.h"
#include "device/Device.h"

using tandrel::Device;
using tandrel::Tandrel;

/* -------------------------- tandrel ------------------------------ */

static t_class *tandrel_class;

typedef struct _tandrel
{
    t_object x_obj;
    Tandrel *x_container;
        /* the device's screen and rack, drawn from the container */
    Device *x_device;
    t_outlet *x_list_out;
    t_outlet *x_state_out;
    t_atom x_atoms[4];
    /* sends in flight: a receiver may answer before it has read all the
       atoms it was given, so a nested send must not overwrite x_atoms */
    int x_sending;
        /* the device's receivers beside the status lines, by the names
           the device gives them (behind the creation arguments' prefix) */
    t_symbol *x_gate;
    t_symbol *x_line5;
    t_symbol *x_rack;
        /* finetime: the ticks' period (on Pd's logical time in ms since the
           object was made) and the clock that sends what a tick delayed */
    tandrel::TickPeriod *x_period;
    double x_origin;
    t_clock *x_fine_clock;
} t_tandrel;

    /* the objects alive, so that a failure on the file thread is told to the
       object that asked, if it is still there */
static std::vector<t_tandrel *> *tandrel_objects;
    /* one file queue for every object of the process, so that two objects
       saving and loading one file see each other's saves in order; never
       freed, since its thread may outlive every object */
static tandrel::FileQueue *tandrel_files;
    /* looks for jobs that failed on the queue's thread */
static t_clock *tandrel_files_clock;

    /* a plain cast of a NaN, an infinity or a float beyond int is undefined */
static int tandrel_int(t_floatarg f)
{
        /* a NaN fails both */
    if (f > (t_floatarg)INT_MIN && f < (t_floatarg)INT_MAX)
        return (int)f;
    if (std::isnan(f))
        return 0;
    if (f >= (t_floatarg)INT_MAX)
        return INT_MAX;
    if (f <= (t_floatarg)INT_MIN)
        return INT_MIN;
    return (int)f;
}

static uint8_t tandrel_low8(t_floatarg f)
{
    return (uint8_t)tandrel_int(f);
}

    /* nothing may unwind into the host */
template <class F>
static void tandrel_guard(t_tandrel *x, const char *sel, F body)
{
    try
    {
        body();
    }
    catch (const std::exception &e)
    {
        pd_error(x, "tandrel: %s failed: %s", sel, e.what());
    }
    catch (...)
    {
        pd_error(x, "tandrel: %s failed", sel);
    }
}

static bool tandrel_track_ok(t_tandrel *x, int track)
{
    if (x->x_container->has_track(track))
        return true;
    pd_error(x, "tandrel: no track %d (tracks are 0 to %d)", track,
        x->x_container->num_tracks() - 1);
    return false;
}

    /* every byte as a float, read rather than converted for each note sent */
static t_float tandrel_byte_float[256];

static t_atom *tandrel_scratch(t_tandrel *x, t_atom *nested)
{
    return x->x_sending ? nested : x->x_atoms;
}

static void tandrel_forward(t_tandrel *x, t_symbol *to, int argc,
    t_atom *argv)
{
    x->x_sending++;
    pd_forwardmess(to->s_thing, argc, argv);
    x->x_sending--;
}

    /* the queue is looked at afresh after each list, since whatever answers
       a list may queue more notes and send them itself; nothing but this loop
       runs between two lists, so the send stays in flight from the first to
       the last */
    /* the selectors of controllers, by their kind */
static t_symbol *tandrel_control_sel[5];

    /* a controller as its message: the destination first, then the
       controller's number or key where it has one, then the value */
static void tandrel_play_control(t_tandrel *x, t_atom *atoms)
{
    Tandrel &c = *x->x_container;
    const Tandrel::routedControl out = c.next_control();
    c.drop_control();
    int n = 1;
    SETFLOAT(atoms, (t_float)out.dest);
    tandrel::ControlKind kind = (tandrel::ControlKind)out.event.kind;
    if (kind == tandrel::ControlKind::cc ||
        kind == tandrel::ControlKind::polytouch)
    {
        SETFLOAT(atoms + n, tandrel_byte_float[out.event.number]);
        n++;
    }
    SETFLOAT(atoms + n, (t_float)out.event.value);
    n++;
    outlet_anything(x->x_list_out, tandrel_control_sel[out.event.kind], n,
        atoms);
}

static void play_notes(t_tandrel *x)
{
    Tandrel &c = *x->x_container;
    if (!c.has_output())
        return;
    t_atom nested[4], *atoms = tandrel_scratch(x, nested);
    x->x_sending++;
    do
    {
        if (c.control_next())
        {
            tandrel_play_control(x, atoms);
            continue;
        }
        const tandrel::routedNote &out = c.next_note();
        SETFLOAT(atoms, (t_float)out.first);
        SETFLOAT(atoms + 1, tandrel_byte_float[out.second.note]);
        SETFLOAT(atoms + 2, tandrel_byte_float[out.second.velocity]);
        c.drop_note();
        outlet_list(x->x_list_out, &s_list, 3, atoms);
    } while (c.has_output());
    x->x_sending--;
}

static void print_status(t_tandrel *x)
{
    const std::vector<std::string> &status = x->x_device->get_status();
    if (x->x_gate->s_thing)
    {
        t_atom nested[1], *atoms = tandrel_scratch(x, nested);
        SETFLOAT(atoms, 1);
        tandrel_forward(x, x->x_gate, 1, atoms);
    }
        /* a receiver may answer with a message that rewrites the lines */
    for (size_t i = 0; i < status.size() / 2; i++)
    {
        t_symbol *name = gensym(status[2 * i].c_str());
        if (!name->s_thing)
        {
            post("No object %s", name->s_name);
            continue;
        }
        t_atom nested[1], *atoms = tandrel_scratch(x, nested);
        SETSYMBOL(atoms, gensym(status[2 * i + 1].c_str()));
        tandrel_forward(x, name, 1, atoms);
    }
}

    /* a text goes as a float only when the whole of it is a finite number:
       "12abc", "info" and "nan" stay words */
static void tandrel_text_atom(t_atom *a, const char *s)
{
    char *end = 0;
    errno = 0;
    double f = strtod(s, &end);
    if (*s && !isspace((unsigned char)*s) && end && !*end && errno != ERANGE &&
        std::isfinite(f) && std::fabs(f) <= FLT_MAX)
            SETFLOAT(a, (t_float)f);
    else SETSYMBOL(a, gensym(s));
}

    /* every word becomes an atom before the message leaves: an answer may
       write the next message into the same record */
static void send_pd_msg(t_tandrel *x, const Device::RackMessage &msg)
{
    if (msg.size == 0)
        return;
    if (msg.size > 4)
    {
        post("send_pd_msg too big");
        return;
    }
    if (!x->x_rack->s_thing)
    {
        post("No %s object", x->x_rack->s_name);
        return;
    }
    t_atom nested[4], *atoms = tandrel_scratch(x, nested);
    for (int i = 0; i < msg.size; i++)
        tandrel_text_atom(atoms + i, msg.words[i]);
    tandrel_forward(x, x->x_rack, msg.size, atoms);
}

    /* one list per track whose state changed since it was last reported,
       asked for afresh after each, since whatever answers may change more */
static void tandrel_report(t_tandrel *x)
{
    for (Tandrel::TrackReport r; (r = x->x_container->next_report()).track >= 0;)
    {
        t_atom nested[3], *atoms = tandrel_scratch(x, nested);
        SETFLOAT(atoms, (t_float)r.track);
        SETSYMBOL(atoms + 1, gensym(r.state));
        SETFLOAT(atoms + 2, (t_float)r.beats);
        x->x_sending++;
        outlet_list(x->x_state_out, &s_list, 3, atoms);
        x->x_sending--;
    }
}

    /* what the operation just made asks of the screen and the state outlet,
       taken before any note leaves: a receiver that answers a note makes
       requests of its own */
static void tandrel_screen(t_tandrel *x, int stray_phase,
    const Device::Shown &s)
{
    if (stray_phase != Tandrel::no_stray_phase)
        post("tandrel: tick phase %d moves no track; "
            "tracks move only on phases 0 to 23", stray_phase);
    switch (s.show)
    {
    case Device::Show::status:
        print_status(x);
        break;
    case Device::Show::line5:
    {
        if (!x->x_line5->s_thing)
            break;
        t_atom nested[1], *atoms = tandrel_scratch(x, nested);
        SETSYMBOL(atoms, gensym(s.line5));
        tandrel_forward(x, x->x_line5, 1, atoms);
        break;
    }
    case Device::Show::nothing:
        break;
    }
    if (s.report)
        tandrel_report(x);
}

    /* a first loop that set the tempo: "clockstart BPM DELAY" from the state
       outlet, for the clock to start its first bar DELAY ms from now, and a
       line that says what was found; a refusal says why */
static void tandrel_tempo_found(t_tandrel *x)
{
    Tandrel::TempoFound t;
    if (!x->x_container->take_tempo(t))
        return;
    if (!t.found)
    {
        pd_error(x, "tandrel: couldn't find the tempo: %s; nothing captured",
            t.refused.c_str());
        return;
    }
    post("tandrel: tempo %.1f BPM, a loop of %d bar%s of %d beats, from the "
        "next bar line in %.0f ms", t.bpm, t.bars, t.bars == 1 ? "" : "s",
        t.beats_per_bar, t.delay_ms);
    t_atom nested[2], *atoms = tandrel_scratch(x, nested);
    SETFLOAT(atoms, (t_float)t.bpm);
    SETFLOAT(atoms + 1, (t_float)t.delay_ms);
    x->x_sending++;
    outlet_anything(x->x_state_out, gensym("clockstart"), 2, atoms);
    x->x_sending--;
}

static void tandrel_spent_load(t_tandrel *x);

    /* the notes first, then the screen */
static void tandrel_send(t_tandrel *x)
{
    Tandrel::ScreenRequest r = x->x_container->take_screen();
    Device::Shown s = x->x_device->take_screen(r);
    tandrel_spent_load(x);
    play_notes(x);
    tandrel_screen(x, r.stray_phase, s);
    tandrel_tempo_found(x);
}

    /* Pd's logical time in ms, as the tick period counts it */
static double tandrel_now(t_tandrel *x)
{
    return clock_gettimesince(x->x_origin);
}

    /* where in the step the present moment lies: Pd's logical time since the
       last tick, in tick periods; unknown before two ticks have come, or
       while they come all at once */
static void tandrel_step_phase(t_tandrel *x)
{
    const tandrel::TickPeriod &p = *x->x_period;
    if (!p.ticked() || p.period() <= 0)
        x->x_container->set_note_phase_unknown();
    else x->x_container->set_note_phase(
        (tandrel_now(x) - p.last()) / p.period());
}

    /* the next delayed note, on Pd's clock at its place after the tick */
static void tandrel_fine_schedule(t_tandrel *x)
{
    int when;
    if (!x->x_container->delayed_due(when))
    {
        clock_unset(x->x_fine_clock);
        return;
    }
    const tandrel::TickPeriod &p = *x->x_period;
    double delay = when * p.period() / tandrel::fine_units -
        (tandrel_now(x) - p.last());
    clock_delay(x->x_fine_clock, delay > 0 ? delay : 0);
}

    /* the one rule of every message: once its operation is done, what it
       queued leaves at once, the notes before the screen */
template <class F>
static void tandrel_do(t_tandrel *x, const char *sel, F body)
{
    tandrel_guard(x, sel, [&] {
        x->x_container->set_time(tandrel_now(x));
        if (x->x_container->finetime())
            tandrel_step_phase(x);
        body();
        tandrel_send(x);
    });
}

static void tandrel_bang(t_tandrel *)
{
}

static void tandrel_note(t_tandrel *x, t_floatarg src, t_floatarg note,
    t_floatarg velocity)
{
    tandrel_do(x, "note", [=] {
        x->x_container->note_event(tandrel_int(src), tandrel_low8(note),
            tandrel_low8(velocity));
    });
}

    /* a controller played: through at once, and kept by the current track;
       what a track's bounds dropped is said */
static void tandrel_control(t_tandrel *x, const char *sel,
    tandrel::ControlKind kind, t_floatarg src, t_floatarg number,
    t_floatarg value)
{
    tandrel_do(x, sel, [=] {
        Tandrel &c = *x->x_container;
        c.control_event(tandrel_int(src),
            tandrel::control_in_range(kind, tandrel_int(number),
                tandrel_int(value)));
        if (int dropped = c.take_dropped_controls())
            post("tandrel: %d controller event%s dropped: a track keeps at "
                "most %d on a step and %d in all", dropped,
                dropped == 1 ? "" : "s", tandrel::max_step_controls,
                tandrel::max_track_controls);
    });
}

static void tandrel_cc(t_tandrel *x, t_floatarg src, t_floatarg controller,
    t_floatarg value)
{
    tandrel_control(x, "cc", tandrel::ControlKind::cc, src, controller, value);
}

static void tandrel_bend(t_tandrel *x, t_floatarg src, t_floatarg value)
{
    tandrel_control(x, "bend", tandrel::ControlKind::bend, src, 0, value);
}

static void tandrel_touch(t_tandrel *x, t_floatarg src, t_floatarg value)
{
    tandrel_control(x, "touch", tandrel::ControlKind::touch, src, 0, value);
}

static void tandrel_polytouch(t_tandrel *x, t_floatarg src, t_floatarg key,
    t_floatarg value)
{
    tandrel_control(x, "polytouch", tandrel::ControlKind::polytouch, src, key,
        value);
}

static void tandrel_program(t_tandrel *x, t_floatarg src, t_floatarg program)
{
    tandrel_control(x, "program", tandrel::ControlKind::program, src, 0,
        program);
}

static void tandrel_key(t_tandrel *x, t_floatarg key, t_floatarg velocity)
{
    tandrel_do(x, "key", [=] {
        x->x_container->key_event(tandrel_low8(key), tandrel_low8(velocity));
    });
}

    /* with the keys playing, "aux 1" ends the notes they hold */
static void tandrel_aux(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "aux", [=] { x->x_container->set_aux(tandrel_int(f)); });
}

static void tandrel_fs(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "fs", [=] {
        x->x_container->footswitch(tandrel_int(f));
    });
}

static void tandrel_src(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "src", [=] {
        x->x_container->set_src(tandrel_int(f));
    });
}

static void tandrel_dest(t_tandrel *x, t_floatarg track, t_floatarg dest)
{
    tandrel_do(x, "dest", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_dest(i, tandrel_int(dest));
    });
}

static void tandrel_transpose(t_tandrel *x, t_floatarg track,
    t_floatarg semitones)
{
    tandrel_do(x, "transpose", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_transpose(i, tandrel_int(semitones));
    });
}

    /* without finetime nothing is ever delayed (turning it off sends what
       waits), so the tick neither measures the clock nor sets its own; the
       tick places the notes played after it itself */
static void tandrel_tick(t_tandrel *x, t_floatarg f)
{
    const bool fine = x->x_container->finetime();
    if (fine)
        x->x_period->tick(tandrel_now(x));
    tandrel_guard(x, "tick", [=] {
        Tandrel &c = *x->x_container;
        c.tick(tandrel_int(f));
            /* most ticks ask nothing of the screen, and most send
               nothing */
        if (c.screen_requested())
            tandrel_send(x);
        else if (c.has_output())
            play_notes(x);
    });
    if (fine)
        tandrel_guard(x, "tick", [=] { tandrel_fine_schedule(x); });
}

    /* the tick's phase is a float that may be left out, taken from the
       message whole: Pd reads a typed argument on a longer path, and this
       message comes 24 times a beat. A phase that is no number is refused
       in the words Pd has for a typed argument. */
static void tandrel_tick_message(t_tandrel *x, t_symbol *s, int argc,
    t_atom *argv)
{
    if (argc && argv->a_type != A_FLOAT)
    {
        pd_error(x, "bad arguments for message '%s' to object 'tandrel'",
            s->s_name);
        return;
    }
    tandrel_tick(x, argc ? argv->a_w.w_float : 0);
}

static void tandrel_fine_due(t_tandrel *x)
{
    tandrel_do(x, "tick", [=] {
        int when;
        if (x->x_container->delayed_due(when))
            x->x_container->play_delayed(when);
    });
    tandrel_guard(x, "tick", [=] { tandrel_fine_schedule(x); });
}

    /* 1: every note keeps where it was played inside its step and plays
       there; 0, as the device: on the ticks */
static void tandrel_finetime(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "finetime", [=] {
        x->x_container->set_finetime(tandrel_int(f) != 0);
    });
    if (!x->x_container->finetime())
        clock_unset(x->x_fine_clock);
}

    /* a clock that knows its tempo tells it: finetime places the notes by it
       at once, those already delayed too; "tempo 0" measures the ticks again */
static void tandrel_tempo(t_tandrel *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc > 1 || (argc && argv->a_type != A_FLOAT))
    {
        pd_error(x, "tandrel: tempo takes a tempo in BPM, or 0 to measure the ticks");
        return;
    }
    x->x_period->tell_tempo(argc ? argv->a_w.w_float : 0);
    tandrel_guard(x, "tempo", [=] {
        if (x->x_container->finetime())
            tandrel_fine_schedule(x);
    });
}

    /* the tick period finetime places the notes by, in ms (0 while it is not
       known), on the right outlet: the measured one and the one told */
static void tandrel_period(t_tandrel *x)
{
    t_atom atoms[3];
    SETFLOAT(atoms, (t_float)x->x_period->period());
    SETFLOAT(atoms + 1, (t_float)x->x_period->measured());
    SETFLOAT(atoms + 2, (t_float)x->x_period->told());
    outlet_anything(x->x_state_out, gensym("period"), 3, atoms);
}

    /* every note the object sounds or will sound ends now: the notes owed
       and delayed, and those held at its input */
static void tandrel_panic(t_tandrel *x)
{
    tandrel_do(x, "panic", [=] {
        x->x_container->end_all_notes();
    });
}

    /* "loop N" (a missing N is 0), or "loop auto": each capture finds its
       length from what was played */
static void tandrel_loop(t_tandrel *x, t_symbol *s, int argc, t_atom *argv)
{
    bool found = argc && argv->a_type == A_SYMBOL &&
        argv->a_w.w_symbol == gensym("auto");
    if (argc && argv->a_type != A_FLOAT && !found)
    {
        pd_error(x, "bad arguments for message '%s' to object 'tandrel'",
            s->s_name);
        return;
    }
    tandrel_do(x, "loop", [=] {
        if (found)
            x->x_container->set_loop_auto();
        else
            x->x_container->set_loop_beats(argc ?
                tandrel_int(argv->a_w.w_float) : 0);
    });
}

    /* the clock's bar line, told before the tick it is about: the next tick
       of phase 0 starts beat BEAT (from 0) of a bar of BEATS beats */
static void tandrel_bar(t_tandrel *x, t_floatarg beat, t_floatarg beats)
{
    if (!x->x_container->set_bar(tandrel_int(beat), tandrel_int(beats)))
        pd_error(x, "tandrel: bar takes a beat and a bar of 1 or more beats, "
            "not %g", beats);
}

static void tandrel_overdub(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "overdub", [=] {
        x->x_container->set_overdub(tandrel_int(f) != 0);
    });
}

    /* the float itself, not its integer part: 0.5 is on, and NaN, which
       reads as 0 everywhere else, is off */
static void tandrel_arm_mode(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "arm_mode", [=] {
        x->x_container->set_arm_mode(f != 0 && !std::isnan(f));
    });
}

static void tandrel_quantize(t_tandrel *x, t_floatarg f)
{
    tandrel_do(x, "quantize", [=] {
        x->x_container->set_quantize(tandrel_int(f));
    });
}

static void tandrel_quantize_loop(t_tandrel *x, t_floatarg track,
    t_floatarg f)
{
    tandrel_do(x, "quantize_loop", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_track_quantize(i, tandrel_int(f));
    });
}

static void tandrel_file_failed(void *owner, const char *what,
    const char *path, const std::string &error)
{
    pd_error(owner, "tandrel: couldn't %s%s%s: %s", what, *path ? " " : "",
        path, error.c_str());
}

    /* what a read for the bar line found: the load waits there in the
       object, or it is refused and nothing changes */
static void tandrel_bar_read(t_tandrel *x, tandrel::FileQueue::Read read,
    std::unique_ptr<Tandrel::Image> &image, const char *path,
    const std::string &error)
{
    if (read == tandrel::FileQueue::Read::ready)
        tandrel_files->discard(
            x->x_container->restore_at_bar(std::move(image)));
    else if (read == tandrel::FileQueue::Read::refused)
        tandrel_file_failed(x, "load", path, error);
}

static void tandrel_files_poll(void *)
{
    try
    {
            /* a load read for the bar line waits for it in its object */
        for (t_tandrel *x : *tandrel_objects)
        {
            if (!tandrel_files->reads_done())
                break;
            std::unique_ptr<Tandrel::Image> image;
            std::string path, error;
            tandrel::FileQueue::Read read =
                tandrel_files->take_read(x, image, path, error);
            tandrel_bar_read(x, read, image, path.c_str(), error);
        }
        for (const tandrel::FileQueue::Failure &f :
            tandrel_files->take_failures())
        {
            auto &all = *tandrel_objects;
            void *owner = std::find(all.begin(), all.end(), f.owner) !=
                all.end() ? (void *)f.owner : 0;
            pd_error(owner, "tandrel: %s", f.message().c_str());
        }
        if (!tandrel_files->idle())
            clock_delay(tandrel_files_clock, 5);
    }
    catch (const std::exception &e)
    {
        pd_error(0, "tandrel: file queue failed: %s", e.what());
    }
}

    /* the queue's failures show a few milliseconds after they happen */
static void tandrel_files_watch(void)
{
    clock_delay(tandrel_files_clock, 5);
}

    /* the state is taken at once; the writing, the flush to disk and the
       rename run on the queue's thread, so that the clock never waits on
       storage */
static void tandrel_save(t_tandrel *x, t_symbol *s)
{
    tandrel_do(x, "save", [=] {
        std::string error;
        if (!tandrel_files->save(x, *x->x_container, s->s_name, error))
            tandrel_file_failed(x, "save", s->s_name, error);
        else tandrel_files_watch();
    });
}

    /* a load waiting for the bar line that a later one replaces, or that
       has taken its place, is freed on the queue's thread */
static void tandrel_spent_load(t_tandrel *x)
{
    if (x->x_container->load_spent())
        tandrel_files->discard(x->x_container->take_spent_load());
}

    /* "load FILE" puts the file in place at once; the screen catches up at
       the next tick of phase 0. "load FILE bar" puts it in place on the tick
       that starts the next bar, the file's loops from the top: at once from
       a save in flight or a preload, else once the queue's thread has read
       it. The later load wins over one still waiting; one that fails
       changes nothing. */
static void tandrel_load(t_tandrel *x, t_symbol *, int argc, t_atom *argv)
{
    const char *path = argc && argv->a_type == A_SYMBOL ?
        argv->a_w.w_symbol->s_name : "";
    bool bar = argc == 2 && argv[1].a_type == A_SYMBOL &&
        !strcmp(argv[1].a_w.w_symbol->s_name, "bar");
    if ((argc && argv->a_type != A_SYMBOL) || argc > 2 || (argc == 2 && !bar))
    {
        char word[MAXPDSTRING];
        atom_string(argv + (argc && argv->a_type != A_SYMBOL ? 0 : argc - 1),
            word, sizeof(word));
        pd_error(x, "tandrel: load takes a file name and the word bar, "
            "not %s", word);
        return;
    }
    tandrel_do(x, "load", [=] {
        std::string error;
        if (!bar)
        {
            tandrel::LoadStatus status =
                tandrel_files->load(x, *x->x_container, path, error);
            if (status == tandrel::LoadStatus::rejected)
                pd_error(x, "tandrel: couldn't load %s: %s", path,
                    error.c_str());
            if (status != tandrel::LoadStatus::loaded)
                return;
            tandrel_files->drop_read(x);
            tandrel_files->discard(x->x_container->drop_waiting_load());
            return;
        }
        std::unique_ptr<Tandrel::Image> image;
        tandrel::FileQueue::Read read =
            tandrel_files->read_for_load(x, path, image, error);
        if (read == tandrel::FileQueue::Read::waiting)
        {
            tandrel_files->discard(x->x_container->drop_waiting_load());
            tandrel_files_watch();
        }
        tandrel_bar_read(x, read, image, path, error);
    });
}

    /* reads and checks a file on the queue's thread, so that a later load of
       it (a song change) only puts it in place */
static void tandrel_preload(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "preload", [=] {
        std::string error;
        if (!tandrel_files->preload(x, s->s_name, error))
            tandrel_file_failed(x, "preload", s->s_name, error);
        else tandrel_files_watch();
    });
}

    /* the loops that play now, as a MIDI file: "export FILE [BPM [BARS]]
       [muted]"; no BPM (or 0) is 120, no BARS (or 0) the loops' own length,
       and the word muted takes the muted tracks too.  Only the notes are
       taken here: the file is made and written on the queue's thread */
static void tandrel_export(t_tandrel *x, t_symbol *, int argc, t_atom *argv)
{
    const char *path = argc && argv->a_type == A_SYMBOL ?
        argv->a_w.w_symbol->s_name : "";
    tandrel::ExportOptions options;
    int numbers = 0;
    for (int i = *path ? 1 : 0; i < argc; i++)
    {
        if (argv[i].a_type == A_SYMBOL &&
            !strcmp(argv[i].a_w.w_symbol->s_name, "muted"))
                options.muted = true;
        else if (argv[i].a_type == A_FLOAT && numbers < 2)
        {
            int n = tandrel_int(argv[i].a_w.w_float);
            if (numbers++ == 0)
            {
                if (argv[i].a_w.w_float != 0)
                    options.bpm = argv[i].a_w.w_float;
            }
            else options.bars = n;
        }
        else
        {
            char word[MAXPDSTRING];
            atom_string(&argv[i], word, sizeof(word));
            pd_error(x, "tandrel: export takes a file name, a tempo, a number "
                "of bars and the word muted, not %s", word);
            return;
        }
    }
    tandrel_do(x, "export", [=] {
        std::string error;
        tandrel::ExportOptions as_played = options;
        as_played.finetime = x->x_container->finetime();
        if (!tandrel_files->export_midi(x, *x->x_container, path,
            as_played, error))
                tandrel_file_failed(x, "export", path, error);
        else tandrel_files_watch();
    });
}

static void tandrel_activepage(t_tandrel *x, t_symbol *s)
{
    tandrel_do(x, "activepage", [=] {
        x->x_device->set_active_page(s->s_name);
    });
}

static void tandrel_activemodule(t_tandrel *x, t_symbol *s)
{
    tandrel_do(x, "activemodule", [=] {
        x->x_device->set_active_module(s->s_name);
    });
}

static void tandrel_moduleid(t_tandrel *x, t_symbol *s)
{
    tandrel_do(x, "moduleid", [=] {
        x->x_device->set_module_id(s->s_name);
    });
}

    /* a reading beyond float, possible with double-precision Pd, is as far as
       a float goes */
static float tandrel_float(t_floatarg f)
{
    if (std::isfinite(f) && std::fabs(f) > FLT_MAX)
        return f < 0 ? -FLT_MAX : FLT_MAX;
    return (float)f;
}

static void tandrel_knob_raw(t_tandrel *x, t_floatarg knob, t_floatarg value)
{
    tandrel_do(x, "knobraw", [=] {
        Device::RackMessage msg;
        if (x->x_device->knob_raw(tandrel_int(knob), tandrel_float(value),
            msg))
                send_pd_msg(x, msg);
    });
}

    /* what a key gesture does, on any track, refreshed as a key is */
static void tandrel_command(t_tandrel *x, const char *sel, int track,
    void (Tandrel::*command)(int))
{
    tandrel_do(x, sel, [=] {
        if (!tandrel_track_ok(x, track))
            return;
        (x->x_container->*command)(track);
    });
}

static void tandrel_track(t_tandrel *x, t_floatarg f)
{
    tandrel_command(x, "track", tandrel_int(f), &Tandrel::select_track);
}

    /* with no track: the current one */
static void tandrel_capture(t_tandrel *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc && argv->a_type != A_FLOAT)
    {
        pd_error(x, "tandrel: capture takes a track number, not %s",
            atom_getsymbol(argv)->s_name);
        return;
    }
    tandrel_command(x, "capture", argc ? tandrel_int(argv->a_w.w_float) :
        x->x_container->current_track(), &Tandrel::capture);
}

static void tandrel_clear(t_tandrel *x, t_floatarg f)
{
    tandrel_command(x, "clear", tandrel_int(f), &Tandrel::clear);
}

static void tandrel_mute(t_tandrel *x, t_floatarg f)
{
    tandrel_command(x, "mute", tandrel_int(f), &Tandrel::mute);
}

static void tandrel_unmute(t_tandrel *x, t_floatarg f)
{
    tandrel_command(x, "unmute", tandrel_int(f), &Tandrel::unmute);
}

    /* a step of a track's history; a refusal says why */
static void tandrel_history(t_tandrel *x, const char *sel, t_floatarg f,
    std::string (Tandrel::*change)(int))
{
    tandrel_do(x, sel, [=] {
        int track = tandrel_int(f);
        if (!tandrel_track_ok(x, track))
            return;
        std::string refused = (x->x_container->*change)(track);
        if (!refused.empty())
            pd_error(x, "tandrel: couldn't %s track %d: %s", sel, track,
                refused.c_str());
    });
}

static void tandrel_undo(t_tandrel *x, t_floatarg f)
{
    tandrel_history(x, "undo", f, &Tandrel::undo);
}

static void tandrel_redo(t_tandrel *x, t_floatarg f)
{
    tandrel_history(x, "redo", f, &Tandrel::redo);
}

static void tandrel_double(t_tandrel *x, t_floatarg f)
{
    tandrel_history(x, "double", f, &Tandrel::double_loop);
}

static void tandrel_halve(t_tandrel *x, t_floatarg f)
{
    tandrel_history(x, "halve", f, &Tandrel::halve_loop);
}

static void tandrel_state(t_tandrel *x)
{
    tandrel_do(x, "state", [=] {
        x->x_container->report_all();
    });
}

    /* asked for, never sent by itself, so that a patch that does not ask
       receives from the right outlet what it always did: the capture length
       as "loop BEATS", then per track "position TRACK STEP LENGTH", the step
       of its loop it plays next of a loop of LENGTH steps (-1 and 0 without
       a loop) */
static void tandrel_position(t_tandrel *x)
{
    tandrel_guard(x, "position", [=] {
        t_atom nested[3], *atoms = tandrel_scratch(x, nested);
        SETFLOAT(atoms, (t_float)x->x_container->loop_beats());
        x->x_sending++;
        outlet_anything(x->x_state_out, gensym("loop"), 1, atoms);
        x->x_sending--;
            /* whatever answers may load another file: the count is read
               afresh */
        for (int i = 0; i < x->x_container->num_tracks(); i++)
        {
            const Tandrel::LoopPosition p = x->x_container->loop_position(i);
            atoms = tandrel_scratch(x, nested);
            SETFLOAT(atoms, (t_float)i);
            SETFLOAT(atoms + 1, (t_float)p.step);
            SETFLOAT(atoms + 2, (t_float)p.length);
            x->x_sending++;
            outlet_anything(x->x_state_out, gensym("position"), 3, atoms);
            x->x_sending--;
        }
    });
}

    /* creation arguments: the number of tracks, then an optional prefix for
       the receivers, so that two objects need not share a screen */
static void *tandrel_new(t_symbol *, int argc, t_atom *argv)
{
    if (argc && argv[0].a_type != A_FLOAT)
    {
        pd_error(0, "tandrel: needs a number of tracks of 1 to %d, not %s",
            tandrel::max_tracks, atom_getsymbol(argv)->s_name);
        return 0;
    }
    int tracks = argc ? tandrel_int(argv[0].a_w.w_float) : 0;
    std::string refused = tandrel::track_count_error(tracks);
    if (!refused.empty())
    {
        pd_error(0, "tandrel: %s", refused.c_str());
        return 0;
    }
    if (argc > 1 && argv[1].a_type != A_SYMBOL)
    {
        pd_error(0, "tandrel: the receiver prefix must be a symbol, not %g",
            atom_getfloat(argv + 1));
        return 0;
    }
    std::string prefix = argc > 1 ? argv[1].a_w.w_symbol->s_name : "";
    t_tandrel *x = (t_tandrel *)pd_new(tandrel_class);
    x->x_list_out = outlet_new(&x->x_obj, &s_list);
    x->x_state_out = outlet_new(&x->x_obj, &s_list);
    x->x_origin = clock_getlogicaltime();
    x->x_fine_clock = clock_new(x, (t_method)tandrel_fine_due);
    try
    {
        x->x_period = new tandrel::TickPeriod;
        x->x_container = new Tandrel(tandrel::ring_length, tracks);
        x->x_device = new Device(*x->x_container);
        x->x_device->set_receiver_prefix(prefix);
        x->x_gate = gensym(x->x_device->gate_receiver().c_str());
        x->x_line5 = gensym(x->x_device->line5_receiver().c_str());
        x->x_rack = gensym(x->x_device->rack_receiver().c_str());
        tandrel_objects->push_back(x);
    }
    catch (const std::exception &e)
    {
        pd_error(0, "tandrel: couldn't make %d tracks: %s", tracks, e.what());
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    return x;
}

    /* the object's jobs in flight go on without it: nothing waits here */
static void tandrel_free(t_tandrel *x)
{
    auto &all = *tandrel_objects;
    all.erase(std::remove(all.begin(), all.end(), x), all.end());
    if (x->x_container)
    {
        tandrel_files->drop_read(x);
        tandrel_files->discard(x->x_container->restore_at_bar(nullptr));
    }
    if (x->x_fine_clock)
        clock_free(x->x_fine_clock);
    delete x->x_device;
    delete x->x_period;
    delete x->x_container;
}

    /* a patch that saves and quits at once loses nothing, unless storage
       takes longer than this; Pd calls exit() from its SIGINT and SIGTERM
       handlers too, so the hook calls neither Pd nor anything that locks */
static const long tandrel_exit_bound_ms = 5000;

    /* freed memory the process keeps, and what is made ready at the start:
       the first loads of a full twelve-track session into two objects, their
       new rings and the room the clock reserves beside them */
static const size_t tandrel_memory_kept = (size_t)64 << 20;
static const size_t tandrel_memory_warm = (size_t)8 << 20;

static void tandrel_exit(void)
{
    tandrel_files->finish_at_exit(tandrel_exit_bound_ms);
}

extern "C" __attribute__((visibility("default"))) void tandrel_setup(void)
{
    post("tandrel " TANDREL_VERSION ": a multi-track MIDI looper");
    try
    {
        tandrel_objects = new std::vector<t_tandrel *>;
        tandrel_files = new tandrel::FileQueue;
    }
    catch (const std::exception &e)
    {
        pd_error(0, "tandrel: cannot start: %s", e.what());
        return;
    }
    tandrel_files_clock = clock_new(0, (t_method)tandrel_files_poll);
    tandrel::sys::at_process_exit(tandrel_exit);
        /* a load builds its rings in memory that is mapped already */
    tandrel::sys::keep_memory_ready(tandrel_memory_kept, tandrel_memory_warm);
        /* through t_method, the type that stands for any function */
    tandrel_class = class_new(gensym("tandrel"),
        (t_newmethod)(t_method)tandrel_new, (t_method)tandrel_free, sizeof(t_tandrel), CLASS_DEFAULT, A_GIMME, 0);
    class_addbang(tandrel_class, tandrel_bang);
    for (int i = 0; i < 256; i++)
        tandrel_byte_float[i] = (t_float)i;
    tandrel_control_sel[(int)tandrel::ControlKind::cc] = gensym("cc");
    tandrel_control_sel[(int)tandrel::ControlKind::bend] = gensym("bend");
    tandrel_control_sel[(int)tandrel::ControlKind::touch] = gensym("touch");
    tandrel_control_sel[(int)tandrel::ControlKind::polytouch] =
        gensym("polytouch");
    tandrel_control_sel[(int)tandrel::ControlKind::program] =
        gensym("program");
        /* first: Pd looks a message's method up in the order they were added,
           and the clock's comes most often */
    class_addmethod(tandrel_class, (t_method)tandrel_tick_message,
        gensym("tick"), A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_bar, gensym("bar"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_note, gensym("note"),
        A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_key, gensym("key"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_cc, gensym("cc"),
        A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_bend, gensym("bend"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_touch, gensym("touch"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_polytouch,
        gensym("polytouch"), A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_program,
        gensym("program"), A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_aux, gensym("aux"),
        A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_fs, gensym("fs"),
        A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_src, gensym("src"),
        A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_dest, gensym("dest"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_transpose,
        gensym("transpose"), A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_loop, gensym("loop"),
        A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_overdub,
        gensym("overdub"), A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_arm_mode,
        gensym("arm_mode"), A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_quantize,
        gensym("quantize"), A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_quantize_loop,
        gensym("quantize_loop"), A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_save, gensym("save"),
        A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_load, gensym("load"),
        A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_export, gensym("export"),
        A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_preload,
        gensym("preload"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_activepage,
        gensym("activepage"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_activemodule,
        gensym("activemodule"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_moduleid,
        gensym("moduleid"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_knob_raw,
        gensym("knobraw"), A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_track, gensym("track"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_capture,
        gensym("capture"), A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_clear, gensym("clear"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_mute, gensym("mute"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_unmute,
        gensym("unmute"), A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_undo, gensym("undo"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_redo, gensym("redo"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_double,
        gensym("double"), A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_halve, gensym("halve"),
        A_FLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_state, gensym("state"),
        A_NULL);
    class_addmethod(tandrel_class, (t_method)tandrel_position,
        gensym("position"), A_NULL);
    class_addmethod(tandrel_class, (t_method)tandrel_finetime,
        gensym("finetime"), A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_panic, gensym("panic"),
        A_NULL);
    class_addmethod(tandrel_class, (t_method)tandrel_tempo, gensym("tempo"),
        A_GIMME, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_period,
        gensym("period"), A_NULL);
        /* the computer keyboard of the front end comes through the GUI: only
           the GUI knows which window a key was typed into. Without a GUI
           this sends nothing. */
    std::string plugin = std::string(class_gethelpdir(tandrel_class)) + "/tandrel-plugin.tcl";
    if (access(plugin.c_str(), R_OK) == 0)
        pdgui_vmess("source", "s", plugin.c_str());
}
