// The rack's side of the device: the module it is, the page it shows, and the
// knobs that set the current track's parameters through it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "device/Device.h"

using namespace tandrel;

namespace {

// The words of the rack message a reading sends; none when it sends none.
std::vector<std::string> knob(Device& d, int knob, float value)
{
    Device::RackMessage message;
    if (!d.knob_raw(knob, value, message))
        return {};
    return std::vector<std::string>(message.words, message.words + message.size);
}

TEST(Rack, ANewDeviceHasEveryKnobUnreadOffTheMainPageAndTheModule)
{
    Tandrel t(1536, 3);
    Device d(t);
    EXPECT_EQ(Device::m_knob_unset, -1.0f);
    EXPECT_EQ(Device::m_knob_threshold, 1.0f / 256);
    for (int slot = 0; slot < Device::m_num_knobs; ++slot)
        EXPECT_EQ(d.knob_value(slot), -1.0f);
    EXPECT_FALSE(d.main_page_active());
    EXPECT_FALSE(d.module_active());
}

TEST(Rack, ModuleIsActiveOnlyWhenTheNamesMatchAtTheTimeOfActivemodule)
{
    Tandrel t(1536, 1);
    Device d(t);
    d.set_active_module("m3");
    EXPECT_FALSE(d.module_active());
    d.set_module_id("m3");
    EXPECT_FALSE(d.module_active());
    d.set_active_module("m3");
    EXPECT_TRUE(d.module_active());
    d.set_active_module("m33");
    EXPECT_FALSE(d.module_active());
}

// Knob readings on the main page of the active module, one after another.
TEST(Rack, KnobsSendTheirParameterOnceTheyMoveFarEnough)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string max = std::to_string(std::numeric_limits<float>::max());
    struct Step {
        int knob;
        float value;
        std::vector<std::string> sent;
    };
    const std::vector<Step> steps = {
        {3, 0.5f, {}},  // the first reading only fills the slot
        {3, 0.75f, {"setparam", "m3", "tandrel_trans_2", "0.750000"}},
        {3, 0.752f, {}},  // less than 1/256
        {3, 0.755f, {"setparam", "m3", "tandrel_trans_2", "0.755000"}},
        {3, nan, {}},  // no reading at all
        {3, 0.9f, {"setparam", "m3", "tandrel_trans_2", "0.900000"}},
        {3, -0.5f, {}},  // stored, never sent
        {3, -1.0f, {}},  // stored, and reads as no reading yet
        {3, 0.2f, {}},
        {4, 0.1234567f, {}},
        {4, inf, {"setparam", "m3", "tandrel_chan_2", max}},
        {1, 0.5f, {}},
        {2, 0.9f, {}},
    };
    Tandrel t(1536, 3);
    Device d(t);
    d.set_module_id("m3");
    d.set_active_module("m3");
    d.set_active_page("pg_main");
    t.select_track(2);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "reading " << i);
        EXPECT_EQ(knob(d, steps[i].knob, steps[i].value), steps[i].sent);
    }
    EXPECT_TRUE(std::isfinite(d.knob_value(3)));
}

TEST(Rack, KnobsDoNothingOffTheMainPageOrTheActiveModule)
{
    Tandrel t(1536, 1);
    Device d(t);
    d.set_module_id("m1");
    d.set_active_module("m1");
    for (float value : {0.2f, 0.5f, 0.9f}) {
        EXPECT_TRUE(knob(d, 3, value).empty());  // off the main page
        EXPECT_TRUE(knob(d, 4, value).empty());
    }
    d.set_active_page("pg_main");
    d.set_active_module("m2");
    for (float value : {0.2f, 0.5f, 0.9f})
        EXPECT_TRUE(knob(d, 3, value).empty());  // another module
    for (int slot = 0; slot < Device::m_num_knobs; ++slot)
        EXPECT_EQ(d.knob_value(slot), Device::m_knob_unset);
    d.set_active_module("m1");
    EXPECT_TRUE(knob(d, 3, 0.5f).empty());  // the first reading only fills the slot
    EXPECT_EQ(knob(d, 3, 0.9f).size(), 4u);
}

// A reading sends the message it makes at once: none waits for the next.
TEST(Rack, EachKnobReadingSendsItsOwnMessageAndLeavesNothingPending)
{
    Tandrel t(1536, 1);
    Device d(t);
    d.set_module_id("m");
    d.set_active_module("m");
    d.set_active_page("pg_main");
    knob(d, 3, 0.5f);
    knob(d, 4, 0.5f);
    EXPECT_EQ(knob(d, 4, 0.2f).at(2), "tandrel_chan_0");
    EXPECT_TRUE(knob(d, 1, 0).empty());
    EXPECT_EQ(knob(d, 3, 0.1f).at(2), "tandrel_trans_0");
    EXPECT_TRUE(knob(d, 1, 0).empty());
    EXPECT_TRUE(knob(d, 2, 0).empty());
}

}  // namespace
