// What the controller's main unit (Tetherix2.cpp) shares with the machine
// units beside it (inputs, homing, jog, power): the robot's counted state
// and the few motion primitives they build on. Units as in Tetherix2.cpp:
// cable lengths and positions in winch steps, P1/P2 in half-steps, servos
// in degrees, pauses in microseconds.
#pragma once

#include "board.h"
#include "envelope.h"

#include <cstdint>
#include <string>

extern double length1, length2, length3;  // counted cable lengths, steps
extern double cableDrift[3];  // real cable minus counted, after winch jogs
extern double AngleP1, AngleP2;  // half-steps
extern int32_t MotorP1Step, MotorP2Step;  // phase index 0..7
extern int32_t currentX, currentY, currentZ;
extern int32_t Servo3, Servo4, Servo5;
extern tetherixBoard::mraa_gpio_context gpioP1a, gpioP1b, gpioP1c, gpioP1d;
extern tetherixBoard::mraa_gpio_context gpioP2a, gpioP2b, gpioP2c, gpioP2d;
extern Envelope envelope;
extern bool stopRequested;  // the motion in progress must end at the next step boundary
extern bool uncertain;  // the robot may not stand where the controller counts it
extern const char* const COMMAND_FILE;
extern std::string orderName;  // the order in progress as a refusal names it

void motor1(int64_t n, int64_t pauseUs);
void motor2(int64_t n, int64_t pauseUs);
void motor3(int64_t n, int64_t pauseUs);
void motorP1(int64_t n, int64_t pauseUs);
void motorP2(int64_t n, int64_t pauseUs);
// Returns 0 at the target, 1 when a stop ended it, -1 when refused.
int MoveToCoordinates(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5);
void setHome();
// currentX..currentZ from the counted cable lengths.
void poseFromCables();
// A pause of a motion; returns true when a stop is due (it then ends early).
bool motionPause(int64_t microseconds);
// The state file follows every motion: written as it begins and ends.
void beginMotion();
void endMotion();
void writeState();
// Ends a line that the replay's echo left open.
void startLine();
// Cable length from an anchor to a point, whole steps.
double cableLength(double ax, double ay, double az, double x, double y, double z);
// The P1 and P2 targets (half-steps) that level the tool at a point.
void toolTargets(int32_t x, int32_t y, int32_t z, double& p1, double& p2);
