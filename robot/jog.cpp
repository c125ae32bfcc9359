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

constexpr int STEP_PULSE_US = 50;  // part of every winch step, microseconds
// The renewal file and the command file are looked at this often while a
// jog runs, real time.
constexpr int64_t JOG_CHECK_NS = 10000000;
// Farthest an x, y or z jog looks for the envelope's edge, steps.
constexpr int64_t JOG_REACH_MAX = 1 << 20;

const char* const AXES[5] = {"X", "Y", "Z", "P1", "P2"};

struct Jog {
    bool active = false;
    int axis = 0;  // index into AXES
    int dir = 1;
} jog;

// Why the jog in progress is slowing to its end, nullptr while it goes on.
const char* endWhy = nullptr;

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

// Executes a jog's plan with the jog's acceleration (never above the
// machine's own), the watch looking at the renewals every JOG_CHECK_NS.
int executeJog(MotionPlan& plan)
{
    const MotionSettings kept = motionSettings;
    motionSettings.winchAccel = std::min(motionSettings.winchAccel, machine.jogAccel);
    motionSettings.toolAccel =
        std::min(motionSettings.toolAccel, machine.jogToolSpeed * machine.jogAccel / machine.jogSpeed);
    const int64_t keptEvery = motionWatchEveryNs;
    motionWatchEveryNs = JOG_CHECK_NS;
    motionClearEnd();
    const int result = executePlan(plan);
    motionClearEnd();
    motionWatchEveryNs = keptEvery;
    motionSettings = kept;
    return result;
}

// Returns as jogRun.
int jogAlongAxis()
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
    // The straight move there; where the path itself would leave the
    // envelope (the counted cables holding the effector elsewhere), a
    // shorter one.
    MotionPlan plan;
    std::string refusal;
    int32_t end[3];
    while (reach > 0) {
        point(reach, end);
        if (planStraightTo(end[0], end[1], end[2], 1, plan, refusal) == 0)
            break;
        reach = reach > 10 ? reach * 9 / 10 : reach - 1;
    }
    const char* sign = jog.dir > 0 ? "+" : "-";
    if (reach == 0) {
        printf("Jog %s%s: the effector stands at the edge of the envelope; nothing moved\n", AXES[k], sign);
        return 0;
    }
    // The cruise pause that makes the effector go at the jog speed: each
    // tick lasts the pause plus a pulse for every winch that steps in it.
    int64_t pulses = 0;
    for (const MotionTick& t : plan.ticks)
        pulses += __builtin_popcount(t.step & 7u);
    const double totalUs = double(reach) / machine.jogSpeed * 1e6;
    plan.pauseUs = std::max<int64_t>(
        1, std::llround((totalUs - double(pulses) * STEP_PULSE_US) / double(std::max<size_t>(1, plan.ticks.size()))));
    printf("Jogging %s%s\n", AXES[k], sign);
    beginMotion();
    const int result = executeJog(plan);
    const char* why = endWhy;
    if (result == 0) {
        currentX = end[0];
        currentY = end[1];
        currentZ = end[2];
        if (why == nullptr)
            why = "the edge of the envelope";
    } else if (result == 2) {
        // At rest between two whole steps of the axis: settles on the
        // nearest one, so that the pose reached is a point of the jog's line.
        poseFromCables();
        const int32_t at[3] = {currentX, currentY, currentZ};
        const int64_t along = std::clamp<int64_t>(int64_t(at[k] - start[k]) * jog.dir, 0, reach);
        int32_t p[3];
        point(along, p);
        MotionPlan settle;
        if (planStraightTo(p[0], p[1], p[2], plan.pauseUs, settle, refusal) == 0 && executePlan(settle) == 0) {
            currentX = p[0];
            currentY = p[1];
            currentZ = p[2];
        } else {
            poseFromCables();
            why = "STOP";
        }
    } else {
        // STOP or an input ended it at once: the pose is where the cables are.
        poseFromCables();
        why = "STOP";
    }
    // An input's stop says itself.
    if (!inputsStopped())
        printf("Jog %s%s ended at X=%ld, Y=%ld, Z=%ld: %s\n", AXES[k], sign, (long)currentX, (long)currentY,
               (long)currentZ, why);
    endMotion();
    return 0;
}

// Returns as jogRun.
int jogTool()
{
    const int p = jog.axis - 2;  // P1 or P2
    const char* sign = jog.dir > 0 ? "+" : "-";
    const int64_t room = toolJogRoom(p, jog.dir);
    if (room == 0) {
        printf("Jog %s%s: the tool stands at the end of its attitude range; nothing moved\n", AXES[jog.axis], sign);
        return 0;
    }
    printf("Jogging %s%s\n", AXES[jog.axis], sign);
    beginMotion();
    const double before = p == 1 ? AngleP1 : AngleP2;
    MotionPlan plan = jogPlan(jog.axis, jog.dir * room, std::max<int64_t>(1, std::llround(1e6 / machine.jogToolSpeed)));
    const int result = executeJog(plan);
    const int64_t done = static_cast<int64_t>((p == 1 ? AngleP1 : AngleP2) - before);
    const char* why = result == 0 ? (endWhy ? endWhy : "the end of the tool's attitude range")
                      : result == 2 ? endWhy
                      : inputsStopped() ? nullptr
                                        : "STOP";
    // As after a jog by a number of half-steps, the attitude reached
    // becomes the tool's zero.
    toolJogDone();
    printf("%s jogged %lld half-steps%s%s; the attitude reached is the new zero\n", AXES[jog.axis], (long long)done,
           why ? ": " : "", why ? why : "");
    endMotion();
    return 0;
}

} // namespace

void jogWatch()
{
    if (!jog.active || endWhy != nullptr || stopRequested())
        return;
    if (jogStopArrived())
        endWhy = "JOGSTOP";
    else if (!aliveFresh())
        endWhy = "its renewals stopped";
    if (endWhy != nullptr)
        motionRequestEnd();
}

int jogRun(const std::string& order)
{
    jog = Jog{};
    endWhy = nullptr;
    const std::string args = order.substr(4);
    const size_t comma = args.find(',');
    int axis = -1;
    for (int a = 0; a < 5 && comma != std::string::npos; a++)
        if (args.compare(0, comma, AXES[a]) == 0)
            axis = a;
    const std::string dir = comma == std::string::npos ? "" : args.substr(comma + 1);
    if (axis < 0 || (dir != "1" && dir != "-1")) {
        printf("Refused %s: a jog is JOG,AXIS,DIR with AXIS one of X, Y, Z, P1, P2 and DIR 1 or -1\n", order.c_str());
        return -1;
    }
    if (!aliveFresh()) {
        printf("Refused %s: %s is missing or older than %ld ms; a jog runs only while it is renewed\n",
               order.c_str(), JOG_ALIVE_FILE, JOG_ALIVE_MAX_MS);
        return -1;
    }
    struct stat st{};
    jogFileIno = stat(COMMAND_FILE, &st) == 0 ? st.st_ino : 0;
    orderName = order;
    jog = {true, axis, dir == "1" ? 1 : -1};
    const int result = axis < 3 ? jogAlongAxis() : jogTool();
    jog.active = false;
    endWhy = nullptr;
    writeState();
    return result;
}

std::string jogStateFields()
{
    if (!jog.active)
        return ", \"jog\": null";
    return std::string(", \"jog\": {\"axis\": \"") + AXES[jog.axis] + "\", \"dir\": " + std::to_string(jog.dir) + "}";
}
