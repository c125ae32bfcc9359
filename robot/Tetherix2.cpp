// Tetherix2: the controller of a three-cable winch robot.
//
// Three winches (step/direction drivers) hold the effector by three cables,
// two four-phase steppers (P1, P2) tilt its tool and three hobby servos sit
// on it. Orders arrive as the command file "TetherixCommands.txt" in the
// working directory; each is executed to completion and the file deleted.
// Poses can be stored to "coordinates.bot", backed up and replayed.
//
// Units: positions and cable lengths in winch steps, P1/P2 in half-steps,
// servos in degrees 0..180, pauses in microseconds. All state is
// process-wide. Moves go along the straight line, planned tick by tick
// before the first step and refused when any pose of the path, as the
// counted cables give it, leaves the workspace envelope. The steps are made
// by the real-time stepping thread of motion.h with a trapezoidal speed
// profile; the command thread blocks until a motion is done, meanwhile
// watching for "STOP" (or SIGTERM, SIGINT), which ends it at a step
// boundary, and "HOLD"/"RESUME", and keeping "TetherixState.json" current.
// One controller runs per directory.
// The machine's inputs (emergency stop, limit switches), homing, the
// hold-to-jog and motor power live in the units beside this one (inputs,
// homing, jog, power); this file calls them before each order, while idle,
// around every motion and at start and end.
#include "board.h"
#include "controller.h"
#include "envelope.h"
#include "motion.h"
#include "moves.h"
#include "inputs.h"
#include "power.h"
#include "settings_text.h"
#include "trilateration.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace tetherixBoard;

// ---------------------------------------------------------------------------
// Stop, hold and resume. Motion runs in the stepping thread (motion.h); the
// command thread meanwhile waits on the directory watch and turns a command
// file holding "STOP", "HOLD" or "RESUME" into a request the stepping
// thread sees at its next step boundary. A signal is turned into a stop by
// its handler.

const char* const COMMAND_FILE = "TetherixCommands.txt";

volatile sig_atomic_t run = 1;
volatile sig_atomic_t signalled = 0;  // SIGTERM or SIGINT arrived
volatile sig_atomic_t signalCount = 0;  // the third one ends the process at once
int watchFd = -1;  // inotify descriptor watching the working directory, -1 none
// The command file was written in place (created and opened, not renamed
// or linked into place), and how many opens of it are not closed yet.
bool writtenInPlace = false;
int openCount = 0;
// The STOP file that requested the stop, to be deleted once it is done.
bool stopFileKnown = false;
dev_t stopFileDev;
ino_t stopFileIno;

// Whether the motion in progress must end at the next step boundary.
bool stopRequested() { return motionStopRequested(); }

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The orders that act on the motion in progress rather than start one.
enum class Control { None, Stop, Hold, Resume };

// The control word a command text holds: the word alone, white space after
// it allowed.
Control controlWord(const char* text, size_t len)
{
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r' ||
                       text[len - 1] == '\n'))
        len--;
    const std::string word(text, len);
    return word == "STOP" ? Control::Stop : word == "HOLD" ? Control::Hold : word == "RESUME" ? Control::Resume
                                                                                               : Control::None;
}

// The control word the command file holds, with the file's identity.
Control commandFileControl(dev_t& dev, ino_t& ino)
{
    const int fd = open(COMMAND_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Control::None;
    char text[1001];
    const ssize_t got = read(fd, text, sizeof text);
    struct stat st{};
    const bool known = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (got <= 0 || !known)
        return Control::None;
    dev = st.st_dev;
    ino = st.st_ino;
    return controlWord(text, static_cast<size_t>(got));
}

// Reads the pending events of the directory watch; tells whether anything
// happened to the command file, and keeps track of a writer that created it
// in place and has not closed it yet.
bool readWatchEvents()
{
    alignas(inotify_event) char events[4096];
    ssize_t got;
    bool touched = false;
    while ((got = read(watchFd, events, sizeof events)) > 0) {
        for (char* p = events; p < events + got;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0 && strcmp(e->name, COMMAND_FILE) == 0) {
                touched = true;
                if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {
                    writtenInPlace = false;
                    openCount = 0;
                }
                if (e->mask & IN_OPEN) {
                    writtenInPlace = true;
                    openCount++;
                }
                if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && openCount > 0)
                    openCount--;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    return touched;
}

// ---------------------------------------------------------------------------
// Actuator drivers: pins, step and coil sequences, servo pulses.

// Board pin numbers.
constexpr int M1_DIR = 4;
constexpr int M1_STEP = 2;
constexpr int M2_DIR = 8;
constexpr int M2_STEP = 7;
constexpr int M3_DIR = 10;
constexpr int M3_STEP = 9;
constexpr int MOTOR_P1_A = 11;
constexpr int MOTOR_P1_B = 12;
constexpr int MOTOR_P1_C = 13;
constexpr int MOTOR_P1_D = 14;
constexpr int MOTOR_P2_A = 15;
constexpr int MOTOR_P2_B = 16;
constexpr int MOTOR_P2_C = 17;
constexpr int MOTOR_P2_D = 18;
constexpr int ENABLE_MOTORS = 19;
constexpr int SERVO3_PIN = 3;
constexpr int SERVO4_PIN = 5;
constexpr int SERVO5_PIN = 6;

constexpr int STEP_PULSE_US = 50;  // high time of a winch step pulse, microseconds
constexpr int SERVO_PERIOD_MS = 20;

mraa_gpio_context gpioM1dir, gpioM1step, gpioM2dir, gpioM2step, gpioM3dir, gpioM3step;
mraa_gpio_context gpioP1a, gpioP1b, gpioP1c, gpioP1d;
mraa_gpio_context gpioP2a, gpioP2b, gpioP2c, gpioP2d;
mraa_gpio_context gpioEnable;
mraa_pwm_context pwmServo3, pwmServo4, pwmServo5;
mraa_result_t gpioRet;

int32_t Servo3 = 90;  // last commanded angles, degrees, always 0..180
int32_t Servo4 = 90;
int32_t Servo5 = 90;
int32_t MotorP1Step = 0;  // present phase index 0..7 of P1, P2
int32_t MotorP2Step = 0;

// Coil levels A, B, C, D per phase index: A, A+C, C, C+B, B, B+D, D, D+A.
constexpr int coilTable[8][4] = {
    {1, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
    {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1},
};

// Kinematic counters kept up to date by the drivers (see the move below).
double length1, length2, length3;  // cable lengths, steps (whole numbers)
// Steps by which each real cable differs from the model's count: a winch
// jog re-homes the model (the place reached counts as home), but the cable
// keeps the length it was jogged to. The envelope's cable limits are held
// against the real lengths, model plus drift, so repeated jogs cannot walk
// a cable past them one re-homing at a time.
// Kept in the state file and restored at start-up.
double cableDrift[3] = {0, 0, 0};
double AngleP1 = 0, AngleP2 = 0;  // P1, P2 positions, half-steps (whole numbers)
// The same for the tool: a P1/P2 jog makes the attitude reached the zero,
// but the tool keeps the angle it was turned to (half-steps).
double toolDrift[2] = {0, 0};

struct PinSetup {
    const char* name;
    int pin;
    mraa_gpio_context* handle;
};

void setupPins()
{
    const PinSetup outputs[] = {
        {"M1_DIR", M1_DIR, &gpioM1dir},         {"M1_STEP", M1_STEP, &gpioM1step},
        {"M2_DIR", M2_DIR, &gpioM2dir},         {"M2_STEP", M2_STEP, &gpioM2step},
        {"M3_DIR", M3_DIR, &gpioM3dir},         {"M3_STEP", M3_STEP, &gpioM3step},
        {"MOTOR_P1_A", MOTOR_P1_A, &gpioP1a},   {"MOTOR_P1_B", MOTOR_P1_B, &gpioP1b},
        {"MOTOR_P1_C", MOTOR_P1_C, &gpioP1c},   {"MOTOR_P1_D", MOTOR_P1_D, &gpioP1d},
        {"MOTOR_P2_A", MOTOR_P2_A, &gpioP2a},   {"MOTOR_P2_B", MOTOR_P2_B, &gpioP2b},
        {"MOTOR_P2_C", MOTOR_P2_C, &gpioP2c},   {"MOTOR_P2_D", MOTOR_P2_D, &gpioP2d},
    };
    for (const PinSetup& p : outputs) {
        *p.handle = mraa_gpio_init(p.pin);
        if (*p.handle == nullptr) {
            fprintf(stderr, "Are you sure that %s you requested is valid on your platform?", p.name);
            exit(1);
        }
        gpioRet = mraa_gpio_dir(*p.handle, MRAA_GPIO_OUT);
        if (gpioRet != MRAA_SUCCESS)
            mraa_result_print(gpioRet);
        mraa_gpio_use_mmaped(*p.handle, 1);
    }

    gpioEnable = mraa_gpio_init(ENABLE_MOTORS);
    if (gpioEnable == nullptr) {
        fprintf(stderr, "Are you sure that ENABLE_MOTORS you requested is valid on your platform?");
        exit(1);
    }
    gpioRet = mraa_gpio_dir(gpioEnable, MRAA_GPIO_OUT);
    if (gpioRet != MRAA_SUCCESS)
        mraa_result_print(gpioRet);
    mraa_gpio_write(gpioEnable, 1);

    pwmServo3 = mraa_pwm_init(SERVO3_PIN);
    pwmServo4 = mraa_pwm_init(SERVO4_PIN);
    pwmServo5 = mraa_pwm_init(SERVO5_PIN);
    for (mraa_pwm_context pwm : {pwmServo3, pwmServo4, pwmServo5}) {
        mraa_pwm_enable(pwm, 0);
        mraa_pwm_period_ms(pwm, SERVO_PERIOD_MS);
        mraa_pwm_enable(pwm, 1);
    }
    mraa_pwm_pulsewidth_us(pwmServo3, 1500);
    mraa_pwm_pulsewidth_us(pwmServo4, 1833);
    mraa_pwm_pulsewidth_us(pwmServo5, 1500);
}

// De-energises the winch drivers and the P1/P2 coils.
void releaseMotors()
{
    mraa_gpio_write(gpioEnable, 0);
    for (mraa_gpio_context coil : {gpioP1a, gpioP1b, gpioP1c, gpioP1d, gpioP2a, gpioP2b, gpioP2c, gpioP2d})
        mraa_gpio_write(coil, 0);
}

// |n| steps of one winch, each a 50 us high pulse followed by pauseUs; a
// negative n (direction pin 1) shortens the cable. The callers step one at
// a time and look for a stop in between.
void stepWinch(mraa_gpio_context dir, mraa_gpio_context step, int64_t n, int64_t pauseUs)
{
    mraa_gpio_write(dir, n < 0 ? 1 : 0);
    for (int64_t i = 0; i < std::llabs(n); i++) {
        mraa_gpio_write(step, 1);
        boardPause(STEP_PULSE_US);  // the pulse is never cut short
        mraa_gpio_write(step, 0);
        motionPause(pauseUs);
    }
}

void motor1(int64_t n, int64_t pauseUs)
{
    length1 += n;
    stepWinch(gpioM1dir, gpioM1step, n, pauseUs);
}

void motor2(int64_t n, int64_t pauseUs)
{
    length2 += n;
    stepWinch(gpioM2dir, gpioM2step, n, pauseUs);
}

void motor3(int64_t n, int64_t pauseUs)
{
    length3 += n;
    stepWinch(gpioM3dir, gpioM3step, n, pauseUs);
}

// |n| half-steps of a four-phase stepper, each followed by pauseUs; the coils
// stay energised afterwards.
void stepCoils(int32_t& phase, const mraa_gpio_context coil[4], int64_t n, int64_t pauseUs)
{
    for (int64_t i = 0; i < std::llabs(n); i++) {
        phase = (phase + (n > 0 ? 1 : 7)) % 8;
        for (int k = 0; k < 4; k++)
            mraa_gpio_write(coil[k], coilTable[phase][k]);
        motionPause(pauseUs);
    }
}

void motorP1(int64_t n, int64_t pauseUs)
{
    AngleP1 += n;
    const mraa_gpio_context coil[4] = {gpioP1a, gpioP1b, gpioP1c, gpioP1d};
    stepCoils(MotorP1Step, coil, n, pauseUs);
}

void motorP2(int64_t n, int64_t pauseUs)
{
    AngleP2 += n;
    const mraa_gpio_context coil[4] = {gpioP2a, gpioP2b, gpioP2c, gpioP2d};
    stepCoils(MotorP2Step, coil, n, pauseUs);
}

// Pulse width for a servo angle, microseconds: 500..2500 for 0..180 degrees;
// servo 4 is mounted 30 degrees round, so its range is 833..2833.
int servoPulseUs(int32_t angle, int32_t mountOffset) { return (angle + mountOffset) * 1000 / 90 + 500; }

// One degree up (delta +1) or down (-1), nothing at the end of the range.
void moveServo(int32_t& servo, mraa_pwm_context pwm, int32_t mountOffset, int delta)
{
    if ((servo <= 179 && delta > 0) || (servo > 0 && delta < 0)) {
        servo += delta;
        mraa_pwm_pulsewidth_us(pwm, servoPulseUs(servo, mountOffset));
    }
}

void moveServo3(int delta) { moveServo(Servo3, pwmServo3, 0, delta); }
void moveServo4(int delta) { moveServo(Servo4, pwmServo4, 30, delta); }
void moveServo5(int delta) { moveServo(Servo5, pwmServo5, 0, delta); }

// ---------------------------------------------------------------------------
// Cable kinematics and the coordinated move.

constexpr double PI = 3.1415927;  // the value all angle conversions use
constexpr double HALF_SIDE_MM = 447.5;  // half side of the anchor triangle
constexpr double HOME_CABLE_MM = 600.0;
constexpr double ATTACH_OFFSET_MM = 23.0;  // cable attachment from the effector centre
constexpr double TOOL_PIVOT_MM = 373.0;  // height of the P1/P2 pivot above the effector
constexpr double P_STEPS_PER_DEGREE = 11.11111112;  // P1/P2 half-steps per degree
constexpr long STEP_PAUSE = 100;  // tick estimate factor of the move print, microseconds

double StepsPermm = 41.15185185185185;  // winch steps per millimetre
double M1X, M1Y, M1Z, M2X, M2Y, M2Z, M3X, M3Y, M3Z;  // anchors, steps
int32_t currentX = 0, currentY = 0, currentZ = 0;  // last reached position, steps
int32_t StepPause = 100;  // pause after every tick of a move, microseconds

// The order in progress as a refusal names it ("X,100000", "INIT",
// "REPLAY record 3 of 7").
std::string orderName;
Envelope envelope;  // the targets allowed, from the geometry and its settings file
double toolRangeDeg = 60;  // P1/P2 attitude allowed either side of the start-up zero, degrees

// The replay in progress, as the state file reports it.
struct ReplayProgress {
    bool active;
    int record;  // record being executed, 1..records
    int records;  // complete records of the file
    double started;  // wall-clock time, seconds since the epoch
    double expected;  // seconds the whole replay takes at the commanded speed
};
extern ReplayProgress replayProgress;
// What the stop line adds about the order it stopped (a replay's record).
extern std::string stopDetail;

double wallSeconds();

// The state file follows every motion: written as it begins and as it ends.
void beginMotion();
void endMotion();
// Ends a line that the replay's echo left open, so that the next message
// starts a line of its own.
void startLine();

// Sets the three anchor points, in steps.
void computeAnchors()
{
    const double rad30 = 30.0 * PI / 180.0;
    const double cornerY = HALF_SIDE_MM * tan(rad30);
    const double triangleHeight = 2.0 * HALF_SIDE_MM * cos(rad30);
    M1X = -HALF_SIDE_MM;
    M1Y = cornerY;
    M2X = 0;
    M2Y = -(triangleHeight - cornerY);
    M3X = HALF_SIDE_MM;
    M3Y = cornerY;
    M1Z = M2Z = M3Z =
        sqrt(HOME_CABLE_MM * HOME_CABLE_MM - (M2Y + ATTACH_OFFSET_MM) * (M2Y + ATTACH_OFFSET_MM));
    for (double* c : {&M1X, &M1Y, &M1Z, &M2X, &M2Y, &M2Z, &M3X, &M3Y, &M3Z})
        *c *= StepsPermm;
}

void initAnchors()
{
    computeAnchors();
    puts("\n\nKoordinates in steps:");
    printf("M1X = %lf, M1Y = %lf, M1Z = %lf\n", M1X, M1Y, M1Z);
    printf("M2X = %lf, M2Y = %lf, M2Z = %lf\n", M2X, M2Y, M2Z);
    printf("M3X = %lf, M3Y = %lf, M3Z = %lf\n", M3X, M3Y, M3Z);
}

// Cable length from an anchor to a point, truncated to whole steps.
double cableLength(double ax, double ay, double az, double x, double y, double z)
{
    return trunc(sqrt((ax - x) * (ax - x) + (ay - y) * (ay - y) + (az - z) * (az - z)));
}

// What the whole-step home lengths leave out: at home each cable is really
// this much longer (0 <= slack < 1 step), and every step adds exactly one.
double cableSlack[3];

// The effector's present place becomes the origin, the cables their home lengths.
void setHome()
{
    currentX = currentY = currentZ = 0;
    length1 = cableLength(M1X, M1Y, M1Z, 0, 0, 0);
    length2 = cableLength(M2X, M2Y, M2Z, 0, 0, 0);
    length3 = cableLength(M3X, M3Y, M3Z, 0, 0, 0);
    cableSlack[0] = sqrt(M1X * M1X + M1Y * M1Y + M1Z * M1Z) - length1;
    cableSlack[1] = sqrt(M2X * M2X + M2Y * M2Y + M2Z * M2Z) - length2;
    cableSlack[2] = sqrt(M3X * M3X + M3Y * M3Y + M3Z * M3Z) - length3;
}

// Sets currentX..currentZ to where the counted cable lengths hold the
// effector: the point below the anchor plane where the three cables meet.
// Keeps them when the lengths do not meet (they always do on a real path).
void poseFromCables()
{
    const double anchor[3][3] = {{M1X, M1Y, M1Z}, {M2X, M2Y, M2Z}, {M3X, M3Y, M3Z}};
    const double length[3] = {length1 + cableSlack[0], length2 + cableSlack[1], length3 + cableSlack[2]};
    double at[3];
    if (!trilaterate(anchor, length, at))
        return;
    int32_t* pose[3] = {&currentX, &currentY, &currentZ};
    for (int k = 0; k < 3; k++)
        *pose[k] = static_cast<int32_t>(std::clamp(std::lround(at[k]), long(INT32_MIN), long(INT32_MAX)));
}

namespace {

int32_t clampServo(int32_t angle) { return angle > 180 ? 180 : angle < 0 ? 0 : angle; }

constexpr int AXES = MOTION_AXES;  // winch 1..3, P1, P2, servo 3..5, in stepping order

// Present value of an axis (steps, half-steps or degrees).
double axisValue(int axis)
{
    switch (axis) {
    case 0: return length1;
    case 1: return length2;
    case 2: return length3;
    case 3: return AngleP1;
    case 4: return AngleP2;
    case 5: return Servo3;
    case 6: return Servo4;
    default: return Servo5;
    }
}

// One unit of an axis in the given direction (+1 or -1); the stepping
// thread calls it for every unit of a plan.
void stepAxisUnit(int axis, int dir)
{
    switch (axis) {
    case 0: motor1(dir, 0); break;
    case 1: motor2(dir, 0); break;
    case 2: motor3(dir, 0); break;
    case 3: motorP1(dir, 0); break;
    case 4: motorP2(dir, 0); break;
    case 5: moveServo3(dir); break;
    case 6: moveServo4(dir); break;
    default: moveServo5(dir); break;
    }
}

// Axis targets of a point of the path, in stepping order: cable lengths
// (whole steps, truncated), P1 and P2 (half-steps) from the point, the
// servos as given (degrees, already within 0..180).
void pointTargets(double x, double y, double z, double s3, double s4, double s5, double target[AXES])
{
    // Tool attitude: P1 follows y, P2 follows x, seen from the tool pivot.
    const double h = StepsPermm * TOOL_PIVOT_MM - z;
    const double a1 = atan(y / h) * 180 / PI;  // degrees
    const double a2 = atan(x / h) * 180 / PI;
    target[0] = cableLength(M1X, M1Y, M1Z, x, y, z);
    target[1] = cableLength(M2X, M2Y, M2Z, x, y, z);
    target[2] = cableLength(M3X, M3Y, M3Z, x, y, z);
    target[3] = round(a1 * P_STEPS_PER_DEGREE);  // half-steps
    target[4] = round(a2 * P_STEPS_PER_DEGREE);
    target[5] = s3;
    target[6] = s4;
    target[7] = s5;
}

// Targets of the eight axes for a pose, servo angles clamped to 0..180.
void axisTargets(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5, double target[AXES])
{
    pointTargets(x, y, z, clampServo(s3), clampServo(s4), clampServo(s5), target);
}

} // namespace

// Where three cables of the given model lengths (steps) really hold the
// effector: the model's count plus each cable's drift and the fraction of a
// step that the whole-step home lengths leave out. False when they do not meet.
bool countedPose(const double length[3], bool withDrift, double at[3])
{
    const double anchor[3][3] = {{M1X, M1Y, M1Z}, {M2X, M2Y, M2Z}, {M3X, M3Y, M3Z}};
    double real[3];
    for (int i = 0; i < 3; i++)
        real[i] = length[i] + cableSlack[i] + (withDrift ? cableDrift[i] : 0);
    return trilaterate(anchor, real, at);
}

void toolTargets(int32_t x, int32_t y, int32_t z, double& p1, double& p2)
{
    double target[AXES];
    axisTargets(x, y, z, 90, 90, 90, target);
    p1 = target[3];
    p2 = target[4];
}

// Tells whether a target lies inside the envelope; prints the refusal of
// the order named `order` when it does not.
bool targetAllowed(const char* order, int32_t x, int32_t y, int32_t z)
{
    std::string limit;
    if (envelopeCheckTarget(envelope, x, y, z, limit) == 0) {
        bool drifted = false;
        for (int i = 0; i < 3 && !drifted; i++) {
            if (cableDrift[i] == 0)
                continue;
            const double real = envelopeCableLength(envelope, i, x, y, z) + cableDrift[i];
            if (real < envelope.cableMin || real > envelope.cableMax) {
                char text[160];
                snprintf(text, sizeof(text), "cable %d would be %.0f steps after earlier winch jogs, limits %.0f..%.0f",
                         i + 1, real, envelope.cableMin, envelope.cableMax);
                limit = text;
                drifted = true;
            }
        }
        if (!drifted)
            return true;
    }
    startLine();
    printf("Refused %s: target X=%ld, Y=%ld, Z=%ld is outside the envelope (%s)\n", order, (long)x, (long)y,
           (long)z, limit.c_str());
    return false;
}

namespace {

// A straight path is cut into segments of at most this length (steps,
// about a millimetre): within one the cables change linearly, and over a
// millimetre that bends the path away from the straight line by far less
// than a step.
constexpr double SEGMENT_STEPS = 41;
// The cables move in whole steps, so the effector stands up to a step or
// so off the exact point. Near the ends of a path (within END_ZONE steps
// of where it starts or ends) a pose may lie that much outside the
// envelope (END_SLACK steps): the target itself is checked exactly as
// given and the start is where the robot already stands. Anywhere else
// the path must stay inside.
constexpr double END_ZONE = 4;
constexpr double END_SLACK = 2;

double distance3(const double a[3], const double b[3])
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Plans the straight move from the pose held to (x, y, z) with the servos
// going linearly to s3..s5 (0..180), and checks every tick against the
// envelope at the pose the counted cables give. Returns true with the
// plan's ticks, or false with the reason when the path leaves the envelope.
bool planStraightMove(int32_t x, int32_t y, int32_t z, const double target[AXES], MotionPlan& plan,
                      std::string& refusal)
{
    const double from[3] = {double(currentX), double(currentY), double(currentZ)};
    const double to[3] = {double(x), double(y), double(z)};
    const int segments = std::max(1, static_cast<int>(std::ceil(distance3(from, to) / SEGMENT_STEPS)));
    std::vector<std::vector<double>> waypoints;
    waypoints.reserve(segments);
    for (int k = 1; k < segments; k++) {
        const double f = double(k) / segments;
        std::vector<double> w(AXES);
        pointTargets(from[0] + (to[0] - from[0]) * f, from[1] + (to[1] - from[1]) * f,
                     from[2] + (to[2] - from[2]) * f, round(Servo3 + (target[5] - Servo3) * f),
                     round(Servo4 + (target[6] - Servo4) * f), round(Servo5 + (target[7] - Servo5) * f), w.data());
        waypoints.push_back(std::move(w));
    }
    waypoints.emplace_back(target, target + AXES);

    double values[AXES];
    for (int a = 0; a < AXES; a++)
        values[a] = axisValue(a);
    double startAt[3], endAt[3];
    const bool startKnown = countedPose(values, true, startAt);
    if (!countedPose(target, true, endAt)) {
        refusal = "the cables cannot reach it";
        return false;
    }
    double last[3] = {values[0], values[1], values[2]};
    auto check = [&](const double* v) {
        if (v[0] == last[0] && v[1] == last[1] && v[2] == last[2])
            return true;
        last[0] = v[0];
        last[1] = v[1];
        last[2] = v[2];
        double at[3];
        std::string limit;
        if (!countedPose(v, true, at)) {
            refusal = "the cables would not meet on the way";
            return false;
        }
        const double outside = envelopeOutside(envelope, at[0], at[1], at[2], limit);
        if (outside == 0)
            return true;
        const bool nearEnd = distance3(at, endAt) <= END_ZONE || (startKnown && distance3(at, startAt) <= END_ZONE);
        if (outside <= END_SLACK && nearEnd)
            return true;
        char where[120];
        snprintf(where, sizeof where, "the path passes X=%.0f, Y=%.0f, Z=%.0f: ", at[0], at[1], at[2]);
        refusal = where + limit;
        return false;
    };
    plan.ticks.clear();
    if (!motionPlanPath(values, waypoints, plan.ticks, check))
        return false;
    // The last pass of the move finds nothing to do and pauses all the same.
    plan.ticks.push_back(MotionTick{0, 0});
    return true;
}

// The axis values as the stepping thread last published them during a
// motion; the command thread reads them for the state file.
std::mutex liveLock;
double liveAxes[AXES];

void publishAxes(int64_t)
{
    // Never waits: a tick that finds the lock taken publishes at the next.
    if (!liveLock.try_lock())
        return;
    for (int a = 0; a < AXES; a++)
        liveAxes[a] = axisValue(a);
    liveLock.unlock();
}

} // namespace

// The axis values for the state file: live during a motion.
void readAxes(double values[AXES])
{
    if (motionBusy()) {
        std::lock_guard<std::mutex> l(liveLock);
        for (int a = 0; a < AXES; a++)
            values[a] = liveAxes[a];
        return;
    }
    for (int a = 0; a < AXES; a++)
        values[a] = axisValue(a);
}

// runMotion waits in the command thread until the body has ended, meanwhile
// watching for STOP, HOLD and RESUME and keeping the state file current.

int executePlan(MotionPlan& plan)
{
    motionSetProfile(plan);
    for (int a = 0; a < AXES; a++)
        liveAxes[a] = axisValue(a);
    // Released tool steppers are energised (and settle) before the first
    // step, here in the command thread, never in the middle of the motion.
    constexpr uint8_t TOOL_BITS = (1u << 3) | (1u << 4);
    const bool tools = std::any_of(plan.ticks.begin(), plan.ticks.end(),
                                   [](const MotionTick& t) { return (t.step & TOOL_BITS) != 0; });
    if (tools)
        powerToolsBeforeMotion();
    int result = 0;
    runMotion([&plan, &result] { result = motionExecute(plan, stepAxisUnit, publishAxes); });
    if (tools)
        powerToolsAfterMotion();
    return result;
}

int planStraightTo(int32_t x, int32_t y, int32_t z, int64_t pauseUs, MotionPlan& plan, std::string& refusal)
{
    std::string limit;
    if (envelopeCheckTarget(envelope, x, y, z, limit) != 0) {
        refusal = limit;
        return -1;
    }
    double target[AXES];
    axisTargets(x, y, z, Servo3, Servo4, Servo5, target);
    plan = MotionPlan{};
    plan.pauseUs = pauseUs;
    return planStraightMove(x, y, z, target, plan, refusal) ? 0 : -1;
}

// Moves all eight actuators together along the straight line to the
// target, so that they start and end at once: the path is cut into short
// segments, and in each the axis with the largest difference steps every
// tick while the others are spread evenly over the ticks. A tick lasts
// StepPause (longer while the profile ramps up or down) plus 50 us for each
// winch stepping in it. A target outside the envelope, or a path that
// leaves it, is refused before anything moves; a stop ends the move at the
// next step boundary, a hold brings it to rest until a resume.
// Returns 0 once every actuator stands at its target; 1 when a stop ended
// the move (currentX..currentZ then hold the place the cables reached);
// -1 when the target was refused (nothing moved).
int MoveToCoordinates(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5)
{
    if (!targetAllowed(orderName.c_str(), x, y, z))
        return -1;
    double target[AXES];
    axisTargets(x, y, z, s3, s4, s5, target);
    MotionPlan plan;
    plan.pauseUs = StepPause;
    std::string refusal;
    if (!planStraightMove(x, y, z, target, plan, refusal)) {
        startLine();
        printf("Refused %s: target X=%ld, Y=%ld, Z=%ld is outside the envelope (%s)\n", orderName.c_str(),
               (long)x, (long)y, (long)z, refusal.c_str());
        return -1;
    }
    beginMotion();
    printf("Moving to X=%ld, Y=%ld, Z=%ld, Servo3=%d, Servo4=%d, Servo5=%d\n", (long)x, (long)y,
           (long)z, s3, s4, s5);
    double diff[AXES];
    long stepDiff = 0;
    for (int a = 0; a < AXES; a++) {
        diff[a] = trunc(target[a] - axisValue(a));
        stepDiff = std::max(stepDiff, static_cast<long>(fabs(diff[a])));
    }
    printf("length1New - length1 = %lf, length2New - length2 = %lf, length3New - length3 = %lf, "
           "stepDiff=%ld, stepDiff*STEP_PAUSE=%ld\n",
           diff[0], diff[1], diff[2], stepDiff, stepDiff * STEP_PAUSE);
    const double startLength[3] = {length1, length2, length3};

    const int result = executePlan(plan);
    boardMoveFinished();
    if (result != 0) {
        if (length1 != startLength[0] || length2 != startLength[1] || length3 != startLength[2])
            poseFromCables();
        endMotion();
        return 1;
    }
    currentX = x;
    currentY = y;
    currentZ = z;
    endMotion();
    return 0;
}

// ---------------------------------------------------------------------------
// Stored move sequences: "coordinates.bot" and its backups.

const char* const SEQUENCE_FILE = "coordinates.bot";
const char* const BACKUP_DIR = "backup";
constexpr size_t TOKEN_MAX = 999;  // characters kept of one field; the rest is dropped
constexpr int64_t SECOND_US = 1000000;

int32_t lastS5 = 90;  // S5 of the previously replayed record, degrees

// Appends the present pose as one record, its pause field 0.
void StoreCoordinates()
{
    // Readable by the owner and its group (the web side) only.
    const int fd = open(SEQUENCE_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (fd >= 0 && f == nullptr)
        close(fd);
    if (f == nullptr) {
        printf("Can't store to %s: %s\n", SEQUENCE_FILE, strerror(errno));
        return;
    }
    fprintf(f, "% 7ld, % 7ld, % 7ld, % 7d, % 7d, % 7d,        0;\n", (long)currentX, (long)currentY,
            (long)currentZ, Servo3, Servo4, Servo5);
    if (fclose(f) != 0)
        printf("Can't store to %s: %s\n", SEQUENCE_FILE, strerror(errno));
}

namespace {

// Copies the sequence file to a new file of the backup directory, named after
// the present time in seconds (the next free second when that name is taken,
// so an earlier backup is never overwritten). Returns 0 or -1 (errno set).
int backupSequence(std::string& backupPath)
{
    const int in = open(SEQUENCE_FILE, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    if (mkdir(BACKUP_DIR, 0755) != 0 && errno != EEXIST) {
        const int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    int out = -1;
    const long now = static_cast<long>(time(nullptr));
    for (long second = now; out < 0 && second < now + 1000; second++) {
        char name[64];
        snprintf(name, sizeof name, "backup/coordinates-%ld.bot", second);
        backupPath = name;
        out = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        const int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    char buf[65536];
    ssize_t got;
    int result = 0;
    while ((got = read(in, buf, sizeof buf)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result = -1;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buf + done, got - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                result = -1;
                break;
            }
            done += put;
        }
        if (result != 0)
            break;
    }
    if (result == 0 && fsync(out) != 0)
        result = -1;
    int e = errno;
    if (close(out) != 0 && result == 0) {
        result = -1;
        e = errno;
    }
    close(in);
    // The backup's directory entry must be on disk too before the sequence
    // file may go.
    if (result == 0) {
        const int dir = open(BACKUP_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0) {
            result = -1;
            e = errno;
        }
        if (dir >= 0)
            close(dir);
    }
    if (result != 0) {
        unlink(backupPath.c_str());
        errno = e;
    }
    return result;
}

} // namespace

// Backs the sequence file up and deletes it; it stays when no backup could
// be made, since it may be the operator's only copy.
void DeleteAllCoordinates()
{
    std::string backupPath;
    if (backupSequence(backupPath) != 0) {
        if (errno != ENOENT || access(SEQUENCE_FILE, F_OK) == 0)
            printf("Can't back up %s to %s: %s; it is kept\n", SEQUENCE_FILE,
                   backupPath.empty() ? BACKUP_DIR : backupPath.c_str(), strerror(errno));
        return;
    }
    unlink(SEQUENCE_FILE);
}

namespace {

bool midLine = false;  // standard output stands after an open line of the replay's echo

// Reads one byte, echoing it to standard output when asked.
int readByte(FILE* f, bool echo)
{
    const int c = fgetc(f);
    if (c != EOF && echo) {
        putchar(c);
        midLine = c != '\n';
    }
    return c;
}

bool isSeparator(int c) { return c == ' ' || c == ';' || c == '"' || c == ',' || c == '\n' || c == '\r'; }

// Base-10 number in the manner of strtol, clamped to 32 bits; no digits: 0.
int32_t number32(const char* text)
{
    const long v = strtol(text, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Reads the next field of the sequence file: the token that stands before a
// comma or semicolon; other tokens and comments are skipped. Every byte read
// is echoed once when asked. Returns false at end of file.
bool nextField(FILE* f, bool echo, int32_t& value)
{
    std::string token;
    for (;;) {
        int c = readByte(f, echo);
        if (c == EOF)
            return false;
        token.clear();
        while (c != EOF && !isSeparator(c) && c != '#') {
            if (token.size() < TOKEN_MAX)
                token += static_cast<char>(c);
            c = readByte(f, echo);
        }
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r')
                c = readByte(f, echo);
            continue;
        }
        if (c != ',' && c != ';')
            continue;
        value = number32(token.c_str());
        return true;
    }
}

// How long a replay of these records takes at the commanded speed, seconds:
// each record's ticks and step pulses, its servo 5 wait and its pause, from
// the pose the previous record left.
double replaySeconds(const std::vector<std::array<int32_t, 7>>& records)
{
    double now[AXES];
    for (int a = 0; a < AXES; a++)
        now[a] = axisValue(a);
    int32_t s5Before = lastS5;
    double us = 0;
    for (const auto& r : records) {
        const double tickUs = r[6] < 0 ? 3000 : 100;
        double target[AXES];
        axisTargets(r[0], r[1], r[2], r[3], r[4], r[5], target);
        double stepDiff = 0, winchSteps = 0, units[AXES];
        for (int a = 0; a < AXES; a++) {
            const double d = fabs(trunc(target[a] - now[a]));
            units[a] = d;
            stepDiff = std::max(stepDiff, d);
            if (a < 3)
                winchSteps += d;
            now[a] = target[a];
        }
        // The ticks at the commanded pause, or slower while the profile
        // ramps up and down.
        double startRate, accel;
        motionProfileRates(units, stepDiff + 1, static_cast<int64_t>(tickUs), startRate, accel);
        us += motionProfileSeconds(stepDiff + 1, static_cast<int64_t>(tickUs), startRate, accel) * SECOND_US +
              winchSteps * STEP_PULSE_US;
        if (r[5] != s5Before)
            us += SECOND_US;
        s5Before = r[5];
        if (r[6] > 0)
            us += double(r[6]) * SECOND_US;
    }
    return us / SECOND_US;
}

// Executes one record: X, Y, Z (steps), S3, S4, S5 (degrees), sleep (seconds;
// negative for a slow record without pause). Returns as MoveToCoordinates;
// a record outside the envelope is refused before anything moves.
int replayRecord(const int32_t field[7])
{
    const int32_t X = field[0], Y = field[1], Z = field[2];
    const int32_t S3 = field[3], S4 = field[4], S5 = field[5];
    if (!targetAllowed(orderName.c_str(), X, Y, Z))
        return -1;
    int32_t sleep = field[6];
    if (sleep < 0) {
        StepPause = 3000;
        sleep = 0;
    } else {
        StepPause = 100;
    }
    printf("X=%ld, Y=%ld, Z=%ld, S3=%ld, S4=%ld, S5=%ld, sleep=%ld", (long)X, (long)Y, (long)Z,
           (long)S3, (long)S4, (long)S5, (long)sleep);
    fflush(stdout);  // the line stays open, but the log shows the record at once
    midLine = true;
    beginMotion();

    // Servo 5 is brought to its angle before the move; a stored angle beyond
    // the servo's range stops at the end of the range.
    const int32_t s5Target = clampServo(S5);
    const int32_t s5Before = lastS5;
    if (s5Before < S5)
        lastS5 = S5;
    runMotion([s5Before, S5, s5Target] {
        if (s5Before < S5) {
            while (Servo5 < s5Target)
                moveServo5(+1);
            motionPause(SECOND_US);
        } else if (s5Before > S5) {
            if (!motionPause(SECOND_US)) {
                while (Servo5 > s5Target)
                    moveServo5(-1);
            }
        }
    });
    if (stopRequested()) {
        endMotion();
        return 1;
    }
    const int moved = MoveToCoordinates(X, Y, Z, S3, S4, S5);
    lastS5 = S5;
    if (moved != 0)
        return moved;
    beginMotion();
    runMotion([sleep] { motionPause(static_cast<int64_t>(sleep) * SECOND_US); });
    endMotion();
    return stopRequested() ? 1 : 0;
}

} // namespace

ReplayProgress replayProgress;
std::string stopDetail;

// Executes every complete record of the sequence file in order, echoing the
// file's bytes as they are read; does nothing when there is no file. A stop
// or a record outside the envelope ends the replay there.
void ReplayCoordinates()
{
    FILE* f = fopen(SEQUENCE_FILE, "rb");
    if (f == nullptr)
        return;
    // A first, silent pass counts the records and the time they take.
    std::vector<std::array<int32_t, 7>> records;
    std::array<int32_t, 7> field{};
    int fieldCount = 0;
    while (nextField(f, false, field[fieldCount])) {
        if (++fieldCount == 7) {
            records.push_back(field);
            fieldCount = 0;
        }
    }
    rewind(f);
    replayProgress = {true, 0, static_cast<int>(records.size()), wallSeconds(), replaySeconds(records)};
    const std::string order = orderName;

    puts("Replaying coordinates.bot");
    midLine = false;
    fieldCount = 0;
    int result = 0;
    while (result == 0 && nextField(f, true, field[fieldCount])) {
        if (++fieldCount == 7) {
            fieldCount = 0;
            replayProgress.record++;
            orderName = order + " record " + std::to_string(replayProgress.record) + " of " +
                        std::to_string(replayProgress.records);
            result = replayRecord(field.data());
        }
    }
    fclose(f);
    StepPause = 100;
    orderName = order;
    if (result == 1) {
        stopDetail = ", replay stopped at record " + std::to_string(replayProgress.record) + " of " +
                     std::to_string(replayProgress.records);
    } else if (result == 0) {
        puts("...done!");
    }
    replayProgress.active = false;
}

// ---------------------------------------------------------------------------
// The state file, the single-instance lock and the envelope settings.
//
// "TetherixState.json" beside the command file tells the web page, and the
// next run, the last known pose and what the controller was doing. It is
// rewritten whole (a temporary file renamed over it) at start-up, as every
// motion begins and ends, after every stop and at the orderly end.

const char* const STATE_FILE = "TetherixState.json";
const char* const STATE_TEMP = "TetherixState.json.tmp";
const char* const LOCK_FILE = "Tetherix2.lock";
const char* const ENVELOPE_FILE = "TetherixEnvelope.conf";

bool energised = false;  // the enable line is 1: the winches hold their load
bool moving = false;
// The robot may not stand where the controller assumes: the previous run
// ended energised, moving or away from home. Cleared by the next homing.
bool uncertain = false;
std::string orderText;  // text of the order in progress, empty when idle
std::string lastStop;  // the last stop line printed, until the next order starts
double orderStarted = 0;  // wall-clock seconds when the order in progress was read
// The last order that ended: its text, how it ended ("done", "stopped" or
// "refused") and when (wall-clock seconds).
std::string lastOrder, lastOutcome;
double lastEnded = 0;
std::string uncertainWhy;  // why the pose may be wrong, while `uncertain`
bool stateFailed = false;  // a failed write of the state file was reported

double wallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {

// A JSON string literal; bytes outside printable ASCII are written as the
// code points of the same number, so any command text gives valid UTF-8.
std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

// How far (steps) the model's pose may lie from the pose the counted cables
// give before the state file says they disagree: the cables' whole steps
// alone put the two a step or so apart.
constexpr double DISAGREE_STEPS = 2.5;

void writeState()
{
    double axes[AXES];
    readAxes(axes);
    long x = currentX, y = currentY, z = currentZ;
    // During a motion the pose is where the counted cables hold the effector
    // now, so that a state file left by a killed run names that place.
    double at[3];
    if (motionBusy() && countedPose(axes, false, at)) {
        x = std::lround(at[0]);
        y = std::lround(at[1]);
        z = std::lround(at[2]);
    }
    std::string j = format("{\"pid\": %d, \"time\": %.6f, ", static_cast<int>(getpid()), wallSeconds());
    j += format("\"pose\": {\"x\": %ld, \"y\": %ld, \"z\": %ld, \"cable\": [%.0f, %.0f, %.0f], \"p1\": %.0f, "
                "\"p2\": %.0f, \"servo\": [%.0f, %.0f, %.0f]}, ",
                x, y, z, axes[0], axes[1], axes[2], axes[3], axes[4], axes[5], axes[6], axes[7]);
    // Where the counted cables, with their drift, really hold the effector,
    // and whether the model's pose disagrees with it.
    if (countedPose(axes, true, at)) {
        const double off = std::sqrt((at[0] - x) * (at[0] - x) + (at[1] - y) * (at[1] - y) + (at[2] - z) * (at[2] - z));
        j += format("\"counted_pose\": {\"x\": %.1f, \"y\": %.1f, \"z\": %.1f}, \"model_off_steps\": %.1f, "
                    "\"model_disagrees\": %s, ",
                    at[0], at[1], at[2], off, off > DISAGREE_STEPS ? "true" : "false");
    } else {
        j += "\"counted_pose\": null, \"model_off_steps\": null, \"model_disagrees\": true, ";
    }
    j += format("\"cable_drift\": [%.0f, %.0f, %.0f], \"tool_drift\": [%.0f, %.0f], \"tool_range\": %.0f, "
                "\"held\": %s, ",
                cableDrift[0], cableDrift[1], cableDrift[2], toolDrift[0], toolDrift[1],
                std::floor(toolRangeDeg * P_STEPS_PER_DEGREE), motionHeld() ? "true" : "false");
    j += format("\"energised\": %s, \"moving\": %s, \"order\": ", energised ? "true" : "false",
                moving ? "true" : "false");
    j += orderText.empty() ? "null" : jsonString(orderText);
    j += format(", \"uncertain\": %s, \"replay\": ", uncertain ? "true" : "false");
    if (replayProgress.active)
        j += format("{\"record\": %d, \"records\": %d, \"started\": %.6f, \"expected_s\": %.3f}",
                    replayProgress.record, replayProgress.records, replayProgress.started, replayProgress.expected);
    else
        j += "null";
    j += ", \"last_stop\": ";
    j += lastStop.empty() ? "null" : jsonString(lastStop);
    j += orderText.empty() ? std::string(", \"order_started\": null")
                           : format(", \"order_started\": %.6f", orderStarted);
    j += ", \"last_order\": ";
    j += lastOrder.empty() ? "null"
         : "{\"order\": " + jsonString(lastOrder) + ", \"outcome\": " + jsonString(lastOutcome) +
               format(", \"ended\": %.6f}", lastEnded);
    j += ", \"uncertain_why\": ";
    j += uncertain && !uncertainWhy.empty() ? jsonString(uncertainWhy) : "null";
    const Envelope& e = envelope;
    j += format(", \"envelope\": {\"anchors\": [[%.3f, %.3f], [%.3f, %.3f], [%.3f, %.3f]], \"anchor_z\": %.3f, ",
                e.anchor[0][0], e.anchor[0][1], e.anchor[1][0], e.anchor[1][1], e.anchor[2][0], e.anchor[2][1],
                e.anchor[0][2]);
    j += format("\"margin\": %.3f, \"top_margin\": %.3f, \"z_max\": %.3f, \"z_min\": %.3f, \"cable_min\": %.3f, "
                "\"cable_max\": %.3f, \"steps_per_mm\": %.14g}",
                e.margin, e.topMargin, e.zMax, e.zMin, e.cableMin, e.cableMax, e.stepsPermm);
    j += machineStateFields();
    j += "}\n";

    FILE* f = fopen(STATE_TEMP, "w");
    bool ok = f != nullptr;
    if (ok) {
        ok = fwrite(j.data(), 1, j.size(), f) == j.size();
        ok = fclose(f) == 0 && ok;
        ok = ok && rename(STATE_TEMP, STATE_FILE) == 0;
        if (!ok)
            unlink(STATE_TEMP);
    }
    // Reported once: a working directory the controller may not write stays so.
    if (!ok && !stateFailed) {
        stateFailed = true;
        startLine();
        printf("Can't write %s: %s\n", STATE_FILE, strerror(errno));
    } else if (ok) {
        stateFailed = false;
    }
}

void beginMotion()
{
    moving = true;
    writeState();
}

void endMotion()
{
    moving = false;
    writeState();
}

void startLine()
{
    if (midLine) {
        putchar('\n');
        midLine = false;
    }
}

namespace {

// The value after "key": in our own state file text; false when absent.
bool jsonField(const std::string& text, const char* key, size_t from, std::string& value, size_t* at = nullptr)
{
    const std::string quoted = std::string("\"") + key + "\":";
    const size_t k = text.find(quoted, from);
    if (k == std::string::npos)
        return false;
    size_t v = k + quoted.size();
    while (v < text.size() && text[v] == ' ')
        v++;
    size_t e = v;
    while (e < text.size() && text[e] != ',' && text[e] != '}' && text[e] != ']')
        e++;
    value = text.substr(v, e - v);
    if (at)
        *at = k;
    return true;
}

// Reads the array "key": [n, ...] of `count` whole numbers from our own
// state file text into `out`; leaves `out` alone when it is not there whole.
void restoreDrift(const std::string& text, const char* key, double* out, int count)
{
    const std::string quoted = std::string("\"") + key + "\": [";
    const size_t k = text.find(quoted);
    if (k == std::string::npos)
        return;
    const char* p = text.c_str() + k + quoted.size();
    double v[3];
    for (int i = 0; i < count; i++) {
        char* end = nullptr;
        v[i] = strtod(p, &end);
        if (end == p || !std::isfinite(v[i]) || std::fabs(v[i]) > 1e9 || v[i] != std::trunc(v[i]))
            return;
        p = end;
        while (*p == ' ')
            p++;
        if (*p != (i + 1 < count ? ',' : ']'))
            return;
        p++;
    }
    for (int i = 0; i < count; i++)
        out[i] = v[i];
}

// Looks at the state file that the previous run left. Returns true, having
// printed the warning, when that run ended with the motors energised, in
// motion or away from home, or had not been homed since such an end.
bool previousRunUncertain()
{
    FILE* f = fopen(STATE_FILE, "r");
    if (f == nullptr)
        return false;
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, got);
    fclose(f);

    // Each cable's drift from the model outlives the run: the cables keep
    // their lengths while the controller is off.
    restoreDrift(text, "cable_drift", cableDrift, 3);
    restoreDrift(text, "tool_drift", toolDrift, 2);

    std::string energisedV, movingV, uncertainV, x, y, z, order;
    size_t poseAt = 0;
    const bool parsed = jsonField(text, "energised", 0, energisedV) && jsonField(text, "moving", 0, movingV) &&
                        jsonField(text, "uncertain", 0, uncertainV) && jsonField(text, "pose", 0, x, &poseAt) &&
                        jsonField(text, "x", poseAt, x) && jsonField(text, "y", poseAt, y) &&
                        jsonField(text, "z", poseAt, z);
    std::string why;
    if (!parsed) {
        why = std::string("its state file ") + STATE_FILE + " cannot be read";
    } else {
        const bool atHome = atol(x.c_str()) == 0 && atol(y.c_str()) == 0 && atol(z.c_str()) == 0;
        const char* sep = "";
        if (movingV == "true") {
            why += "in motion";
            sep = ", ";
        }
        if (energisedV == "true") {
            why += std::string(sep) + "with the motors energised";
            sep = ", ";
        }
        if (!atHome) {
            why += std::string(sep) + "away from home";
            sep = ", ";
        }
        if (why.empty() && uncertainV == "true")
            why = "before its pose was homed again";
        if (why.empty())
            return false;
        why = "the last run ended " + why + " at X=" + x + ", Y=" + y + ", Z=" + z;
    }
    uncertainWhy = why;
    printf("Warning: the robot may not be at home: %s. The controller assumes it stands at home; "
           "bring it there, then send INIT or a winch jog.\n",
           why.c_str());
    return true;
}

int lockFd = -1;  // holds the single-instance lock for the life of the process

// Takes the lock that keeps a second controller out of this working
// directory; ends the program with status 1 when another one holds it.
void lockWorkingDirectory()
{
    char dir[4096];
    if (getcwd(dir, sizeof dir) == nullptr)
        snprintf(dir, sizeof dir, ".");
    bool writable = true;
    // Open to its owner only: whoever can open the file can take the lock,
    // and a lock held by another user would keep the controller from starting.
    lockFd = open(LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd >= 0)
        fchmod(lockFd, 0600);  // a lock file left by an earlier version
    if (lockFd < 0) {
        writable = false;
        lockFd = open(LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A directory in which the lock file cannot be made: the directory
    // itself is locked.
    if (lockFd < 0)
        lockFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0) {
        fprintf(stderr, "Can't lock %s/%s: %s\n", dir, LOCK_FILE, strerror(errno));
        exit(1);
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            fprintf(stderr, "Can't lock %s/%s: %s\n", dir, LOCK_FILE, strerror(errno));
            exit(1);
        }
        char pid[32] = "";
        const ssize_t got = pread(lockFd, pid, sizeof pid - 1, 0);
        const long other = got > 0 ? strtol(pid, nullptr, 10) : 0;
        if (other > 0)
            fprintf(stderr, "Another Tetherix2 runs in %s (pid %ld)\n", dir, other);
        else
            fprintf(stderr, "Another Tetherix2 runs in %s\n", dir);
        exit(1);
    }
    if (writable) {
        char pid[32];
        const int len = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
        if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, pid, len, 0) != len)
            fprintf(stderr, "Can't write %s/%s: %s\n", dir, LOCK_FILE, strerror(errno));
    }
}

// Reads the envelope settings: the file named by TETHERIX_ENVELOPE, else
// "TetherixEnvelope.conf" when there is one. A fault ends the program with
// status 1 before any pin is touched.
EnvelopeSettings readEnvelopeSettings(std::string& path)
{
    EnvelopeSettings settings;
    settingsText::readSettingsFile("TETHERIX_ENVELOPE", ENVELOPE_FILE, "envelope settings", path,
                                   [&](const std::string& text, int& line, std::string& reason) {
                                       return envelopeParseSettings(text, settings, line, reason);
                                   });
    return settings;
}

} // namespace

// ---------------------------------------------------------------------------
// Command loop.

constexpr size_t COMMAND_MAX = 1000;  // bytes of a command text that are read
constexpr int RECHECK_MS = 100;  // fallback re-check of the command file while idle
// A command file written in place is executed once its contents have stayed
// the same this long (milliseconds)...
constexpr int WRITER_GRACE_MS = 50;
// ...and its writer has closed it, waited for at most this long.
constexpr int WRITER_OPEN_MAX_MS = 1000;
constexpr int64_t STATE_EVERY_NS = 200000000;  // the state file is rewritten this often during a motion
constexpr size_t NUMBER_MAX = 11;  // characters of an order's number, sign included (-2147483648)

char commandsLine[COMMAND_MAX + 1];

// Ends the command loop after the pass in progress.
void stop() { run = 0; }

namespace {

// SIGTERM or SIGINT stops the motion in progress and ends the loop; so
// does a second one (an impatient double Ctrl-C still ends with the motors
// released and the state written). Only a third ends the process at once.
void onSignal(int sig)
{
    signalCount = signalCount + 1;
    if (signalCount >= 3) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    signalled = 1;
    motionRequestStop();
    stop();
}

// Waits on the directory watch and, when given, one more descriptor (or
// only the time-out when there is none) with SIGTERM and SIGINT let through
// only while waiting, so that a signal never slips in between the look at
// `run` and the wait. Returns whether `other` became readable.
bool waitWatch(int64_t timeoutNs, int other = -1)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    pollfd p[2] = {{watchFd, POLLIN, 0}, {other, POLLIN, 0}};
    const timespec timeout{timeoutNs / 1000000000, timeoutNs % 1000000000};
    // A wait for a motion's end goes on after a signal: the motion stops.
    bool ready = false;
    if ((run || other >= 0) && ppoll(p, 2, &timeout, &old) > 0) {
        if (p[0].revents & POLLIN)
            readWatchEvents();
        ready = (p[1].revents & POLLIN) != 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ready;
}

// Sleeps until something may have happened to the command file: a file
// created, moved into or written in the working directory, a signal, or
// the fallback time-out.
void waitForCommandFile() { waitWatch(RECHECK_MS * 1000000L); }

// The whole command file as it is now (at most a little more than is read).
std::string commandFileText()
{
    std::string text;
    const int fd = open(COMMAND_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[COMMAND_MAX + 1];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0)
        text.assign(buf, static_cast<size_t>(got));
    close(fd);
    return text;
}

// A command file written in place may still be half-written: it is given
// until its writer closes it, and then until its contents have stayed the
// same for the grace. Files renamed or linked into place are complete.
void settleCommandFile()
{
    if (watchFd >= 0)
        readWatchEvents();
    // An empty file is a writer's file caught between its creation and its
    // open (the watch may not have told of the open yet): it waits too.
    if (!writtenInPlace && !commandFileText().empty())
        return;
    const int64_t openUntil = monotonicNs() + WRITER_OPEN_MAX_MS * 1000000L;
    for (int64_t now = monotonicNs(); run && openCount > 0 && now < openUntil; now = monotonicNs())
        waitWatch(std::min<int64_t>(openUntil - now, 10000000));
    std::string seen = commandFileText();
    int64_t since = monotonicNs();
    const int64_t giveUp = since + 10 * WRITER_OPEN_MAX_MS * 1000000L;
    while (run) {
        const int64_t now = monotonicNs();
        if (now - since >= WRITER_GRACE_MS * 1000000L) {
            std::string again = commandFileText();
            if (again == seen || now >= giveUp)
                break;
            seen = std::move(again);
            since = now;
            continue;
        }
        waitWatch(since + WRITER_GRACE_MS * 1000000L - now);
    }
    readWatchEvents();
    writtenInPlace = false;
}

// A command file is there to be taken: writable by the controller, or
// readable in a directory where the controller may delete it (the web side
// creates it readable by its group only).
bool commandFileReady()
{
    if (access(COMMAND_FILE, W_OK) == 0)
        return true;
    return access(COMMAND_FILE, R_OK) == 0 && access(".", W_OK) == 0;
}

// Returns the inotify descriptor, or -1 when there is none.
int watchWorkingDirectory()
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inotify_add_watch(fd, ".", IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_OPEN | IN_CLOSE_NOWRITE |
                                       IN_DELETE | IN_MOVED_FROM) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the command text: up to 1000 bytes, to end of file or through the
// first carriage return (kept as the last character); line feeds do not stop it.
void readCommand(FILE* f)
{
    size_t len = 0;
    commandsLine[0] = '\0';
    int c;
    while (len < COMMAND_MAX && (c = fgetc(f)) != EOF) {
        commandsLine[len++] = static_cast<char>(c);
        commandsLine[len] = '\0';
        if (c == '\r')
            break;
    }
}

int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

// A stop or a refusal ends the whole order: the items after it do not run.
bool orderEnded = false;

bool has(const char* keyword) { return !orderEnded && !stopRequested() && strstr(commandsLine, keyword) != nullptr; }

// The number of an item, read from a fixed offset of the command text.
// Text that is no number reads as 0; but a number that is missing (nothing
// but white space follows), cut (a sign and nothing after it) or longer
// than 11 characters is no order at all: it is refused with a line naming
// it, the order ends, and false is returned.
bool itemNumber(const char* prefix, size_t offset, int32_t& n)
{
    const char* p = commandsLine + std::min(offset, strlen(commandsLine));
    const char* q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == '\v' || *q == '\f')
        q++;
    const char* digits = q + (*q == '+' || *q == '-' ? 1 : 0);
    size_t len = 0;
    while (isdigit(static_cast<unsigned char>(digits[len])))
        len++;
    const char* problem = nullptr;
    if (*q == '\0')
        problem = "the number is missing";
    else if (digits != q && len == 0 && (*digits == '\0' || isspace(static_cast<unsigned char>(*digits))))
        problem = "the number is cut short";
    else if (size_t(digits - q) + len > NUMBER_MAX)
        problem = "the number is longer than 11 characters";
    if (problem == nullptr) {
        n = number32(p);
        return true;
    }
    std::string shown(q, std::min<size_t>(size_t(digits - q) + len, 24));
    if (size_t(digits - q) + len > 24)
        shown += "...";
    startLine();
    printf("Refused %s%s: %s\n", prefix, shown.c_str(), problem);
    orderEnded = true;
    return false;
}

// Names the item in progress for a refusal: its prefix and its number.
void nameItem(const char* prefix, int32_t n)
{
    orderName = prefix;
    orderName += std::to_string(n);
}

// A coordinated move of an item; a refusal ends the order.
void moveItem(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5)
{
    if (MoveToCoordinates(x, y, z, s3, s4, s5) < 0)
        orderEnded = true;
}


// Whether a jog of tool stepper p (1 or 2) by n half-steps keeps the tool
// within its attitude range, counted from the attitude at start-up through
// every earlier jog; prints the refusal when it does not.
bool toolJogAllowed(int p, int32_t n)
{
    const double range = std::floor(toolRangeDeg * P_STEPS_PER_DEGREE);
    const double reach = toolDrift[p - 1] + (p == 1 ? AngleP1 : AngleP2) + n;
    if (reach >= -range && reach <= range)
        return true;
    printf("Refused P%d,%ld: P%d would reach %.0f half-steps, outside the tool's range (%.0f..%.0f half-steps)\n",
           p, (long)n, p, reach, -range, range);
    orderEnded = true;
    return false;
}

// After a P1/P2 jog: the attitude reached becomes the zero attitude.
void rezeroTool()
{
    toolDrift[0] += AngleP1;
    toolDrift[1] += AngleP2;
    AngleP1 = AngleP2 = 0;
}

void jogP1(int32_t n)
{
    if (!toolJogAllowed(1, n))
        return;
    printf("motorP1(%ld)\n", (long)n);
    beginMotion();
    MotionPlan plan = jogPlan(3, n, 2500);
    executePlan(plan);
    puts("P1 moved!");
    rezeroTool();
    endMotion();
}

void jogP2(int32_t n)
{
    if (!toolJogAllowed(2, n))
        return;
    printf("motorP2(%ld)\n", (long)n);
    beginMotion();
    // Each half-step is followed by 2500 us and then 20 000 us more.
    MotionPlan plan = jogPlan(4, n, 2500 + 20000);
    executePlan(plan);
    puts("P2 moved!");
    rezeroTool();
    endMotion();
}

// A jog of winch 1..3 by n steps from a cable of `length` steps. Refused,
// with nothing moved, when the cable would leave the lengths the envelope
// allows. Returns the signed steps made (a stop ends the jog early), or
// -1 with `refused` set.
int64_t jogWinch(int winch, double length, int32_t n, bool& refused)
{
    const double reach = length + cableDrift[winch - 1] + n;
    refused = reach < envelope.cableMin || reach > envelope.cableMax;
    if (refused) {
        printf("Refused %s: cable %d would reach %.0f steps, outside the envelope (cable %.0f..%.0f steps)\n",
               orderName.c_str(), winch, reach, envelope.cableMin, envelope.cableMax);
        orderEnded = true;
        return -1;
    }
    beginMotion();
    MotionPlan plan = jogPlan(winch - 1, n, 100);
    executePlan(plan);
    return static_cast<int64_t>((winch == 1 ? length1 : winch == 2 ? length2 : length3) - length);
}

// After a winch jog, stopped or not: the place reached is the new home.
void rehome()
{
    const double counted[3] = {length1, length2, length3};
    setHome();
    const double home[3] = {length1, length2, length3};
    for (int i = 0; i < 3; i++)
        cableDrift[i] += counted[i] - home[i];
    uncertain = false;
    endMotion();
}

// A winch jog item: "M1,", "M2," or "M3,".
void winchItem(int winch)
{
    const char prefix[4] = {'M', char('0' + winch), ',', '\0'};
    int32_t n;
    if (!itemNumber(prefix, 3, n))
        return;
    nameItem(prefix, n);
    bool refused = false;
    const int64_t done = jogWinch(winch, winch == 1 ? length1 : winch == 2 ? length2 : length3, n, refused);
    if (refused)
        return;
    if (winch == 1)
        printf("M1 moved %ld!\n", (long)done);
    else
        printf("M%d moved!\n", winch);
    rehome();
}

// Runs every item found in the command text, in this fixed order, until a
// stop or a refusal ends the order.
void dispatchCommand()
{
    int32_t n;
    if (has("STORE"))
        StoreCoordinates();
    if (has("DELETEALL"))
        DeleteAllCoordinates();
    if (has("INIT")) {
        orderName = "INIT";
        const int moved = MoveToCoordinates(0, 0, 0, 90, 90, 90);
        if (moved == 0)
            uncertain = false;
        orderEnded = moved < 0;
    }
    if (has("REPLAY")) {
        orderName = "REPLAY";
        ReplayCoordinates();
    }
    if (has("P1,") && itemNumber("P1,", 3, n))
        jogP1(n);
    if (has("P2,") && itemNumber("P2,", 3, n))
        jogP2(n);
    for (int winch = 1; winch <= 3; winch++) {
        const char prefix[4] = {'M', char('0' + winch), ',', '\0'};
        if (has(prefix))
            winchItem(winch);
    }
    if (has("Servo3,") && itemNumber("Servo3,", 7, n)) {
        nameItem("Servo3,", n);
        moveItem(currentX, currentY, currentZ, clamp32(int64_t(Servo3) + n), Servo4, Servo5);
    }
    if (has("Servo4,") && itemNumber("Servo4,", 7, n)) {
        nameItem("Servo4,", n);
        moveItem(currentX, currentY, currentZ, Servo3, clamp32(int64_t(Servo4) + n), Servo5);
    }
    if (has("Servo5,") && itemNumber("Servo5,", 7, n)) {
        nameItem("Servo5,", n);
        moveItem(currentX, currentY, currentZ, Servo3, Servo4, clamp32(int64_t(Servo5) + n));
    }
    if (has("X,") && itemNumber("X,", 2, n)) {
        nameItem("X,", n);
        moveItem(clamp32(int64_t(currentX) + n), currentY, currentZ, Servo3, Servo4, Servo5);
    }
    if (has("Y,") && itemNumber("Y,", 2, n)) {
        nameItem("Y,", n);
        moveItem(currentX, clamp32(int64_t(currentY) + n), currentZ, Servo3, Servo4, Servo5);
    }
    if (has("Z,") && itemNumber("Z,", 2, n)) {
        nameItem("Z,", n);
        moveItem(currentX, currentY, clamp32(int64_t(currentZ) + n), Servo3, Servo4, Servo5);
    }
}

// "GOTO,X,Y,Z": one move to the absolute target (steps, home frame) with
// the servos where they are. The three numbers must be whole and
// separated by single commas; anything else is refused with nothing moved.
void dispatchGoto()
{
    if (orderEnded || stopRequested() || strncmp(commandsLine, "GOTO,", 5) != 0)
        return;
    long v[3];
    const char* p = commandsLine + 5;
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        char* end = nullptr;
        errno = 0;
        v[i] = strtol(p, &end, 10);
        ok = end != p && errno == 0 && v[i] >= INT32_MIN && v[i] <= INT32_MAX &&
             (i < 2 ? *end == ',' : (*end == '\0' || isspace(static_cast<unsigned char>(*end))));
        p = end + 1;
    }
    if (!ok) {
        printf("Refused %s: GOTO needs three whole numbers, GOTO,X,Y,Z\n", orderText.c_str());
        orderEnded = true;
        return;
    }
    orderName = orderText;
    moveItem(static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]), Servo3,
             Servo4, Servo5);
}

// Says where a stop left the robot, deletes the STOP file that asked for it
// (unless another order has taken its place since) and records the stop.
void reportStop()
{
    startLine();
    char line[300];
    snprintf(line, sizeof line, "Stopped at X=%ld, Y=%ld, Z=%ld, length1=%.0f, length2=%.0f, length3=%.0f%s",
             (long)currentX, (long)currentY, (long)currentZ, length1, length2, length3, stopDetail.c_str());
    lastStop = line;
    stopDetail.clear();
    moving = false;
    motionRequestResume();
    // The state file is current before the line and the deletion say that
    // the stop is done.
    writeState();
    puts(line);
    struct stat st{};
    if (stopFileKnown && stat(COMMAND_FILE, &st) == 0 && st.st_dev == stopFileDev && st.st_ino == stopFileIno)
        unlink(COMMAND_FILE);
    stopFileKnown = false;
    // A signal's stop ends the loop; the order STOP only the motion.
    if (signalled == 0)
        motionClearStop();
}

// Looks at a command file that appeared during a motion: STOP stops it,
// HOLD holds it and RESUME resumes it (both files are deleted once seen);
// any other order waits for the next pass.
void superviseCommandFile()
{
    dev_t dev;
    ino_t ino;
    const Control c = commandFileControl(dev, ino);
    if (c == Control::None)
        return;
    if (c == Control::Stop) {
        stopFileKnown = true;
        stopFileDev = dev;
        stopFileIno = ino;
        motionRequestStop();
        return;
    }
    if (c == Control::Hold)
        motionRequestHold();
    else
        motionRequestResume();
    struct stat st{};
    if (stat(COMMAND_FILE, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        unlink(COMMAND_FILE);
}

} // namespace

int64_t toolJogRoom(int p, int dir)
{
    const double range = std::floor(toolRangeDeg * P_STEPS_PER_DEGREE);
    const double at = toolDrift[p - 1] + (p == 1 ? AngleP1 : AngleP2);
    return static_cast<int64_t>(std::max(0.0, dir > 0 ? range - at : at + range));
}

void toolJogDone() { rezeroTool(); }

MotionPlan jogPlan(int axis, int64_t n, int64_t pauseUs)
{
    MotionPlan plan;
    plan.pauseUs = pauseUs;
    const MotionTick tick{uint8_t(1u << axis), uint8_t(n > 0 ? 1u << axis : 0)};
    plan.ticks.assign(static_cast<size_t>(std::llabs(n)), tick);
    return plan;
}

void (*motionWatchHook)() = nullptr;
int64_t motionWatchEveryNs = 100000000;

void runMotion(std::function<void()> body)
{
    motionCollect();  // a wake-up left from the end of an earlier body
    motionSubmit(std::move(body));
    int64_t nextState = monotonicNs() + STATE_EVERY_NS;
    bool held = false;
    for (;;) {
        if (!motionBusy())
            break;
        const int64_t now = monotonicNs();
        if (now >= nextState) {
            writeState();
            nextState = now + STATE_EVERY_NS;
        }
        const bool done = waitWatch(
            std::max<int64_t>(0, std::min<int64_t>(nextState - monotonicNs(), motionWatchEveryNs)), motionDoneFd());
        if (signalled)
            motionRequestStop();
        if (watchFd >= 0 && !done && !motionStopRequested())
            superviseCommandFile();
        if (motionWatchHook != nullptr)
            motionWatchHook();
        // Says once when the motion stands held and when it goes on.
        if (motionHeld() != held) {
            held = motionHeld();
            double axes[AXES], at[3] = {double(currentX), double(currentY), double(currentZ)};
            readAxes(axes);
            countedPose(axes, false, at);
            // The state file says it before the line does.
            writeState();
            startLine();
            if (held)
                printf("Held at X=%ld, Y=%ld, Z=%ld, length1=%.0f, length2=%.0f, length3=%.0f\n", std::lround(at[0]),
                       std::lround(at[1]), std::lround(at[2]), axes[0], axes[1], axes[2]);
            else
                puts("Resumed");
        }
    }
    if (held) {
        startLine();
        puts("Resumed");
    }
    // What the watcher has to say about the end (an input's stop) comes
    // before the stop is reported.
    if (motionWatchHook != nullptr)
        motionWatchHook();
}

namespace {

// Four runs of 20 half-steps that show the tool's orientation steppers turn
// both ways; they end where they started.
void startupTest()
{
    const struct {
        const char* title;
        void (*motor)(int64_t, int64_t);
        int dir;
        bool waitAfter;
    } runs[] = {
        {"Moving P1 20", motorP1, +1, true},
        {"Moving P1 -20", motorP1, -1, false},
        {"Moving P2 20", motorP2, +1, true},
        {"Moving P2 -20", motorP2, -1, false},
    };
    for (const auto& r : runs) {
        if (stopRequested())
            return;
        puts(r.title);
        runMotion([&r] {
            for (int i = 0; i < 20 && !stopRequested(); i++) {
                r.motor(r.dir, 2500);
                motionPause(20000);
            }
        });
        puts("...done!");
        if (r.waitAfter)
            runMotion([] { motionPause(2 * SECOND_US); });
    }
}

// Wall-clock microseconds in 32-bit arithmetic, modulo 100 000 000.
void printTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t uTimeNow = static_cast<uint32_t>(tv.tv_sec) * 1000000u + static_cast<uint32_t>(tv.tv_usec);
    uTimeNow %= 100000000u;
    printf("uTimeNow=%ld\n", (long)uTimeNow);
}

} // namespace

int main()
{
    // Line-buffered even into a file or pipe, so a log shows every line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // SIGTERM or SIGINT stops the motion in progress and ends the loop; a
    // third one ends the process at once.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A reader of the output that goes first (the pipe to the log of a
    // service being stopped) must not end the controller before its orderly
    // end: a failed write of a line is harmless, motors left on are not.
    signal(SIGPIPE, SIG_IGN);

    // Nothing touches a pin before this controller knows it is the only one
    // in the directory and its envelope settings are sound.
    lockWorkingDirectory();
    {
        std::string path, reason;
        const EnvelopeSettings settings = readEnvelopeSettings(path);
        computeAnchors();
        const double anchor[3][3] = {{M1X, M1Y, M1Z}, {M2X, M2Y, M2Z}, {M3X, M3Y, M3Z}};
        if (envelopeBuild(anchor, StepsPermm, settings, envelope, reason) != 0) {
            fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
            return 1;
        }
        motionSettings.profile = settings.profile != 0;
        motionSettings.winchAccel = settings.winchAccel;
        motionSettings.winchStartRate = settings.winchStartRate;
        motionSettings.toolAccel = settings.toolAccel;
        motionSettings.toolStartRate = settings.toolStartRate;
        motionSettings.servoAccel = settings.servoAccel;
        motionSettings.servoStartRate = settings.servoStartRate;
        motionSettings.steppingCpu = static_cast<int>(settings.steppingCpu);
        motionSettings.steppingSpinUs = static_cast<int64_t>(settings.steppingSpinUs);
        toolRangeDeg = settings.toolRangeDeg;
    }

    machineReadSettings();
    // Inputs and the brake output first: the brake is applied before the
    // winches are energised, and lifted once they hold.
    machineSetupPins();
    setupPins();
    powerAfterEnergise();
    energised = true;
    initAnchors();
    setHome();
    printf("length1 = %lf, length2 = %lf, length3 = %lf\n", length1, length2, length3);
    uncertain = previousRunUncertain();
    machineStartupNotice();
    writeState();
    motionStartThread();
    startupTest();
    // An emergency stop during the self-test ended it; the latch stays.
    if (!signalled)
        motionClearStop();
    printTime();
    boardPause(200000);
    printTime();
    remove(COMMAND_FILE);

    watchFd = watchWorkingDirectory();
    while (run) {
        if (!commandFileReady()) {
            machineIdle();
            boardSync();
            waitForCommandFile();
            continue;
        }
        settleCommandFile();
        if (!run)
            break;
        FILE* f = fopen(COMMAND_FILE, "r");
        if (f == nullptr) {
            puts("Can't open TetherixCommands.txt!");
            run = 0;
            remove(COMMAND_FILE);
            continue;
        }
        readCommand(f);
        // The file stays open through the pass, so that its inode cannot be
        // taken by a file made meanwhile.
        struct stat asRead{};
        const bool known = fstat(fileno(f), &asRead) == 0;
        printf("commandsLine='%s'\n", commandsLine);
        // STOP, HOLD and RESUME while nothing moves are only echoed and deleted.
        if (controlWord(commandsLine, strlen(commandsLine)) == Control::None) {
            orderText = commandsLine;
            while (!orderText.empty() && isspace(static_cast<unsigned char>(orderText.back())))
                orderText.pop_back();
            orderEnded = false;
            orderStarted = wallSeconds();
            lastStop.clear();
            writeState();
            motionRequestResume();
            bool refused = false;
            if (!machineOrder(orderText, refused)) {
                dispatchCommand();
                dispatchGoto();
                machineOrderDone(orderText, !orderEnded && !stopRequested() && currentX == 0 && currentY == 0 &&
                                                currentZ == 0);
            }
            orderEnded = orderEnded || refused;
            const bool stopped = stopRequested();
            if (stopped)
                reportStop();
            motionRequestResume();
            lastOrder = orderText;
            lastOutcome = stopped ? "stopped" : orderEnded ? "refused" : "done";
            lastEnded = wallSeconds();
            orderText.clear();
            orderName.clear();
            writeState();
            // What the board shows (the simulator's state and trace) is
            // current once the command file is gone: whoever waits for the
            // deletion reads the order's outcome there.
            boardSync();
        }

        // A command written while this one ran, as another file, stays for
        // the next pass; the same file grown meanwhile is no new command. A
        // file that cannot be deleted would be executed again and again,
        // so the controller stops instead.
        struct stat now{};
        const bool replaced = known && stat(COMMAND_FILE, &now) == 0 &&
                              (now.st_dev != asRead.st_dev || now.st_ino != asRead.st_ino);
        fclose(f);
        if (!replaced && remove(COMMAND_FILE) != 0 && errno != ENOENT) {
            printf("Can't delete %s: %s\n", COMMAND_FILE, strerror(errno));
            run = 0;
        }
    }
    if (watchFd >= 0)
        close(watchFd);
    powerBeforeRelease();
    releaseMotors();
    energised = false;
    writeState();
    return 0;
}
