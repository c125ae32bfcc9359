// The workspace envelope: its default limits in steps, the targets and
// cable lengths it refuses, and the settings file reader.
#include "envelope.h"
#include "sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using namespace tetherixBoard;

namespace {

// Turns millimetres into the steps the envelope works in: 50 mm is 2057.59 steps and 1000 mm is
// 41151.85.
constexpr double STEPS_PER_MM = 41.15185185185185;

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. After a failed build the caller's checks still run.
Envelope defaultEnvelope()
{
    const SimGeometry g = simGeometry();
    Envelope e;
    std::string reason;
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, EnvelopeSettings{}, e, reason), 0) << reason;
    return e;
}

} // namespace

TEST(robotEnvelope, DefaultsInSteps)
{
    const Envelope e = defaultEnvelope();
    EXPECT_NEAR(e.margin, 2057.59, 0.01);
    // The anchors stand 14029.84 steps above home. Taking off the top margin of 100 mm, 4115.19
    // steps, leaves 9914.65.
    EXPECT_NEAR(e.zMax, 14029.835691 - 4115.185, 0.01);
    // The default floor is 400 mm below home, and home is Z 0.
    EXPECT_NEAR(e.zMin, -16460.74, 0.01);
    EXPECT_NEAR(e.cableMin, 2057.59, 0.01);
    EXPECT_NEAR(e.cableMax, 41151.85, 0.01);
    // The centre of the triangle is the inscribed circle's: 258.36 mm from
    // every edge.
    EXPECT_NEAR(envelopeEdgeDistance(e, 0, 0), 258.36425 * STEPS_PER_MM, 0.5);
}

TEST(robotEnvelope, TargetsInsideAndOutside)
{
    const Envelope e = defaultEnvelope();
    // (x, y, z, inside, start of the limit broken)
    const struct {
        // The Z cases are the whole steps on either side of fractional limits: 9914 and 9915
        // around 9914.65, -16460 and -16461 around -16460.74. The largest int32 in x must be
        // refused as far outside, not wrap round to a point inside.
        int32_t x, y, z;
        bool inside;
        const char* limit;
    } cases[] = {
        {0, 0, 0, true, ""},
        {1000, 0, 0, true, ""},
        {0, 0, -10000, true, ""},
        {0, 0, 9914, true, ""},
        {0, 0, 9915, false, "highest Z=9914, 4115 steps below the anchor plane"},
        {0, 0, -16460, true, ""},
        {0, 0, -16461, false, "floor Z=-16460"},
        {100000, 0, 0, false, "margin 2058 steps from the anchors' triangle"},
        {2147483647, 0, 0, false, "margin 2058"},
        {0, -21264 + 2058, 0, false, "margin 2058"},  // inside the corner's tip but too near two edges
        {0, 10632 - 2057, 0, false, "margin 2058"},  // 2057 steps from the edge of anchors 1 and 3
        {0, 10632 - 2058, 0, true, ""},
        // Down in a corner the far cable gets too long.
        {-13000, 6500, -16000, false, "cable 2 would be 42914 steps"},
    };
    for (const auto& c : cases) {
        std::string limit;
        const int got = envelopeCheckTarget(e, c.x, c.y, c.z, limit);
        EXPECT_EQ(got == 0, c.inside) << c.x << "," << c.y << "," << c.z << ": " << limit;
        // rfind from position 0 tests only how the text starts. An empty expected text matches
        // anything, so for the inside cases this line checks nothing and the result above decides.
        EXPECT_EQ(limit.rfind(c.limit, 0), 0u) << limit;
    }
    std::string limit;
    ASSERT_EQ(envelopeCheckTarget(e, -13000, 6500, -16000, limit), -1);
    // The cable range is rounded to the nearest step in the message, 2057.59 to 2058 and 41151.85
    // to 41152. The Z limits are instead rounded inwards, so 9914.65 shows as 9914.
    EXPECT_NE(limit.find("outside 2058..41152"), std::string::npos) << limit;
}

TEST(robotEnvelope, CableLengthsAreTruncatedLikeTheMove)
{
    const Envelope e = defaultEnvelope();
    // The exact length is about 26207.6, so rounding would give 26208 and fail here. The index
    // counts from 0 while the messages count from 1: "cable 2" is index 1.
    EXPECT_EQ(envelopeCableLength(e, 0, 1000, 0, 0), 26207);
    EXPECT_EQ(envelopeCableLength(e, 1, 1000, 0, 0), 25495);
    EXPECT_EQ(envelopeCableLength(e, 2, 1000, 0, 0), 24762);
}

TEST(robotEnvelope, SettingsText)
{
    EnvelopeSettings s;
    int line = -1;
    std::string reason;
    // One text holds the accepted forms together: a space, a tab or "=" after the key, leading
    // blanks, comments, an empty line, a CRLF ending and a last line without a newline.
    ASSERT_EQ(envelopeParseSettings("# narrower\nmargin_mm 80\n  top_margin_mm = 150.5  # comment\n\n"
                                    "floor_mm=-200\ncable_min_mm\t60\r\ncable_max_mm 900",
                                    s, line, reason),
              0)
        << reason;
    EXPECT_EQ(s.marginMm, 80);
    EXPECT_EQ(s.topMarginMm, 150.5);
    EXPECT_EQ(s.floorMm, -200);
    EXPECT_EQ(s.cableMinMm, 60);
    EXPECT_EQ(s.cableMaxMm, 900);

    // (text, line, start of the reason)
    const struct {
        const char* text;
        int line;
        // "nan" has to be refused by name because strtod accepts it, and comparisons such as z <
        // NaN are false, so a limit of NaN would never be broken.
        const char* reason;
    } bad[] = {
        {"margin_mm 10\nspeed 3\n", 2, "unknown key 'speed'"},
        {"margin_mm ten\n", 1, "'margin_mm' needs a number of millimetres, not 'ten'"},
        {"margin_mm\n", 1, "'margin_mm' needs a number"},
        {"margin_mm 10 20\n", 1, "'margin_mm' needs a number"},
        {"floor_mm nan\n", 1, "'floor_mm' needs a number"},
        {"\n\nfloor_mm 5\n", 3, "'floor_mm 5': the floor must be at home or below"},
        {"cable_min_mm 0\n", 1, "'cable_min_mm 0': a cable length must be more than 0"},
        {"top_margin_mm -1\n", 1, "'top_margin_mm -1': a margin must be 0 or more"},
        {"margin_mm 1\nmargin_mm 2\n", 2, "'margin_mm' is given twice"},
        {"profile maybe\n", 1, "'profile' needs on or off, not 'maybe'"},
        {"winch_accel 0\n", 1, "'winch_accel 0': a rate must be more than 0"},
        {"servo_start_rate fast\n", 1, "'servo_start_rate' needs a number of units per second, not 'fast'"},
        {"tool_range_deg 90\n", 1, "'tool_range_deg 90': the attitude range must be above 0 and below 90"},
        {"stepping_cpu 1.5\n", 1, "'stepping_cpu 1.5': a CPU number is 0 or more (-1 for any)"},
        {"stepping_cpu -2\n", 1, "'stepping_cpu -2': a CPU number"},
        {"stepping_spin_us -1\n", 1, "'stepping_spin_us -1': a time from 0 to 1000000 microseconds"},
        {"stepping_spin_us 1000001\n", 1, "'stepping_spin_us 1000001': a time from 0 to 1000000 microseconds"},
        {"stepping_spin_us 2ms\n", 1, "'stepping_spin_us' needs a number of microseconds, not '2ms'"},
    };
    for (const auto& b : bad) {
        EnvelopeSettings t;
        EXPECT_EQ(envelopeParseSettings(b.text, t, line, reason), -1) << b.text;
        EXPECT_EQ(line, b.line) << b.text;
        EXPECT_EQ(reason.rfind(b.reason, 0), 0u) << reason;
    }
}

TEST(robotEnvelope, SettingsThatLeaveNoRoomAreRefused)
{
    const SimGeometry g = simGeometry();
    Envelope e;
    std::string reason;
    EnvelopeSettings s;
    // The centre is 258.36 mm from every edge, so no point of the triangle is 260 mm from all
    // three.
    s.marginMm = 260;
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, s, e, reason), -1);
    EXPECT_NE(reason.find("leaves nothing"), std::string::npos) << reason;
    // Going back to the defaults before each case leaves only the setting under test to cause the
    // refusal.
    s = EnvelopeSettings{};
    // The highest Z would be 340.9 - 800 = -459.1 mm, below the default floor at -400 mm.
    s.topMarginMm = 800;
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, s, e, reason), -1);
    s = EnvelopeSettings{};
    // This equals the default maximum of 1000 mm: an empty range is refused, and so is one of a
    // single length.
    s.cableMinMm = 1000;
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, s, e, reason), -1);
    EXPECT_NE(reason.find("cable_min_mm 1000 is not below cable_max_mm 1000"), std::string::npos) << reason;
    s = EnvelopeSettings{};
    s.topMarginMm = 350;  // the anchors stand 340.9 mm above home
    s.floorMm = -500;
    // There is room between -9.1 mm and -500 mm, but home at Z 0 lies above it. The top is -373.3
    // steps, which rounds down to the -374 in the message.
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, s, e, reason), -1);
    EXPECT_EQ(reason.rfind("the envelope leaves out home (highest Z=-374", 0), 0u) << reason;
    s = EnvelopeSettings{};
    // 500 mm is about 20576 steps, less than the 25475 each cable has at home.
    s.cableMaxMm = 500;  // home cables are 619 mm
    EXPECT_EQ(envelopeBuild(g.anchor, STEPS_PER_MM, s, e, reason), -1);
    EXPECT_EQ(reason.rfind("the envelope leaves out home (cable 1 would be 25475 steps", 0), 0u) << reason;
}

TEST(robotEnvelope, MotionSettingsAreReadWithTheEnvelope)
{
    EnvelopeSettings s;
    int line = 0;
    std::string reason;
    ASSERT_EQ(envelopeParseSettings("profile off\nwinch_accel 5000\nwinch_start_rate = 300\ntool_accel 100\n"
                                    "tool_start_rate 50\nservo_accel 900\nservo_start_rate 20\n"
                                    "tool_range_deg 45\nstepping_cpu 2\nstepping_spin_us 0\n",
                                    s, line, reason),
              0)
        << reason;
    EXPECT_EQ(s.profile, 0);
    EXPECT_EQ(s.winchAccel, 5000);
    EXPECT_EQ(s.winchStartRate, 300);
    EXPECT_EQ(s.toolAccel, 100);
    EXPECT_EQ(s.toolStartRate, 50);
    EXPECT_EQ(s.servoAccel, 900);
    EXPECT_EQ(s.servoStartRate, 20);
    EXPECT_EQ(s.toolRangeDeg, 45);
    EXPECT_EQ(s.steppingCpu, 2);
    EXPECT_EQ(s.steppingSpinUs, 0);
    // Read into the same s, so "on" has to replace the earlier "off". It also shows that "given
    // twice" applies within one text, not across calls.
    ASSERT_EQ(envelopeParseSettings("profile on\n", s, line, reason), 0);
    EXPECT_EQ(s.profile, 1);
}

TEST(robotEnvelope, HowFarOutsideAPointLies)
{
    const Envelope e = defaultEnvelope();
    std::string limit;
    // (x, y, z, steps outside, the limit named)
    const struct {
        // The distance is measured from the exact limit, not from the whole step in the message:
        // -16461.74 is 1.0 below -16460.74. In the last case the limit is y = 10632.167 -
        // 2057.593, and half a step more gives 0.5.
        double x, y, z, outside;
        const char* limit;
    } cases[] = {
        {0, 0, 0, 0, ""},
        {0, 0, -16461.74, 1.0, "floor Z=-16460"},
        {0, 0, 9915.65, 1.0, "highest Z=9914"},
        {0, 10632.167 - 2057.593 + 0.5, 0, 0.5, "margin 2058 steps"},
    };
    for (const auto& c : cases) {
        // The string is shared by the cases, so text left from the one before could otherwise be
        // taken for this one's.
        limit.clear();
        EXPECT_NEAR(envelopeOutside(e, c.x, c.y, c.z, limit), c.outside, 0.01) << c.limit;
        EXPECT_EQ(limit.rfind(c.limit, 0), 0u) << limit;
    }
}
