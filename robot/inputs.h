// The machine's inputs: the emergency-stop button and the three limit
// switches, read through the board layer, and what they do to the
// controller. The emergency stop ends any motion as the order STOP does and
// refuses every order but STOP until the button is released and INIT or HOME
// is sent; a limit switch that closes while its cable is reeled in by any
// motion but homing stops it too and marks the pose uncertain.
//
// Also the gate through which every order passes first (the new orders
// HOME, JOG and JOGSTOP are run from there) and the controller's state
// fields of these units.
#pragma once

#include "machine.h"

#include <string>

extern MachineSettings machine;

// Reads the machine settings (TETHERIX_MACHINE, else "TetherixMachine.conf"
// when there is one); a fault ends the program with status 1 before any pin
// is touched.
void machineReadSettings();
// Opens the input pins (and the brake output, see power.h); a pin that
// cannot be opened ends the program with status 1, as for the motor pins.
void machineSetupPins();
// At start-up, once the previous run was looked at: with limit switches the
// pose is unknown until HOME (or INIT once the operator confirmed that the
// robot stands at home).
void machineStartupNotice();

// The stepping thread's look at the inputs, in the pauses of every motion
// (motionSetInputCheck): true when an input stops the motion. It reads
// pins only; what it saw is said by the command thread (machineWatch).
bool inputsCheck();
// True when the last stop came from an input (emergency stop or limit
// switch).
bool inputsStopped();
// Homing: while a seek is set, the stepping thread stops the motion as soon
// as switch `winch` (0..2) is closed (closed true) or open (false), and no
// other switch stops anything; winch -1 ends the seek. inputsSeekFound
// tells whether the switch was found so.
void inputsSeek(int winch, bool closed);
bool inputsSeekFound();
// The command thread's watch while a motion runs and once it ended
// (motionWatchHook): says what the inputs did, and keeps a hold-to-jog
// going or brings it to its end.
void machineWatch();
// Whether switch i (0..2) is closed now; false without switches.
bool limitClosed(int i);
// Whether the emergency-stop button is pressed now (or cannot be read).
bool estopPressed();

// Between orders: looks at the emergency stop, releases idle tool steppers.
void machineIdle();

// Runs the order text when it is one of this unit's (HOME, JOG,AXIS,DIR,
// JOGSTOP) or refuses it (emergency stop); returns true when the order was
// taken here and must not be dispatched further, with `refused` set when
// it was refused or failed. `order` is the text without trailing white space.
bool machineOrder(const std::string& order, bool& refused);
// After an order the dispatcher ran: INIT that reached the origin releases
// the emergency-stop latch (the button was already released) and clears the
// reason why the pose was uncertain.
void machineOrderDone(const std::string& order, bool reachedOrigin);

// The fields this unit adds to the controller's state file, each preceded
// by ", ".
std::string machineStateFields();

// Why the pose is uncertain, in words for the page; empty for the cases
// the controller's own start-up check found.
extern std::string uncertainReason;
