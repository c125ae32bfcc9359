// The controller's motion entry points, for the units of the controller
// that start motions of their own (homing, continuous jogs, absolute
// targets). All of them block the command thread until the motion has
// ended, stopped or been refused; while they run, STOP, HOLD and RESUME
// work as for any order, and the state file stays current.
#pragma once

#include "motion.h"

#include <cstdint>
#include <functional>
#include <string>

// One coordinated move along the straight line to (x, y, z) (steps) with
// the servos going to s3..s5 (degrees, clamped to 0..180), with the speed
// profile, checked against the envelope before the first step; prints the
// order's lines. Returns 0 at the target, 1 when a stop ended it (the pose
// is then the one the cables reached), -1 when refused (nothing moved).
int MoveToCoordinates(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5);

// |n| units of one axis (0..2 winches, 3 and 4 P1 and P2, 5..7 servos), each
// followed by pauseUs (the cruise rate), as a plan for executePlan.
MotionPlan jogPlan(int axis, int64_t n, int64_t pauseUs);

// Executes a plan with the speed profile; 0 when every tick was made, 1
// when a stop ended it, 2 when motionRequestEnd brought it to rest early.
// The counters (length1.., AngleP1..) follow.
int executePlan(MotionPlan& plan);

// Plans the straight move from the pose held to (x, y, z) (steps) with the
// servos kept, each tick followed by pauseUs, checked against the envelope
// as MoveToCoordinates checks it. Returns 0 with the plan (profile not yet
// set), or -1 with the reason when the target or the path is outside.
int planStraightTo(int32_t x, int32_t y, int32_t z, int64_t pauseUs, MotionPlan& plan, std::string& refusal);

// Runs a body (pin writes and motionPause only) in the stepping thread.
void runMotion(std::function<void()> body);

// Called by the command thread on every wake-up while a motion runs (at
// least every motionWatchEveryNs) and once after it ended, for inputs that
// must be watched during motion; it may call motionRequestStop,
// motionRequestHold or motionRequestEnd, and print. Null when unused.
extern void (*motionWatchHook)();
extern int64_t motionWatchEveryNs;  // 100 ms unless a watcher needs it sooner
