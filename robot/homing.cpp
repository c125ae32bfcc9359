// Homing with the limit switches.
#include "homing.h"

#include "controller.h"
#include "inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

bool homing = false;  // HOME is in progress

constexpr int STEP_PULSE_US = 50;  // part of every winch step, microseconds

double* const LENGTH[3] = {&length1, &length2, &length3};

// Turns winch i by up to `n` steps (signed) at the homing speed until its
// switch is closed (closed true) or open. Returns 0 when it was found so,
// 1 when a stop ended the seek, -1 when the steps ran out; `travelled` is
// the number of steps made.
int seekSwitch(int i, int64_t n, bool closed, int64_t pauseUs, int64_t& travelled)
{
    const double before = *LENGTH[i];
    MotionPlan plan = jogPlan(i, n, pauseUs);
    inputsSeek(i, closed);
    const int result = executePlan(plan);
    const bool found = inputsSeekFound();
    inputsSeek(-1, false);
    travelled = static_cast<int64_t>(std::fabs(*LENGTH[i] - before));
    if (found) {
        // The seek's own stop: no stop of the order.
        motionClearStop();
        return 0;
    }
    return result == 0 ? -1 : 1;
}

// One winch until its switch closes, then back off. Returns as homeRun.
int homeWinch(int i, int64_t pauseUs)
{
    const int64_t most = static_cast<int64_t>(machine.homeMaxTravel);
    int64_t travelled = 0;
    // A switch stays closed below its length: one closed already is first
    // left, so that the cable is counted from the edge where it closes.
    if (limitClosed(i)) {
        printf("Limit switch %d is closed: paying cable %d out until it opens\n", i + 1, i + 1);
        const int result = seekSwitch(i, most, false, pauseUs, travelled);
        if (result < 0) {
            printf("HOME failed: limit switch %d did not open within %.0f steps of cable %d; "
                   "check the switch and its wiring\n",
                   i + 1, machine.homeMaxTravel, i + 1);
            return -1;
        }
        if (result > 0)
            return 1;
    }
    printf("Homing winch %d: reeling in until limit switch %d closes\n", i + 1, i + 1);
    const int result = seekSwitch(i, -most, true, pauseUs, travelled);
    if (result < 0) {
        printf("HOME failed: limit switch %d did not close within %.0f steps of cable %d; "
               "check the switch and its wiring\n",
               i + 1, machine.homeMaxTravel, i + 1);
        return -1;
    }
    if (result > 0)
        return 1;
    // The switch closes at its known length: the count starts from there.
    *LENGTH[i] = machine.limitLength[i];
    cableDrift[i] = 0;
    inputsSeek(-1, false);  // the inputs' look at the cables starts from the new count
    printf("Limit switch %d closed after %lld steps: length%d=%.0f\n", i + 1, (long long)travelled, i + 1,
           *LENGTH[i]);
    const int64_t backoff = static_cast<int64_t>(machine.homeBackoff);
    if (backoff > 0) {
        MotionPlan plan = jogPlan(i, backoff, pauseUs);
        if (executePlan(plan) != 0)
            return 1;
    }
    return 0;
}

} // namespace

bool homingActive() { return homing; }

int homeRun()
{
    if (!machineHasSwitches(machine)) {
        puts("Refused HOME: no limit switches are configured (limit1_pin, limit2_pin, limit3_pin and their "
             "lengths in TetherixMachine.conf); bring the robot home by hand and send INIT");
        return -1;
    }
    // Slow enough that the speed profile has nothing to ramp: every step at
    // the homing speed, so that a switch stops the winch within a step.
    const int64_t pauseUs = std::max<int64_t>(1, static_cast<int64_t>(1e6 / machine.homeSpeed) - STEP_PULSE_US);
    orderName = "HOME";
    puts("Homing");
    homing = true;
    beginMotion();
    for (int i = 0; i < 3; i++) {
        const int result = homeWinch(i, pauseUs);
        if (result != 0) {
            homing = false;
            poseFromCables();
            endMotion();
            return result;
        }
    }
    // All three lengths are known now: the effector hangs where they meet.
    poseFromCables();
    homing = false;
    const int moved = MoveToCoordinates(0, 0, 0, Servo3, Servo4, Servo5);
    if (moved != 0)
        return moved;
    setHome();
    uncertain = false;
    puts("Homed: the effector stands at the origin, its pose is certain");
    endMotion();
    return 0;
}
