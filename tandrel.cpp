/* tandrel: a multi-track MIDI looper as a Pd object.  The looping lives in
   the engine (src/); this file turns Pd messages into calls on it and sends
   what it queues. */

#include <m_pd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "LoopFile.h"
#include "MidiLoops.h"
#include "Tandrel.h"

using tandrel::Tandrel;

/* -------------------------- tandrel ------------------------------ */

static t_class *tandrel_class;

typedef struct _tandrel
{
    t_object x_obj;
    Tandrel *x_container;
    t_outlet *x_list_out;
    t_outlet *x_symbol_out;
    t_atom x_atoms[4];
    /* sends in flight: a receiver may answer before it has read all the
       atoms it was given, so a nested send must not overwrite x_atoms */
    int x_sending;
} t_tandrel;

    /* a plain cast of a NaN, an infinity or a float beyond int is undefined */
static int tandrel_int(t_floatarg f)
{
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
static void play_notes(t_tandrel *x)
{
    auto &queue = x->x_container->m_output;
    if (queue.empty())
        return;
    t_atom nested[3], *atoms = tandrel_scratch(x, nested);
    x->x_sending++;
    do
    {
        const std::pair<int, tandrel::noteEvent> out = queue.front();
        queue.pop_front();
        SETFLOAT(atoms, (t_float)out.first);
        SETFLOAT(atoms + 1, (t_float)out.second.note);
        SETFLOAT(atoms + 2, (t_float)out.second.velocity);
        outlet_list(x->x_list_out, &s_list, 3, atoms);
    } while (!queue.empty());
    x->x_sending--;
}

static void print_status(t_tandrel *x)
{
    const std::vector<std::string> &status = x->x_container->get_status();
    t_symbol *gate = gensym("oscOutGate");
    if (gate->s_thing)
    {
        t_atom nested[1], *atoms = tandrel_scratch(x, nested);
        SETFLOAT(atoms, 1);
        tandrel_forward(x, gate, 1, atoms);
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
static void tandrel_text_atom(t_atom *a, const std::string &text)
{
    const char *s = text.c_str();
    char *end = 0;
    errno = 0;
    double f = strtod(s, &end);
    if (*s && !isspace((unsigned char)*s) && end && !*end && errno != ERANGE &&
        std::isfinite(f) && std::fabs(f) <= FLT_MAX)
            SETFLOAT(a, (t_float)f);
    else SETSYMBOL(a, gensym(s));
}

static void send_pd_msg(t_tandrel *x, const std::vector<std::string> &msg)
{
    if (msg.empty())
        return;
    if (msg.size() > 4)
    {
        post("send_pd_msg too big");
        return;
    }
    t_symbol *rack = gensym("rackMsgs");
    if (!rack->s_thing)
    {
        post("No rackMsgs object");
        return;
    }
    t_atom nested[4], *atoms = tandrel_scratch(x, nested);
    for (size_t i = 0; i < msg.size(); i++)
        tandrel_text_atom(atoms + i, msg[i]);
    tandrel_forward(x, rack, (int)msg.size(), atoms);
}

    /* what the operation just made asks of the screen, taken before any
       note leaves: a receiver that answers a note makes requests of its own */
static void tandrel_screen(t_tandrel *x, Tandrel::Screen screen,
    const char *code)
{
    switch (screen)
    {
    case Tandrel::Screen::status:
        print_status(x);
        break;
    case Tandrel::Screen::line5:
    {
        t_symbol *line5 = gensym("screenLine5");
        if (!line5->s_thing)
            break;
        t_atom nested[1], *atoms = tandrel_scratch(x, nested);
        SETSYMBOL(atoms, gensym(code));
        tandrel_forward(x, line5, 1, atoms);
        break;
    }
    case Tandrel::Screen::none:
        break;
    }
}

static void tandrel_screen(t_tandrel *x)
{
    const char *code = x->x_container->m_line5;
    tandrel_screen(x, x->x_container->take_screen(), code);
}

    /* the notes first, then the screen */
static void tandrel_send(t_tandrel *x)
{
    const char *code = x->x_container->m_line5;
    Tandrel::Screen screen = x->x_container->take_screen();
    play_notes(x);
    tandrel_screen(x, screen, code);
}

static void tandrel_bang(t_tandrel *)
{
}

static void tandrel_note(t_tandrel *x, t_floatarg src, t_floatarg note,
    t_floatarg velocity)
{
    tandrel_guard(x, "note", [=] {
        x->x_container->note_event(tandrel_int(src), tandrel_low8(note),
            tandrel_low8(velocity));
        tandrel_send(x);
    });
}

static void tandrel_key(t_tandrel *x, t_floatarg key, t_floatarg velocity)
{
    tandrel_guard(x, "key", [=] {
        x->x_container->key_event(tandrel_low8(key), tandrel_low8(velocity));
        tandrel_send(x);
    });
}

    /* what it releases leaves with the next message that sends notes */
static void tandrel_aux(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "aux", [=] { x->x_container->set_aux(tandrel_int(f)); });
}

static void tandrel_fs(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "fs", [=] {
        x->x_container->footswitch(tandrel_int(f));
        tandrel_screen(x);
    });
}

static void tandrel_src(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "src", [=] {
        x->x_container->set_src(tandrel_int(f));
        tandrel_send(x);
    });
}

static void tandrel_dest(t_tandrel *x, t_floatarg track, t_floatarg dest)
{
    tandrel_guard(x, "dest", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_dest(i, tandrel_int(dest));
        tandrel_send(x);
    });
}

static void tandrel_transpose(t_tandrel *x, t_floatarg track,
    t_floatarg semitones)
{
    tandrel_guard(x, "transpose", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_transpose(i, tandrel_int(semitones));
        tandrel_screen(x);
    });
}

static void tandrel_tick(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "tick", [=] {
        x->x_container->tick(tandrel_int(f));
        tandrel_send(x);
    });
}

static void tandrel_loop(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "loop", [=] {
        x->x_container->set_loop_beats(tandrel_int(f));
    });
}

static void tandrel_overdub(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "overdub", [=] {
        x->x_container->set_overdub(tandrel_int(f) != 0);
    });
}

    /* the float itself, not its integer part: 0.5 is on, and NaN, which
       reads as 0 everywhere else, is off */
static void tandrel_arm_mode(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "arm_mode", [=] {
        x->x_container->set_arm_mode(f != 0 && !std::isnan(f));
    });
}

static void tandrel_quantize(t_tandrel *x, t_floatarg f)
{
    tandrel_guard(x, "quantize", [=] {
        x->x_container->set_quantize(tandrel_int(f));
    });
}

static void tandrel_quantize_loop(t_tandrel *x, t_floatarg track,
    t_floatarg f)
{
    tandrel_guard(x, "quantize_loop", [=] {
        int i = tandrel_int(track);
        if (!tandrel_track_ok(x, i))
            return;
        x->x_container->set_track_quantize(i, tandrel_int(f));
    });
}

static void tandrel_save(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "save", [=] {
        std::string error;
        if (!tandrel::save_file(*x->x_container, s->s_name, error))
            pd_error(x, "tandrel: couldn't save%s%s: %s", *s->s_name ? " " : "",
                s->s_name, error.c_str());
    });
}

    /* the notes the load ends leave at once; the screen catches up at the
       next tick of phase 0 */
static void tandrel_load(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "load", [=] {
        std::string error;
        if (tandrel::load_file(*x->x_container, s->s_name, error) ==
            tandrel::LoadStatus::rejected)
                pd_error(x, "tandrel: couldn't load %s: %s", s->s_name,
                    error.c_str());
        play_notes(x);
    });
}

    /* the loops that play now, as a MIDI file; no BPM (or 0) is 120 */
static void tandrel_export(t_tandrel *x, t_symbol *s, t_floatarg bpm)
{
    tandrel_guard(x, "export", [=] {
        tandrel::ExportOptions options;
        if (bpm != 0)
            options.bpm = bpm;
        std::string error;
        if (!tandrel::export_loops(*x->x_container, s->s_name, options, error))
            pd_error(x, "tandrel: couldn't export%s%s: %s", *s->s_name ? " " : "",
                s->s_name, error.c_str());
    });
}

static void tandrel_activepage(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "activepage", [=] {
        x->x_container->set_active_page(s->s_name);
        tandrel_screen(x);
    });
}

static void tandrel_activemodule(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "activemodule", [=] {
        x->x_container->set_active_module(s->s_name);
    });
}

static void tandrel_moduleid(t_tandrel *x, t_symbol *s)
{
    tandrel_guard(x, "moduleid", [=] {
        x->x_container->set_module_id(s->s_name);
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
    tandrel_guard(x, "knobraw", [=] {
        send_pd_msg(x, x->x_container->knob_raw(tandrel_int(knob),
            tandrel_float(value)));
    });
}

static void *tandrel_new(t_floatarg f)
{
    int tracks = tandrel_int(f);
    if (tracks < 1)
    {
        pd_error(0, "tandrel: needs a number of tracks of 1 or more, not %d",
            tracks);
        return 0;
    }
    t_tandrel *x = (t_tandrel *)pd_new(tandrel_class);
    x->x_list_out = outlet_new(&x->x_obj, &s_list);
    x->x_symbol_out = outlet_new(&x->x_obj, &s_symbol);
    try
    {
        x->x_container = new Tandrel(1536, tracks);
    }
    catch (const std::exception &e)
    {
        pd_error(0, "tandrel: couldn't make %d tracks: %s", tracks, e.what());
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    return x;
}

static void tandrel_free(t_tandrel *x)
{
    delete x->x_container;
}

extern "C" __attribute__((visibility("default"))) void tandrel_setup(void)
{
        /* through t_method, the type that stands for any function */
    tandrel_class = class_new(gensym("tandrel"),
        (t_newmethod)(t_method)tandrel_new, (t_method)tandrel_free, sizeof(t_tandrel), CLASS_DEFAULT, A_DEFFLOAT, 0);
    class_addbang(tandrel_class, tandrel_bang);
    class_addmethod(tandrel_class, (t_method)tandrel_note, gensym("note"),
        A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_key, gensym("key"),
        A_DEFFLOAT, A_DEFFLOAT, 0);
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
    class_addmethod(tandrel_class, (t_method)tandrel_tick, gensym("tick"),
        A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_loop, gensym("loop"),
        A_DEFFLOAT, 0);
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
        A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_export, gensym("export"),
        A_DEFSYM, A_DEFFLOAT, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_activepage,
        gensym("activepage"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_activemodule,
        gensym("activemodule"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_moduleid,
        gensym("moduleid"), A_DEFSYM, 0);
    class_addmethod(tandrel_class, (t_method)tandrel_knob_raw,
        gensym("knobraw"), A_DEFFLOAT, A_DEFFLOAT, 0);
}
