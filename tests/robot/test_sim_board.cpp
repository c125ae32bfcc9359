// The simulated board's decoding: trilateration, coil sequences, step
// pulses and servo pulse widths; and the board's pause.
#include "board.h"
#include "sim.h"
#include "trilateration.h"

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tetherixBoard;

namespace {

double distance(const double a[3], const double b[3])
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// Writes one half-step as the controller does: coils A, B, C, D one by one,
// then time goes on.
void halfStep(SimDecoder& sim, int motor, int phase)
{
    static const int table[8][4] = {{1, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
                                    {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1}};
    for (int k = 0; k < 4; k++)
        simDecoderWrite(sim, SIM_COIL_PIN[motor][k], table[phase][k]);
    simDecoderSettle(sim);
}

} // namespace

TEST(robotSimGeometry, AnchorsAndHomeLengthInSteps)
{
    const SimGeometry g = simGeometry();
    EXPECT_NEAR(g.anchor[0][0], -18415.453704, 1e-5);
    EXPECT_NEAR(g.anchor[0][1], 10632.167343, 1e-5);
    EXPECT_NEAR(g.anchor[1][1], -21264.333974, 1e-5);
    EXPECT_NEAR(g.anchor[2][2], 14029.835691, 1e-5);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(g.homeLength[i], 25475.0);
        EXPECT_GE(g.homeFraction[i], 0.0);
        EXPECT_LT(g.homeFraction[i], 1.0);
    }
}

TEST(robotSimTrilaterate, FindsThePointBelowTheAnchors)
{
    const SimGeometry g = simGeometry();
    const double points[][3] = {{0, 0, 0}, {1000, 0, 0}, {-250, 300, -1000}, {5000, -7000, 9000}};
    for (const auto& p : points) {
        double length[3], at[3];
        for (int i = 0; i < 3; i++)
            length[i] = distance(g.anchor[i], p);
        ASSERT_TRUE(trilaterate(g.anchor, length, at));
        EXPECT_NEAR(at[0], p[0], 1e-6);
        EXPECT_NEAR(at[1], p[1], 1e-6);
        EXPECT_NEAR(at[2], p[2], 1e-6);
    }
    // Anchors in another order and at different heights.
    const double tilted[3][3] = {{100, 0, 900}, {-50, 80, 1000}, {-50, -80, 950}};
    const double p[3] = {10, 20, -300};
    double length[3], at[3];
    for (int i = 0; i < 3; i++)
        length[i] = distance(tilted[i], p);
    ASSERT_TRUE(trilaterate(tilted, length, at));
    EXPECT_NEAR(distance(at, p), 0.0, 1e-6);
}

TEST(robotSimTrilaterate, RefusesCablesThatCannotMeet)
{
    const SimGeometry g = simGeometry();
    const double tooShort[3] = {100, 100, 100};
    double at[3] = {7, 7, 7};
    EXPECT_FALSE(trilaterate(g.anchor, tooShort, at));
    EXPECT_EQ(at[0], 7);
}

TEST(robotSimDecoder, WinchStepsCountOnRisingEdgesWhileEnabled)
{
    const SimGeometry g = simGeometry();
    SimDecoder sim;
    simDecoderInit(sim, g);
    simDecoderWrite(sim, SIM_WINCH_STEP[0], 1);  // disabled: ignored
    simDecoderWrite(sim, SIM_WINCH_STEP[0], 0);
    EXPECT_EQ(sim.cable[0], 25475);
    simDecoderWrite(sim, SIM_ENABLE_PIN, 1);
    for (int i = 0; i < 3; i++) {  // lengthen (direction 0), first write to the step pin
        simDecoderWrite(sim, SIM_WINCH_STEP[1], 1);
        simDecoderWrite(sim, SIM_WINCH_STEP[1], 1);  // no edge
        simDecoderWrite(sim, SIM_WINCH_STEP[1], 0);
    }
    simDecoderWrite(sim, SIM_WINCH_DIR[2], 1);
    for (int i = 0; i < 5; i++) {
        simDecoderWrite(sim, SIM_WINCH_STEP[2], 1);
        simDecoderWrite(sim, SIM_WINCH_STEP[2], 0);
    }
    EXPECT_EQ(sim.cable[0], 25475);
    EXPECT_EQ(sim.cable[1], 25478);
    EXPECT_EQ(sim.cable[2], 25470);
}

TEST(robotSimDecoder, CoilSequencesDecodeToHalfSteps)
{
    EXPECT_EQ(simCoilPhase(0, 0, 0, 0), -1);
    EXPECT_EQ(simCoilPhase(1, 0, 0, 1), 7);
    EXPECT_EQ(simCoilPhase(1, 1, 0, 0), -1);

    SimDecoder sim;
    simDecoderInit(sim, simGeometry());
    // From rest at phase 0: 20 forward wrapping past 7, then 27 back.
    int phase = 0;
    for (int i = 0; i < 20; i++)
        halfStep(sim, 0, phase = (phase + 1) % 8);
    EXPECT_EQ(sim.halfSteps[0], 20);
    for (int i = 0; i < 27; i++)
        halfStep(sim, 0, phase = (phase + 7) % 8);
    EXPECT_EQ(sim.halfSteps[0], -7);
    EXPECT_EQ(sim.halfSteps[1], 0);
    // Backwards from rest: phase 7 first.
    halfStep(sim, 1, 7);
    EXPECT_EQ(sim.halfSteps[1], -1);
    // Switching the coils off one by one moves nothing, whatever patterns
    // pass by on the way.
    for (int k = 0; k < 4; k++)
        simDecoderWrite(sim, SIM_COIL_PIN[0][k], 0);
    simDecoderSettle(sim);
    EXPECT_EQ(sim.halfSteps[0], -7);
    halfStep(sim, 0, 3);
    EXPECT_EQ(sim.halfSteps[0], -7 + 2);  // the rotor was still at phase 1
}

TEST(robotSimServoAngle, InvertsThePulseWidthOfEveryAngle)
{
    for (int angle = 0; angle <= 180; angle++) {
        EXPECT_EQ(simServoAngle(3, angle * 1000 / 90 + 500), angle);
        EXPECT_EQ(simServoAngle(5, angle * 1000 / 90 + 500), angle);
        EXPECT_EQ(simServoAngle(4, (angle + 30) * 1000 / 90 + 500), angle);
    }
    EXPECT_EQ(simServoAngle(4, 833), 0);
    EXPECT_EQ(simServoAngle(4, 2833), 180);
}

TEST(robotBoardPause, LongPauseAtHighSpeedStillWaits)
{
    // The longest pause of a replay record (2^31 - 1 s) stretched five times
    // is more nanoseconds than 64 bits hold; it must wait, not return at once.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TETHERIX_BOARD", "sim", 1);
        setenv("TETHERIX_SIM_SPEED", "5", 1);
        unsetenv("TETHERIX_SIM_STATE");
        unsetenv("TETHERIX_SIM_TRACE");
        boardPause(int64_t(INT32_MAX) * 1000000);
        _exit(0);
    }
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the pause ended at once";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

namespace {

double secondsOf(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

TEST(robotBoardPause, FastTicksStillSleepTheirShare)
{
    // Ticks too short for the spin window (step pulses, the pause of a fast
    // tick), and pauses shorter than a long spin window, must still sleep
    // part of their time, else the kernel takes the CPU from a real-time
    // thread for tens of milliseconds to run the other tasks: over 0.3 s
    // of them the thread is awake at most 85% of the time (a quarter is
    // asked). Each case in a child: the board is one.
    struct Case {
        int64_t spinUs;
        std::vector<int64_t> pausesUs;
    };
    const Case cases[] = {
        {BOARD_SPIN_US, {50, 100}}, {BOARD_SPIN_US, {50, 50, 50, 100}}, {BOARD_SPIN_US, {50}},
        {BOARD_SPIN_US, {100}},     {BOARD_SPIN_US, {300}},             {1000000, {300000}},
    };
    for (const Case& c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TETHERIX_BOARD", "sim", 1);
            setenv("TETHERIX_SIM_SPEED", "1", 1);
            unsetenv("TETHERIX_SIM_STATE");
            unsetenv("TETHERIX_SIM_TRACE");
            boardSetSpin(c.spinUs);
            boardPause(1);
            const double wall0 = secondsOf(CLOCK_MONOTONIC), cpu0 = secondsOf(CLOCK_THREAD_CPUTIME_ID);
            while (secondsOf(CLOCK_MONOTONIC) - wall0 < 0.3)
                for (int64_t us : c.pausesUs)
                    boardPause(us);
            const double awake = (secondsOf(CLOCK_THREAD_CPUTIME_ID) - cpu0) / (secondsOf(CLOCK_MONOTONIC) - wall0);
            _exit(awake <= 0.85 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "pauses of " << c.pausesUs[0] << " us ... with a spin window of "
                                          << c.spinUs << " us kept the CPU busy";
    }
}

TEST(robotBoardInputs, InputsFileIsReadAgainWhenItChanges)
{
    // In a child: the board is set up once per process from its environment.
    char path[] = "/tmp/tetherix-inputs-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto put = [&](const char* text) {
        const std::string tmp = std::string(path) + ".new";
        FILE* f = fopen(tmp.c_str(), "w");
        fputs(text, f);
        fclose(f);
        rename(tmp.c_str(), path);
        usleep(5000);  // longer than the board waits between looks at the file
    };
    put("estop 1\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TETHERIX_BOARD", "sim", 1);
        setenv("TETHERIX_SIM_SPEED", "0", 1);
        setenv("TETHERIX_SIM_INPUTS", path, 1);
        unsetenv("TETHERIX_SIM_STATE");
        unsetenv("TETHERIX_SIM_TRACE");
        mraa_gpio_context estop = mraa_gpio_init(SIM_ESTOP_PIN);
        mraa_gpio_context limit = mraa_gpio_init(SIM_LIMIT_PIN[0]);
        int failed = 0;
        if (mraa_gpio_dir(estop, MRAA_GPIO_IN) != MRAA_SUCCESS || mraa_gpio_read(estop) != 1)
            failed |= 1;
        put("estop 0\nlimit1 30000\n");  // home length 25475: closed
        if (mraa_gpio_read(estop) != 0 || mraa_gpio_read(limit) != 1)
            failed |= 2;
        put("estop 1\nlimit1 20000\n");
        if (mraa_gpio_read(estop) != 1 || mraa_gpio_read(limit) != 0)
            failed |= 4;
        put("estop 7\n");  // faulty: the inputs stay as they were
        if (mraa_gpio_read(estop) != 1)
            failed |= 8;
        unlink(path);  // gone: every input released
        usleep(5000);
        if (mraa_gpio_read(estop) != 0 || mraa_gpio_read(nullptr) != -1)
            failed |= 16;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
}

namespace {

int pauseAsks = 0;
bool interruptAtThirdAsk() { return ++pauseAsks >= 3; }

} // namespace

TEST(robotBoardPause, InterruptedPauseEndsEarlyAndSaysWhatIsLeft)
{
    // A pause of ten seconds asked whether to end: it ends at the third ask
    // (the pause sleeps in pieces of a millisecond) and keeps the rest for
    // later; at speed 0 nothing waits and nothing is left.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TETHERIX_BOARD", "sim", 1);
        setenv("TETHERIX_SIM_SPEED", "1", 1);
        unsetenv("TETHERIX_SIM_STATE");
        unsetenv("TETHERIX_SIM_TRACE");
        const int64_t left = boardPause(10000000, interruptAtThirdAsk);
        _exit(pauseAsks == 3 && left > 9000000 && left < 10000000 ? 0 : 1);
    }
    int status = 0;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; i++)
        usleep(10000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the interrupted pause did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "asked a wrong number of times or left a wrong remainder";

    const pid_t fast = fork();
    ASSERT_GE(fast, 0);
    if (fast == 0) {
        setenv("TETHERIX_BOARD", "sim", 1);
        setenv("TETHERIX_SIM_SPEED", "0", 1);
        unsetenv("TETHERIX_SIM_STATE");
        unsetenv("TETHERIX_SIM_TRACE");
        _exit(boardPause(10000000, interruptAtThirdAsk) == 0 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(fast, &status, 0), fast);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
