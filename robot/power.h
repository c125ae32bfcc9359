// Motor power. The winches stay energised while the controller runs (the
// load hangs on them); the tool steppers P1, P2 are released after a set
// idle time and energised again, at the phase they were left at, before
// their next half-step. An optional brake output is applied before the
// winches are released and lifted once they are energised.
#pragma once

#include <string>

// Opens the brake output, if one is set, and applies the brake: called
// before the winches are energised at start-up.
void powerOpenBrake();
// The winches are energised: the brake is lifted.
void powerAfterEnergise();
// The winches are about to be released: the brake is applied.
void powerBeforeRelease();
// Called in the command thread before a motion that turns P1 or P2:
// energises released coils and lets the rotors settle; and after it: the
// idle time counts from then.
void powerToolsBeforeMotion();
void powerToolsAfterMotion();
// Between orders: releases the tool steppers once they were idle long enough.
void powerIdle();
// The state file's fields of this unit, each preceded by ", ".
std::string powerStateFields();
