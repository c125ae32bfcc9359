<?php
// The stored move sequence (coordinates.bot in the controller's working
// directory).
//   GET                 200 JSON {"ok", "exists", "text", "records", "problems"}
//   GET ?download=1     200 the file itself, as an attachment
//   POST                replaces the file with the text of the JSON object
//                       {"sequence": "..."} (header X-Tetherix: 1), after
//                       checking that the replay will read it as written
//                       (a record whose last number ends its line without
//                       the semicolon gets it): 200 JSON with the records,
//                       400 with the problems found, 409 while an order is
//                       pending.
require __DIR__ . '/_common.php';

$method = tx_require_method(['GET', 'HEAD', 'POST']);
tx_guard($method === 'POST');
$dir = tx_workdir();
$path = "$dir/" . TX_SEQUENCE_FILE;

if ($method !== 'POST') {
    $text = is_file($path) ? @file_get_contents($path) : '';
    if ($text === false) {
        tx_fail(500, "could not read $path");
    }
    if (isset($_GET['download'])) {
        header('Content-Type: text/plain; charset=us-ascii');
        header('Content-Disposition: attachment; filename="' . TX_SEQUENCE_FILE . '"');
        header('Cache-Control: no-store');
        echo $text;
        exit;
    }
    $checked = tx_sequence_check($text);
    tx_reply(200, ['ok' => true, 'exists' => is_file($path), 'text' => $text,
                   'records' => $checked['records'], 'problems' => $checked['errors']]);
    exit;
}

$uploaded = tx_json_field('sequence');
$checked = tx_sequence_check($uploaded);
if ($checked['errors']) {
    tx_fail(400, 'the sequence was not stored: ' . $checked['errors'][0], ['problems' => $checked['errors']]);
}
$text = $checked['text'];

tx_check_workdir($dir);
// STORE appends to the file and REPLAY reads it: replacing it under a
// running order could lose the stored pose.
if (tx_order_pending($dir)) {
    tx_fail(409, 'the controller is busy with an order; try again when it has finished');
}

$error = tx_replace_sequence($dir, $text);
if ($error !== null) {
    tx_fail(500, $error);
}

tx_reply(200, ['ok' => true, 'records' => $checked['records'], 'completed' => $text !== $uploaded]);
