// Real pins through libmraa, present only in builds that found the library.
// Each call returns the library's own result code (0 for success).
#pragma once

namespace tetherixBoard {

void* hwGpioInit(int pin);  // NULL on failure
int hwGpioDirOut(void* gpio);
int hwGpioDirIn(void* gpio);
int hwGpioRead(void* gpio);  // 0 or 1, -1 on failure
int hwGpioUseMmaped(void* gpio, int on);
int hwGpioWrite(void* gpio, int level);
void hwResultPrint(int result);
void* hwPwmInit(int pin);  // NULL on failure
int hwPwmEnable(void* pwm, int on);
int hwPwmPeriodMs(void* pwm, int milliseconds);
int hwPwmPulsewidthUs(void* pwm, int microseconds);

} // namespace tetherixBoard
