// Decoding of the simulated board's pins: winch step/direction pulses into
// cable lengths, coil sequences into half-steps, pulse widths into servo
// angles; the effector's position comes from trilateration.h.
#include "sim.h"
#include "../settings_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tetherixBoard {

namespace {

// The winch frame, in millimetres: anchors on an equilateral triangle with
// 895 mm sides, centred on the home position, at the height where a 600 mm
// cable from anchor 2 reaches the point 23 mm from the centre towards it.
constexpr double SIM_PI = 3.1415927;
constexpr double SIM_HALF_SIDE_MM = 447.5;
constexpr double SIM_HOME_CABLE_MM = 600.0;
constexpr double SIM_ATTACH_OFFSET_MM = 23.0;
constexpr double SIM_STEPS_PER_MM = 11111.0 / 270.0;

constexpr int SIM_COIL_TABLE[8][4] = {
    {1, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
    {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1},
};

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

} // namespace

SimGeometry simGeometry()
{
    const double rad30 = 30.0 * SIM_PI / 180.0;
    const double cornerY = SIM_HALF_SIDE_MM * std::tan(rad30);
    const double heightY = 2.0 * SIM_HALF_SIDE_MM * std::cos(rad30);
    const double farY = -(heightY - cornerY);
    const double z = std::sqrt(SIM_HOME_CABLE_MM * SIM_HOME_CABLE_MM -
                               (farY + SIM_ATTACH_OFFSET_MM) * (farY + SIM_ATTACH_OFFSET_MM));
    const double mm[3][3] = {
        {-SIM_HALF_SIDE_MM, cornerY, z},
        {0.0, farY, z},
        {SIM_HALF_SIDE_MM, cornerY, z},
    };
    SimGeometry g{};
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 3; k++)
            g.anchor[i][k] = mm[i][k] * SIM_STEPS_PER_MM;
        const double exact = std::sqrt(dot(g.anchor[i], g.anchor[i]));
        g.homeLength[i] = std::trunc(exact);
        g.homeFraction[i] = exact - g.homeLength[i];
    }
    return g;
}

int simCoilPhase(int a, int b, int c, int d)
{
    for (int p = 0; p < 8; p++) {
        const int* row = SIM_COIL_TABLE[p];
        if (row[0] == a && row[1] == b && row[2] == c && row[3] == d)
            return p;
    }
    return -1;
}

int simServoAngle(int servo, int widthUs)
{
    // The controller sends angle * 1000 / 90 + 500 us (truncated), servo 4
    // with 30 degrees added; rounding the inverse gives the angle back.
    const int offset = servo == 4 ? 30 : 0;
    return static_cast<int>(std::lround((widthUs - 500) * 90.0 / 1000.0)) - offset;
}

void simDecoderInit(SimDecoder& sim, const SimGeometry& geometry)
{
    sim = SimDecoder{};
    for (int& l : sim.level)
        l = -1;
    for (int i = 0; i < 3; i++)
        sim.cable[i] = static_cast<int64_t>(geometry.homeLength[i]);
    // The coils start unpowered with the rotors resting at phase 0.
    sim.phase[0] = sim.phase[1] = 0;
}

bool simDecoderWrite(SimDecoder& sim, int pin, int level)
{
    if (pin < 0 || pin >= SIM_PIN_COUNT)
        return false;
    level = level ? 1 : 0;
    const int before = sim.level[pin];
    if (before == level)
        return false;
    sim.level[pin] = level;

    for (int i = 0; i < 3; i++) {
        // A driver steps on the rising edge (pins start low), and only while
    // enabled.
        if (pin == SIM_WINCH_STEP[i] && level == 1 && sim.level[SIM_ENABLE_PIN] == 1)
            sim.cable[i] += sim.level[SIM_WINCH_DIR[i]] == 1 ? -1 : 1;
    }
    return true;
}

void simDecoderSettle(SimDecoder& sim)
{
    for (int m = 0; m < 2; m++) {
        const int* coil = SIM_COIL_PIN[m];
        int lv[4];
        for (int k = 0; k < 4; k++)
            lv[k] = sim.level[coil[k]] == 1 ? 1 : 0;
        const int phase = simCoilPhase(lv[0], lv[1], lv[2], lv[3]);
        if (phase < 0)
            continue;
        // The rotor follows the nearest way round (a jump of 4 is taken as
        // forward).
        int delta = ((phase - sim.phase[m]) % 8 + 8) % 8;
        if (delta > 4)
            delta -= 8;
        sim.halfSteps[m] += delta;
        sim.phase[m] = phase;
    }
}

bool simDecoderPulseWidth(SimDecoder& sim, int pin, int widthUs)
{
    for (int s = 0; s < 3; s++) {
        if (pin == SIM_SERVO_PIN[s]) {
            if (sim.servoWidth[s] == widthUs)
                return false;
            sim.servoWidth[s] = widthUs;
            return true;
        }
    }
    return false;
}

int simParseInputs(const std::string& text, SimInputs& inputs, int& line, std::string& reason)
{
    SimInputs read;
    size_t pos = 0;
    std::string l;
    line = 0;
    while (settingsText::nextLine(text, pos, line, l)) {
        char key[32], value[64], extra[8];
        const int got = sscanf(l.c_str(), "%31s %63s %7s", key, value, extra);
        if (got != 2) {
            reason = "expected a name and one value";
            return -1;
        }
        char* rest = nullptr;
        const long long v = strtoll(value, &rest, 10);
        if (*rest != '\0') {
            reason = std::string("'") + value + "' is no whole number";
            return -1;
        }
        if (strcmp(key, "estop") == 0) {
            if (v != 0 && v != 1) {
                reason = "estop is 0 (released) or 1 (pressed)";
                return -1;
            }
            read.estop = v == 1;
        } else if (strncmp(key, "limit", 5) == 0 && key[5] >= '1' && key[5] <= '3' && key[6] == '\0') {
            if (v <= 0) {
                reason = "a switch length is a number of steps above 0";
                return -1;
            }
            read.hasLimit[key[5] - '1'] = true;
            read.limitLength[key[5] - '1'] = v;
        } else {
            reason = std::string("unknown name '") + key + "' (known: estop, limit1, limit2, limit3)";
            return -1;
        }
    }
    inputs = read;
    return 0;
}

int simInputLevel(const SimDecoder& sim, const SimInputs& inputs, int pin)
{
    if (pin == SIM_ESTOP_PIN)
        return inputs.estop ? 1 : 0;
    for (int i = 0; i < 3; i++) {
        if (pin == SIM_LIMIT_PIN[i])
            return inputs.hasLimit[i] && sim.cable[i] <= inputs.limitLength[i] ? 1 : 0;
    }
    return 0;
}

} // namespace tetherixBoard
