// The workspace envelope: the targets the controller may send the effector
// to, and the settings file that narrows or widens it. Everything is in
// winch steps in the frame of the kinematics (origin at home, anchors at
// positive z) except the settings, which are in millimetres.
//
// A target (x, y, z) is inside when (x, y) lies inside the anchors'
// triangle at least `margin` from every edge, z is at most `zMax` (the
// anchor plane less `topMargin`: near that plane a step of cable is tens of
// steps of height and the cables carry many times the load), z is at least
// `zMin` (the floor, below home), and each cable length is within
// `cableMin`..`cableMax`.
#pragma once

#include <cstdint>
#include <string>

#include "motion_defaults.h"

struct EnvelopeSettings {
    double marginMm = 50.0;  // from every edge of the anchors' triangle
    double topMarginMm = 100.0;  // below the anchor plane
    double floorMm = -400.0;  // lowest z, below home (0 or less)
    double cableMinMm = 50.0;
    double cableMaxMm = 1000.0;
    // The motion settings kept in the same file (units beside each).
    double profile = 1;  // 1 "on": moves ramp up and down; 0 "off": every tick at the commanded pause
    double winchAccel = motionDefaults::WINCH_ACCEL;  // steps/s^2
    double winchStartRate = motionDefaults::WINCH_START_RATE;  // steps/s
    double toolAccel = motionDefaults::TOOL_ACCEL;  // P1/P2 half-steps/s^2
    double toolStartRate = motionDefaults::TOOL_START_RATE;  // half-steps/s
    double servoAccel = motionDefaults::SERVO_ACCEL;  // degrees/s^2
    double servoStartRate = motionDefaults::SERVO_START_RATE;  // degrees/s
    double toolRangeDeg = 60;  // P1/P2 attitude allowed either side of the zero, degrees
    double steppingCpu = -1;  // CPU for the stepping thread, -1 any
    double steppingSpinUs = 2000;  // last stretch of a pause waited out awake, microseconds
};

struct Envelope {
    double anchor[3][3];  // anchors 1..3: x, y, z, steps
    double stepsPermm;
    double margin;  // steps
    double topMargin;  // steps
    double zMax, zMin;  // steps
    double cableMin, cableMax;  // steps
};

// Reads settings text: lines "key value" or "key = value", '#' starting a
// comment; keys margin_mm, top_margin_mm, floor_mm, cable_min_mm,
// cable_max_mm, and for the motion profile (on or off), winch_accel,
// winch_start_rate, tool_accel, tool_start_rate, servo_accel,
// servo_start_rate, tool_range_deg, stepping_cpu, stepping_spin_us. Keys
// not given keep their value in `settings`. Returns 0, or -1 with the 1-based line and the reason.
int envelopeParseSettings(const std::string& text, EnvelopeSettings& settings, int& line, std::string& reason);

// Builds the envelope of the given anchors (steps). Returns 0, or -1 with
// the reason when the settings leave no room or leave out home (then `out`
// is unusable).
int envelopeBuild(const double anchor[3][3], double stepsPermm, const EnvelopeSettings& settings, Envelope& out,
                  std::string& reason);

// Returns 0 when the target is inside, else -1 with the limit it breaks
// in words (for instance "floor Z=-16461").
int envelopeCheckTarget(const Envelope& envelope, int32_t x, int32_t y, int32_t z, std::string& limit);

// Cable length a move to (x, y, z) gives cable i (0..2): whole steps,
// truncated as the coordinated move does.
double envelopeCableLength(const Envelope& envelope, int i, double x, double y, double z);

// Signed distance (steps) of (x, y) from the nearest edge of the anchors'
// triangle, positive inside.
double envelopeEdgeDistance(const Envelope& envelope, double x, double y);

// How far (steps) the point (x, y, z) lies outside the envelope, 0 inside;
// when outside, `limit` names the limit broken most. Cable lengths are
// taken as they are, not truncated.
double envelopeOutside(const Envelope& envelope, double x, double y, double z, std::string& limit);
