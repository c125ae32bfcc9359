// The board layer beneath the controller: the pin calls the controller makes
// (named as the board's GPIO/PWM library names them), the one pause through
// which every wait of the controller goes, and the mark of a finished move.
//
// Two boards stand behind these calls, chosen by TETHERIX_BOARD when the
// first call is made: "mraa" (real pins through libmraa, when the build has
// it) and "sim" (the simulated board of sim.h, the default without libmraa).
#pragma once

#include <cstdint>

namespace tetherixBoard {

// Result of a pin call; on real pins the library's own code is carried
// through unchanged, so values beyond these enumerators occur.
enum mraa_result_t : int {
    MRAA_SUCCESS = 0,
    MRAA_ERROR_INVALID_PARAMETER = 1,
    MRAA_ERROR_INVALID_HANDLE = 2,
    MRAA_ERROR_NO_RESOURCES = 3,
    MRAA_ERROR_UNSPECIFIED = 99,
};

enum mraa_gpio_dir_t : int {
    MRAA_GPIO_OUT = 0,
    MRAA_GPIO_IN = 1,
};

struct BoardGpio;
struct BoardPwm;
typedef BoardGpio* mraa_gpio_context;
typedef BoardPwm* mraa_pwm_context;

// Opens a GPIO pin (board numbering); NULL when the pin cannot be opened.
mraa_gpio_context mraa_gpio_init(int pin);
mraa_result_t mraa_gpio_dir(mraa_gpio_context gpio, mraa_gpio_dir_t dir);
// on: 1 switches the pin to memory-mapped (fast) writes.
mraa_result_t mraa_gpio_use_mmaped(mraa_gpio_context gpio, int on);
// level: 0 or 1.
mraa_result_t mraa_gpio_write(mraa_gpio_context gpio, int level);
// Level of an input pin: 0 or 1, or -1 when it cannot be read.
int mraa_gpio_read(mraa_gpio_context gpio);
// Prints a result as text on standard error.
void mraa_result_print(mraa_result_t result);

// Opens a PWM output (board numbering); NULL when it cannot be opened.
mraa_pwm_context mraa_pwm_init(int pin);
mraa_result_t mraa_pwm_enable(mraa_pwm_context pwm, int on);
mraa_result_t mraa_pwm_period_ms(mraa_pwm_context pwm, int milliseconds);
mraa_result_t mraa_pwm_pulsewidth_us(mraa_pwm_context pwm, int microseconds);

// Holds the pins for the given number of microseconds (0 or less: returns
// at once), on the simulated board stretched by its speed. The time counts
// from the last pin change, or from the actual end of the previous pause
// when no pin changed since: never less than asked, whatever earlier pauses
// overran, and the work between a pin write and the pause is not added.
// Sleeps towards one absolute deadline and waits out the last stretch (the
// spin window, boardSetSpin) awake: a sleeping thread wakes up late, by
// tens of microseconds on a quiet board and by milliseconds on a busy
// virtual machine, and a step must not; a quarter of the pause at least is
// slept, so that the other tasks of its CPU get their turn. `interrupted`,
// when given, is asked at least every millisecond while the pause sleeps
// and at every turn while it waits awake; the pause ends as soon as it
// returns true.
// Returns the microseconds of the pause left when it was interrupted (more
// than 0), else 0.
int64_t boardPause(int64_t microseconds, bool (*interrupted)() = nullptr);

// A pause that only sleeps, for waits that no step is timed by (a motion
// held at rest): it never keeps a core busy. Counts as boardPause does.
void boardRest(int64_t microseconds);

// The spin window of boardPause, microseconds of real time (0: pauses only
// sleep; default BOARD_SPIN_US). It should exceed the board's worst wake-up
// from a sleep; a core is kept busy for it in every pause of a motion.
constexpr int64_t BOARD_SPIN_US = 2000;
void boardSetSpin(int64_t microseconds);

// Factor by which the board stretches a pause: 1 on real pins, the speed on
// the simulated board (0 when it does not wait at all).
double boardPauseStretch();

// Marks the end of a coordinated move (the simulator counts and records it).
void boardMoveFinished();

// True on the simulated board, whose pins cost nothing to read.
bool boardSimulated();

// Brings what the board shows outside (the simulator's state file) up to
// date; the controller calls it before it waits for the next command.
void boardSync();

} // namespace tetherixBoard
