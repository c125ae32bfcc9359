<?php
// 30 cookies and 100 more header lines.
for ($i = 0; $i < 30; $i++) {
    setcookie("c$i", "v$i");
}
for ($i = 0; $i < 100; $i++) {
    header("X-Line-$i: " . str_repeat("x", 40));
}
echo "cookies";
