"""Shared pieces of the controller's safe-motion tests: the controller
fixture of test_tetherix with the files of the controller's own state."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_tetherix import COMMAND, HOME, SEQUENCE, STEP, TETHERIX, Controller, wait_for, write_file  # noqa: E402,F401

STATE = "TetherixState.json"
STOPPED = re.compile(r"^Stopped at X=(-?\d+), Y=(-?\d+), Z=(-?\d+), "
                     r"length1=(\d+), length2=(\d+), length3=(\d+)(.*)$", re.M)
STATE_KEYS = {"pid", "time", "pose", "energised", "moving", "order", "uncertain", "replay",
              "last_stop", "envelope", "counted_pose", "model_off_steps", "model_disagrees", "cable_drift",
              "tool_drift", "tool_range", "held",
              "order_started", "last_order", "uncertain_why",
              "estop", "switches", "limits", "uncertain_reason", "homing", "jog",
              "tools_energised", "brake"}
ENVELOPE_KEYS = {"anchors", "anchor_z", "margin", "top_margin", "z_max", "z_min", "cable_min",
                 "cable_max", "steps_per_mm"}


class Bot(Controller):
    """A controller with the helpers the safe-motion tests need."""

    def controller_state(self):
        with open(self.path(STATE)) as f:
            return json.load(f)

    def wait_line(self, pattern, timeout=30.0, after=0):
        """Waits for a line matching the regular expression; returns its match."""
        rx = re.compile(pattern, re.M)

        def found():
            if self.proc.poll() is not None and not rx.search(self.output(), after):
                raise AssertionError("controller ended: %r" % self.output()[-500:])
            return rx.search(self.output(), after)
        return wait_for(found, timeout, what=pattern)

    def wait_started(self, timeout=30.0):
        """Waits for the command loop (the self-test takes 6 s at speed 1)."""
        wait_for(lambda: self.output().count("uTimeNow=") == 2, timeout, what="start-up")
        self.wait_idle()

    def step_changes(self):
        return sum(1 for _, p, _ in self.trace() if p in STEP.values())
