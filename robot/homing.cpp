// Homing with the limit switches.
#include "homing.h"

#include "controller.h"
#include "inputs.h"

#include <algorithm>
#include <cstdio>

namespace {

bool reeling = false;

constexpr int STEP_PULSE_US = 50;  // part of every winch step, microseconds

void (*const WINCH[3])(int64_t, int64_t) = {motor1, motor2, motor3};
double* const LENGTH[3] = {&length1, &length2, &length3};

// One winch until its switch closes, then back off. Returns as homeRun.
int homeWinch(int i, int64_t pauseUs)
{
    int64_t travelled = 0;
    reeling = true;
    // A switch stays closed below its length: one closed already is first
    // left, so that the cable is counted from the edge where it closes.
    if (limitClosed(i)) {
        printf("Limit switch %d is closed: paying cable %d out until it opens\n", i + 1, i + 1);
        while (limitClosed(i)) {
            if (travelled >= machine.homeMaxTravel) {
                reeling = false;
                printf("HOME failed: limit switch %d did not open within %.0f steps of cable %d; "
                       "check the switch and its wiring\n",
                       i + 1, machine.homeMaxTravel, i + 1);
                return -1;
            }
            WINCH[i](+1, 0);
            travelled++;
            if (motionPause(pauseUs)) {
                reeling = false;
                return 1;
            }
        }
        travelled = 0;
    }
    printf("Homing winch %d: reeling in until limit switch %d closes\n", i + 1, i + 1);
    while (!limitClosed(i)) {
        if (travelled >= machine.homeMaxTravel) {
            reeling = false;
            printf("HOME failed: limit switch %d did not close within %.0f steps of cable %d; "
                   "check the switch and its wiring\n",
                   i + 1, machine.homeMaxTravel, i + 1);
            return -1;
        }
        WINCH[i](-1, 0);
        travelled++;
        if (motionPause(pauseUs)) {
            reeling = false;
            return 1;
        }
    }
    reeling = false;
    // The switch closes at its known length: the count starts from there.
    *LENGTH[i] = machine.limitLength[i];
    cableDrift[i] = 0;
    printf("Limit switch %d closed after %lld steps: length%d=%.0f\n", i + 1, (long long)travelled, i + 1,
           *LENGTH[i]);
    for (int64_t k = 0; k < static_cast<int64_t>(machine.homeBackoff); k++) {
        WINCH[i](+1, 0);
        if (motionPause(pauseUs))
            return 1;
    }
    return 0;
}

} // namespace

bool homingActive() { return reeling; }

int homeRun()
{
    if (!machineHasSwitches(machine)) {
        puts("Refused HOME: no limit switches are configured (limit1_pin, limit2_pin, limit3_pin and their "
             "lengths in TetherixMachine.conf); bring the robot home by hand and send INIT");
        return -1;
    }
    const int64_t pauseUs = std::max<int64_t>(0, static_cast<int64_t>(1e6 / machine.homeSpeed) - STEP_PULSE_US);
    orderName = "HOME";
    puts("Homing");
    beginMotion();
    for (int i = 0; i < 3; i++) {
        const int result = homeWinch(i, pauseUs);
        if (result != 0) {
            poseFromCables();
            endMotion();
            return result;
        }
    }
    // All three lengths are known now: the effector hangs where they meet.
    poseFromCables();
    const int moved = MoveToCoordinates(0, 0, 0, Servo3, Servo4, Servo5);
    if (moved != 0)
        return moved;
    setHome();
    uncertain = false;
    puts("Homed: the effector stands at the origin, its pose is certain");
    endMotion();
    return 0;
}
