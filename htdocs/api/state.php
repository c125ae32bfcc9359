<?php
// What the page shows: the order in progress, what the controller reports
// (its state file and its standard output, the log file in its working
// directory), the pose it holds and the envelope it keeps, the last orders
// accepted, and on the simulated board the simulator's own record of where
// the robot is. GET; answers 200 with a JSON object.
require __DIR__ . '/_common.php';

tx_require_method(['GET', 'HEAD']);
// The state tells where the robot is and who moved it: not for other sites.
tx_guard(false);

const TX_LOG_TAIL_BYTES = 65536;
const TX_LOG_LINES = 60;
const TX_RECENT_ORDERS = 8;

$dir = tx_workdir();
$state = ['ok' => true, 'workdir_ok' => is_dir($dir) && is_writable($dir), 'time' => microtime(true),
          // who is logged in ("-": no login in front of the page)
          'user' => tx_user()];

$commandPath = "$dir/" . TX_COMMAND_FILE;
$pending = null;
clearstatcache();
if (is_file($commandPath)) {
    $text = @file_get_contents($commandPath, false, null, 0, 1000);
    $mtime = @filemtime($commandPath);
    $pending = ['order' => $text === false ? '' : $text,
                'age_s' => $mtime === false ? 0 : max(0, time() - $mtime)];
}
$running = $pending === null ? tx_order_running($dir) : null;

$logPath = "$dir/" . TX_LOG_FILE;
$log = tx_read_tail($logPath, TX_LOG_TAIL_BYTES);
$controller = ['log_found' => false, 'pose' => null, 'last_order' => null, 'lines' => []];
if ($log !== null) {
    $parsed = tx_parse_log($log);
    $lines = preg_split('/\r\n|\n|\r/', rtrim($log, "\r\n"));
    $controller = ['log_found' => true,
                   'pose' => $parsed['pose'],
                   'last_order' => $parsed['last_order'],
                   'lines' => array_slice($lines, -TX_LOG_LINES),
                   'log_age_s' => max(0, time() - (int)@filemtime($logPath))];
}
if ($running !== null) {
    // A held or resumed order: its command file is gone, the controller
    // still runs it.
    $pending = ['order' => $running, 'age_s' => 0, 'executing' => true,
                'expected_s' => tx_order_error($running) === null ? tx_order_duration($dir, $running) : null];
} elseif ($pending !== null) {
    // The controller echoes the text it read before it executes it.
    $pending['executing'] = $controller['last_order'] === $pending['order']
        && (int)@filemtime($logPath) >= (int)@filemtime($commandPath);
    // How long it should take, for the page's progress bar, from the pose
    // the controller reports: its start while the order waits, the pose
    // reached so far once it runs (the page keeps the first estimate).
    $pending['expected_s'] = tx_order_error($pending['order']) === null
        ? tx_order_duration($dir, $pending['order']) : null;
}
$state['pending'] = $pending;
$state['controller'] = $controller;

// The controller's own report, when it writes one: pose, motion, replay
// progress, the last stop and whether the pose may be wrong.
$ctl = tx_controller_state($dir);
$envelope = tx_envelope($ctl);
$robot = ['reported' => $ctl !== null,
          'pose' => tx_controller_pose($dir, $ctl, $envelope),
          'envelope' => $envelope,
          'max_order_s' => tx_max_order_s()];
if ($ctl !== null) {
    $pid = (int)($ctl['pid'] ?? 0);
    $robot += ['pid' => $pid,
               'alive' => $pid > 0 && file_exists("/proc/$pid"),
               'time' => is_numeric($ctl['time'] ?? null) ? (float)$ctl['time'] : null,
               'energised' => (bool)($ctl['energised'] ?? false),
               'moving' => (bool)($ctl['moving'] ?? false),
               'order' => is_string($ctl['order'] ?? null) ? $ctl['order'] : null,
               'uncertain' => (bool)($ctl['uncertain'] ?? false),
               'replay' => is_array($ctl['replay'] ?? null) ? $ctl['replay'] : null,
               'last_stop' => is_string($ctl['last_stop'] ?? null) ? $ctl['last_stop'] : null,
               'held' => (bool)($ctl['held'] ?? false),
               'model_disagrees' => (bool)($ctl['model_disagrees'] ?? false),
               'counted_pose' => is_array($ctl['counted_pose'] ?? null) ? $ctl['counted_pose'] : null,
               'model_off_steps' => is_numeric($ctl['model_off_steps'] ?? null) ? (float)$ctl['model_off_steps'] : null,
               'order_started' => is_numeric($ctl['order_started'] ?? null) ? (float)$ctl['order_started'] : null,
               'last_order' => is_array($ctl['last_order'] ?? null) ? $ctl['last_order'] : null,
               'uncertain_why' => is_string($ctl['uncertain_why'] ?? null) ? $ctl['uncertain_why'] : null];
    // The machine's inputs, homing, the hold-to-jog and motor power.
    $estop = is_array($ctl['estop'] ?? null) ? $ctl['estop'] : [];
    $robot += ['estop' => ['configured' => (bool)($estop['configured'] ?? false),
                           'input' => (bool)($estop['input'] ?? false),
                           'latched' => (bool)($estop['latched'] ?? false)],
               'switches' => (bool)($ctl['switches'] ?? false),
               'limits' => is_array($ctl['limits'] ?? null) ? array_map('boolval', $ctl['limits']) : [],
               'uncertain_reason' => is_string($ctl['uncertain_reason'] ?? null) ? $ctl['uncertain_reason'] : null,
               'homing' => (bool)($ctl['homing'] ?? false),
               'jog' => is_array($ctl['jog'] ?? null) ? $ctl['jog'] : null,
               'tools_energised' => (bool)($ctl['tools_energised'] ?? true),
               'brake' => is_string($ctl['brake'] ?? null) ? $ctl['brake'] : null];
}
$state['robot'] = $robot;
$state['orders'] = tx_recent_orders($dir, TX_RECENT_ORDERS);

$simPath = getenv('TETHERIX_SIM_STATE');
if ($simPath === false || $simPath === '') {
    $simPath = "$dir/" . TX_SIM_STATE_FILE;
}
$sim = null;
$simText = @file_get_contents($simPath);
if ($simText !== false) {
    $sim = json_decode($simText, true);
}
$state['sim'] = is_array($sim) ? $sim : null;

$sequencePath = "$dir/" . TX_SEQUENCE_FILE;
// Changes whenever STORE, DELETEALL or an upload changes the sequence.
$stat = @stat($sequencePath);
$state['sequence_stamp'] = $stat === false ? null
    : sprintf('%d:%d:%d', $stat['ino'], $stat['size'], $stat['mtime']);

tx_reply(200, $state);
