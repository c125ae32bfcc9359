// The hold-to-jog: the order "JOG,AXIS,DIR" (AXIS one of X, Y, Z, P1, P2;
// DIR 1 or -1) moves along that axis at the jog speed, with acceleration,
// for as long as its producer keeps renewing the file "TetherixJog.alive"
// (its modification time). When the file is older than 250 ms, when the
// order JOGSTOP replaces the command file or on STOP, the jog slows to a
// halt and ends; an x, y or z jog also halts at the edge of the envelope.
// The emergency stop and the limit switches end it at once.
#pragma once

#include <string>

extern const char* const JOG_ALIVE_FILE;
constexpr long JOG_ALIVE_MAX_MS = 250;  // older renewal: the jog ends

// Runs a jog order (or refuses it, saying why).
void jogRun(const std::string& order);
// The state file's field of the jog in progress, preceded by ", ".
std::string jogStateFields();
