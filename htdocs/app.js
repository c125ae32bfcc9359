// Operator page of the Tetherix2 cable robot: sends one order at a time to
// the producer scripts under api/, and shows what the controller and the
// simulated board report.
'use strict';

// Robot geometry, in winch steps (one step of cable).
const STEPS_PER_MM = 11111 / 270;
const PI_ROBOT = 3.1415927;
const P_STEPS_PER_DEGREE = 11.11111112;
const TOOL_PIVOT_MM = 373;
const ANCHOR_Z_MM = 340.92841656946536;
const ANCHORS = [
  [-447.5, 258.36425007759476, ANCHOR_Z_MM],
  [0, -516.7284828480499, ANCHOR_Z_MM],
  [447.5, 258.36425007759476, ANCHOR_Z_MM],
].map((a) => a.map((v) => v * STEPS_PER_MM));

const POLL_IDLE_MS = 400;
const POLL_BUSY_MS = 120;
const INT32_MAX = 2147483647;

const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

// The order in progress: null, or {order, phase} with phase "sending",
// "waiting" (command file written, not yet read) or "running".
let busy = null;
// Polls started before this number are too old to end the order in progress.
let pollCounter = 0;
let acceptedAtPoll = -1;
let pollTimer = null;
let sequenceStamp;
let lastOrderDone = null;

function cableLength(anchor, x, y, z) {
  return Math.trunc(Math.hypot(anchor[0] - x, anchor[1] - y, anchor[2] - z));
}

// Half-steps of P1 (follows y) and P2 (follows x) that level the tool at x, y, z.
function toolTargets(x, y, z) {
  const h = STEPS_PER_MM * TOOL_PIVOT_MM - z;
  const deg = (v) => (Math.atan(v / h) * 180) / PI_ROBOT;
  const round = (v) => Math.sign(v) * Math.round(Math.abs(v));
  return [round(deg(y) * P_STEPS_PER_DEGREE), round(deg(x) * P_STEPS_PER_DEGREE)];
}

function showError(text) {
  const box = $('error');
  box.textContent = text;
  box.hidden = !text;
}

function setStatus(text, kind) {
  const s = $('status');
  s.textContent = text;
  s.className = 'status ' + kind;
}

function renderBusy(state) {
  const disabled = busy !== null;
  document.querySelectorAll('button[data-prefix], button[data-order], #upload').forEach((b) => {
    b.disabled = disabled;
  });
  if (busy) {
    const what = { sending: 'sending', waiting: 'waiting for the controller', running: 'running' }[busy.phase];
    setStatus(`Order ${busy.order}: ${what}`, 'busy');
  } else if (state && !state.workdir_ok) {
    setStatus('Controller working directory missing', 'down');
  } else if (state && !state.controller.log_found) {
    setStatus('No output from the controller yet', 'down');
  } else {
    setStatus(lastOrderDone ? `Ready (last order ${lastOrderDone} done)` : 'Ready', 'idle');
  }
}

function stepSize() {
  const chosen = document.querySelector('input[name=step]:checked').value;
  if (chosen !== 'typed') {
    return Number(chosen);
  }
  const text = $('step-value').value.trim();
  if (!/^[0-9]+$/.test(text) || Number(text) < 1 || Number(text) > INT32_MAX) {
    throw new Error(`The typed step size "${text}" is not a whole number from 1 to ${INT32_MAX}.`);
  }
  return Number(text);
}

async function answerOf(response) {
  try {
    return await response.json();
  } catch (e) {
    return { ok: false, error: `the server answered ${response.status} ${response.statusText} without a readable result` };
  }
}

async function sendOrder(order) {
  if (busy) {
    return;
  }
  showError('');
  busy = { order, phase: 'sending' };
  renderBusy(null);
  try {
    const response = await fetch('api/order.php', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'order=' + encodeURIComponent(order),
    });
    const answer = await answerOf(response);
    if (response.ok && answer.ok) {
      busy = { order, phase: 'waiting' };
      acceptedAtPoll = pollCounter;
    } else {
      busy = null;
      const reason = answer.error || `status ${response.status}`;
      showError(response.status === 409
        ? `Order ${order} not sent: ${reason}.`
        : `Order ${order} refused: ${reason}.`);
    }
  } catch (e) {
    busy = null;
    showError(`Order ${order} not sent: the server did not answer (${e.message}).`);
  }
  renderBusy(null);
  schedulePoll(0);
}

function fmt(v) {
  if (typeof v !== 'number' || Number.isNaN(v)) {
    return '?';
  }
  // The simulator reports the effector to a thousandth of a step.
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

function mm(v) {
  return (v / STEPS_PER_MM).toFixed(1);
}

// The pose to draw: the simulated board's record when there is one, else
// what the controller reports on its output.
function poseOf(state) {
  const sim = state.sim;
  if (sim && sim.effector) {
    return {
      source: 'simulated board',
      x: sim.effector.x, y: sim.effector.y, z: sim.effector.z,
      cable: sim.cable, p1: sim.p1, p2: sim.p2, servo: sim.servo,
      enabled: sim.enabled, moves: sim.moves,
    };
  }
  const p = state.controller.pose;
  if (!p) {
    return null;
  }
  const [p1, p2] = toolTargets(p.x, p.y, p.z);
  return {
    source: 'controller output',
    x: p.x, y: p.y, z: p.z,
    cable: ANCHORS.map((a) => cableLength(a, p.x, p.y, p.z)),
    p1, p2, servo: [p.s3, p.s4, p.s5],
  };
}

function setLine(line, x1, y1, x2, y2) {
  line.setAttribute('x1', x1);
  line.setAttribute('y1', y1);
  line.setAttribute('x2', x2);
  line.setAttribute('y2', y2);
}

function drawStatic() {
  const top = $('top-view');
  const side = $('side-view');
  // SVG's y runs downwards: robot y and height are drawn negated.
  top.querySelector('.frame').setAttribute('points', ANCHORS.map((a) => `${a[0]},${-a[1]}`).join(' '));
  const grid = top.querySelector('.grid');
  // Grid lines every 5000 steps (about 121 mm).
  for (let v = -20000; v <= 20000; v += 5000) {
    const a = document.createElementNS(SVG_NS, 'line');
    setLine(a, v, -14500, v, 23500);
    grid.append(a);
    if (v >= -10000) {
      const b = document.createElementNS(SVG_NS, 'line');
      setLine(b, -22000, v, 22000, v);
      grid.append(b);
    }
  }
  for (const [svg, view] of [[top, 'top'], [side, 'side']]) {
    const g = svg.querySelector('.anchors');
    ANCHORS.forEach((a, i) => {
      const c = document.createElementNS(SVG_NS, 'circle');
      const cx = a[0];
      const cy = view === 'top' ? -a[1] : -a[2];
      c.setAttribute('cx', cx);
      c.setAttribute('cy', cy);
      c.setAttribute('r', 600);
      const t = document.createElementNS(SVG_NS, 'text');
      t.setAttribute('x', cx + (i === 2 ? -3200 : 900));
      t.setAttribute('y', view === 'top' && i === 1 ? cy + 700 : cy - 900);
      if (view === 'top' && i === 1) {
        t.setAttribute('x', cx + 1000);
      }
      t.textContent = 'M' + (i + 1);
      g.append(c, t);
    });
  }
  setLine(side.querySelector('.ceiling'), -22000, -ANCHORS[0][2], 22000, -ANCHORS[0][2]);
  setLine(side.querySelector('.floor'), -22000, 0, 22000, 0);
}

function drawRobot(pose) {
  const top = $('top-view');
  const side = $('side-view');
  const tilt = (halfSteps) => ((halfSteps / P_STEPS_PER_DEGREE) * PI_ROBOT) / 180;
  const toolLen = 3500;
  const topCables = top.querySelectorAll('.cables line');
  const sideCables = side.querySelectorAll('.cables line');
  ANCHORS.forEach((a, i) => {
    setLine(topCables[i], a[0], -a[1], pose.x, -pose.y);
    setLine(sideCables[i], a[0], -a[2], pose.x, -pose.z);
  });
  for (const svg of [top, side]) {
    const e = svg.querySelector('.effector');
    e.setAttribute('cx', pose.x);
    e.setAttribute('cy', svg === top ? -pose.y : -pose.z);
  }
  // The tool hangs below the effector, tilted by P2 about y (seen from the
  // side) and by P1 about x (seen from above as its lean along y).
  const a2 = tilt(pose.p2 || 0);
  const a1 = tilt(pose.p1 || 0);
  setLine(side.querySelector('.tool'), pose.x, -pose.z, pose.x + toolLen * Math.sin(a2), -pose.z + toolLen * Math.cos(a2));
  setLine(top.querySelector('.tool'), pose.x, -pose.y,
    pose.x + toolLen * Math.sin(a2), -pose.y - toolLen * Math.sin(a1));
}

function renderState(state) {
  const pose = poseOf(state);
  $('source').textContent = pose ? `from the ${pose.source}` : '';
  if (pose) {
    $('pos-x').textContent = fmt(pose.x);
    $('pos-y').textContent = fmt(pose.y);
    $('pos-z').textContent = fmt(pose.z);
    $('pos-mm').textContent = `${mm(pose.x)}, ${mm(pose.y)}, ${mm(pose.z)} mm`;
    const cable = pose.cable || [];
    [0, 1, 2].forEach((i) => { $(`cable-${i + 1}`).textContent = fmt(cable[i]); });
    $('cable-mm').textContent = cable.length === 3 ? cable.map(mm).join(', ') + ' mm' : '';
    const servo = pose.servo || [];
    [0, 1, 2].forEach((i) => { $(`servo-${i + 3}`).textContent = fmt(servo[i]); });
    $('tool-p1').textContent = fmt(pose.p1);
    $('tool-p2').textContent = fmt(pose.p2);
    const deg = (v) => (v / P_STEPS_PER_DEGREE).toFixed(1);
    $('tool-deg').textContent = `${deg(pose.p1 || 0)}°, ${deg(pose.p2 || 0)}°`;
    $('enabled').textContent = pose.enabled === undefined ? 'unknown' : pose.enabled ? 'energised' : 'released';
    $('moves').textContent = pose.moves === undefined ? '' : `${pose.moves} moves`;
    drawRobot(pose);
  }
  const reported = state.controller.pose;
  $('reported').textContent = reported
    ? `last move to ${reported.x}, ${reported.y}, ${reported.z}; servos ${reported.s3}°, ${reported.s4}°, ${reported.s5}°`
    : state.controller.log_found ? 'no move reported yet' : 'no output yet';
  const log = $('log');
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const text = state.controller.lines.join('\n');
  if (log.textContent !== text) {
    log.textContent = text;
    if (atBottom) {
      log.scrollTop = log.scrollHeight;
    }
  }
}

function schedulePoll(delay) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, delay);
}

async function poll() {
  const started = ++pollCounter;
  try {
    const response = await fetch('api/state.php', { cache: 'no-store' });
    const state = await answerOf(response);
    if (!response.ok || !state.ok) {
      throw new Error(state.error || `status ${response.status}`);
    }
    if (state.pending) {
      if (!busy || busy.phase !== 'sending') {
        busy = { order: state.pending.order, phase: state.pending.executing ? 'running' : 'waiting' };
      }
    } else if (busy && busy.phase !== 'sending' && started > acceptedAtPoll) {
      lastOrderDone = busy.order;
      busy = null;
    }
    renderState(state);
    renderBusy(state);
    if (state.sequence_stamp !== sequenceStamp) {
      sequenceStamp = state.sequence_stamp;
      loadSequence();
    }
  } catch (e) {
    setStatus(`No state from the server (${e.message})`, 'down');
  }
  schedulePoll(busy ? POLL_BUSY_MS : POLL_IDLE_MS);
}

function renderRecords(records) {
  const body = $('records');
  body.replaceChildren();
  records.forEach((r, i) => {
    const tr = document.createElement('tr');
    for (const v of [i + 1, ...r]) {
      const td = document.createElement('td');
      td.textContent = String(v);
      tr.append(td);
    }
    body.append(tr);
  });
  $('records-empty').hidden = records.length > 0;
}

async function loadSequence() {
  try {
    const response = await fetch('api/sequence.php', { cache: 'no-store' });
    const answer = await answerOf(response);
    if (!response.ok || !answer.ok) {
      throw new Error(answer.error || `status ${response.status}`);
    }
    renderRecords(answer.records);
    $('records-empty').textContent = answer.exists ? 'The sequence holds no record.' : 'No sequence stored.';
  } catch (e) {
    showError(`The stored sequence could not be read: ${e.message}.`);
  }
}

async function uploadSequence() {
  const note = $('upload-result');
  const file = $('upload-file').files[0];
  note.className = 'note';
  if (!file) {
    note.className = 'note bad';
    note.textContent = 'Choose a sequence file first.';
    return;
  }
  note.textContent = `Uploading ${file.name}…`;
  try {
    const response = await fetch('api/sequence.php', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: await file.text(),
    });
    const answer = await answerOf(response);
    if (response.ok && answer.ok) {
      note.className = 'note good';
      note.textContent = `Stored ${file.name}: ${answer.records.length} records.`;
      loadSequence();
    } else {
      note.className = 'note bad';
      note.textContent = `Refused ${file.name}: ${answer.error || 'status ' + response.status}`;
      if (answer.problems && answer.problems.length > 1) {
        const list = document.createElement('ul');
        for (const p of answer.problems) {
          const li = document.createElement('li');
          li.textContent = p;
          list.append(li);
        }
        note.append(list);
      }
    }
  } catch (e) {
    note.className = 'note bad';
    note.textContent = `Upload failed: the server did not answer (${e.message}).`;
  }
}

function onOrderButton(event) {
  const button = event.currentTarget;
  if (button.dataset.order) {
    if (button.dataset.order === 'DELETEALL' &&
        !window.confirm('Back up and delete the stored sequence?')) {
      return;
    }
    sendOrder(button.dataset.order);
    return;
  }
  try {
    const n = stepSize() * Number(button.dataset.sign);
    sendOrder(button.dataset.prefix + String(n));
  } catch (e) {
    showError(e.message);
  }
}

function start() {
  drawStatic();
  document.querySelectorAll('button[data-prefix], button[data-order]').forEach((b) => {
    b.addEventListener('click', onOrderButton);
  });
  $('step-value').addEventListener('focus', () => { $('step-typed').checked = true; });
  $('upload').addEventListener('click', uploadSequence);
  poll();
}

start();
