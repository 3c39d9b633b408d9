// A host that embeds Pd as plugdata and the mobile apps do, through libpd:
// it loads the external from the folder given, opens a patch that holds
// [r tandrel-in] -> [tandrel 2] -> [s out], plays one beat with a note in it,
// captures it as a loop of one beat and checks that the loop plays it every
// beat after; then saves the loops, clears the track and loads them back, and
// checks that the loop plays again and the file reaches the disk (the file
// queue's thread runs beside libpd's). Each message and each tick is followed
// by one block of audio, as an audio callback would call libpd.
//
//   libpd_host PATCH_FOLDER PATCH EXTERNAL_FOLDER
//
// It prints what it saw and ends with 0 when the loop played as it should.

#include <z_libpd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Out
{
    int tick, dest, note, velocity;
};

std::vector<std::string> printed;
std::string line;
std::vector<Out> outs;
int ticks = 0;

void on_print(const char *s)
{
    std::fputs(s, stdout);
    line += s;
    for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1))
        printed.push_back(line.substr(0, end));
}

void on_list(const char *source, int argc, t_atom *argv)
{
    if (std::string(source) != "out" || argc != 3)
        return;
    Out o{ticks, (int)libpd_get_float(argv), (int)libpd_get_float(argv + 1),
          (int)libpd_get_float(argv + 2)};
    std::printf("tick %d: out %d %d %d\n", o.tick, o.dest, o.note, o.velocity);
    outs.push_back(o);
}

float in[64], out[2 * 64];

void block()
{
    libpd_process_float(1, in, out);
}

void send(const char *selector, std::vector<float> args)
{
    libpd_start_message((int)args.size());
    for (float f : args)
        libpd_add_float(f);
    libpd_finish_message("tandrel-in", selector);
    block();
}

void send_symbol(const char *selector, const std::string &s)
{
    libpd_start_message(1);
    libpd_add_symbol(s.c_str());
    libpd_finish_message("tandrel-in", selector);
    block();
}

// Whether the lists from FROM on are the loop's note of 6 steps, once a beat, COUNT times.
bool loop_plays(std::size_t from, std::size_t count)
{
    if (outs.size() != from + 2 * count)
        return false;
    for (std::size_t i = from; i < outs.size(); i += 2)
    {
        const Out &on = outs[i], &off = outs[i + 1];
        if (on.dest != 1 || on.note != 60 || on.velocity != 100 || off.note != 60 || off.velocity != 0 ||
            off.tick - on.tick != 6 || on.tick - outs[from].tick != (int)(i - from) / 2 * 24)
            return false;
    }
    return true;
}

void tick_n(int n)
{
    for (int i = 0; i < n; i++, ticks++)
        send("tick", {(float)(ticks % 24)});
}

bool printed_line_starting(const std::string &start)
{
    for (const std::string &l : printed)
        if (l.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: libpd_host PATCH_FOLDER PATCH EXTERNAL_FOLDER\n");
        return 2;
    }
    libpd_set_printhook(on_print);
    libpd_set_listhook(on_list);
    libpd_init();
    libpd_add_to_search_path(argv[3]);
    libpd_init_audio(0, 2, 44100);
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    int major, minor, bugfix;
    sys_getversion(&major, &minor, &bugfix);
    std::printf("host: libpd is Pd %d.%d.%d\n", major, minor, bugfix);
    void *patch = libpd_openfile(argv[2], argv[1]);
    libpd_bind("out");

    std::vector<std::string> failures;
    if (!patch)
        failures.push_back(std::string("libpd could not open ") + argv[1] + "/" + argv[2]);
    if (!printed_line_starting("tandrel "))
        failures.push_back("the library posted no banner (\"tandrel VERSION: ...\"): not loaded");

    // a beat with a note of six steps at its start, then the loop of that beat
    send("loop", {1});
    tick_n(24);
    send("note", {1, 60, 100});
    tick_n(6);
    send("note", {1, 60, 0});
    tick_n(18);
    const std::size_t played = outs.size();
    send("capture", {0});
    const int captured = ticks;
    tick_n(24 * 4);

    // what was played passed through; then every beat the loop's note again
    if (played != 2 || outs[0].note != 60 || outs[0].velocity != 100 || outs[1].velocity != 0)
        failures.push_back("the played note did not pass through once, on and off");
    if (!loop_plays(played, 4) || outs[played].tick - captured >= 24)
        failures.push_back("the captured loop did not play its note of 6 steps once a beat for 4 beats (" +
                           std::to_string(outs.size() - std::min(played, outs.size())) +
                           " lists after the capture)");

    char folder[] = "/tmp/tandrel-libpd-XXXXXX";
    if (!mkdtemp(folder))
        return 2;
    const std::string file = std::string(folder) + "/loops.tdl";
    send_symbol("save", file);
    send("clear", {0});
    const std::size_t cleared = outs.size();
    tick_n(24);
    if (outs.size() != cleared)
        failures.push_back("the cleared track still played");
    send_symbol("load", file);
    tick_n(24 * 2);
    if (!loop_plays(cleared, 2))
        failures.push_back("the loop loaded back from " + file + " did not play twice in 2 beats");
    bool written = false;
    for (int i = 0; i < 500 && !(written = access(file.c_str(), R_OK) == 0); i++)
    {
        block();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!written)
        failures.push_back("the save did not reach the disk within 5 s: " + file);
    std::remove(file.c_str());
    rmdir(folder);
    if (patch)
        libpd_closefile(patch);
    for (const std::string &l : printed)
        if (l.find("couldn't") != std::string::npos || l.find("error") != std::string::npos)
            failures.push_back("Pd printed: " + l);
    for (const std::string &f : failures)
        std::printf("FAIL %s\n", f.c_str());
    if (failures.empty())
        std::printf("ok   libpd %d.%d.%d loaded tandrel, played the captured loop, saved it and played it loaded back\n",
                    major, minor, bugfix);
    return failures.empty() ? 0 : 1;
}
