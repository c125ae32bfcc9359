<?php
// `mb` MiB of a repeating pattern, written in 64 KiB pieces.
$piece = str_repeat("0123456789abcdef", 4096);
$n = 16 * (int) ($_GET["mb"] ?? 1);
for ($i = 0; $i < $n; $i++) {
    echo $piece;
}
