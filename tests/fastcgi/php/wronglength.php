<?php
// Announces more or fewer bytes than it sends.
$body = "0123456789";
header("Content-Length: " . ($_GET["n"] ?? "4"));
echo $body;
