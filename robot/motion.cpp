// Motion planning, the speed profile and the stepping thread.
#include "motion.h"

#include "board.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

MotionSettings motionSettings;

namespace {

constexpr int64_t PIECE_US = 1000;  // a held motion looks for a resume this often, microseconds
constexpr int STEPPING_PRIORITY = 50;  // SCHED_FIFO priority of the stepping thread
constexpr size_t STACK_BYTES = 512 * 1024;  // the stepping thread's stack (all locked)

std::atomic<bool> stopFlag{false};
std::atomic<bool> holdFlag{false};
std::atomic<bool> heldFlag{false};
std::atomic<bool> endFlag{false};
std::atomic<bool (*)()> inputCheck{nullptr};

struct Stepper {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> body;
    bool pending = false;
    std::atomic<bool> busy{false};
    int doneFd = -1;
    int latencyFd = -1;  // the CPU wake-up latency limit, -1 when refused
};
Stepper* stepper = nullptr;  // allocated once, never freed: the thread may outlive main

// Limits how long an idle CPU may take to wake up, microseconds (-1: no
// limit). At 0 idle CPUs wait for work awake instead of halting: a halted
// CPU of a virtual machine wakes up when its host gets round to it, up to
// milliseconds late, however soon the stepping thread's timer fires.
void limitWakeLatency(int32_t microseconds)
{
    if (stepper != nullptr && stepper->latencyFd >= 0 && write(stepper->latencyFd, &microseconds, sizeof microseconds) < 0) {
        // Refused once: the limit is left alone from then on.
        close(stepper->latencyFd);
        stepper->latencyFd = -1;
    }
}

void* stepperLoop(void*)
{
    // Wake-ups as close to the asked time as the kernel makes them, should
    // the thread run without real-time scheduling (the default slack lets a
    // sleep run 50 us over; a real-time thread has none).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (;;) {
        std::function<void()> body;
        {
            std::unique_lock<std::mutex> l(stepper->lock);
            stepper->wake.wait(l, [] { return stepper->pending; });
            body = std::move(stepper->body);
            stepper->pending = false;
        }
        // Only while a body runs: at rest the CPUs sleep as deep as they like.
        limitWakeLatency(0);
        body();
        limitWakeLatency(-1);
        stepper->busy.store(false, std::memory_order_release);
        const uint64_t one = 1;
        while (write(stepper->doneFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

// The ids of the process's threads as they stand.
std::vector<pid_t> threadIds()
{
    std::vector<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
        closedir(dir);
    }
    return ids;
}

// Takes the CPU from the affinity of each of the threads (one that may run
// nowhere else keeps it): none of them then holds the stepping thread's CPU
// while a tick is due, in the kernel writing a file for instance, where it
// cannot be preempted at once. Threads started later by one of them inherit
// its affinity.
void keepThreadsOff(const std::vector<pid_t>& threads, int cpu)
{
    for (pid_t tid : threads) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(tid, sizeof set, &set) != 0 || !CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2)
            continue;
        CPU_CLR(cpu, &set);
        sched_setaffinity(tid, sizeof set, &set);
    }
}

// Whether the axis is a winch (0..2), a tool stepper (3, 4) or a servo.
int axisKind(int axis) { return axis < 3 ? 0 : axis < 5 ? 1 : 2; }

} // namespace

bool motionPlanPath(double values[MOTION_AXES], const std::vector<std::vector<double>>& waypoints,
                    std::vector<MotionTick>& ticks, const std::function<bool(const double*)>& check)
{
    for (const std::vector<double>& target : waypoints) {
        double diff[MOTION_AXES];
        double stepDiff = 0;
        for (int a = 0; a < MOTION_AXES; a++) {
            diff[a] = std::trunc(target[a] - values[a]);
            stepDiff = std::max(stepDiff, std::fabs(diff[a]));
        }
        double interval[MOTION_AXES], threshold[MOTION_AXES];
        for (int a = 0; a < MOTION_AXES; a++) {
            interval[a] = diff[a] == 0 ? stepDiff + 1000.0 : stepDiff / std::fabs(diff[a]);
            threshold[a] = interval[a];
        }
        // One unit of an axis towards its waypoint, as the tick records it.
        auto stepTowards = [&](int a, MotionTick& tick) {
            if (values[a] == target[a])
                return false;
            const bool up = target[a] > values[a];
            values[a] += up ? 1 : -1;
            tick.step |= uint8_t(1u << a);
            if (up)
                tick.up |= uint8_t(1u << a);
            return true;
        };
        for (double t = 1; t <= stepDiff; t++) {
            MotionTick tick{0, 0};
            for (int a = 0; a < MOTION_AXES; a++) {
                if (t >= threshold[a]) {
                    stepTowards(a, tick);
                    threshold[a] += interval[a];
                }
            }
            ticks.push_back(tick);
            if (!check(values))
                return false;
        }
        // Units lost to the rounding of the thresholds, one per axis and pass.
        for (;;) {
            MotionTick tick{0, 0};
            bool stepped = false;
            for (int a = 0; a < MOTION_AXES; a++)
                stepped |= stepTowards(a, tick);
            if (!stepped)
                break;
            ticks.push_back(tick);
            if (!check(values))
                return false;
        }
    }
    return true;
}

bool motionProfileRates(const double units[MOTION_AXES], double ticks, int64_t pauseUs, double& startRate,
                        double& accel)
{
    startRate = 0;
    accel = 0;
    if (!motionSettings.profile || ticks <= 0 || pauseUs <= 0)
        return false;
    const double accelOf[3] = {motionSettings.winchAccel, motionSettings.toolAccel, motionSettings.servoAccel};
    const double startOf[3] = {motionSettings.winchStartRate, motionSettings.toolStartRate,
                               motionSettings.servoStartRate};
    const double cruise = 1e6 / double(pauseUs);
    double a = INFINITY, v0 = cruise;
    // An axis that steps in a share of the ticks moves at that share of the
    // tick rate: the tick rate may be higher by the inverse of the share.
    for (int k = 0; k < MOTION_AXES; k++) {
        if (units[k] <= 0)
            continue;
        const double share = units[k] / ticks;
        a = std::min(a, accelOf[axisKind(k)] / share);
        v0 = std::min(v0, startOf[axisKind(k)] / share);
    }
    if (!std::isfinite(a) || a <= 0 || v0 >= cruise)
        return false;  // nothing steps, or the commanded rate is gentle already
    accel = a;
    startRate = std::max(v0, 1.0);
    return true;
}

void motionSetProfile(MotionPlan& plan)
{
    double units[MOTION_AXES] = {};
    for (const MotionTick& t : plan.ticks)
        for (int a = 0; a < MOTION_AXES; a++)
            units[a] += (t.step >> a) & 1;
    motionProfileRates(units, double(plan.ticks.size()), plan.pauseUs, plan.startRate, plan.accel);
}

double motionProfileSeconds(double ticks, int64_t pauseUs, double startRate, double accel)
{
    const double cruise = 1e6 / double(pauseUs);
    if (accel <= 0 || startRate <= 0 || startRate >= cruise)
        return ticks / cruise;
    // Ticks to get from the start rate to the commanded one, and back.
    const double ramp = (cruise * cruise - startRate * startRate) / (2 * accel);
    if (ticks >= 2 * ramp)
        return 2 * (cruise - startRate) / accel + (ticks - 2 * ramp) / cruise;
    const double peak = std::sqrt(startRate * startRate + accel * ticks);
    return 2 * (peak - startRate) / accel;
}

void motionStartThread()
{
    tetherixBoard::boardSetSpin(motionSettings.steppingSpinUs);
    stepper = new Stepper;
    stepper->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string refused;
    // Memory locked now and for the future, so that no page fault delays a
    // step. With a locked-memory limit that is not unlimited (an ordinary
    // user) the future allocations would fail beyond it, so nothing is
    // locked then.
    rlimit limit{};
    if (geteuid() != 0 && (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY))
        refused = "memory lock: the locked-memory limit is not unlimited";
    else if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        refused = std::string("memory lock: ") + strerror(errno);
    // Held open for the controller's life; set to 0 only during motions.
    stepper->latencyFd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    if (stepper->latencyFd < 0)
        refused += std::string(refused.empty() ? "" : ", ") + "the CPU wake-up limit (/dev/cpu_dma_latency): " +
                   strerror(errno);

    // The stepping thread takes no signals: they go to the command thread,
    // which turns them into a stop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param prio{};
    prio.sched_priority = STEPPING_PRIORITY;
    pthread_attr_setschedparam(&attr, &prio);
    pthread_attr_setstacksize(&attr, STACK_BYTES);
    // Every thread there is before the stepping thread: the command thread
    // and the board's file writer.
    const std::vector<pid_t> others = threadIds();
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, stepperLoop, nullptr);
    if (rc != 0) {
        refused += std::string(refused.empty() ? "" : ", ") + "real-time scheduling: " + strerror(rc);
        pthread_attr_destroy(&attr);
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, STACK_BYTES);
        rc = pthread_create(&thread, &attr, stepperLoop, nullptr);
        if (rc != 0) {
            fprintf(stderr, "Can't start the stepping thread: %s\n", strerror(rc));
            exit(1);
        }
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_setname_np(thread, "Tetherix2 steps");
    if (motionSettings.steppingCpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(motionSettings.steppingCpu, &set);
        rc = pthread_setaffinity_np(thread, sizeof set, &set);
        if (rc == 0)
            keepThreadsOff(others, motionSettings.steppingCpu);
        else
            refused += std::string(refused.empty() ? "" : ", ") + "pinning to CPU " +
                       std::to_string(motionSettings.steppingCpu) + ": " + strerror(rc);
    }
    if (!refused.empty())
        printf("Warning: the stepping thread runs without %s; steps may come late while the board is busy\n",
               refused.c_str());
}

void motionSubmit(std::function<void()> body)
{
    std::lock_guard<std::mutex> l(stepper->lock);
    stepper->body = std::move(body);
    stepper->pending = true;
    stepper->busy = true;
    stepper->wake.notify_one();
}

int motionDoneFd() { return stepper->doneFd; }

bool motionCollect()
{
    uint64_t count;
    if (read(stepper->doneFd, &count, sizeof count) == sizeof count)
        return true;
    return false;
}

bool motionBusy() { return stepper != nullptr && stepper->busy.load(std::memory_order_acquire); }

void motionRequestStop() { stopFlag.store(true, std::memory_order_relaxed); }
void motionClearStop() { stopFlag = false; }
bool motionStopRequested() { return stopFlag.load(std::memory_order_relaxed); }
void motionRequestHold() { holdFlag = true; }
void motionRequestResume() { holdFlag = false; }
bool motionHoldRequested() { return holdFlag; }
bool motionHeld() { return heldFlag; }
void motionRequestEnd() { endFlag = true; }
void motionClearEnd() { endFlag = false; }
void motionSetInputCheck(bool (*check)()) { inputCheck = check; }

namespace {

// Whether a stop is due: asked for, or an input calls for it (the input
// check then requests it, so that every later look sees it). The board
// asks this while it waits, so it ends a pause early.
bool stopDue()
{
    if (stopFlag.load(std::memory_order_relaxed))
        return true;
    bool (*check)() = inputCheck.load(std::memory_order_relaxed);
    if (check != nullptr && check()) {
        stopFlag = true;
        return true;
    }
    return false;
}
bool stopOrHoldDue() { return stopDue() || holdFlag.load(std::memory_order_relaxed); }

// Waits, in pieces, while a hold is asked for and no stop; the body stands
// held meanwhile, asleep: a held motion keeps no core busy. Returns true
// when a stop is due.
bool waitWhileHeld()
{
    if (!holdFlag || stopDue())
        return stopFlag;
    // A board that stretches its pauses gets shorter pieces of its time.
    static const int64_t pieceUs = std::max<int64_t>(
        1, static_cast<int64_t>(PIECE_US / std::max(1.0, tetherixBoard::boardPauseStretch())));
    heldFlag = true;
    // An end asked for while held ends the motion where it stands.
    limitWakeLatency(-1);
    while (holdFlag && !endFlag && !stopDue())
        tetherixBoard::boardRest(pieceUs);
    limitWakeLatency(0);
    heldFlag = false;
    return stopFlag;
}

} // namespace

bool motionPause(int64_t microseconds, bool holdable)
{
    // One pause towards one deadline, however long: the board sleeps most
    // of it, waits out its end awake and looks for a stop (and a hold)
    // throughout. A hold keeps what is left of the pause for the resume.
    while (microseconds > 0) {
        if (stopDue())
            return true;
        if (holdable && holdFlag && waitWhileHeld())
            return true;
        microseconds = tetherixBoard::boardPause(microseconds, holdable ? stopOrHoldDue : stopDue);
    }
    return stopDue();
}

int motionExecute(const MotionPlan& plan, void (*step)(int axis, int dir), void (*publish)(int64_t tick))
{
    const bool profiled = plan.accel > 0 && plan.startRate > 0;
    const double cruise = plan.pauseUs > 0 ? 1e6 / double(plan.pauseUs) : INFINITY;
    const double v0 = profiled ? std::min(plan.startRate, cruise) : cruise;
    const double twoA = 2 * plan.accel;
    const int64_t n = static_cast<int64_t>(plan.ticks.size());
    double v = v0;  // tick rate, ticks per second
    bool fromRest = true;  // the next tick starts from rest: it runs at the start rate
    for (int64_t i = 0; i < n; i++) {
        if (stopFlag)
            return 1;
        const bool ending = endFlag;
        if (holdFlag || ending) {
            // Slows down tick by tick at the profile's deceleration; at the
            // start rate the motion stands until a resume or a stop, or
            // ends when an end was asked for.
            if (!profiled || v <= v0 * 1.000001) {
                if (ending)
                    return 2;
                if (waitWhileHeld())
                    return 1;
                if (endFlag)
                    return 2;
                fromRest = true;
            } else {
                v = std::max(v0, std::sqrt(std::max(0.0, v * v - twoA)));
            }
        }
        if (profiled && !holdFlag && !ending) {
            if (fromRest) {
                v = v0;
            } else {
                // Up by the acceleration, never above the commanded rate, and
                // low enough to come down to the start rate at the last tick.
                v = std::min({cruise, std::sqrt(v * v + twoA), std::sqrt(v0 * v0 + twoA * double(n - 1 - i))});
            }
        }
        fromRest = false;
        const MotionTick t = plan.ticks[i];
        for (int a = 0; a < MOTION_AXES; a++)
            if ((t.step >> a) & 1)
                step(a, ((t.up >> a) & 1) ? 1 : -1);
        if (publish)
            publish(i + 1);
        int64_t pause = plan.pauseUs;
        if (profiled)
            pause = std::max<int64_t>(pause, std::llround(1e6 / v));
        if (motionPause(pause, false))
            return 1;
    }
    return 0;
}
