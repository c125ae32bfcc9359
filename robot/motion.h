// Motion: the plan of a move as a list of ticks, its trapezoidal speed
// profile, and the stepping thread that executes it.
//
// A move is planned in the command thread before anything moves: the path
// is cut into short segments, each stepped the way the coordinated move
// steps (the axis with the largest difference in every tick, the others
// spread evenly), and every tick's result can be checked before the first
// step. The stepping thread then executes the ticks, accelerating from the
// start rate to the commanded rate and decelerating before the end; a stop
// ends it at the next step boundary, a hold brings it to rest within the
// stopping distance and a resume goes on with the rest.
//
// Threads: the stepping thread runs only the bodies handed to it through
// motionSubmit (step pulses and pauses, nothing that can block); the
// command thread plans, watches the command file, writes the state file and
// prints while it waits for the body to end. Units: ticks, ticks per second
// and ticks per second squared; the settings are per actuator kind in its
// own units (winch steps, P1/P2 half-steps, servo degrees).
#pragma once

#include "board.h"
#include "motion_defaults.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int MOTION_AXES = 8;  // winch 1..3, P1, P2, servo 3..5, in stepping order

// One tick of a plan: bit a of `step` is set when axis a makes one unit in
// the tick, bit a of `up` when that unit is +1.
struct MotionTick {
    uint8_t step;
    uint8_t up;
};

struct MotionPlan {
    std::vector<MotionTick> ticks;
    int64_t pauseUs = 0;  // commanded pause after every tick, microseconds: the cruise rate
    double startRate = 0;  // ticks per second at which the profile starts and ends
    double accel = 0;  // ticks per second squared; 0: every tick at the commanded pause
};

// Speed profile and stepping-thread settings (from the envelope's settings
// file; see envelope.h for the keys).
struct MotionSettings {
    bool profile = true;  // false: every tick at its commanded pause, no ramps
    double winchAccel = motionDefaults::WINCH_ACCEL;  // steps/s^2
    double winchStartRate = motionDefaults::WINCH_START_RATE;  // steps/s
    double toolAccel = motionDefaults::TOOL_ACCEL;  // P1/P2 half-steps/s^2
    double toolStartRate = motionDefaults::TOOL_START_RATE;  // half-steps/s
    double servoAccel = motionDefaults::SERVO_ACCEL;  // degrees/s^2
    double servoStartRate = motionDefaults::SERVO_START_RATE;  // degrees/s
    int steppingCpu = -1;  // CPU the stepping thread is pinned to, -1 none
    // Last stretch of every pause of a motion waited out awake rather than
    // asleep, microseconds: longer than the board's worst wake-up.
    int64_t steppingSpinUs = tetherixBoard::BOARD_SPIN_US;
};
extern MotionSettings motionSettings;

// Steps the path through `waypoints` (axis targets, whole numbers) from
// `start`, segment by segment as the coordinated move steps, appending the
// ticks; `values` follows the ticks. A segment ends with settling passes
// until every axis stands at its waypoint. `check` sees the axis values
// after every tick; planning ends when it returns false. Returns true when
// the whole path was planned.
bool motionPlanPath(double values[MOTION_AXES], const std::vector<std::vector<double>>& waypoints,
                    std::vector<MotionTick>& ticks, const std::function<bool(const double*)>& check);

// Sets the plan's start rate and acceleration from the settings and the
// share of ticks in which each axis steps; the commanded pause stays the
// cruise rate. Leaves the profile off when the settings say so.
void motionSetProfile(MotionPlan& plan);

// The same rates for a motion of `ticks` ticks in which axis a makes
// units[a] units; returns false (rates 0) when it needs no ramps.
bool motionProfileRates(const double units[MOTION_AXES], double ticks, int64_t pauseUs, double& startRate,
                        double& accel);

// Seconds the pauses of `ticks` ticks take with these rates (the step
// pulses not counted): ramps up and down, the commanded rate between.
double motionProfileSeconds(double ticks, int64_t pauseUs, double startRate, double accel);

// Starts the stepping thread: SCHED_FIFO, memory locked, pinned when the
// settings name a CPU. Where the system refuses any of it, prints one
// warning and runs the thread as it can.
void motionStartThread();

// Hands a body to the stepping thread (which must be idle). motionBusy is
// true until the body has ended; motionDoneFd becomes readable then, and
// motionCollect empties it (true when it was readable).
void motionSubmit(std::function<void()> body);
int motionDoneFd();
bool motionCollect();
bool motionBusy();

// Control, from any thread (motionRequestStop also from a signal handler).
void motionRequestStop();
void motionClearStop();
bool motionStopRequested();
void motionRequestHold();
void motionRequestResume();
bool motionHoldRequested();
bool motionHeld();  // the body stands at rest, held
// Asks the plan in progress to slow down within the profile's stopping
// distance, as for a hold, and then to end instead of standing held.
void motionRequestEnd();
void motionClearEnd();

// A check of the machine's inputs that the stepping thread makes in its
// pauses (every piece of a millisecond): returns true when the motion must
// stop at once, and the stop is then requested. It reads pins only, never
// blocks and prints nothing; null when there are no inputs.
void motionSetInputCheck(bool (*check)());

// Inside a body: a pause of the given microseconds, looking for a stop
// throughout; a holdable pause does not count on while held. Returns true
// when a stop is due (the pause then ends early).
bool motionPause(int64_t microseconds, bool holdable = true);

// Inside a body: executes a plan, calling step(axis, +1 or -1) for every
// unit, with the profile's pauses. Returns 0 when every tick was made, 1
// when a stop ended it at a step boundary, 2 when an end request brought it
// to rest before its last tick.
int motionExecute(const MotionPlan& plan, void (*step)(int axis, int dir),
                  void (*publish)(int64_t tick));
