// The machine settings reader and the simulated board's inputs file.
#include "machine.h"
#include "sim.h"

#include <gtest/gtest.h>

using namespace tetherixBoard;

TEST(MachineSettings, ReadsPinsLevelsAndSpeeds)
{
    MachineSettings s;
    int line = -1;
    std::string reason;
    const std::string text = "# inputs\nestop_pin = 20\nestop_active 0\nlimit1_pin 21\nlimit2_pin 22\n"
                             "limit3_pin 23\nlimit1_length_steps 1000.4\nlimit2_length_steps 1100\n"
                             "limit3_length_steps 1200  # short\nbrake_pin 24\ntool_idle_s 0\n";
    ASSERT_EQ(machineParseSettings(text, s, line, reason), 0) << reason;
    EXPECT_EQ(s.estopPin, 20);
    EXPECT_EQ(s.estopActive, 0);
    // True here with all three limit pins given; a text with only one of them is refused in the
    // next test.
    EXPECT_TRUE(machineHasSwitches(s));
    // The length was given as 1000.4 and is kept in whole steps.
    EXPECT_EQ(s.limitLength[0], 1000);
    EXPECT_EQ(s.limitLength[2], 1200);
    EXPECT_EQ(s.brakePin, 24);
    EXPECT_EQ(s.toolIdleS, 0);
    EXPECT_EQ(s.jogSpeed, 2000);  // default kept
}

TEST(MachineSettings, RefusesWithLineAndReason)
{
    // (text, line, start of the reason)
    const struct {
        const char* text;
        int line;
        const char* reason;
    } cases[] = {
        {"estop_pin 19\n", 1, "'estop_pin': pin 19 drives"},
        {"estop_pin -1\n", 1, "'estop_pin' is a board pin number"},
        {"estop_pin 2.5\n", 1, "'estop_pin' is a board pin number"},
        {"estop_active 2\n", 1, "'estop_active' is the active level"},
        {"\njog_speed fast\n", 2, "'jog_speed' needs a number"},
        {"jog_speed\n", 1, "'jog_speed' needs a number"},
        {"home_speed 0\n", 1, "'home_speed' must be more than 0"},
        {"tool_idle_s -1\n", 1, "'tool_idle_s' must be 0 or more"},
        {"estop_pin 20\nestop_pin 21\n", 2, "'estop_pin' is given twice"},
        {"estop_pin 20\nbrake_pin 20\n", 0, "pin 20 is given to two"},
        {"limit2_pin 22\n", 0, "limit switches go on all three"},
        {"jog_accel 100\n", 0, "jog_speed / jog_accel must be 0.2 s or less"},
        {"tool_idle 3\n", 1, "unknown key 'tool_idle'"},
    };
    for (const auto& c : cases) {
        MachineSettings s;
        // Starts at -1 so that an expected 0 must come from the reader.
        int line = -1;
        std::string reason;
        EXPECT_EQ(machineParseSettings(c.text, s, line, reason), -1) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.text << " gave: " << reason;
        // -1 is the unset pin. "estop_pin 20" followed by a second estop_pin shows the rule: the
        // first line is valid by itself, yet none of a refused text reaches s.
        EXPECT_EQ(s.estopPin, -1) << "settings changed by a refused text";
    }
}

TEST(SimInputs, ParsesAndClosesSwitchesByCableLength)
{
    SimInputs in;
    int line = 0;
    std::string reason;
    ASSERT_EQ(simParseInputs("estop 1\nlimit2 25000 # short\n\n", in, line, reason), 0) << reason;
    EXPECT_TRUE(in.estop);
    EXPECT_FALSE(in.hasLimit[0]);
    SimDecoder sim;
    simDecoderInit(sim, simGeometry());
    EXPECT_EQ(simInputLevel(sim, in, SIM_ESTOP_PIN), 1);
    EXPECT_EQ(simInputLevel(sim, in, SIM_LIMIT_PIN[1]), 0);
    sim.cable[1] = 25000;
    // The switch closes at the given length itself: a cable of exactly 25000 already reads 1.
    EXPECT_EQ(simInputLevel(sim, in, SIM_LIMIT_PIN[1]), 1);
    // No length was given for this switch, so it stays open.
    EXPECT_EQ(simInputLevel(sim, in, SIM_LIMIT_PIN[0]), 0);

    // Lengths here take plain digits only, so "1e3" is refused.
    for (const char* bad : {"estop 2\n", "limit4 100\n", "limit1 -5\n", "estop\n", "estop 1 2\n", "limit1 1e3\n"}) {
        // The copy starts with estop set, so a refused text such as "estop 2" that still changed
        // it would show up below.
        SimInputs kept = in;
        EXPECT_EQ(simParseInputs(bad, kept, line, reason), -1) << bad;
        EXPECT_EQ(line, 1);
        EXPECT_TRUE(kept.estop) << "inputs changed by a refused text";
    }
}
