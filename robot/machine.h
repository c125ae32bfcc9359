// The machine settings: which board pins carry the emergency-stop input, the
// limit switches and the brake output, at what level each is active, and
// the speeds of homing and of the hold-to-jog, the tool steppers' idle time.
// Read once at start-up from "TetherixMachine.conf" (or the file named by
// TETHERIX_MACHINE); without a file no input is used.
#pragma once

#include <string>

struct MachineSettings {
    int estopPin = -1;  // board pin, -1 none
    int estopActive = 1;  // level of the pin while the button is pressed
    int limitPin[3] = {-1, -1, -1};  // one switch per winch, -1 none
    int limitActive = 1;  // level of a pin while its switch is closed
    double limitLength[3] = {0, 0, 0};  // cable length at which switch i closes, steps
    double homeSpeed = 400;  // reel-in speed while homing, steps/s
    double homeBackoff = 400;  // steps paid out again once a switch closed
    double homeMaxTravel = 40000;  // steps reeled in before homing gives up
    double jogSpeed = 2000;  // hold-to-jog speed along x, y or z, steps/s
    double jogAccel = 15000;  // its acceleration, steps/s^2 (up to speed in 0.13 s)
    double jogToolSpeed = 400;  // hold-to-jog of P1, P2, half-steps/s
    double toolIdleS = 30;  // tool steppers released after this idle time, s; 0 never
    int brakePin = -1;  // brake output, -1 none
    int brakeActive = 1;  // level that applies the brake
};

// True when every winch has a limit switch (homing needs all three).
bool machineHasSwitches(const MachineSettings& settings);

// Reads settings text: lines "key value" or "key = value", '#' starting a
// comment (keys listed in the README). Keys not given keep their value.
// Returns 0, or -1 with the 1-based line and the reason; also -1 (line 0)
// when the settings contradict each other, for instance a switch without
// its length or one pin used twice.
int machineParseSettings(const std::string& text, MachineSettings& settings, int& line, std::string& reason);

// Board pins the controller drives already (motors, enable line, servos);
// no input or brake may use them.
bool machinePinTaken(int pin);
