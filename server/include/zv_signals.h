/* zv_signals: orderly exit on SIGHUP, SIGINT and SIGTERM, a report for a
 * crashing thread, and SIGPIPE kept away from the workers.
 *
 * The exit signals are blocked in every thread (zv_signal_init blocks them
 * on the start-up thread and every later thread inherits the mask) and taken
 * synchronously by one thread through zv_signal_wait, so the exit sequence
 * never runs inside an interrupted lock holder. */
#ifndef ZV_SIGNALS_H
#define ZV_SIGNALS_H

/* Installs the handler for SIGSEGV, SIGBUS, SIGHUP, SIGINT and SIGTERM and
 * blocks the three exit signals on the calling thread; the last sigaction
 * result. */
int zv_signal_init(void);
/* Blocks SIGPIPE for the calling thread. */
void zv_signal_thread_sigpipe_safe(void);
/* Waits up to `seconds` for an exit signal or SIGUSR2; runs the exit
 * sequence (and does not return) on an exit signal, starts a reload on
 * SIGUSR2 (zv_reload), and returns 0. */
int zv_signal_wait(int seconds);

#endif
