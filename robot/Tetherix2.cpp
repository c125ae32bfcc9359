// Tetherix2: the controller of a three-cable winch robot.
//
// Three winches (step/direction drivers) hold the effector by three cables,
// two four-phase steppers (P1, P2) tilt its tool and three hobby servos sit
// on it. Orders arrive as the command file "TetherixCommands.txt" in the
// working directory; each is executed to completion and the file deleted.
// Poses can be stored to "coordinates.bot", backed up and replayed.
//
// Units: positions and cable lengths in winch steps, P1/P2 in half-steps,
// servos in degrees 0..180, pauses in microseconds. Single-threaded; all
// state is process-wide, and every motion blocks until it is done.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tetherixBoard;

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
double AngleP1 = 0, AngleP2 = 0;  // P1, P2 positions, half-steps (whole numbers)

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
// negative n (direction pin 1) shortens the cable.
void stepWinch(mraa_gpio_context dir, mraa_gpio_context step, int64_t n, int64_t pauseUs)
{
    mraa_gpio_write(dir, n < 0 ? 1 : 0);
    for (int64_t i = 0; i < std::llabs(n); i++) {
        mraa_gpio_write(step, 1);
        boardPause(STEP_PULSE_US);
        mraa_gpio_write(step, 0);
        boardPause(pauseUs);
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
        boardPause(pauseUs);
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

void initAnchors()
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

// The effector's present place becomes the origin, the cables their home lengths.
void setHome()
{
    currentX = currentY = currentZ = 0;
    length1 = cableLength(M1X, M1Y, M1Z, 0, 0, 0);
    length2 = cableLength(M2X, M2Y, M2Z, 0, 0, 0);
    length3 = cableLength(M3X, M3Y, M3Z, 0, 0, 0);
}

namespace {

int32_t clampServo(int32_t angle) { return angle > 180 ? 180 : angle < 0 ? 0 : angle; }

constexpr int AXES = 8;  // winch 1..3, P1, P2, servo 3..5, in stepping order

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

// One unit of an axis towards its target; returns whether it moved.
bool stepAxis(int axis, double target)
{
    const double now = axisValue(axis);
    if (now == target)
        return false;
    const int dir = target > now ? 1 : -1;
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
    return true;
}

} // namespace

// Moves all eight actuators together so that they start and end at once:
// the axis with the largest difference steps every tick, the others are
// spread evenly over the ticks. A tick lasts StepPause plus 50 us for each
// winch stepping in it. Returns 0 once every actuator stands at its target.
int MoveToCoordinates(int32_t x, int32_t y, int32_t z, int32_t s3, int32_t s4, int32_t s5)
{
    printf("Moving to X=%ld, Y=%ld, Z=%ld, Servo3=%d, Servo4=%d, Servo5=%d\n", (long)x, (long)y,
           (long)z, s3, s4, s5);
    s3 = clampServo(s3);
    s4 = clampServo(s4);
    s5 = clampServo(s5);

    // Tool attitude: P1 follows y, P2 follows x, seen from the tool pivot.
    const double h = StepsPermm * TOOL_PIVOT_MM - z;
    const double a1 = atan(y / h) * 180 / PI;  // degrees
    const double a2 = atan(x / h) * 180 / PI;
    const double targetP1 = round(a1 * P_STEPS_PER_DEGREE);  // half-steps
    const double targetP2 = round(a2 * P_STEPS_PER_DEGREE);

    const double length1New = cableLength(M1X, M1Y, M1Z, x, y, z);
    const double length2New = cableLength(M2X, M2Y, M2Z, x, y, z);
    const double length3New = cableLength(M3X, M3Y, M3Z, x, y, z);

    const double target[AXES] = {length1New, length2New, length3New, targetP1,
                                 targetP2,   double(s3), double(s4), double(s5)};
    double diff[AXES];
    long stepDiff = 0;
    for (int a = 0; a < AXES; a++) {
        diff[a] = trunc(target[a] - axisValue(a));
        stepDiff = std::max(stepDiff, static_cast<long>(fabs(diff[a])));
    }
    printf("length1New - length1 = %lf, length2New - length2 = %lf, length3New - length3 = %lf, "
           "stepDiff=%ld, stepDiff*STEP_PAUSE=%ld\n",
           diff[0], diff[1], diff[2], stepDiff, stepDiff * STEP_PAUSE);

    // Ticks at which each axis is due; an axis with nothing to do is never due.
    double interval[AXES], threshold[AXES];
    for (int a = 0; a < AXES; a++) {
        interval[a] = diff[a] == 0 ? stepDiff + 1000.0 : stepDiff / fabs(diff[a]);
        threshold[a] = interval[a];
    }
    for (double t = 1; t <= stepDiff; t++) {
        for (int a = 0; a < AXES; a++) {
            if (t >= threshold[a]) {
                stepAxis(a, target[a]);
                threshold[a] += interval[a];
            }
        }
        boardPause(StepPause);
    }

    // Steps lost to the rounding of the thresholds are made up here, one
    // unit per axis and pass, until a pass finds nothing left to do.
    bool stepped;
    do {
        stepped = false;
        for (int a = 0; a < AXES; a++)
            stepped |= stepAxis(a, target[a]);
        boardPause(StepPause);
    } while (stepped);

    currentX = x;
    currentY = y;
    currentZ = z;
    boardMoveFinished();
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
    FILE* f = fopen(SEQUENCE_FILE, "a");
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

// Reads one byte and echoes it to standard output.
int echoByte(FILE* f)
{
    const int c = fgetc(f);
    if (c != EOF)
        putchar(c);
    return c;
}

bool isSeparator(int c) { return c == ' ' || c == ';' || c == '"' || c == ',' || c == '\n' || c == '\r'; }

// Base-10 number in the manner of strtol, clamped to 32 bits; no digits: 0.
int32_t number32(const char* text)
{
    const long v = strtol(text, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Executes one record: X, Y, Z (steps), S3, S4, S5 (degrees), sleep (seconds;
// negative for a slow record without pause).
void replayRecord(const int32_t field[7])
{
    const int32_t X = field[0], Y = field[1], Z = field[2];
    const int32_t S3 = field[3], S4 = field[4], S5 = field[5];
    int32_t sleep = field[6];
    if (sleep < 0) {
        StepPause = 3000;
        sleep = 0;
    } else {
        StepPause = 100;
    }
    printf("X=%ld, Y=%ld, Z=%ld, S3=%ld, S4=%ld, S5=%ld, sleep=%ld", (long)X, (long)Y, (long)Z,
           (long)S3, (long)S4, (long)S5, (long)sleep);

    // Servo 5 is brought to its angle before the move; a stored angle beyond
    // the servo's range stops at the end of the range.
    const int32_t s5Target = clampServo(S5);
    if (lastS5 < S5) {
        while (Servo5 < s5Target)
            moveServo5(+1);
        boardPause(SECOND_US);
    } else if (lastS5 > S5) {
        boardPause(SECOND_US);
        while (Servo5 > s5Target)
            moveServo5(-1);
    }
    MoveToCoordinates(X, Y, Z, S3, S4, S5);
    lastS5 = S5;
    boardPause(static_cast<int64_t>(sleep) * SECOND_US);
}

} // namespace

// Executes every complete record of the sequence file in order, echoing the
// file's bytes as they are read; does nothing when there is no file.
void ReplayCoordinates()
{
    FILE* f = fopen(SEQUENCE_FILE, "rb");
    if (f == nullptr)
        return;
    puts("Replaying coordinates.bot");
    int32_t field[7];
    int fieldCount = 0;
    std::string token;
    for (;;) {
        int c = echoByte(f);
        if (c == EOF)
            break;
        token.clear();
        while (c != EOF && !isSeparator(c) && c != '#') {
            if (token.size() < TOKEN_MAX)
                token += static_cast<char>(c);
            c = echoByte(f);
        }
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r')
                c = echoByte(f);
            continue;
        }
        if (c != ',' && c != ';')
            continue;
        field[fieldCount++] = number32(token.c_str());
        if (fieldCount == 7) {
            fieldCount = 0;
            replayRecord(field);
        }
    }
    fclose(f);
    StepPause = 100;
    puts("...done!");
}

// ---------------------------------------------------------------------------
// Command loop.

const char* const COMMAND_FILE = "TetherixCommands.txt";
constexpr size_t COMMAND_MAX = 1000;  // bytes of a command text that are read
constexpr int RECHECK_MS = 100;  // fallback re-check of the command file while idle
constexpr int WRITER_GRACE_MS = 50;  // time a command file created in place gets to be written

volatile sig_atomic_t run = 1;
char commandsLine[COMMAND_MAX + 1];

// Ends the command loop after the pass in progress.
void stop() { run = 0; }

namespace {

void onSignal(int) { stop(); }

// Reads the pending events of the directory watch; tells whether the command
// file was created (possibly still being written) and whether it was
// completed (closed after writing, or moved into the directory).
void readWatchEvents(int watchFd, bool& created, bool& completed)
{
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = read(watchFd, events, sizeof events)) > 0) {
        for (char* p = events; p < events + got;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0 && strcmp(e->name, COMMAND_FILE) == 0) {
                if (e->mask & IN_CREATE)
                    created = true;
                if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                    completed = true;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
}

// Sleeps until something may have happened to the command file: a file
// created, moved into or written in the working directory, a signal, or
// the fallback time-out. A command file created in place is given a moment
// to be closed by its writer, so that its text is not read half-written.
// Without inotify only the time-out remains.
void waitForCommandFile(int watchFd)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    pollfd p{watchFd, POLLIN, 0};
    const nfds_t count = watchFd >= 0 ? 1 : 0;
    timespec timeout{0, RECHECK_MS * 1000000L};
    bool created = false, completed = false;
    if (run && ppoll(&p, count, &timeout, &old) > 0) {
        readWatchEvents(watchFd, created, completed);
        timeout = {0, WRITER_GRACE_MS * 1000000L};
        while (run && created && !completed && ppoll(&p, count, &timeout, &old) > 0)
            readWatchEvents(watchFd, created, completed);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int watchWorkingDirectory()
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inotify_add_watch(fd, ".", IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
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

// The number of an item, read from a fixed offset of the command text.
int32_t itemNumber(size_t offset) { return number32(commandsLine + offset); }

int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

bool has(const char* keyword) { return strstr(commandsLine, keyword) != nullptr; }

void jogP1(int32_t n)
{
    printf("motorP1(%ld)\n", (long)n);
    for (int64_t i = 0; i < std::llabs(n); i++)
        motorP1(n > 0 ? 1 : -1, 2500);
    puts("P1 moved!");
    AngleP1 = AngleP2 = 0;
}

void jogP2(int32_t n)
{
    printf("motorP2(%ld)\n", (long)n);
    for (int64_t i = 0; i < std::llabs(n); i++) {
        motorP2(n > 0 ? 1 : -1, 2500);
        boardPause(20000);
    }
    puts("P2 moved!");
    AngleP1 = AngleP2 = 0;
}

void jogWinch(void (*motor)(int64_t, int64_t), int32_t n)
{
    for (int64_t i = 0; i < std::llabs(n); i++)
        motor(n > 0 ? 1 : -1, 100);
}

// Runs every item found in the command text, in this fixed order.
void dispatchCommand()
{
    if (has("STORE"))
        StoreCoordinates();
    if (has("DELETEALL"))
        DeleteAllCoordinates();
    if (has("INIT"))
        MoveToCoordinates(0, 0, 0, 90, 90, 90);
    if (has("REPLAY"))
        ReplayCoordinates();
    if (has("P1,"))
        jogP1(itemNumber(3));
    if (has("P2,"))
        jogP2(itemNumber(3));
    if (has("M1,")) {
        const int32_t n = itemNumber(3);
        jogWinch(motor1, n);
        printf("M1 moved %ld!\n", (long)n);
        setHome();
    }
    if (has("M2,")) {
        jogWinch(motor2, itemNumber(3));
        puts("M2 moved!");
        setHome();
    }
    if (has("M3,")) {
        jogWinch(motor3, itemNumber(3));
        puts("M3 moved!");
        setHome();
    }
    if (has("Servo3,"))
        MoveToCoordinates(currentX, currentY, currentZ, clamp32(int64_t(Servo3) + itemNumber(7)), Servo4, Servo5);
    if (has("Servo4,"))
        MoveToCoordinates(currentX, currentY, currentZ, Servo3, clamp32(int64_t(Servo4) + itemNumber(7)), Servo5);
    if (has("Servo5,"))
        MoveToCoordinates(currentX, currentY, currentZ, Servo3, Servo4, clamp32(int64_t(Servo5) + itemNumber(7)));
    if (has("X,"))
        MoveToCoordinates(clamp32(int64_t(currentX) + itemNumber(2)), currentY, currentZ, Servo3, Servo4, Servo5);
    if (has("Y,"))
        MoveToCoordinates(currentX, clamp32(int64_t(currentY) + itemNumber(2)), currentZ, Servo3, Servo4, Servo5);
    if (has("Z,"))
        MoveToCoordinates(currentX, currentY, clamp32(int64_t(currentZ) + itemNumber(2)), Servo3, Servo4, Servo5);
}

// Identity of a file as read: a file put in its place later differs in
// device, inode, size or modification time.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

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
        puts(r.title);
        for (int i = 0; i < 20; i++) {
            r.motor(r.dir, 2500);
            boardPause(20000);
        }
        puts("...done!");
        if (r.waitAfter)
            boardPause(2 * SECOND_US);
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
    // SIGTERM or SIGINT ends the loop after the command in progress; a second
    // one, for a long replay that should not finish, ends the process at once.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    setupPins();
    initAnchors();
    setHome();
    printf("length1 = %lf, length2 = %lf, length3 = %lf\n", length1, length2, length3);
    startupTest();
    printTime();
    boardPause(200000);
    printTime();
    remove(COMMAND_FILE);

    const int watchFd = watchWorkingDirectory();
    while (run) {
        if (access(COMMAND_FILE, W_OK) != 0) {
            boardSync();
            waitForCommandFile(watchFd);
            continue;
        }
        FILE* f = fopen(COMMAND_FILE, "r");
        if (f == nullptr) {
            puts("Can't open TetherixCommands.txt!");
            run = 0;
            remove(COMMAND_FILE);
            continue;
        }
        readCommand(f);
        struct stat asRead{};
        const bool known = fstat(fileno(f), &asRead) == 0;
        fclose(f);
        printf("commandsLine='%s'\n", commandsLine);
        dispatchCommand();

        // A command written while this one ran replaced the file: it stays
        // for the next pass. A file that cannot be deleted would be executed
        // again and again, so the controller stops instead.
        struct stat now{};
        const bool replaced = known && stat(COMMAND_FILE, &now) == 0 && !sameFile(asRead, now);
        if (!replaced && remove(COMMAND_FILE) != 0 && errno != ENOENT) {
            printf("Can't delete %s: %s\n", COMMAND_FILE, strerror(errno));
            run = 0;
        }
    }
    if (watchFd >= 0)
        close(watchFd);
    releaseMotors();
    return 0;
}
