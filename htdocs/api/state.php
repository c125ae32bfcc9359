<?php
// What the page shows: the order in progress, what the controller reports
// on its standard output (the log file in its working directory), and on
// the simulated board the simulator's own record of where the robot is.
// GET; answers 200 with a JSON object.
require __DIR__ . '/_common.php';

tx_require_method(['GET', 'HEAD']);

const TX_LOG_TAIL_BYTES = 65536;
const TX_LOG_LINES = 60;

// The last $bytes of a file, cut to whole lines; null when it is missing.
function tx_read_tail(string $path, int $bytes): ?string
{
    $fh = @fopen($path, 'rb');
    if ($fh === false) {
        return null;
    }
    $size = fstat($fh)['size'];
    $start = max(0, $size - $bytes);
    fseek($fh, $start);
    $text = stream_get_contents($fh);
    fclose($fh);
    if ($text === false) {
        return null;
    }
    if ($start > 0) {
        $nl = strpos($text, "\n");
        $text = $nl === false ? '' : substr($text, $nl + 1);
    }
    return $text;
}

// Follows the controller's messages through the tail of its log: the pose
// of the last move it started and the last order it read.
function tx_parse_log(string $text): array
{
    $pose = null;
    $lastOrder = null;
    foreach (preg_split('/\r\n|\n|\r/', $text) as $line) {
        if (preg_match('/^commandsLine=\'(.*)$/', $line, $m)) {
            $lastOrder = preg_replace('/\'$/', '', $m[1]);
        } elseif (preg_match('/Moving to X=(-?\d+), Y=(-?\d+), Z=(-?\d+), Servo3=(-?\d+), Servo4=(-?\d+), Servo5=(-?\d+)/', $line, $m)) {
            $clamp = fn($v) => max(0, min(180, (int)$v));
            $pose = ['x' => (int)$m[1], 'y' => (int)$m[2], 'z' => (int)$m[3],
                     's3' => $clamp($m[4]), 's4' => $clamp($m[5]), 's5' => $clamp($m[6])];
        } elseif (preg_match('/^M[123] moved/', $line)) {
            // A winch jog makes the present place the new origin.
            if ($pose !== null) {
                $pose['x'] = $pose['y'] = $pose['z'] = 0;
            }
        }
    }
    return ['pose' => $pose, 'last_order' => $lastOrder];
}

$dir = tx_workdir();
$state = ['ok' => true, 'workdir_ok' => is_dir($dir) && is_writable($dir)];

$commandPath = "$dir/" . TX_COMMAND_FILE;
$pending = null;
clearstatcache();
if (is_file($commandPath)) {
    $text = @file_get_contents($commandPath, false, null, 0, 1000);
    $mtime = @filemtime($commandPath);
    $pending = ['order' => $text === false ? '' : $text,
                'age_s' => $mtime === false ? 0 : max(0, time() - $mtime)];
}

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
if ($pending !== null) {
    // The controller echoes the text it read before it executes it.
    $pending['executing'] = $controller['last_order'] === $pending['order']
        && (int)@filemtime($logPath) >= (int)@filemtime($commandPath);
}
$state['pending'] = $pending;
$state['controller'] = $controller;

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
