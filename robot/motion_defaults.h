// motion_defaults: the speed profile's defaults, shared by the settings
// file's reader (envelope.h) and the motion core (motion.h). Gentle enough
// for a stepper winch holding its load; the commanded rates are the cruise.
#ifndef TETHERIX_MOTION_DEFAULTS_H
#define TETHERIX_MOTION_DEFAULTS_H

namespace motionDefaults {
constexpr double WINCH_ACCEL = 20000;  // steps/s^2
constexpr double WINCH_START_RATE = 500;  // steps/s
constexpr double TOOL_ACCEL = 4000;  // P1/P2 half-steps/s^2
constexpr double TOOL_START_RATE = 200;  // half-steps/s
constexpr double SERVO_ACCEL = 2000;  // degrees/s^2
constexpr double SERVO_START_RATE = 100;  // degrees/s
} // namespace motionDefaults

#endif
