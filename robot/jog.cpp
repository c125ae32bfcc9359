// Continuous jog with a dead-man renewal file.
#include "jog.h"

#include "controller.h"
#include "inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const JOG_ALIVE_FILE = "TetherixJog.alive";

namespace {

// One control period of the jog: the speed is updated and the actuators
// brought to the place reached, then the pins hold for this long.
constexpr int64_t JOG_PERIOD_US = 1000;
constexpr int STEP_PULSE_US = 50;
// The renewal file and the command file are looked at this often, real time.
constexpr int64_t JOG_CHECK_NS = 10000000;
// Longest period a jog counts with, seconds.
constexpr double MAX_PERIOD_S = 0.02;
// Farthest an x, y or z jog looks for the envelope's edge, steps.
constexpr int64_t JOG_REACH_MAX = 1 << 20;

const char* const AXES[5] = {"X", "Y", "Z", "P1", "P2"};

struct Jog {
    bool active = false;
    int axis = 0;  // index into AXES
    int dir = 1;
} jog;

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether the producer renewed the file within the last 250 ms. A time
// stamp in the future (beyond the same margin) counts as stale: it would
// keep a jog alive without anyone holding it.
bool aliveFresh()
{
    struct stat st{};
    if (stat(JOG_ALIVE_FILE, &st) != 0)
        return false;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double ageMs = (now.tv_sec - st.st_mtim.tv_sec) * 1e3 + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e6;
    return ageMs <= JOG_ALIVE_MAX_MS && ageMs >= -JOG_ALIVE_MAX_MS;
}

ino_t jogFileIno = 0;  // the command file that holds the jog order

// True once the order JOGSTOP has taken the jog order's place.
bool jogStopArrived()
{
    struct stat st{};
    if (stat(COMMAND_FILE, &st) != 0 || st.st_ino == jogFileIno)
        return false;
    const int fd = open(COMMAND_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    while (got > 0 && (text[got - 1] == ' ' || text[got - 1] == '\t' || text[got - 1] == '\r' || text[got - 1] == '\n'))
        got--;
    return got == 7 && memcmp(text, "JOGSTOP", 7) == 0;
}

// Inside the envelope, with the cable lengths that earlier winch jogs left
// held against its limits as for any move.
bool inside(int32_t x, int32_t y, int32_t z)
{
    std::string limit;
    if (envelopeCheckTarget(envelope, x, y, z, limit) != 0)
        return false;
    for (int i = 0; i < 3; i++) {
        const double real = envelopeCableLength(envelope, i, x, y, z) + cableDrift[i];
        if (real < envelope.cableMin || real > envelope.cableMax)
            return false;
    }
    return true;
}

void (*const WINCH[3])(int64_t, int64_t) = {motor1, motor2, motor3};
double* const LENGTH[3] = {&length1, &length2, &length3};

// Brings every actuator to the pose of the point; returns the winch steps made.
int64_t stepTo(const int32_t p[3])
{
    int64_t steps = 0;
    for (int i = 0; i < 3; i++) {
        const double target = envelopeCableLength(envelope, i, p[0], p[1], p[2]);
        while (*LENGTH[i] != target) {
            WINCH[i](target > *LENGTH[i] ? 1 : -1, 0);
            steps++;
        }
    }
    double p1, p2;
    toolTargets(p[0], p[1], p[2], p1, p2);
    while (AngleP1 != p1)
        motorP1(p1 > AngleP1 ? 1 : -1, 0);
    while (AngleP2 != p2)
        motorP2(p2 > AngleP2 ? 1 : -1, 0);
    return steps;
}

// Why a jog that still runs must slow down now, or nullptr. Looks at the
// files at most every JOG_CHECK_NS.
const char* endReason()
{
    static int64_t checkedNs = 0;
    if (stopRequested)
        return "STOP";
    const int64_t now = monotonicNs();
    if (now - checkedNs < JOG_CHECK_NS)
        return nullptr;
    checkedNs = now;
    if (jogStopArrived())
        return "JOGSTOP";
    if (!aliveFresh())
        return "its renewals stopped";
    return nullptr;
}

// The pause of one period. Returns true when an input ends the jog at once.
// After STOP the jog still slows down: the pause is then kept without the
// usual stop check, the inputs alone can cut it short.
bool periodPause(int64_t microseconds)
{
    if (!stopRequested)
        return motionPause(microseconds) && inputsStopped();
    tetherixBoard::boardPause(microseconds);
    return inputsStopDue();
}

// Time the last period took, seconds of the board's clock: measured, so
// that a loaded machine still slows to a halt in the time it promises (the
// place then advances more per period); on a simulated board that does not
// wait, the periods' own lengths.
double periodSeconds(int64_t& lastNs, int64_t nominalUs)
{
    const int64_t now = monotonicNs();
    const double stretch = tetherixBoard::boardPauseStretch();
    const double measured = (now - lastNs) / 1e9;
    lastNs = now;
    if (stretch <= 0)
        return nominalUs / 1e6;
    // A stall (the process held up) does not turn into a jump.
    return std::min(measured / stretch, MAX_PERIOD_S);
}

// Speed after one period, steps/s: up towards vmax, down while ending or
// when the remaining distance is all that braking needs.
double nextSpeed(double v, double vmax, double accel, double dt, bool slowDown)
{
    return slowDown ? std::max(0.0, v - accel * dt) : std::min(vmax, v + accel * dt);
}

void jogAlongAxis()
{
    const int k = jog.axis;
    const int32_t start[3] = {currentX, currentY, currentZ};
    auto point = [&](int64_t along, int32_t out[3]) {
        for (int c = 0; c < 3; c++)
            out[c] = start[c];
        out[k] = static_cast<int32_t>(start[k] + jog.dir * along);
    };
    // The farthest whole step along the axis that keeps inside the envelope.
    int64_t reach = 0;
    for (int32_t p[3]; reach < JOG_REACH_MAX; reach++) {
        point(reach + 1, p);
        if (!inside(p[0], p[1], p[2]))
            break;
    }
    const char* sign = jog.dir > 0 ? "+" : "-";
    if (reach == 0) {
        printf("Jog %s%s: the effector stands at the edge of the envelope; nothing moved\n", AXES[k], sign);
        return;
    }
    printf("Jogging %s%s\n", AXES[k], sign);
    beginMotion();
    const double vmax = machine.jogSpeed, accel = machine.jogAccel;
    double s = 0, v = 0, dt = JOG_PERIOD_US / 1e6;
    int64_t done = 0, lastNs = monotonicNs();
    const char* why = nullptr;
    bool cut = false;
    for (;;) {
        if (why == nullptr)
            why = endReason();
        const bool slowDown = why != nullptr || reach - s <= v * v / (2 * accel);
        v = nextSpeed(v, vmax, accel, dt, slowDown);
        s = std::min(double(reach), s + v * dt);
        if (s >= reach) {
            v = 0;
            if (why == nullptr)
                why = "the edge of the envelope";
        }
        int64_t steps = 0;
        if (static_cast<int64_t>(s) != done) {
            done = static_cast<int64_t>(s);
            int32_t p[3];
            point(done, p);
            steps = stepTo(p);
        }
        if (v == 0 && why != nullptr)
            break;
        if (periodPause(JOG_PERIOD_US)) {
            cut = true;
            break;
        }
        dt = periodSeconds(lastNs, JOG_PERIOD_US + steps * STEP_PULSE_US);
    }
    int32_t p[3];
    point(done, p);
    currentX = p[0];
    currentY = p[1];
    currentZ = p[2];
    if (!cut)
        printf("Jog %s%s ended at X=%ld, Y=%ld, Z=%ld: %s\n", AXES[k], sign, (long)currentX, (long)currentY,
               (long)currentZ, why);
    endMotion();
}

void jogTool()
{
    void (*motor)(int64_t, int64_t) = jog.axis == 3 ? motorP1 : motorP2;
    const char* sign = jog.dir > 0 ? "+" : "-";
    printf("Jogging %s%s\n", AXES[jog.axis], sign);
    beginMotion();
    const double vmax = machine.jogToolSpeed;
    // The same ramp time as a jog of the effector.
    const double accel = vmax * machine.jogAccel / machine.jogSpeed;
    double v = 0, due = 0, dt = JOG_PERIOD_US / 1e6;
    int64_t done = 0, lastNs = monotonicNs();
    const char* why = nullptr;
    for (;;) {
        if (why == nullptr)
            why = endReason();
        v = nextSpeed(v, vmax, accel, dt, why != nullptr);
        for (due += v * dt; due >= 1; due -= 1, done++)
            motor(jog.dir, 0);
        if (v == 0 && why != nullptr)
            break;
        if (periodPause(JOG_PERIOD_US))
            break;
        dt = periodSeconds(lastNs, JOG_PERIOD_US);
    }
    // As after a jog by a number of half-steps, the attitude reached
    // becomes the tool's zero.
    AngleP1 = AngleP2 = 0;
    printf("%s jogged %lld half-steps%s%s; the attitude reached is the new zero\n", AXES[jog.axis],
           (long long)(jog.dir * done), why ? ": " : "", why ? why : "");
    endMotion();
}

} // namespace

void jogRun(const std::string& order)
{
    jog = Jog{};
    const std::string args = order.substr(4);
    const size_t comma = args.find(',');
    int axis = -1;
    for (int a = 0; a < 5 && comma != std::string::npos; a++)
        if (args.compare(0, comma, AXES[a]) == 0)
            axis = a;
    const std::string dir = comma == std::string::npos ? "" : args.substr(comma + 1);
    if (axis < 0 || (dir != "1" && dir != "-1")) {
        printf("Refused %s: a jog is JOG,AXIS,DIR with AXIS one of X, Y, Z, P1, P2 and DIR 1 or -1\n", order.c_str());
        return;
    }
    if (!aliveFresh()) {
        printf("Refused %s: %s is missing or older than %ld ms; a jog runs only while it is renewed\n",
               order.c_str(), JOG_ALIVE_FILE, JOG_ALIVE_MAX_MS);
        return;
    }
    struct stat st{};
    jogFileIno = stat(COMMAND_FILE, &st) == 0 ? st.st_ino : 0;
    orderName = order;
    jog = {true, axis, dir == "1" ? 1 : -1};
    if (axis < 3)
        jogAlongAxis();
    else
        jogTool();
    jog.active = false;
    writeState();
}

std::string jogStateFields()
{
    if (!jog.active)
        return ", \"jog\": null";
    return std::string(", \"jog\": {\"axis\": \"") + AXES[jog.axis] + "\", \"dir\": " + std::to_string(jog.dir) + "}";
}
