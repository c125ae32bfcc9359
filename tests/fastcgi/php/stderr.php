<?php
error_log("note from the script");
echo "ok";
