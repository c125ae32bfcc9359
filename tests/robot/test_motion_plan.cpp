// Motion plans: the ticks of a path through waypoints, the check that ends
// planning, the speed profile's rates, and a plan executed on the
// simulated board, whole, stopped, ended early or stopped by an input.
#include "motion.h"

#include "board.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<double> axes(double w1, double w2, double w3, double p1 = 0, double p2 = 0, double s3 = 90,
                         double s4 = 90, double s5 = 90)
{
    return {w1, w2, w3, p1, p2, s3, s4, s5};
}

// Units each axis makes over the ticks, signed.
std::vector<long> net(const std::vector<MotionTick>& ticks)
{
    std::vector<long> n(MOTION_AXES, 0);
    for (const MotionTick& t : ticks)
        for (int a = 0; a < MOTION_AXES; a++)
            if ((t.step >> a) & 1)
                n[a] += ((t.up >> a) & 1) ? 1 : -1;
    return n;
}

} // namespace

TEST(robotMotionPlan, PathThroughWaypointsEndsExactly)
{
    // (waypoints, ticks expected: the largest difference of each segment;
    // a settling pass or two may follow each for units lost to rounding)
    struct Case {
        std::vector<std::vector<double>> waypoints;
        size_t ticks;
    } cases[] = {
        {{axes(732, 20, -713, 0, 41)}, 732},
        {{axes(10, 0, 0), axes(10, 0, 0)}, 10},
        {{axes(5, -5, 0), axes(10, -10, 3), axes(0, 0, 0, 0, 0, 100, 80, 90)}, 5 + 5 + 10},
        {{axes(0, 0, 0)}, 0},
    };
    for (const Case& c : cases) {
        double values[MOTION_AXES] = {0, 0, 0, 0, 0, 90, 90, 90};
        std::vector<MotionTick> ticks;
        ASSERT_TRUE(motionPlanPath(values, c.waypoints, ticks, [](const double*) { return true; }));
        const std::vector<double>& last = c.waypoints.back();
        const std::vector<long> n = net(ticks);
        for (int a = 0; a < MOTION_AXES; a++) {
            EXPECT_EQ(values[a], last[a]) << "axis " << a;
            EXPECT_EQ(double(n[a]), last[a] - (a >= 5 ? 90 : 0)) << "axis " << a;
        }
        EXPECT_GE(ticks.size(), c.ticks);
        EXPECT_LE(ticks.size(), c.ticks + 2 * c.waypoints.size());
    }
}

TEST(robotMotionPlan, CheckEndsPlanningAtTheFirstRefusedTick)
{
    double values[MOTION_AXES] = {0, 0, 0, 0, 0, 90, 90, 90};
    std::vector<MotionTick> ticks;
    int seen = 0;
    EXPECT_FALSE(motionPlanPath(values, {axes(100, 0, 0)}, ticks, [&](const double* v) {
        seen++;
        return v[0] < 40;
    }));
    EXPECT_EQ(seen, 40);
    EXPECT_EQ(ticks.size(), 40u);
}

TEST(robotMotionPlan, ProfileRatesFollowTheFastestActuator)
{
    MotionSettings saved = motionSettings;
    motionSettings = MotionSettings{};
    // A winch stepping every tick, a servo every tenth.
    MotionPlan plan;
    plan.pauseUs = 100;
    for (int i = 0; i < 1000; i++)
        plan.ticks.push_back(MotionTick{uint8_t(1 | (i % 10 == 0 ? 1 << 5 : 0)), 1});
    motionSetProfile(plan);
    // The servo steps in a tenth of the ticks: its 100 degrees/s allow
    // 1000 ticks/s, the winch's 500 steps/s only 500.
    EXPECT_DOUBLE_EQ(plan.startRate, 500);
    EXPECT_DOUBLE_EQ(plan.accel, 20000);
    // A commanded rate below the start rate needs no ramp.
    plan.pauseUs = 3000;
    motionSetProfile(plan);
    EXPECT_EQ(plan.accel, 0);
    motionSettings.profile = false;
    plan.pauseUs = 100;
    motionSetProfile(plan);
    EXPECT_EQ(plan.accel, 0);
    motionSettings = saved;
}

namespace {

std::vector<int> stepsMade;
void recordStep(int axis, int dir) { stepsMade.push_back(axis * dir); }

} // namespace

TEST(robotMotionPlan, ExecutionMakesEveryTickOrStopsBeforeTheFirst)
{
    setenv("TETHERIX_BOARD", "sim", 1);
    setenv("TETHERIX_SIM_SPEED", "0", 1);
    motionStartThread();
    MotionPlan plan;
    plan.pauseUs = 100;
    plan.ticks.assign(2000, MotionTick{1, 1});
    motionSettings = MotionSettings{};
    motionSetProfile(plan);
    stepsMade.clear();
    int result = -1;
    motionSubmit([&] { result = motionExecute(plan, recordStep, nullptr); });
    while (motionBusy()) {
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stepsMade.size(), 2000u);
    // A stop requested before the start ends the plan before its first tick.
    motionRequestStop();
    stepsMade.clear();
    motionSubmit([&] { result = motionExecute(plan, recordStep, nullptr); });
    while (motionBusy()) {
    }
    motionClearStop();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(stepsMade.empty());
}

// The input check of the stepping thread: after 1000 units it asks for an
// end (which slows down first) or stops the motion at once.
std::atomic<int> unitsMade{0};
std::atomic<bool> checkEnds{false};
void countUnit(int, int) { unitsMade++; }
bool checkAfter1000()
{
    if (unitsMade < 1000)
        return false;
    if (checkEnds)
        motionRequestEnd();
    return !checkEnds;
}

TEST(robotMotionPlan, EndSlowsDownWithinTheProfileAndAnInputStopsAtOnce)
{
    setenv("TETHERIX_BOARD", "sim", 1);
    setenv("TETHERIX_SIM_SPEED", "0", 1);
    motionStartThread();
    MotionPlan plan;
    plan.pauseUs = 100;
    plan.ticks.assign(20000, MotionTick{1, 1});
    motionSettings = MotionSettings{};
    motionSetProfile(plan);
    ASSERT_GT(plan.accel, 0);
    motionSetInputCheck(checkAfter1000);
    // (end asked for, result, fewest and most units made)
    const struct {
        bool ends;
        int result, least, most;
    } cases[] = {
        // Up to some 6300 ticks/s after 1000 ticks: as many ticks down to
        // the start rate, then the end.
        {true, 2, 1990, 2010},
        // The stop comes in the pause after the 1000th unit.
        {false, 1, 1000, 1001},
    };
    for (const auto& c : cases) {
        checkEnds = c.ends;
        unitsMade = 0;
        int result = -1;
        motionSubmit([&] { result = motionExecute(plan, countUnit, nullptr); });
        while (motionBusy()) {
        }
        motionClearEnd();
        motionClearStop();
        EXPECT_EQ(result, c.result) << c.ends;
        EXPECT_GE(unitsMade.load(), c.least) << c.ends;
        EXPECT_LE(unitsMade.load(), c.most) << c.ends;
    }
    motionSetInputCheck(nullptr);
}

TEST(robotMotionPlan, ProfileSecondsOfRampsAndCruise)
{
    // (ticks, commanded pause us, start rate, acceleration, seconds)
    const struct {
        double ticks;
        int64_t pauseUs;
        double v0, a, seconds;
    } cases[] = {
        {1000, 100, 0, 0, 0.1},  // no profile: every tick at its pause
        {1000, 3000, 500, 20000, 3.0},  // slower than the start rate: no ramp
        // 2494 ticks up to 10 000 ticks/s, as many down, 5012 between
        {10000, 100, 500, 20000, 2 * 9500 / 20000.0 + (10000 - 2 * 2493.75) / 10000},
        // too short to reach the commanded rate: up to 3397 ticks/s and down
        {564, 100, 500, 20000, 2 * (std::sqrt(500.0 * 500 + 20000.0 * 564) - 500) / 20000},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(motionProfileSeconds(c.ticks, c.pauseUs, c.v0, c.a), c.seconds, 1e-9) << c.ticks;
}
