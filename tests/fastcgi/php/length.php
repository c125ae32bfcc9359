<?php
$body = "exactly twenty bytes";
header("Content-Length: " . strlen($body));
echo $body;
