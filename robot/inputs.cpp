// Emergency stop, limit switches and the gate of the machine orders.
#include "inputs.h"

#include "controller.h"
#include "homing.h"
#include "jog.h"
#include "power.h"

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
// released and INIT or HOME is sent.
bool estopLatched = false;
bool estopShown = false;  // the line for the present press was printed
bool inputStop = false;  // the last stop came from an input
int64_t inputsCheckedNs = 0;
double lengthSeen[3];  // cable lengths at the last look, steps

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
    const char* named = getenv("TETHERIX_MACHINE");
    const std::string path = named != nullptr && *named != '\0' ? named : MACHINE_FILE;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno == ENOENT && path == MACHINE_FILE)
            return;
        fprintf(stderr, "%s: can't read the machine settings: %s\n", path.c_str(), strerror(errno));
        exit(1);
    }
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, got);
    const bool failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "%s: can't read the machine settings\n", path.c_str());
        exit(1);
    }
    int line = 0;
    std::string reason;
    if (machineParseSettings(text, machine, line, reason) != 0) {
        if (line > 0)
            fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, reason.c_str());
        else
            fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
        exit(1);
    }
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
    return level < 0 || level == machine.estopActive;
}

bool limitClosed(int i)
{
    if (gpioLimit[i] == nullptr)
        return false;
    const int level = mraa_gpio_read(gpioLimit[i]);
    return level < 0 || level == machine.limitActive;
}

bool inputsStopped() { return inputStop; }

bool inputsStopDue()
{
    if (gpioEstop == nullptr && gpioLimit[0] == nullptr)
        return false;
    const int64_t now = nowNs();
    if (!boardSimulated() && now - inputsCheckedNs < INPUT_CHECK_NS)
        return false;
    inputsCheckedNs = now;
    if (estopPressed()) {
        noteEstop();
        inputStop = true;
        return true;
    }
    estopShown = false;
    for (int i = 0; i < 3; i++) {
        const double was = lengthSeen[i];
        lengthSeen[i] = *cable(i);
        // Homing reels in onto the switches on purpose; any other motion
        // stops when a closed switch's cable gets shorter still, and may
        // pay it out again.
        if (homingActive() || gpioLimit[i] == nullptr || *cable(i) >= was || !limitClosed(i))
            continue;
        startLine();
        printf("Limit switch %d closed at length%d=%.0f; the motion is stopped and the pose is uncertain: "
               "send HOME\n",
               i + 1, i + 1, *cable(i));
        uncertain = true;
        uncertainReason = "limit switch " + std::to_string(i + 1) + " closed during a move";
        inputStop = true;
        return true;
    }
    return false;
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

bool machineOrder(const std::string& order)
{
    inputStop = false;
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
            writeState();
            return true;
        }
    }
    if (isHome) {
        if (homeRun() == 0) {
            estopLatched = false;
            uncertainReason.clear();
        }
        return true;
    }
    if (order.rfind("JOG,", 0) == 0) {
        jogRun(order);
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
    j += ", \"input\": ";
    j += estopPressed() ? "true" : "false";
    j += ", \"latched\": ";
    j += estopLatched ? "true" : "false";
    j += "}, \"switches\": ";
    j += machineHasSwitches(machine) ? "true" : "false";
    j += ", \"limits\": [";
    for (int i = 0; i < 3; i++)
        j += std::string(i ? ", " : "") + (limitClosed(i) ? "true" : "false");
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
