<?php
// The job library: named move sequences kept beside the controller (in
// jobs/ of its working directory), checked as an upload is, and the backups
// of the stored sequence.
//   GET                          200 JSON {"ok", "jobs": [{name, bytes, modified,
//                                records}], "backups": [{file, time, bytes}],
//                                "limits": {...}}
//   GET ?job=NAME                200 JSON {"ok", "name", "text", "records"}
//   GET ?job=NAME&download=1     the job's file, as an attachment
//   GET ?backup=FILE&download=1  a backup's file, as an attachment
//   POST {"action": ...} (JSON, header X-Tetherix: 1):
//     "save"    name, sequence [, replace]  a new job (or a replaced one)
//     "rename"  name, to
//     "delete"  name
//     "load"    name      the job becomes the stored sequence (the present
//                         one is backed up); REPLAY then plays it
//     "restore" backup    the backup becomes the stored sequence
// Answers 400 for a bad name or sequence, 404 for a job or backup that is
// not there, 409 for a name taken, a full library, or (load, restore) an
// order pending.
require __DIR__ . '/_common.php';

const TX_JOBS_DIR = 'jobs';
const TX_JOB_NAME = '/\A[A-Za-z0-9][A-Za-z0-9._ -]{0,63}\z/';

// Jobs kept at most (TETHERIX_MAX_JOBS, default 200).
function tx_max_jobs(): int
{
    return tx_setting('TETHERIX_MAX_JOBS', 200, 1, 100000);
}

// The path of the job $name; answers 400 for a name that is none.
function tx_job_path(string $dir, string $name): string
{
    if (!preg_match(TX_JOB_NAME, $name) || str_ends_with($name, ' ') || str_contains($name, '..')) {
        tx_fail(400, "the job name \"" . substr($name, 0, 80) . "\" is none: up to 64 letters, digits, "
                   . "blanks, '.', '_' and '-', starting with a letter or digit");
    }
    return "$dir/" . TX_JOBS_DIR . "/$name.bot";
}

function tx_jobs(string $dir): array
{
    $jobs = [];
    foreach (glob("$dir/" . TX_JOBS_DIR . '/*.bot') ?: [] as $path) {
        $name = basename($path, '.bot');
        $text = @file_get_contents($path);
        if (!preg_match(TX_JOB_NAME, $name) || $text === false) {
            continue;
        }
        $jobs[] = ['name' => $name, 'bytes' => strlen($text), 'modified' => (int)@filemtime($path),
                   'records' => count(tx_sequence_check($text)['records'])];
    }
    usort($jobs, fn($a, $b) => strcasecmp($a['name'], $b['name']));
    return $jobs;
}

function tx_backup_path(string $dir, string $file): string
{
    if (!preg_match('/\Acoordinates-[0-9]{1,20}\.bot\z/', $file)) {
        tx_fail(400, 'no such backup name: ' . substr($file, 0, 80));
    }
    $path = "$dir/" . TX_BACKUP_DIR . "/$file";
    if (!is_file($path)) {
        tx_fail(404, "there is no backup $file");
    }
    return $path;
}

function tx_send_file(string $path, string $name): void
{
    $text = @file_get_contents($path);
    if ($text === false) {
        tx_fail(404, "$name is not there");
    }
    header('Content-Type: text/plain; charset=us-ascii');
    header('Content-Disposition: attachment; filename="' . $name . '"');
    header('Cache-Control: no-store');
    echo $text;
    exit;
}

// The JSON object of the request body.
function tx_json_body(): array
{
    $data = json_decode((string)file_get_contents('php://input'), true, 4);
    if (!is_array($data)) {
        tx_fail(400, 'the request body is no JSON object');
    }
    return $data;
}

function tx_string_member(array $data, string $field): string
{
    if (!isset($data[$field]) || !is_string($data[$field])) {
        tx_fail(400, "the JSON member \"$field\" (a string) is missing");
    }
    return $data[$field];
}

$method = tx_require_method(['GET', 'HEAD', 'POST']);
tx_guard($method === 'POST');
$dir = tx_workdir();

if ($method !== 'POST') {
    if (isset($_GET['backup'])) {
        tx_send_file(tx_backup_path($dir, (string)$_GET['backup']), (string)$_GET['backup']);
    }
    if (isset($_GET['job'])) {
        $name = (string)$_GET['job'];
        $path = tx_job_path($dir, $name);
        if (!is_file($path)) {
            tx_fail(404, "there is no job $name");
        }
        if (isset($_GET['download'])) {
            tx_send_file($path, "$name.bot");
        }
        $text = (string)@file_get_contents($path);
        tx_reply(200, ['ok' => true, 'name' => $name, 'text' => $text,
                       'records' => tx_sequence_check($text)['records']]);
        exit;
    }
    [$backups, $backupBytes] = tx_backup_caps();
    tx_reply(200, ['ok' => true, 'jobs' => tx_jobs($dir), 'backups' => tx_backups($dir),
                   'limits' => ['jobs' => tx_max_jobs(), 'backups' => $backups,
                                'backup_bytes' => $backupBytes, 'order_log_bytes' => tx_order_log_cap()]]);
    exit;
}

tx_check_workdir($dir);
$data = tx_json_body();
$action = tx_string_member($data, 'action');
$jobsDir = "$dir/" . TX_JOBS_DIR;

switch ($action) {
    case 'save':
        $name = tx_string_member($data, 'name');
        $path = tx_job_path($dir, $name);
        $checked = tx_sequence_check(tx_string_member($data, 'sequence'));
        if ($checked['errors']) {
            tx_fail(400, "job $name was not saved: " . $checked['errors'][0], ['problems' => $checked['errors']]);
        }
        $exists = is_file($path);
        if ($exists && ($data['replace'] ?? false) !== true) {
            tx_fail(409, "there is a job $name already");
        }
        if (!$exists && count(tx_jobs($dir)) >= tx_max_jobs()) {
            tx_fail(409, 'the library is full (' . tx_max_jobs() . ' jobs); delete one first');
        }
        if (!is_dir($jobsDir) && !@mkdir($jobsDir, 0775)) {
            tx_fail(500, "could not create $jobsDir");
        }
        $tmp = tx_write_temp($jobsDir, "$name.bot", $checked['text']);
        if ($tmp === null || !@rename($tmp, $path)) {
            if ($tmp !== null) {
                @unlink($tmp);
            }
            tx_fail(500, "could not write $path");
        }
        tx_reply(200, ['ok' => true, 'name' => $name, 'records' => count($checked['records'])]);
        break;

    case 'rename':
        $name = tx_string_member($data, 'name');
        $to = tx_string_member($data, 'to');
        $from = tx_job_path($dir, $name);
        $target = tx_job_path($dir, $to);
        if (!is_file($from)) {
            tx_fail(404, "there is no job $name");
        }
        // link() fails instead of replacing a job of the new name.
        if (!@link($from, $target)) {
            tx_fail(is_file($target) ? 409 : 500, is_file($target) ? "there is a job $to already"
                                                                   : "could not rename $name");
        }
        @unlink($from);
        tx_reply(200, ['ok' => true, 'name' => $to]);
        break;

    case 'delete':
        $name = tx_string_member($data, 'name');
        $path = tx_job_path($dir, $name);
        if (!is_file($path)) {
            tx_fail(404, "there is no job $name");
        }
        if (!@unlink($path)) {
            tx_fail(500, "could not delete $path");
        }
        tx_reply(200, ['ok' => true]);
        break;

    case 'load':
    case 'restore':
        if ($action === 'load') {
            $name = tx_string_member($data, 'name');
            $path = tx_job_path($dir, $name);
            if (!is_file($path)) {
                tx_fail(404, "there is no job $name");
            }
        } else {
            $name = tx_string_member($data, 'backup');
            $path = tx_backup_path($dir, $name);
        }
        $checked = tx_sequence_check((string)@file_get_contents($path));
        if ($checked['errors']) {
            tx_fail(400, "$name is not a sound sequence: " . $checked['errors'][0], ['problems' => $checked['errors']]);
        }
        // STORE appends to the file and REPLAY reads it.
        if (tx_order_pending($dir)) {
            tx_fail(409, 'the controller is busy with an order; try again when it has finished');
        }
        $error = tx_replace_sequence($dir, $checked['text']);
        if ($error !== null) {
            tx_fail(500, $error);
        }
        tx_reply(200, ['ok' => true, 'records' => $checked['records']]);
        break;

    default:
        tx_fail(400, "unknown action \"" . substr($action, 0, 40) . "\"; known are save, rename, delete, load and restore");
}
