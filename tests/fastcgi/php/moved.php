<?php
// A redirect whose body comes in two parts: no length is known at its head.
header("Location: /elsewhere", true, 302);
echo "moved ";
flush();
usleep(100000);
echo "here";
