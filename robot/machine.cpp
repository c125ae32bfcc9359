// Reader of the machine settings.
#include "machine.h"
#include "settings_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the text of the machine settings into a checked MachineSettings. A table ties each key
// name to a kind and to the field it fills; each line is looked up there, its number is checked by
// kind and stored in a working copy. Once the lines are read, rules that span several keys are
// checked, and the copy replaces the caller's settings only if everything passed. The first fault
// ends the parse with a reason.
enum class Kind { Pin, Level, Positive, Nonnegative };

// One row of the key table. The kind decides which pointer is followed, so a row must fill `pin`
// for Pin and Level or `value` for the other two, and leaves the other one null.
struct Key {
    const char* name;
    Kind kind;
    int* pin;  // for Pin and Level
    double* value;  // for the numbers
};

// The motor, enable and servo pins of the board.
constexpr int TAKEN[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

} // namespace

bool machinePinTaken(int pin)
{
    for (int p : TAKEN)
        if (p == pin)
            return true;
    return false;
}

bool machineHasSwitches(const MachineSettings& s)
{
    // An unset pin is -1 and pin 0 is valid, hence the test for >= 0.
    return s.limitPin[0] >= 0 && s.limitPin[1] >= 0 && s.limitPin[2] >= 0;
}

int machineParseSettings(const std::string& text, MachineSettings& settings, int& line, std::string& reason)
{
    // Work goes on in a copy that starts from the caller's values: keys not given keep them, and a
    // fault on a later line leaves the caller's settings untouched.
    MachineSettings s = settings;
    const Key keys[] = {
        {"estop_pin", Kind::Pin, &s.estopPin, nullptr},
        {"estop_active", Kind::Level, &s.estopActive, nullptr},
        {"limit1_pin", Kind::Pin, &s.limitPin[0], nullptr},
        {"limit2_pin", Kind::Pin, &s.limitPin[1], nullptr},
        {"limit3_pin", Kind::Pin, &s.limitPin[2], nullptr},
        {"limit_active", Kind::Level, &s.limitActive, nullptr},
        {"limit1_length_steps", Kind::Positive, nullptr, &s.limitLength[0]},
        {"limit2_length_steps", Kind::Positive, nullptr, &s.limitLength[1]},
        {"limit3_length_steps", Kind::Positive, nullptr, &s.limitLength[2]},
        {"home_speed", Kind::Positive, nullptr, &s.homeSpeed},
        {"home_backoff_steps", Kind::Nonnegative, nullptr, &s.homeBackoff},
        {"home_max_steps", Kind::Positive, nullptr, &s.homeMaxTravel},
        {"jog_speed", Kind::Positive, nullptr, &s.jogSpeed},
        {"jog_accel", Kind::Positive, nullptr, &s.jogAccel},
        {"jog_tool_speed", Kind::Positive, nullptr, &s.jogToolSpeed},
        {"tool_idle_s", Kind::Nonnegative, nullptr, &s.toolIdleS},
        {"brake_pin", Kind::Pin, &s.brakePin, nullptr},
        {"brake_active", Kind::Level, &s.brakeActive, nullptr},
    };
    constexpr size_t KEY_COUNT = sizeof keys / sizeof keys[0];
    // Runs parallel to `keys`: seen[n] belongs to keys[n].
    bool seen[KEY_COUNT] = {};
    size_t pos = 0;
    std::string l, name, value;
    line = 0;
    while (settingsText::nextLine(text, pos, line, l)) {
        settingsText::splitSetting(l, name, value);
        size_t which = 0;
        while (which < KEY_COUNT && name != keys[which].name)
            which++;
        if (which == KEY_COUNT) {
            reason = "unknown key '" + name + "'";
            return -1;
        }
        // A repeated key is refused even when both values agree.
        if (seen[which]) {
            reason = "'" + name + "' is given twice";
            return -1;
        }
        seen[which] = true;
        char* rest = nullptr;
        // An empty value becomes NAN, so the test below stops at isnan and does not follow `rest`,
        // which is still null then. Text left after the number, as in "12x", is refused through
        // `rest`.
        const double v = value.empty() ? NAN : strtod(value.c_str(), &rest);
        if (std::isnan(v) || std::isinf(v) || *rest != '\0') {
            reason = "'" + name + "' needs a number, not '" + value + "'";
            return -1;
        }
        const Key& key = keys[which];
        switch (key.kind) {
        case Kind::Pin:
            // The range is checked before the casts below, since converting a double that does not
            // fit an int is undefined. 20.5 fails the floor test.
            if (v != std::floor(v) || v < 0 || v > 1023) {
                reason = "'" + name + "' is a board pin number (0..1023)";
                return -1;
            }
            if (machinePinTaken(static_cast<int>(v))) {
                reason = "'" + name + "': pin " + value + " drives a motor, the enable line or a servo";
                return -1;
            }
            *key.pin = static_cast<int>(v);
            break;
        case Kind::Level:
            if (v != 0 && v != 1) {
                reason = "'" + name + "' is the active level, 0 or 1";
                return -1;
            }
            *key.pin = static_cast<int>(v);
            break;
        case Kind::Positive:
            if (v <= 0) {
                reason = "'" + name + "' must be more than 0";
                return -1;
            }
            *key.value = v;
            break;
        case Kind::Nonnegative:
            if (v < 0) {
                reason = "'" + name + "' must be 0 or more";
                return -1;
            }
            *key.value = v;
            break;
        }
    }
    line = 0;
    const int pins[] = {s.estopPin, s.limitPin[0], s.limitPin[1], s.limitPin[2], s.brakePin};
    for (int a = 0; a < 5; a++)
        for (int b = a + 1; b < 5; b++)
            if (pins[a] >= 0 && pins[a] == pins[b]) {
                reason = "pin " + std::to_string(pins[a]) + " is given to two inputs or outputs";
                return -1;
            }
    // Counts the configured switches; one or two are refused, so machineHasSwitches can tell only
    // none from all three.
    const int switches = (s.limitPin[0] >= 0) + (s.limitPin[1] >= 0) + (s.limitPin[2] >= 0);
    if (switches != 0 && switches != 3) {
        reason = "limit switches go on all three winches or on none (limit1_pin, limit2_pin, limit3_pin)";
        return -1;
    }
    for (int i = 0; i < 3; i++) {
        // Rounding comes before the test, so a length of 0.4 becomes 0 and is refused for a
        // configured switch.
        s.limitLength[i] = std::round(s.limitLength[i]);
        if (s.limitPin[i] >= 0 && s.limitLength[i] <= 0) {
            reason = "limit" + std::to_string(i + 1) + "_pin needs limit" + std::to_string(i + 1) +
                     "_length_steps, the cable length at which the switch closes";
            return -1;
        }
    }
    line = 0;  // what follows is of the whole file
    // A jog that is no longer renewed must end within half a second: its
    // renewals are seen missing after 250 ms, which leaves 200 ms to slow down.
    if (s.jogSpeed / s.jogAccel > 0.2) {
        // The default values give 2000 / 15000 = 0.13 s and pass; raising jog_speed alone to 4000
        // gives 0.27 s and is refused.
        reason = "jog_speed / jog_accel must be 0.2 s or less, so that a jog slows to a halt in time";
        return -1;
    }
    // The only write to the caller's settings, reached after every check has passed.
    settings = s;
    return 0;
}
