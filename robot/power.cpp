// Tool stepper release after idle time, and the brake output.
#include "power.h"

#include "controller.h"
#include "inputs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

using namespace tetherixBoard;

namespace {

// Coil levels A, B, C, D per phase index, as the drivers write them.
constexpr int COILS[8][4] = {
    {1, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
    {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1},
};
// After the coils are energised again the rotor gets this long to settle
// into its phase before the first half-step, microseconds.
constexpr int64_t SETTLE_US = 20000;

// The start-up self-test energises the coils; they count as energised (and
// used) from the start.
bool toolsEnergised = true;
double toolsUsedS = -1;  // monotonic time of the last half-step, s; -1 the start

mraa_gpio_context gpioBrake = nullptr;
int brakeLevel = -1;  // last level written to the brake output

double monotonicS()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void writeBrake(bool applied)
{
    if (gpioBrake == nullptr)
        return;
    brakeLevel = applied ? machine.brakeActive : 1 - machine.brakeActive;
    mraa_gpio_write(gpioBrake, brakeLevel);
}

// Both tool steppers' coils: the levels of their present phases, or all off.
void writeToolCoils(bool on)
{
    const mraa_gpio_context coil[2][4] = {{gpioP1a, gpioP1b, gpioP1c, gpioP1d}, {gpioP2a, gpioP2b, gpioP2c, gpioP2d}};
    const int phase[2] = {MotorP1Step, MotorP2Step};
    for (int m = 0; m < 2; m++)
        for (int k = 0; k < 4; k++)
            mraa_gpio_write(coil[m][k], on ? COILS[phase[m]][k] : 0);
}

} // namespace

void powerOpenBrake()
{
    if (machine.brakePin < 0)
        return;
    gpioBrake = mraa_gpio_init(machine.brakePin);
    if (gpioBrake == nullptr) {
        fprintf(stderr, "Are you sure that BRAKE (pin %d) you requested is valid on your platform?", machine.brakePin);
        exit(1);
    }
    const mraa_result_t r = mraa_gpio_dir(gpioBrake, MRAA_GPIO_OUT);
    if (r != MRAA_SUCCESS)
        mraa_result_print(r);
    writeBrake(true);
}

void powerAfterEnergise() { writeBrake(false); }

void powerBeforeRelease() { writeBrake(true); }

void powerToolsBeforeMotion()
{
    toolsUsedS = monotonicS();
    if (toolsEnergised)
        return;
    writeToolCoils(true);
    toolsEnergised = true;
    writeState();
    boardPause(SETTLE_US);
}

void powerToolsAfterMotion() { toolsUsedS = monotonicS(); }

void powerIdle()
{
    if (toolsUsedS < 0)
        toolsUsedS = monotonicS();
    if (!toolsEnergised || machine.toolIdleS <= 0 || monotonicS() - toolsUsedS < machine.toolIdleS)
        return;
    writeToolCoils(false);
    toolsEnergised = false;
    printf("Tool steppers P1, P2 released after %g s idle\n", machine.toolIdleS);
    writeState();
}

std::string powerStateFields()
{
    std::string j = ", \"tools_energised\": ";
    j += toolsEnergised ? "true" : "false";
    j += ", \"brake\": ";
    j += gpioBrake == nullptr ? "null" : brakeLevel == machine.brakeActive ? "\"applied\"" : "\"lifted\"";
    return j;
}
