// The order HOME: finds the cable lengths with the limit switches. For each
// winch in turn it reels in slowly until the winch's switch closes, takes the
// switch's known length as the cable's length and pays out a set distance
// again; then it moves to the origin, which becomes home, and the pose is
// certain again.
#pragma once

// Returns 0 once the robot stands homed at the origin; 1 when a stop ended
// it; -1 when it was refused or failed (the reason printed).
int homeRun();
// True while HOME reels in: the limit switches then do not stop the motion.
bool homingActive();
