/* A host that embeds Pd through libpd, as plugdata and mobile apps do: it
 * loads the external from the build folder, plays a phrase into a track,
 * captures it and checks that the loop plays it back on the next pass.
 *
 * usage: tandrel_libpd_host BUILD_DIR */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <z_libpd.h>

static int banner, played, looped, capturing_done;

static void host_print(const char *s)
{
    fputs(s, stdout);
    if (strncmp(s, "tandrel ", 8) == 0 && strstr(s, "a multi-track MIDI looper"))
        banner++;
}

static void host_list(const char *source, int argc, t_atom *argv)
{
    if (strcmp(source, "out") || argc != 3) return;
    float dest = libpd_get_float(argv), note = libpd_get_float(argv + 1),
          vel = libpd_get_float(argv + 2);
    printf("out: %g %g %g\n", dest, note, vel);
    if (note == 60 && vel == 100) {
        if (capturing_done) looped++;
        else played++;
    }
}

static void send_floats(const char *receiver, const char *selector, int n, const float *f)
{
    libpd_start_message(n);
    for (int i = 0; i < n; i++) libpd_add_float(f[i]);
    libpd_finish_message(receiver, selector);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s BUILD_DIR\n", argv[0]);
        return 2;
    }
    char folder[] = "/tmp/tandrel-libpd-XXXXXX";
    if (!mkdtemp(folder)) return 2;
    char path[4200];
    snprintf(path, sizeof path, "%s/host.pd", folder);
    FILE *f = fopen(path, "w");
    if (!f) return 2;
    fputs("#N canvas 0 0 400 300 12;\n#X obj 20 20 r in;\n#X obj 20 60 tandrel 1;\n"
          "#X obj 20 100 s out;\n#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n", f);
    fclose(f);

    libpd_set_printhook(host_print);
    libpd_set_listhook(host_list);
    libpd_init();
    libpd_add_to_search_path(argv[1]);
    libpd_init_audio(0, 2, 44100);
    float on = 1;
    send_floats("pd", "dsp", 1, &on);
    if (!libpd_openfile("host.pd", folder)) {
        fprintf(stderr, "libpd could not open %s\n", path);
        return 1;
    }
    libpd_bind("out");
    float in[64], out[128], one = 1;
    send_floats("in", "loop", 1, &one);
    /* a beat of 24 ticks with one note in it, a capture of that beat, then
     * two more beats for the loop to play */
    for (int t = 0; t < 24 * 3; t++) {
        if (t == 0) send_floats("in", "note", 3, (float[]){1, 60, 100});
        if (t == 12) send_floats("in", "note", 3, (float[]){1, 60, 0});
        float phase = (float)(t % 24);
        send_floats("in", "tick", 1, &phase);
        libpd_process_float(1, in, out);
        if (t == 23) {
            libpd_start_message(0);
            libpd_finish_message("in", "capture");
            capturing_done = 1;
        }
    }
    remove(path);
    rmdir(folder);
    printf("banner %d, played %d, looped %d\n", banner, played, looped);
    if (banner != 1 || played != 1 || looped < 1) {
        printf("FAIL: the library's line once, the note passed through once, the loop playing it\n");
        return 1;
    }
    printf("ok\n");
    return 0;
}
