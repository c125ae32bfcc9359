// What the controller's main unit (Tetherix2.cpp) shares with the machine
// units beside it (inputs, homing, jog, power): the robot's counted state
// and the few primitives they build on; motion itself goes through
// moves.h. Units as in Tetherix2.cpp: cable lengths and positions in winch
// steps, P1/P2 in half-steps, servos in degrees, pauses in microseconds.
#pragma once

#include "board.h"
#include "envelope.h"
#include "moves.h"

#include <csignal>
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
extern volatile sig_atomic_t signalled;  // SIGTERM or SIGINT arrived: the stop ends the controller
extern bool uncertain;  // the robot may not stand where the controller counts it
extern const char* const COMMAND_FILE;
extern std::string orderName;  // the order in progress as a refusal names it

// Whether the motion in progress must end (or has ended) at a step boundary.
bool stopRequested();
void setHome();
// currentX..currentZ from the counted cable lengths.
void poseFromCables();
// The state file follows every motion: written as it begins and ends.
void beginMotion();
void endMotion();
void writeState();
// Ends a line that the replay's echo left open.
void startLine();
// The P1 and P2 targets (half-steps) that level the tool at a point.
void toolTargets(int32_t x, int32_t y, int32_t z, double& p1, double& p2);
// Half-steps tool stepper p (1 or 2) may still turn in direction dir (+1,
// -1) within the tool's attitude range.
int64_t toolJogRoom(int p, int dir);
// After a jog of P1 or P2: the attitude reached becomes the zero attitude
// (the tool's drift from it is kept).
void toolJogDone();
