// The simulated board: it sees only the pin levels and pulse widths that the
// controller writes and decodes them, with its own knowledge of the wiring
// and of the winch geometry, into where the robot went. It never looks at
// the controller's variables: it is the independent witness of the motion.
#pragma once

#include <cstdint>
#include <string>

namespace tetherixBoard {

// Wiring of the board (board pin numbers).
constexpr int SIM_PIN_COUNT = 32;
constexpr int SIM_WINCH_STEP[3] = {2, 7, 9};
constexpr int SIM_WINCH_DIR[3] = {4, 8, 10};
constexpr int SIM_COIL_PIN[2][4] = {{11, 12, 13, 14}, {15, 16, 17, 18}};  // A, B, C, D
constexpr int SIM_ENABLE_PIN = 19;
constexpr int SIM_SERVO_PIN[3] = {3, 5, 6};  // servos 3, 4, 5
// Inputs of the simulated machine: an emergency-stop button and one limit
// switch per winch, each high while active (pressed, closed); and the pin
// a brake output may use.
constexpr int SIM_ESTOP_PIN = 20;
constexpr int SIM_LIMIT_PIN[3] = {21, 22, 23};
constexpr int SIM_BRAKE_PIN = 24;

// Winch anchors and the home cable lengths, in winch steps.
struct SimGeometry {
    double anchor[3][3];  // anchor i: x, y, z
    double homeLength[3];  // cable i at the home position, whole steps
    // What the whole-step home length leaves out: the cable is really this
    // much longer (0 <= x < 1 step) when the effector stands at home.
    double homeFraction[3];
};
SimGeometry simGeometry();

// Phase index 0..7 of the coil levels A, B, C, D of a four-phase stepper
// driven in half-steps (A, A+C, C, C+B, B, B+D, D, D+A); -1 for a pattern
// that is no phase (all coils off, or a pattern met only mid-update).
int simCoilPhase(int a, int b, int c, int d);

// Servo angle in degrees (servos 3, 4, 5) from a pulse width in microseconds.
int simServoAngle(int servo, int widthUs);

// Everything the simulator has decoded from the pins so far.
struct SimDecoder {
    int level[SIM_PIN_COUNT];  // last level written to each pin, -1 never written
    int64_t cable[3];  // cable lengths, steps
    int64_t halfSteps[2];  // P1, P2 positions, half-steps
    int phase[2];  // last whole phase seen on P1, P2 coils
    int servoWidth[3];  // servo pulse widths, microseconds; 0 never set
    int64_t moves;  // finished coordinated moves
};
void simDecoderInit(SimDecoder& sim, const SimGeometry& geometry);
// Returns true when the write changed the pin's level.
bool simDecoderWrite(SimDecoder& sim, int pin, int level);
// The rotors of P1 and P2 follow the coil pattern that is held when time
// goes on; patterns passed through while the four coils are rewritten one
// by one (and the all-off pattern) move nothing.
void simDecoderSettle(SimDecoder& sim);
// Returns true when the write changed the pulse width.
bool simDecoderPulseWidth(SimDecoder& sim, int pin, int widthUs);

// What the inputs file of the simulated board says: lines "estop 0|1" and
// "limit1 LENGTH" .. "limit3 LENGTH" (the cable length in steps at or below
// which that winch's switch is closed), '#' starting a comment.
struct SimInputs {
    bool estop = false;
    bool hasLimit[3] = {false, false, false};
    int64_t limitLength[3] = {0, 0, 0};  // steps
};
// Returns 0, or -1 with the 1-based line and the reason (`inputs` unchanged).
int simParseInputs(const std::string& text, SimInputs& inputs, int& line, std::string& reason);

// Level of an input pin of the simulated machine: 1 while active; 0 for a
// released button, an open switch and every other pin.
int simInputLevel(const SimDecoder& sim, const SimInputs& inputs, int pin);

} // namespace tetherixBoard
