/*
 * Checks the text the device composes for its screen, and the codes that stand for sources and
 * destinations. The status tests shape a container, choose the page and compare what get_status
 * returns, so the page has to be set before that call. Track i stands in column i + 4 of either
 * the middle or the bottom line, and the fields behind the tracks move right as their number n
 * grows. Composing also marks the track states as shown, while a call off the main page returns a
 * separate short list and marks nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "device/Device.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

using Lines = std::vector<std::string>;

// The six entries of a full status: each receiver name is followed by its text, so the texts are
// at 1, 3 and 5. The names are those of a device without a prefix.
Lines lines(const std::string& top, const std::string& middle, const std::string& bottom)
{
    return {"screenLine3", top, "screenLine4", middle, "screenLine5", bottom};
}

// Twelve tracks: track 0 playing a 4-beat loop, the others idle but for a
// muted, an armed, a capturing and a playing one.
void twelve_busy_tracks(Tandrel& t, Device& d)
{
    // The index is the track number. Tracks 1, 3, 6, 8 and 10 are drawn in the middle line and are
    // all idle here, so the marks for the other states land in the bottom line.
    const int states[] = {Playing, Idle, Muted, Idle, Armed, Capturing, Idle, Playing, Idle, Idle, Idle, Idle};
    for (int i = 0; i < 12; ++i)
        shape::set_state(t, i, states[i]);
    shape::playing_loop(t, 0, 4);
    d.set_active_page("pg_main");
}

}  // namespace

// Track 0 belongs to the lower row, so its v stands in the middle line at column 4, right above
// its > in the bottom line.
TEST(Status, APlayingCurrentTrackShowsItsLoopLengthUnderEveryTracksState)
{
    Tandrel t(1536, 12);
    Device d(t);
    twelve_busy_tracks(t, d);
    // Bound by reference because the call returns the device's own list, the same object that
    // status_lines gives.
    const Lines& status = d.get_status();
    EXPECT_EQ(&status, &d.status_lines());
    EXPECT_EQ(status, lines("TRS               DST",
                            "0   vo o  o o o   a1 ",
                            "    > | AR > o o L:4  "));
    // The destination starts at column 18 and takes three characters, which makes 21; the loop
    // length starts at column 17 and takes five with its blanks, which makes 22.
    EXPECT_EQ(status[1].size(), 21u);
    EXPECT_EQ(status[3].size(), 21u);
    EXPECT_EQ(status[5].size(), 22u);
}

// For a track of the upper row the v moves to the top line, here to column 3 + 4 = 7, and the
// track's own o stays in the middle line. The loop length belongs to the current track, so it is
// blank although track 0 still plays.
TEST(Status, AnIdleCurrentTrackInTheUpperRowShowsNoLoopLength)
{
    Tandrel t(1536, 12);
    Device d(t);
    twelve_busy_tracks(t, d);
    t.select_track(3);
    t.set_transpose(3, -12);
    t.set_dest(3, 11);
    EXPECT_EQ(d.get_status(), lines("TRS    v          DST",
                                    "-12  o o  o o o   m01",
                                    "    > | AR > o o     "));
}

// The destination starts at column n + 6 and the loop length at n + 5: 10 and 9 for 4 tracks, 20
// and 19 for 14. Tracks 11, 12 and 13 stand side by side in the bottom line, so current track 12
// has its v in the middle line at column 16.
TEST(Status, LayoutForTrackCountsAndLoopLengths)
{
    struct Case {
        const char* name;
        int tracks;
        int current;
        int beats;  // of track 0, the only playing track; 128 only comes from a loaded file
        Lines want;
    };
    const Case cases[] = {
        {"4 tracks, 1 digit", 4, 0, 4,
         lines("TRS       DST", "0   vo o  a1 ", "    > o  L:4  ")},
        {"4 tracks, 2 digits", 4, 0, 16,
         lines("TRS       DST", "0   vo o  a1 ", "    > o  L:16")},
        {"4 tracks, 3 digits", 4, 0, 128,
         lines("TRS       DST", "0   vo o  a1 ", "    > o  L:128")},
        {"14 tracks, 1 digit", 14, 0, 1,
         lines("TRS                 DST", "0   vo o  o o o     a1 ", "    > o oo o o ooo L:1  ")},
        {"14 tracks, 2 digits", 14, 0, 16,
         lines("TRS                 DST", "0   vo o  o o o     a1 ", "    > o oo o o ooo L:16")},
        {"14 tracks, 3 digits", 14, 0, 128,
         lines("TRS                 DST", "0   vo o  o o o     a1 ", "    > o oo o o ooo L:128")},
        {"14 tracks, lower current track from 11 on", 14, 12, 16,
         lines("TRS                 DST", "0    o o  o o o v   a1 ", "    > o oo o o ooo     ")},
        {"14 tracks, upper current track", 14, 10, 16,
         lines("TRS           v     DST", "0    o o  o o o     a1 ", "    > o oo o o ooo     ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ring of 128 beats, for the longest loop.
        Tandrel t(128 * 24, c.tracks);
        Device d(t);
        d.set_active_page("pg_main");
        t.select_track(c.current);
        shape::playing_loop(t, 0, c.beats);
        // Ends the test if the loop did not get the length asked for, since the expected text
        // depends on it.
        ASSERT_EQ(t.track(0).loop_beats(), c.beats);
        EXPECT_EQ(d.get_status(), c.want);
    }
}

// The transposition has columns 0 to 3 to itself. A value of four characters such as -100 fills
// the gap before the tracks and leaves the destination at column 10, but the line becomes 14
// characters long instead of 13.
TEST(Status, MiddleLineForTranspositionAndDestination)
{
    struct Case {
        int transpose;
        int dest;
        std::string middle;
    };
    const Case cases[] = {
        {7, 1, "7   vo o  a1 "},
        {-12, 7, "-12 vo o  b4 "},
        {100, 26, "100 vo o  m16"},
        {0, 0, "0   vo o  "},  // no code: the line ends after column n + 5
        {-12, 27, "-12 vo o  "},
        {-100, 7, "-100vo o  b4  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.middle);
        Tandrel t(1536, 4);
        Device d(t);
        d.set_active_page("pg_main");
        t.set_transpose(0, c.transpose);
        t.set_dest(0, c.dest);
        EXPECT_EQ(d.get_status()[3], c.middle);
    }
}

// Track 1 belongs in column 5 of the middle line and track 2 in column 6 of the bottom one; both
// columns stay blank and their neighbours don't move. The two states still count as shown once the
// lines are composed.
TEST(Status, StateOutsideTheKnownOnesLeavesItsColumnBlank)
{
    Tandrel t(1536, 4);
    Device d(t);
    d.set_active_page("pg_main");
    shape::set_state(t, 1, -1);
    shape::set_state(t, 2, 7);
    EXPECT_EQ(d.get_status(), lines("TRS       DST", "0   v  o  a1 ", "    o        "));
    EXPECT_FALSE(t.track(1).state_unshown());
    EXPECT_FALSE(t.track(2).state_unshown());
}

// The first call leaves long texts behind, L:128 and -12, and none of their characters may survive
// in the second.
TEST(Status, LinesAreRebuiltOnEveryCall)
{
    Tandrel t(128 * 24, 4);
    Device d(t);
    d.set_active_page("pg_main");
    shape::playing_loop(t, 0, 128);
    t.set_transpose(0, -12);
    d.get_status();
    shape::set_state(t, 0, Idle);
    t.set_transpose(0, 0);
    EXPECT_EQ(d.get_status(), lines("TRS       DST", "0   vo o  a1 ", "    o o      "));
}

TEST(Status, InactivePageYieldsTheIdlePairAndLeavesEverythingAsItWas)
{
    Tandrel t(1536, 12);
    Device d(t);
    twelve_busy_tracks(t, d);
    // A copy, since a reference to the device's list would only compare that list with itself
    // further down.
    const Lines shown = d.get_status();
    for (const MidiCycle& track : t.tracks())
        EXPECT_FALSE(track.state_unshown());

    d.set_active_page("");
    // Both changes would be visible if the lines were composed: track 2 would go from | to > and
    // the transposition from 0 to 5.
    shape::set_state(t, 2, Playing);
    t.set_transpose(0, 5);
    const Lines& idle = d.get_status();
    EXPECT_EQ(&idle, &d.idle_status_lines());
    EXPECT_EQ(idle, (Lines{"screenLine5", ""}));
    EXPECT_EQ(d.status_lines(), shown);
    EXPECT_TRUE(t.track(2).state_unshown());

    d.set_active_page("pg_main");
    // Back on the main page, the change made meanwhile appears as > in column 6, and this call is
    // the one that marks it as shown.
    EXPECT_EQ(d.get_status()[5], "    > > AR > o o L:4  ");
    EXPECT_FALSE(t.track(2).state_unshown());
    EXPECT_EQ(d.idle_status_lines(), (Lines{"screenLine5", ""}));
}

// The device draws the container as it is now: a load that changes the
// number of tracks and the current track changes the lines at once.
TEST(Status, ALoadThatChangesTheTracksIsDrawnAsItLeavesThem)
{
    Tandrel t(1536, 2);
    Device d(t);
    d.set_active_page("pg_main");
    EXPECT_EQ(d.get_status(), lines("TRS     DST", "0   vo  a1 ", "    o      "));
    Tandrel::Image image = shape::image_of(t);
    for (int i = 0; i < 2; ++i) {
        // The image holds tracks and destinations in separate lists, so each added track gets an
        // entry in both. Destination 12 is drawn as m02.
        image.tracks.push_back(shape::image_of(MidiCycle(1536)));
        image.dests.push_back(12);
    }
    image.tracks[2].place.state = Muted;
    // Track 3 exists only after the load. It belongs to the upper row, so the v goes to column 7
    // of the top line, while DST moves from column 8 to 10 for the two added tracks.
    image.current_track = 3;
    t.restore(image);
    EXPECT_EQ(d.get_status(), lines("TRS    v  DST", "0    o o  m02", "    o |      "));
}

// The receiver names are in place before the first get_status; only the texts are still empty.
TEST(Status, ANewDeviceHasEmptyLinesBehindTheScreensReceivers)
{
    Tandrel t(1536, 3);
    Device d(t);
    EXPECT_EQ(d.status_lines(), lines("", "", ""));
    EXPECT_EQ(d.idle_status_lines(), (Lines{"screenLine5", ""}));
    EXPECT_FALSE(d.main_page_active());
}

// The prefix is set on a finished device and has to reach the idle pair, the full list and the
// receivers that are asked for one by one.
TEST(Status, AReceiverPrefixGoesBeforeEveryScreenReceiver)
{
    Tandrel t(1536, 1);
    Device d(t);
    d.set_receiver_prefix("1002-");
    EXPECT_EQ(d.get_status(), (Lines{"1002-screenLine5", ""}));
    d.set_active_page("pg_main");
    const Lines& status = d.get_status();
    ASSERT_EQ(status.size(), 6u);
    EXPECT_EQ(status[0], "1002-screenLine3");
    EXPECT_EQ(status[2], "1002-screenLine4");
    EXPECT_EQ(status[4], "1002-screenLine5");
    EXPECT_EQ(d.gate_receiver(), "1002-oscOutGate");
    EXPECT_EQ(d.line5_receiver(), "1002-screenLine5");
    EXPECT_EQ(d.rack_receiver(), "1002-rackMsgs");
}

// Codes exist from -1 to 16, and just past either end the result is an empty string. Source 0 has
// a code of four characters, the others have three.
TEST(Display, SourceCodes)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "ogk"}, {0, "mxx "}, {1, "m01"},  {2, "m02"},  {3, "m03"},  {4, "m04"},
        {5, "m05"},  {6, "m06"},  {7, "m07"},  {8, "m08"},  {9, "m09"},  {10, "m10"},
        {11, "m11"}, {12, "m12"}, {13, "m13"}, {14, "m14"}, {15, "m15"}, {16, "m16"},
        {-2, ""},    {17, ""},
    };
    for (const auto& [src, code] : cases)
        EXPECT_EQ(get_src_display(src), code) << "source " << src;
}

// Destinations 1 to 10 fall into a group of three, one of four and one of three. From 11 on the
// number shown is the destination less 10, so 26 gives m16, and outside 1 to 26 the code is empty.
TEST(Display, DestinationCodes)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "a1 "},  {2, "a2 "},  {3, "a3 "},  {4, "b1 "},  {5, "b2 "},  {6, "b3 "},
        {7, "b4 "},  {8, "c1 "},  {9, "c2 "},  {10, "c3 "}, {11, "m01"}, {12, "m02"},
        {13, "m03"}, {14, "m04"}, {15, "m05"}, {16, "m06"}, {17, "m07"}, {18, "m08"},
        {19, "m09"}, {20, "m10"}, {21, "m11"}, {22, "m12"}, {23, "m13"}, {24, "m14"},
        {25, "m15"}, {26, "m16"}, {0, ""},     {27, ""},    {-1, ""},
    };
    for (const auto& [dest, code] : cases)
        EXPECT_EQ(get_dst_display(dest), code) << "destination " << dest;
}

