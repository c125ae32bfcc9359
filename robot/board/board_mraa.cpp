// Forwarding of the board calls to libmraa (built only when it is installed).
#include "board_mraa.h"

#include <mraa/common.h>
#include <mraa/gpio.h>
#include <mraa/pwm.h>

namespace tetherixBoard {

// Hands libmraa's contexts out as void* and its result codes as int, so callers need none of its
// types. The unqualified names reach the library only while board.h stays out of this file, since
// its same-named declarations in this namespace would be found first.
void* hwGpioInit(int pin) { return mraa_gpio_init(pin); }
int hwGpioDirOut(void* gpio) { return mraa_gpio_dir(static_cast<mraa_gpio_context>(gpio), MRAA_GPIO_OUT); }
int hwGpioDirIn(void* gpio) { return mraa_gpio_dir(static_cast<mraa_gpio_context>(gpio), MRAA_GPIO_IN); }
int hwGpioRead(void* gpio) { return mraa_gpio_read(static_cast<mraa_gpio_context>(gpio)); }
int hwGpioUseMmaped(void* gpio, int on)
{
    // Any nonzero value becomes 1, so 2 or -1 also asks for mapped writes.
    return mraa_gpio_use_mmaped(static_cast<mraa_gpio_context>(gpio), on ? 1 : 0);
}
int hwGpioWrite(void* gpio, int level) { return mraa_gpio_write(static_cast<mraa_gpio_context>(gpio), level); }
void hwResultPrint(int result) { mraa_result_print(static_cast<mraa_result_t>(result)); }
void* hwPwmInit(int pin) { return mraa_pwm_init(pin); }
int hwPwmEnable(void* pwm, int on) { return mraa_pwm_enable(static_cast<mraa_pwm_context>(pwm), on); }
int hwPwmPeriodMs(void* pwm, int milliseconds)
{
    return mraa_pwm_period_ms(static_cast<mraa_pwm_context>(pwm), milliseconds);
}
int hwPwmPulsewidthUs(void* pwm, int microseconds)
{
    // Width is in microseconds, the period in milliseconds: a 20 ms period equals 20000 here.
    return mraa_pwm_pulsewidth_us(static_cast<mraa_pwm_context>(pwm), microseconds);
}

} // namespace tetherixBoard
