<?php
// The hold-to-jog on the producer's side: the renewal file that keeps a
// jog running, and the end of a jog.

// Sets the renewal file's modification time to now (creating it). Returns
// false when it cannot be written.
function tx_jog_renew(string $dir): bool
{
    $path = "$dir/" . TX_JOG_ALIVE_FILE;
    $mask = umask(0027);
    $ok = @touch($path);
    umask($mask);
    return $ok;
}

// The text of the command file when it holds a jog order, else null.
function tx_jog_pending(string $dir): ?string
{
    $text = @file_get_contents("$dir/" . TX_COMMAND_FILE, false, null, 0, 64);
    return ($text !== false && strncmp($text, 'JOG,', 4) === 0) ? $text : null;
}

// Ends a jog: the renewal file goes (the controller notices within some
// 10 ms) and JOGSTOP takes the jog order's place. An order other than a jog
// is never replaced.
function tx_jog_stop(string $dir): void
{
    @unlink("$dir/" . TX_JOG_ALIVE_FILE);
    if (tx_jog_pending($dir) === null) {
        return;
    }
    $tmp = tx_write_temp($dir, TX_COMMAND_FILE, TX_JOGSTOP);
    if ($tmp !== null && (tx_jog_pending($dir) === null || !@rename($tmp, "$dir/" . TX_COMMAND_FILE))) {
        @unlink($tmp);
    }
}
