<?php
// 4 MiB of a repeating pattern, then waits (20 s at most) until the file
// named by "until" exists before its last 4 MiB: a long answer that keeps
// its application connection while its client is stalled.
$piece = str_repeat("0123456789abcdef", 4096);
for ($i = 0; $i < 64; $i++) {
    echo $piece;
    flush();
}
$until = $_GET["until"] ?? "";
for ($i = 0; $i < 400 && !file_exists($until); $i++) {
    usleep(50000);
    clearstatcache();
}
for ($i = 0; $i < 64; $i++) {
    echo $piece;
    flush();
}
