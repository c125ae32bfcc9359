// Emergency stop, limit switches and the gate of the machine orders.
#include "inputs.h"
#include "settings_text.h"

#include "controller.h"
#include "homing.h"
#include "jog.h"
#include "power.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace tetherixBoard;

MachineSettings machine;
std::string uncertainReason;

namespace {

const char* const MACHINE_FILE = "TetherixMachine.conf";
// On real pins the inputs are read at most this often during motion (a
// read may cost a system call); at the usual speeds a cable moves less
// than four steps meanwhile. The simulated board is read at every pause.
constexpr int64_t INPUT_CHECK_NS = 500000;

mraa_gpio_context gpioEstop = nullptr;
mraa_gpio_context gpioLimit[3] = {nullptr, nullptr, nullptr};

// The button was pressed: every order but STOP is refused until it is
// released and INIT or HOME is sent. Command thread only.
bool estopLatched = false;
bool estopShown = false;  // the line for the present press was printed

// What the stepping thread saw, for the command thread to say.
std::atomic<bool> inputStop{false};  // the last stop came from an input
std::atomic<bool> estopSeen{false};  // the button stopped a motion
std::atomic<int> limitHit{-1};  // the switch whose closing stopped a motion
std::atomic<int64_t> limitHitLength{0};  // its cable's counted length then, steps
// The inputs as last read, bit 0 the button, bits 1..3 the switches: the
// state file shows them during a motion without reading a pin.
std::atomic<int> levels{0};
// Homing's seek: the switch looked for, -1 none, and in which state.
std::atomic<int> seekWinch{-1};
std::atomic<bool> seekClosed{true};
std::atomic<bool> seekFound{false};

// Pins are read by one thread at a time: the stepping thread while a motion
// runs, the command thread between motions.
int64_t inputsCheckedNs = 0;
double lengthSeen[3];  // cable lengths at the last look, steps

void setLevel(int bit, bool on)
{
    if (on)
        levels.fetch_or(1 << bit, std::memory_order_relaxed);
    else
        levels.fetch_and(~(1 << bit), std::memory_order_relaxed);
}

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

mraa_gpio_context openInput(const char* name, int pin)
{
    mraa_gpio_context gpio = mraa_gpio_init(pin);
    if (gpio == nullptr) {
        fprintf(stderr, "Are you sure that %s (pin %d) you requested is valid on your platform?", name, pin);
        exit(1);
    }
    const mraa_result_t r = mraa_gpio_dir(gpio, MRAA_GPIO_IN);
    if (r != MRAA_SUCCESS)
        mraa_result_print(r);
    return gpio;
}

double* cable(int i) { return i == 0 ? &length1 : i == 1 ? &length2 : &length3; }

// Latches the emergency stop and says so once per press.
void noteEstop()
{
    estopLatched = true;
    if (!estopShown) {
        estopShown = true;
        startLine();
        puts("Emergency stop input active");
    }
}

} // namespace

void machineReadSettings()
{
    std::string path;
    settingsText::readSettingsFile("TETHERIX_MACHINE", MACHINE_FILE, "machine settings", path,
                                   [](const std::string& text, int& line, std::string& reason) {
                                       return machineParseSettings(text, machine, line, reason);
                                   });
}

void machineSetupPins()
{
    if (machine.estopPin >= 0)
        gpioEstop = openInput("ESTOP", machine.estopPin);
    const char* names[3] = {"LIMIT1", "LIMIT2", "LIMIT3"};
    for (int i = 0; i < 3; i++)
        if (machine.limitPin[i] >= 0)
            gpioLimit[i] = openInput(names[i], machine.limitPin[i]);
    for (int i = 0; i < 3; i++)
        lengthSeen[i] = *cable(i);
    powerOpenBrake();
    if (gpioEstop != nullptr || gpioLimit[0] != nullptr)
        motionSetInputCheck(inputsCheck);
    motionWatchHook = machineWatch;
}

void machineStartupNotice()
{
    if (machine.estopPin >= 0 && estopPressed())
        noteEstop();
    if (!machineHasSwitches(machine))
        return;
    uncertain = true;
    uncertainReason = "not homed since the controller started";
    puts("Pose unknown: send HOME to find it with the limit switches (or INIT once the robot stands at home)");
}

bool estopPressed()
{
    if (gpioEstop == nullptr)
        return false;
    // A button that cannot be read counts as pressed.
    const int level = mraa_gpio_read(gpioEstop);
    const bool pressed = level < 0 || level == machine.estopActive;
    setLevel(0, pressed);
    return pressed;
}

bool limitClosed(int i)
{
    if (gpioLimit[i] == nullptr)
        return false;
    const int level = mraa_gpio_read(gpioLimit[i]);
    const bool closed = level < 0 || level == machine.limitActive;
    setLevel(1 + i, closed);
    return closed;
}

bool inputsStopped() { return inputStop; }

void inputsSeek(int winch, bool closed)
{
    // The counts change hands here (homing sets a cable's length): the
    // next look compares with them as they are now.
    for (int i = 0; i < 3; i++)
        lengthSeen[i] = *cable(i);
    seekClosed = closed;
    seekFound = false;
    seekWinch = winch;
}

bool inputsSeekFound() { return seekFound; }

bool inputsCheck()
{
    const int seek = seekWinch.load(std::memory_order_relaxed);
    const int64_t now = nowNs();
    // Homing looks at its switch after every step; otherwise real pins are
    // read at most every INPUT_CHECK_NS.
    if (seek < 0 && !boardSimulated() && now - inputsCheckedNs < INPUT_CHECK_NS)
        return false;
    inputsCheckedNs = now;
    if (estopPressed()) {
        estopSeen = true;
        inputStop = true;
        return true;
    }
    if (seek >= 0) {
        if (limitClosed(seek) != seekClosed)
            return false;
        seekFound = true;
        return true;
    }
    for (int i = 0; i < 3; i++) {
        const double was = lengthSeen[i];
        lengthSeen[i] = *cable(i);
        // Any motion stops when a closed switch's cable gets shorter still,
        // and may pay it out again.
        if (gpioLimit[i] == nullptr || *cable(i) >= was || !limitClosed(i))
            continue;
        limitHitLength = static_cast<int64_t>(*cable(i));
        limitHit = i;
        inputStop = true;
        return true;
    }
    return false;
}

void machineWatch()
{
    if (estopSeen.exchange(false))
        noteEstop();
    const int i = limitHit.exchange(-1);
    if (i >= 0) {
        startLine();
        printf("Limit switch %d closed at length%d=%lld; the motion is stopped and the pose is uncertain: "
               "send HOME\n",
               i + 1, i + 1, (long long)limitHitLength.load());
        uncertain = true;
        uncertainReason = "limit switch " + std::to_string(i + 1) + " closed during a move";
    }
    jogWatch();
}

void machineIdle()
{
    // The state file follows the inputs while nothing moves, too.
    static int shown = -1;  // bits: emergency stop, switches 1..3
    int now = 0;
    if (gpioEstop != nullptr) {
        const bool pressed = estopPressed();
        if (pressed)
            noteEstop();
        else
            estopShown = false;
        now |= pressed ? 1 : 0;
    }
    for (int i = 0; i < 3; i++) {
        lengthSeen[i] = *cable(i);
        now |= limitClosed(i) ? 2 << i : 0;
    }
    if (now != shown && shown >= 0)
        writeState();
    shown = now;
    powerIdle();
}

bool machineOrder(const std::string& order, bool& refused)
{
    inputStop = false;
    refused = false;
    for (int i = 0; i < 3; i++)
        lengthSeen[i] = *cable(i);
    if (order == "JOGSTOP")
        return true;  // no jog runs between orders: nothing to end
    const bool isHome = order == "HOME";
    const bool isInit = order == "INIT";
    if (estopLatched || estopPressed()) {
        if (estopPressed())
            noteEstop();
        if (estopPressed() || !(isHome || isInit)) {
            startLine();
            printf("Refused %s: emergency stop active%s\n", order.c_str(),
                   estopPressed() ? "" : "; send INIT or HOME once the machine is safe");
            refused = true;
            writeState();
            return true;
        }
    }
    if (isHome) {
        const int result = homeRun();
        if (result == 0) {
            estopLatched = false;
            uncertainReason.clear();
        }
        refused = result < 0;
        return true;
    }
    if (order.rfind("JOG,", 0) == 0) {
        refused = jogRun(order) < 0;
        return true;
    }
    return false;
}

void machineOrderDone(const std::string& order, bool reachedOrigin)
{
    if (order == "INIT" && reachedOrigin) {
        estopLatched = false;
        uncertainReason.clear();
    }
}

std::string machineStateFields()
{
    std::string j = ", \"estop\": {\"configured\": ";
    j += gpioEstop != nullptr ? "true" : "false";
    // During a motion the pins belong to the stepping thread: the levels it
    // last read are shown.
    const bool live = !motionBusy();
    const int seen = levels.load(std::memory_order_relaxed);
    j += ", \"input\": ";
    j += (live ? estopPressed() : (seen & 1) != 0) ? "true" : "false";
    j += ", \"latched\": ";
    j += estopLatched ? "true" : "false";
    j += "}, \"switches\": ";
    j += machineHasSwitches(machine) ? "true" : "false";
    j += ", \"limits\": [";
    for (int i = 0; i < 3; i++)
        j += std::string(i ? ", " : "") + ((live ? limitClosed(i) : (seen & (2 << i)) != 0) ? "true" : "false");
    j += "], \"uncertain_reason\": ";
    if (uncertainReason.empty() || !uncertain) {
        j += "null";
    } else {
        j += "\"" + uncertainReason + "\"";  // our own words: no quote or backslash in them
    }
    j += ", \"homing\": ";
    j += homingActive() ? "true" : "false";
    j += jogStateFields();
    j += powerStateFields();
    return j;
}
