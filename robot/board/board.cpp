// The board layer: picks real pins or the simulated board when the first
// call is made, times the pauses from the last pin change, and on the
// simulated board writes what it decoded to the state file and every pin
// change to the trace.
//
// Settings (environment):
//   TETHERIX_BOARD       "sim" or "mraa" (default: mraa when built with it)
//   TETHERIX_SIM_SPEED   1 real time (default), 0 no waiting, else the factor
//                        by which every pause is stretched
//   TETHERIX_SIM_STATE   path of the JSON state file
//   TETHERIX_SIM_TRACE   path of the trace: "<time us> <pin> <value>" lines
//   TETHERIX_SIM_FAIL_PIN  a GPIO pin number that refuses to open
//   TETHERIX_SIM_INPUTS  path of the inputs file (emergency stop, limit
//                        switch lengths; see sim.h), re-read when it changes
#include "board.h"

#include "sim.h"
#include "trilateration.h"
#ifdef TETHERIX_HAVE_MRAA
#include "board_mraa.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tetherixBoard {

struct BoardGpio {
    int pin;
    void* hw;  // libmraa context on real pins
};

struct BoardPwm {
    int pin;
    void* hw;
};

namespace {

enum class BoardKind { Sim, Mraa, Invalid };

// A sleeping pause wakes up at least this often, nanoseconds: to ask
// whether it is interrupted and to hand the simulator's state on.
constexpr int64_t SLEEP_PIECE_NS = 1000000;
// The sleeps of the pauses of a motion (see sleepPart): the share slept
// (one in SLEEP_SHARE), and in nanoseconds the time left awake before a
// deadline, the shortest sleep made, and the debt at which a pause sleeps
// longer to pay it off.
constexpr int64_t SLEEP_SHARE = 4;
constexpr int64_t SLEEP_GUARD_NS = 60000;
constexpr int64_t SLEEP_MIN_NS = 20000;
constexpr int64_t SLEEP_OWED_MAX_NS = 1000000;
// Longest single pause, nanoseconds; the deadline stays far from overflowing.
constexpr int64_t MAX_PAUSE_NS = INT64_MAX / 4;
// The state file is rewritten at least this often while pins change, in
// simulated microseconds.
constexpr int64_t STATE_INTERVAL_US = 100000;
// The inputs file is looked at (one stat) at most this often, real time.
constexpr int64_t INPUTS_CHECK_NS = 2000000;

struct Board {
    bool ready = false;
    BoardKind kind = BoardKind::Sim;
    // The last stretch of a pause waited out awake, nanoseconds.
    int64_t spinNs = BOARD_SPIN_US * 1000;
    double speed = 1.0;  // pause stretch factor; 0 = no waiting
    int failPin = -1;
    int64_t startNs = 0;  // monotonic time of the first call
    // Since when the pins have held their levels: the last pin change or
    // the actual end of the last pause, whichever came later; 0 none yet.
    int64_t holdSinceNs = 0;
    // Sleep the pauses of a motion still owe their CPU, nanoseconds.
    int64_t sleepOwedNs = 0;
    int64_t virtualUs = 0;  // simulated time at speed 0, microseconds
    // Simulated board.
    SimGeometry geometry{};
    SimDecoder decoder{};
    std::string statePath;
    FILE* trace = nullptr;
    std::string traceBuf;  // trace lines not yet handed to the file
    bool dirty = false;  // decoded state changed since the last state write
    int64_t stateWrittenUs = 0;
    // Inputs of the simulated machine and the file they come from.
    std::string inputsPath;
    SimInputs inputs{};
    int64_t inputsCheckedNs = 0;
    struct stat inputsStat{};  // of the file as last read; st_ino 0 none
    bool inputsFaultShown = false;
    std::string inputsFault;  // a fault of the file not yet said
};

Board board;

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Simulated time, microseconds: the sum of the pauses at speed 0, else the
// elapsed real time scaled back by the speed.
// Simulated time at the monotonic time nowNs, microseconds.
int64_t simTimeAtUs(int64_t nowNs)
{
    if (board.speed == 0.0)
        return board.virtualUs;
    return static_cast<int64_t>((nowNs - board.startNs) / 1000.0 / board.speed);
}

int64_t simTimeUs() { return simTimeAtUs(monotonicNs()); }

// What the simulator decoded so far, as the text of its state file.
// The state file's text for what was decoded by the simulated time timeUs.
std::string stateJsonOf(const SimDecoder& s, const SimInputs& in, int64_t timeUs)
{
    // The effector hangs where the cables really are: the counted length plus
    // the fraction of a step by which the cable exceeded it at home.
    double length[3];
    for (int i = 0; i < 3; i++)
        length[i] = double(s.cable[i]) + board.geometry.homeFraction[i];
    double at[3];
    std::string effector;
    char buf[256];
    if (trilaterate(board.geometry.anchor, length, at)) {
        snprintf(buf, sizeof buf, "{\"x\": %.3f, \"y\": %.3f, \"z\": %.3f}", at[0], at[1], at[2]);
        effector = buf;
    } else {
        effector = "{\"x\": null, \"y\": null, \"z\": null}";
    }
    std::string servo;
    for (int i = 0; i < 3; i++) {
        if (s.servoWidth[i] == 0)
            snprintf(buf, sizeof buf, "%snull", i ? ", " : "");
        else
            snprintf(buf, sizeof buf, "%s%d", i ? ", " : "", simServoAngle(3 + i, s.servoWidth[i]));
        servo += buf;
    }
    std::string json;
    snprintf(buf, sizeof buf, "{\"cable\": [%lld, %lld, %lld], ", (long long)s.cable[0],
             (long long)s.cable[1], (long long)s.cable[2]);
    json += buf;
    json += "\"effector\": " + effector + ", ";
    snprintf(buf, sizeof buf, "\"p1\": %lld, \"p2\": %lld, ", (long long)s.halfSteps[0],
             (long long)s.halfSteps[1]);
    json += buf;
    json += "\"servo\": [" + servo + "], ";
    snprintf(buf, sizeof buf, "\"enabled\": %s, \"moves\": %lld, \"time_us\": %lld, \"speed\": %g, "
             "\"t0_monotonic_us\": %lld, ",
             s.level[SIM_ENABLE_PIN] == 1 ? "true" : "false", (long long)s.moves,
             (long long)timeUs, board.speed, (long long)(board.startNs / 1000));
    json += buf;
    // The inputs as the machine presents them, the tool coils that are
    // powered and the brake output (null: never written).
    json += std::string("\"inputs\": {\"estop\": ") + (in.estop ? "true" : "false") + ", \"limit\": [";
    for (int i = 0; i < 3; i++)
        json += std::string(i ? ", " : "") + (simInputLevel(s, in, SIM_LIMIT_PIN[i]) ? "true" : "false");
    json += "], \"limit_length\": [";
    for (int i = 0; i < 3; i++)
        json += (i ? ", " : "") + (in.hasLimit[i] ? std::to_string(in.limitLength[i]) : std::string("null"));
    json += "]}, \"coils_powered\": [";
    for (int m = 0; m < 2; m++) {
        bool on = false;
        for (int k = 0; k < 4; k++)
            on = on || s.level[SIM_COIL_PIN[m][k]] == 1;
        json += std::string(m ? ", " : "") + (on ? "true" : "false");
    }
    json += "], \"brake\": ";
    json += s.level[SIM_BRAKE_PIN] < 0 ? std::string("null") : std::to_string(s.level[SIM_BRAKE_PIN]);
    json += "}\n";
    return json;
}

std::string stateJson() { return stateJsonOf(board.decoder, board.inputs, simTimeUs()); }

// Writes the state file; a reader never sees it half-written (it is written
// beside and renamed over the old one). Returns false after reporting why.
bool putStateFile(const std::string& path, const std::string& json)
{
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "sim board: can't write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    const bool written = fwrite(json.data(), 1, json.size(), f) == json.size();
    if (fclose(f) != 0 || !written || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "sim board: can't write %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The writes of the state file and the trace during a move go to a thread
// of their own: the rename over the old file takes most of a millisecond on
// a journalling file system, several ticks of a move, and a write of the
// trace may wait on the disk. The pin changes are collected in memory and
// handed over with each state. Every other write waits until that thread
// has nothing left, then writes itself, so that the files are current when
// the controller goes on. Allocated once and never freed, so that the
// thread may outlive the end of main.
struct StateWriter {
    std::mutex lock;
    std::condition_variable wake;
    std::string path;
    SimDecoder pending{};  // state waiting to be written, as decoded
    int64_t pendingUs = 0;  // its simulated time
    SimInputs pendingInputs{};  // the inputs then
    std::string trace;  // trace lines waiting to be written
    bool hasPending = false;
    bool busy = false;  // the thread is writing
    bool failed = false;  // a write failed: no more are made
};
StateWriter* writer = nullptr;

void writeTrace(const std::string& lines)
{
    if (board.trace != nullptr && !lines.empty()) {
        fwrite(lines.data(), 1, lines.size(), board.trace);
        fflush(board.trace);
    }
}

void writerLoop()
{
    // Never at the stepping thread's priority, whichever thread started it.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    std::unique_lock<std::mutex> l(writer->lock);
    std::string trace;
    trace.reserve(1 << 20);
    for (;;) {
        writer->wake.wait(l, [] { return writer->hasPending; });
        // The text is made here: the stepping thread only copies the
        // decoded state, and allocates nothing.
        const SimDecoder decoded = writer->pending;
        const int64_t decodedUs = writer->pendingUs;
        const SimInputs inputs = writer->pendingInputs;
        trace.swap(writer->trace);
        writer->hasPending = false;
        writer->busy = true;
        l.unlock();
        writeTrace(trace);
        trace.clear();
        const bool ok = writer->path.empty() || putStateFile(writer->path, stateJsonOf(decoded, inputs, decodedUs));
        l.lock();
        writer->busy = false;
        writer->failed = writer->failed || !ok;
    }
}

// Starts the writer thread; from setUp, so that the stepping side never
// allocates it or waits for its start.
void startWriter()
{
    writer = new StateWriter;
    writer->path = board.statePath;
    // The trace buffers change hands at every state write; kept large,
    // neither side allocates in the middle of a move.
    writer->trace.reserve(1 << 20);
    std::thread(writerLoop).detach();
}

// Waits until the writer thread has written everything handed to it;
// returns whether one of its state writes failed.
bool writerIdle()
{
    if (writer == nullptr)
        return false;
    // Waits awake (the writes take a millisecond or so): whoever watches
    // the process sees it sleep only once everything is written.
    for (;;) {
        if (writer->lock.try_lock()) {
            const bool idle = !writer->busy && !writer->hasPending;
            const bool failed = writer->failed;
            writer->lock.unlock();
            if (idle)
                return failed;
        }
        sched_yield();
    }
}

// The trace lines collected so far, written at once (the writer idle).
void flushTrace()
{
    writerIdle();
    writeTrace(board.traceBuf);
    board.traceBuf.clear();
}

void writeState(bool inMove = false)
{
    if (board.statePath.empty() && board.trace == nullptr)
        return;
    if (inMove) {
        if (writer == nullptr)
            return;
        // Never waits for the writer thread: it runs at an ordinary
        // priority, and the pins must not wait on it. The state goes out
        // at the next pause instead.
        std::unique_lock<std::mutex> l(writer->lock, std::try_to_lock);
        if (!l.owns_lock())
            return;
        writer->pending = board.decoder;
        writer->pendingUs = simTimeUs();
        writer->pendingInputs = board.inputs;
        // The buffers change hands: the thread's emptied one comes back.
        if (writer->trace.empty())
            writer->trace.swap(board.traceBuf);
        else
            writer->trace += board.traceBuf;
        board.traceBuf.clear();
        writer->hasPending = true;
        writer->wake.notify_one();
    } else {
        const bool failed = writerIdle();
        flushTrace();
        if (!board.statePath.empty() && (failed || !putStateFile(board.statePath, stateJson()))) {
            board.statePath.clear();
            return;
        }
    }
    board.dirty = false;
    board.stateWrittenUs = simTimeUs();
}

void stateMaybe()
{
    if (board.dirty && simTimeUs() - board.stateWrittenUs >= STATE_INTERVAL_US)
        writeState(true);
}

// A pin change at the monotonic time nowNs: the same instant from which the
// following pause counts, so the trace shows the pin's real hold times.
void traceLine(int64_t nowNs, int pin, int value)
{
    if (board.trace == nullptr)
        return;
    char line[64];
    const int len = snprintf(line, sizeof line, "%lld %d %d\n", (long long)simTimeAtUs(nowNs), pin, value);
    board.traceBuf.append(line, static_cast<size_t>(len));
}

// Re-reads the inputs file when it changed since it was last read; a file
// that is gone releases every input. A faulty file keeps the inputs as they
// were and is reported once.
void refreshInputs()
{
    if (board.inputsPath.empty())
        return;
    const int64_t now = monotonicNs();
    if (board.inputsCheckedNs != 0 && now - board.inputsCheckedNs < INPUTS_CHECK_NS)
        return;
    board.inputsCheckedNs = now;
    struct stat st{};
    if (stat(board.inputsPath.c_str(), &st) != 0) {
        if (board.inputsStat.st_ino != 0) {
            board.inputs = SimInputs{};
            board.inputsStat = {};
            board.dirty = true;
        }
        return;
    }
    const struct stat& was = board.inputsStat;
    if (st.st_ino == was.st_ino && st.st_dev == was.st_dev && st.st_size == was.st_size &&
        st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec)
        return;
    FILE* f = fopen(board.inputsPath.c_str(), "r");
    if (f == nullptr)
        return;
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536)
        text.append(buf, got);
    fclose(f);
    board.inputsStat = st;
    int line = 0;
    std::string reason;
    if (simParseInputs(text, board.inputs, line, reason) != 0) {
        // Said by boardSync, between motions: the stepping thread may be
        // the one reading the pins now.
        if (!board.inputsFaultShown)
            board.inputsFault = board.inputsPath + ":" + std::to_string(line) + ": " + reason;
        board.inputsFaultShown = true;
        return;
    }
    board.inputsFaultShown = false;
    board.dirty = true;
}

void finish()
{
    if (board.kind != BoardKind::Sim)
        return;
    writeState();
    flushTrace();
}

void setUp()
{
    if (board.ready)
        return;
    board.ready = true;
    board.startNs = monotonicNs();
    // Wake-ups as close to the asked time as the kernel can make them (the
    // default slack lets a sleep run 50 us over).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#ifdef TETHERIX_HAVE_MRAA
    board.kind = BoardKind::Mraa;
#else
    board.kind = BoardKind::Sim;
#endif
    if (const char* kind = getenv("TETHERIX_BOARD"); kind != nullptr && *kind != '\0') {
        if (strcmp(kind, "sim") == 0) {
            board.kind = BoardKind::Sim;
        } else if (strcmp(kind, "mraa") == 0) {
#ifdef TETHERIX_HAVE_MRAA
            board.kind = BoardKind::Mraa;
#else
            fprintf(stderr, "TETHERIX_BOARD=mraa: this build has no libmraa\n");
            board.kind = BoardKind::Invalid;
#endif
        } else {
            fprintf(stderr, "TETHERIX_BOARD=%s: expected sim or mraa\n", kind);
            board.kind = BoardKind::Invalid;
        }
    }
    if (board.kind != BoardKind::Sim)
        return;

    if (const char* speed = getenv("TETHERIX_SIM_SPEED"); speed != nullptr && *speed != '\0') {
        char* end = nullptr;
        const double v = strtod(speed, &end);
        if (*end != '\0' || !(v >= 0.0) || std::isinf(v))
            fprintf(stderr, "TETHERIX_SIM_SPEED=%s: expected a number of 0 or more; using 1\n", speed);
        else
            board.speed = v;
    }
    if (const char* pin = getenv("TETHERIX_SIM_FAIL_PIN"); pin != nullptr && *pin != '\0')
        board.failPin = atoi(pin);
    board.geometry = simGeometry();
    simDecoderInit(board.decoder, board.geometry);
    if (const char* path = getenv("TETHERIX_SIM_STATE"); path != nullptr && *path != '\0')
        board.statePath = path;
    if (const char* path = getenv("TETHERIX_SIM_INPUTS"); path != nullptr && *path != '\0') {
        board.inputsPath = path;
        refreshInputs();
    }
    if (const char* path = getenv("TETHERIX_SIM_TRACE"); path != nullptr && *path != '\0') {
        board.trace = fopen(path, "w");
        if (board.trace == nullptr)
            fprintf(stderr, "sim board: can't write %s: %s\n", path, strerror(errno));
        else
            // Collected in memory: a write per pin change would lengthen
            // every pulse. The trace is written with every state write and
            // at the end of every move.
            board.traceBuf.reserve(1 << 20);
    }
    if (!board.statePath.empty() || board.trace != nullptr)
        startWriter();
    atexit(finish);
    writeState();
}

#ifdef TETHERIX_HAVE_MRAA
mraa_result_t fromHw(int result) { return static_cast<mraa_result_t>(result); }
#endif

} // namespace

mraa_gpio_context mraa_gpio_init(int pin)
{
    setUp();
    switch (board.kind) {
    case BoardKind::Sim:
        if (pin < 0 || pin >= SIM_PIN_COUNT || pin == board.failPin)
            return nullptr;
        writeState();
        return new BoardGpio{pin, nullptr};
    case BoardKind::Mraa:
#ifdef TETHERIX_HAVE_MRAA
        if (void* hw = hwGpioInit(pin))
            return new BoardGpio{pin, hw};
#endif
        return nullptr;
    case BoardKind::Invalid:
        break;
    }
    return nullptr;
}

mraa_result_t mraa_gpio_dir(mraa_gpio_context gpio, mraa_gpio_dir_t dir)
{
    if (gpio == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa) {
        if (dir == MRAA_GPIO_OUT)
            return fromHw(hwGpioDirOut(gpio->hw));
        return dir == MRAA_GPIO_IN ? fromHw(hwGpioDirIn(gpio->hw)) : MRAA_ERROR_INVALID_PARAMETER;
    }
#endif
    if (dir != MRAA_GPIO_OUT && dir != MRAA_GPIO_IN)
        return MRAA_ERROR_INVALID_PARAMETER;
    writeState();
    return MRAA_SUCCESS;
}

mraa_result_t mraa_gpio_use_mmaped(mraa_gpio_context gpio, int on)
{
    if (gpio == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa)
        return fromHw(hwGpioUseMmaped(gpio->hw, on));
#endif
    writeState();
    return MRAA_SUCCESS;
}

mraa_result_t mraa_gpio_write(mraa_gpio_context gpio, int level)
{
    if (gpio == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa) {
        const mraa_result_t result = fromHw(hwGpioWrite(gpio->hw, level));
        board.holdSinceNs = monotonicNs();
        return result;
    }
#endif
    // The state file is written in the pauses only, never inside a pulse.
    if (simDecoderWrite(board.decoder, gpio->pin, level)) {
        board.holdSinceNs = monotonicNs();
        traceLine(board.holdSinceNs, gpio->pin, level ? 1 : 0);
        board.dirty = true;
    }
    return MRAA_SUCCESS;
}

int mraa_gpio_read(mraa_gpio_context gpio)
{
    if (gpio == nullptr)
        return -1;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa) {
        const int level = hwGpioRead(gpio->hw);
        return level < 0 ? -1 : level ? 1 : 0;
    }
#endif
    refreshInputs();
    return simInputLevel(board.decoder, board.inputs, gpio->pin);
}

void mraa_result_print(mraa_result_t result)
{
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa) {
        hwResultPrint(result);
        return;
    }
#endif
    const char* text = "unspecified error";
    switch (result) {
    case MRAA_SUCCESS: text = "success"; break;
    case MRAA_ERROR_INVALID_PARAMETER: text = "invalid parameter"; break;
    case MRAA_ERROR_INVALID_HANDLE: text = "invalid handle"; break;
    case MRAA_ERROR_NO_RESOURCES: text = "no resources"; break;
    default: break;
    }
    fprintf(stderr, "board: %s (%d)\n", text, static_cast<int>(result));
}

mraa_pwm_context mraa_pwm_init(int pin)
{
    setUp();
    switch (board.kind) {
    case BoardKind::Sim:
        for (int servoPin : SIM_SERVO_PIN) {
            if (pin == servoPin) {
                writeState();
                return new BoardPwm{pin, nullptr};
            }
        }
        return nullptr;
    case BoardKind::Mraa:
#ifdef TETHERIX_HAVE_MRAA
        if (void* hw = hwPwmInit(pin))
            return new BoardPwm{pin, hw};
#endif
        return nullptr;
    case BoardKind::Invalid:
        break;
    }
    return nullptr;
}

mraa_result_t mraa_pwm_enable(mraa_pwm_context pwm, int on)
{
    if (pwm == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa)
        return fromHw(hwPwmEnable(pwm->hw, on));
#endif
    writeState();
    return MRAA_SUCCESS;
}

mraa_result_t mraa_pwm_period_ms(mraa_pwm_context pwm, int milliseconds)
{
    if (pwm == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa)
        return fromHw(hwPwmPeriodMs(pwm->hw, milliseconds));
#endif
    if (milliseconds <= 0)
        return MRAA_ERROR_INVALID_PARAMETER;
    writeState();
    return MRAA_SUCCESS;
}

mraa_result_t mraa_pwm_pulsewidth_us(mraa_pwm_context pwm, int microseconds)
{
    if (pwm == nullptr)
        return MRAA_ERROR_INVALID_HANDLE;
#ifdef TETHERIX_HAVE_MRAA
    if (board.kind == BoardKind::Mraa) {
        const mraa_result_t result = fromHw(hwPwmPulsewidthUs(pwm->hw, microseconds));
        board.holdSinceNs = monotonicNs();
        return result;
    }
#endif
    if (simDecoderPulseWidth(board.decoder, pwm->pin, microseconds)) {
        board.holdSinceNs = monotonicNs();
        traceLine(board.holdSinceNs, pwm->pin, microseconds);
        board.dirty = true;
    }
    return MRAA_SUCCESS;
}

namespace {

// Sleeps until the absolute monotonic time atNs (or a signal).
void sleepUntil(int64_t atNs)
{
    timespec until;
    until.tv_sec = atNs / 1000000000;
    until.tv_nsec = atNs % 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// How long a pause of lengthNs from its start sleeps, nanoseconds, when it
// waits out the last spinNs awake; nowNs of it are already gone.
// A thread that never sleeps starves the ordinary tasks of its CPU, and
// the kernel then takes the CPU from it for some 50 ms on end to run them:
// the pauses of a motion sleep a quarter of their time, taken together.
// Every pause adds its quarter to what is owed, and sleeps what is owed
// where that leaves SLEEP_GUARD_NS awake before its deadline (or the whole
// pause but its spin window, if that is more): a wake-up may come tens of
// microseconds late, and the shorter the time left awake, the likelier a
// late one delays the step. A step pulse is thus waited out awake, and its
// share slept in the pause after it; a pause long enough to leave
// SLEEP_GUARD_NS awake sleeps its own quarter at least. A sleep shorter
// than SLEEP_MIN_NS is not made (it lets no other task run); once
// SLEEP_OWED_MAX_NS are owed, a pause sleeps up to three quarters of itself
// to pay it off.
int64_t sleepPart(int64_t lengthNs, int64_t spinNs, int64_t nowNs)
{
    if (spinNs <= 0)
        return lengthNs;
    // What is owed stays bounded, but never below this pause's own share.
    const int64_t share = lengthNs / SLEEP_SHARE;
    board.sleepOwedNs = std::min(std::max(2 * SLEEP_OWED_MAX_NS, share), board.sleepOwedNs + share);
    int64_t sleep = std::max(lengthNs - spinNs, std::min(board.sleepOwedNs, lengthNs - std::min(spinNs, SLEEP_GUARD_NS)));
    if (board.sleepOwedNs >= SLEEP_OWED_MAX_NS)
        sleep = std::max(sleep, std::min(board.sleepOwedNs, lengthNs / 4 * 3));
    if (sleep - nowNs < SLEEP_MIN_NS)
        return 0;
    board.sleepOwedNs = std::max<int64_t>(0, board.sleepOwedNs - (sleep - nowNs));
    return sleep;
}

// The pause of boardPause and boardRest, waiting out its last spinNs awake.
// Returns the microseconds left when interrupted, else 0.
int64_t pauseFor(int64_t microseconds, bool (*interrupted)(), int64_t spinNs)
{
    setUp();
    if (microseconds <= 0)
        return 0;
    if (board.kind == BoardKind::Sim)
        simDecoderSettle(board.decoder);
    if (board.kind == BoardKind::Sim && board.speed == 0.0) {
        board.virtualUs += microseconds;
        stateMaybe();
        return 0;
    }
    // The pause is the time the pins hold their levels: it runs from the
    // last pin change, or from the actual end of the previous pause when no
    // pin changed since. A late wake-up thus makes the move longer, never
    // the next pulse or pause shorter. Within the pause every sleep aims at
    // the same deadline, so the lateness of its wake-ups never adds up.
    const int64_t now = monotonicNs();
    const int64_t start = board.holdSinceNs > 0 && board.holdSinceNs <= now ? board.holdSinceNs : now;
    const double stretch = board.kind == BoardKind::Sim ? board.speed : 1.0;
    // A stretched pause beyond the longest one kept (some 73 years) waits
    // that long: converting more nanoseconds than 64 bits hold is undefined.
    const double pauseNs = microseconds * 1000.0 * stretch;
    const int64_t deadline = start + (pauseNs < double(MAX_PAUSE_NS) ? static_cast<int64_t>(pauseNs) : MAX_PAUSE_NS);
    const int64_t sleepEnd = start + sleepPart(deadline - start, spinNs, now - start);
    // The simulator's bookkeeping is done while the pins hold their levels:
    // here, and at every wake-up of a pause that sleeps.
    if (board.kind == BoardKind::Sim)
        stateMaybe();
    for (;;) {
        const int64_t at = monotonicNs();
        if (at >= deadline) {
            board.holdSinceNs = at;
            return 0;
        }
        if (interrupted != nullptr && interrupted()) {
            board.holdSinceNs = at;
            // In the board's own microseconds, rounded up: an interrupted
            // pause has something left.
            const double leftUs = std::ceil(double(deadline - at) / 1000.0 / stretch);
            return leftUs < double(microseconds) ? std::max<int64_t>(1, static_cast<int64_t>(leftUs)) : microseconds;
        }
        if (at < sleepEnd) {
            sleepUntil(std::min(sleepEnd, at + SLEEP_PIECE_NS));
            if (board.kind == BoardKind::Sim)
                stateMaybe();
        }
    }
}

} // namespace

int64_t boardPause(int64_t microseconds, bool (*interrupted)())
{
    return pauseFor(microseconds, interrupted, board.spinNs);
}

void boardRest(int64_t microseconds) { pauseFor(microseconds, nullptr, 0); }

void boardSetSpin(int64_t microseconds)
{
    board.spinNs = std::clamp<int64_t>(microseconds, 0, MAX_PAUSE_NS / 1000) * 1000;
}

bool boardSimulated()
{
    setUp();
    return board.kind == BoardKind::Sim;
}

double boardPauseStretch()
{
    setUp();
    return board.kind == BoardKind::Sim ? board.speed : 1.0;
}

void boardSync()
{
    if (!board.ready || board.kind != BoardKind::Sim)
        return;
    if (!board.inputsFault.empty()) {
        fprintf(stderr, "sim board: %s; the inputs stay as they were\n", board.inputsFault.c_str());
        board.inputsFault.clear();
    }
    // What the writer thread still holds is on disk once this returns.
    if (board.dirty)
        writeState();
    else
        flushTrace();
}

void boardMoveFinished()
{
    setUp();
    if (board.kind != BoardKind::Sim)
        return;
    board.decoder.moves++;
    writeState();
    flushTrace();
}

} // namespace tetherixBoard
