<?php
header("Location: /elsewhere?from=redirect", true, 303);
header("X-Extra: one");
echo "see other\n";
