<?php
// 10 MiB of a repeating pattern, written in 64 KiB pieces.
$piece = str_repeat("0123456789abcdef", 4096);
for ($i = 0; $i < 160; $i++) {
    echo $piece;
    flush();
}
