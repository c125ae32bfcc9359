// The hold-to-jog: the order "JOG,AXIS,DIR" (AXIS one of X, Y, Z, P1, P2;
// DIR 1 or -1) moves along that axis at the jog speed, with acceleration,
// for as long as its producer keeps renewing the file "TetherixJog.alive"
// (its modification time). When the file is older than 250 ms, when the
// order JOGSTOP replaces the command file, the jog slows to a halt within
// the speed profile and ends; an x, y or z jog is planned as a straight
// move to the edge of the envelope and halts there. STOP, the emergency
// stop and the limit switches end it at once, as they end any motion.
#pragma once

#include <string>

extern const char* const JOG_ALIVE_FILE;
constexpr long JOG_ALIVE_MAX_MS = 250;  // older renewal: the jog ends

// Runs a jog order (or refuses it, saying why: -1); returns 0 once it ended.
int jogRun(const std::string& order);
// While a jog runs, called by the command thread at every wake-up (at
// least every 10 ms): asks the motion to end once the renewals stop or
// JOGSTOP arrives.
void jogWatch();
// The state file's field of the jog in progress, preceded by ", ".
std::string jogStateFields();
