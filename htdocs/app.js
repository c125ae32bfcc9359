// Operator page of the Tetherix2 cable robot: sends one order at a time to
// the producer scripts under api/ (and Stop at any time), and shows what the
// controller and the simulated board report.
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
// Shown values are greyed when no fresh state arrived for this long.
const STALE_MS = 3000;
const INT32_MAX = 2147483647;
// What the scripts require of a changing request: a JSON body and this
// header, which a form or a cross-site request cannot send unasked.
const JSON_HEADERS = { 'Content-Type': 'application/json', 'X-Tetherix': '1' };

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
// The last state received and when.
let lastState = null;
let lastStateAt = 0;
let stopping = false;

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
  document.querySelectorAll('button[data-prefix], button[data-order], #upload, #goto-send').forEach((b) => {
    b.disabled = disabled;
  });
  if (busy) {
    const held = busy.phase === 'running' && state && state.robot && state.robot.held;
    const what = held ? 'held'
      : { sending: 'sending', waiting: 'waiting for the controller', running: 'running' }[busy.phase];
    setStatus(`Order ${busy.order}: ${what}`, 'busy');
  } else if (stopping) {
    setStatus('Stopping', 'busy');
  } else if (state && !state.workdir_ok) {
    setStatus('Controller working directory missing', 'down');
  } else if (state && !state.controller.log_found) {
    setStatus('No output from the controller yet', 'down');
  } else {
    setStatus(readyText(state), 'idle');
  }
}

// Null when the controller may take the order from the pose it reports,
// else why not, in words. The scripts check the same and more (the time an
// order takes); this tells the operator before anything is sent.
function refusalOf(order, state) {
  if (!state || !state.robot) {
    return null;
  }
  const { pose, envelope: env } = state.robot;
  const m = /^([A-Za-z0-9]+),([+-]?[0-9]+)$/.exec(order);
  const goto = /^GOTO,([+-]?[0-9]+),([+-]?[0-9]+),([+-]?[0-9]+)$/.exec(order);
  if (goto) {
    const [x, y, z] = goto.slice(1).map(Number);
    return envelopeError(env, x, y, z, `x ${x}, y ${y}, z ${z}`);
  }
  if (order === 'INIT') {
    return envelopeError(env, 0, 0, 0, 'the origin');
  }
  if (!m) {
    return null;
  }
  const n = Number(m[2]);
  const key = m[1];
  if (key === 'X' || key === 'Y' || key === 'Z') {
    const t = [pose.x, pose.y, pose.z];
    t['XYZ'.indexOf(key)] += n;
    return envelopeError(env, t[0], t[1], t[2], `x ${t[0]}, y ${t[1]}, z ${t[2]}`);
  }
  if (/^Servo[345]$/.test(key)) {
    const i = Number(key[5]) - 3;
    const target = pose.servo[i] + n;
    if (target < 0 || target > 180) {
      return `servo ${i + 3} would go from ${pose.servo[i]} to ${target} degrees; servos turn from 0 to 180 degrees`;
    }
  }
  if (/^M[123]$/.test(key)) {
    const i = Number(key[1]) - 1;
    const reached = pose.cable[i] + n;
    if (reached < env.cable_min || reached > env.cable_max) {
      return `cable ${i + 1} would be ${Math.round(reached)} steps long, outside ` +
        `${Math.round(env.cable_min)}..${Math.round(env.cable_max)}`;
    }
  }
  return null;
}

// Signed distances of (x, y) from the three edges of the anchors' triangle,
// positive inside.
function edgeDistances(env, x, y) {
  const a = env.anchors;
  return [0, 1, 2].map((i) => {
    const p = a[i];
    const q = a[(i + 1) % 3];
    const r = a[(i + 2) % 3];
    const ex = q[0] - p[0];
    const ey = q[1] - p[1];
    const side = ex * (r[1] - p[1]) - ey * (r[0] - p[0]) >= 0 ? 1 : -1;
    return (side * (ex * (y - p[1]) - ey * (x - p[0]))) / Math.hypot(ex, ey);
  });
}

function envelopeError(env, x, y, z, what) {
  const out = (why) => `the target ${what} is outside the working envelope: ${why}`;
  const d = edgeDistances(env, x, y);
  for (let i = 0; i < 3; i++) {
    if (d[i] < env.margin) {
      const edge = `M${i + 1}-M${((i + 1) % 3) + 1}`;
      return out(d[i] < 0 ? `it lies outside the anchors' triangle (beyond the edge ${edge})`
        : `it lies ${Math.round(d[i])} steps from the edge ${edge}; the margin is ${Math.round(env.margin)} steps`);
    }
  }
  if (z > env.z_max) {
    return out(`z ${z} is above the top limit ${Math.round(env.z_max)} steps`);
  }
  if (z < env.z_min) {
    return out(`z ${z} is below the floor ${Math.round(env.z_min)} steps`);
  }
  for (let i = 0; i < 3; i++) {
    const a = env.anchors[i];
    const c = Math.trunc(Math.hypot(a[0] - x, a[1] - y, env.anchor_z - z));
    if (c < env.cable_min || c > env.cable_max) {
      return out(`cable ${i + 1} would be ${c} steps long`);
    }
  }
  return null;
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

async function post(url, data) {
  return fetch(url, { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(data) });
}

async function sendOrder(order) {
  if (busy) {
    return;
  }
  const refusal = refusalOf(order, lastState);
  if (refusal) {
    showError(`Order ${order} not sent: ${refusal}.`);
    return;
  }
  if (!loggedIn) {
    showRelogin();
    return;
  }
  showError('');
  busy = { order, phase: 'sending' };
  renderBusy(null);
  try {
    const response = await post('api/order.php', { order });
    const answer = await answerOf(response);
    if (response.ok && answer.ok) {
      busy = { order, phase: 'waiting' };
      acceptedAtPoll = pollCounter;
    } else if (response.status === 401) {
      busy = null;
      showRelogin();
      showError(`Order ${order} not sent: the login has ended; log in again and send it once more.`);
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

// Stop goes out at once, whatever waits or runs: it replaces a waiting
// order, and the controller sees it in the middle of a move.
async function sendStop() {
  stopping = true;
  renderBusy(lastState);
  try {
    const response = await post('api/order.php', { order: 'STOP' });
    const answer = await answerOf(response);
    if (!response.ok || !answer.ok) {
      stopping = false;
      if (response.status === 401) {
        showRelogin();
      }
      showError(`Stop was refused: ${answer.error || 'status ' + response.status}. Switch the robot off if it still moves.`);
    } else {
      acceptedAtPoll = pollCounter;
      busy = { order: 'STOP', phase: 'waiting' };
    }
  } catch (e) {
    stopping = false;
    showError(`Stop could not be sent: the server did not answer (${e.message}). Switch the robot off if it still moves.`);
  }
  renderBusy(lastState);
  schedulePoll(0);
}

// Hold and Resume go out at any time, like Stop: Hold brings the motion to
// rest within its stopping distance and holds it there, Resume lets it go
// on to the same target. The button shows what the controller reports.
let holdShown = false;
async function sendHoldOrResume() {
  const order = holdShown ? 'RESUME' : 'HOLD';
  try {
    const response = await post('api/order.php', { order });
    const answer = await answerOf(response);
    if (!response.ok || !answer.ok) {
      showError(`${order} was refused: ${answer.error || 'status ' + response.status}.`);
    }
  } catch (e) {
    showError(`${order} could not be sent: the server did not answer (${e.message}).`);
  }
  schedulePoll(0);
}

function renderHold(state) {
  const robot = (state && state.robot) || {};
  holdShown = !!robot.held;
  const button = $('hold');
  button.textContent = holdShown ? 'Resume' : 'Hold';
  button.classList.toggle('held', holdShown);
  const box = $('disagree');
  if (robot.model_disagrees && robot.counted_pose) {
    const c = robot.counted_pose;
    box.textContent = `The counted cables hold the effector at ${Math.round(c.x)}, ${Math.round(c.y)}, ` +
      `${Math.round(c.z)}, ${Math.round(robot.model_off_steps || 0)} steps from the pose the controller ` +
      'assumes (after winch jogs); moves are checked against the counted place.';
    box.hidden = false;
  } else {
    box.hidden = true;
  }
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

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The pose to draw: the simulated board's record of the effector when it
// has one, else the pose the controller reports (its state file, else its
// output, else the home pose it assumes at start-up).
function poseOf(state) {
  const sim = state.sim;
  if (sim && sim.effector && finite(sim.effector.x) && finite(sim.effector.y) && finite(sim.effector.z)) {
    return {
      source: 'simulated board',
      x: sim.effector.x, y: sim.effector.y, z: sim.effector.z,
      cable: Array.isArray(sim.cable) ? sim.cable : [], p1: sim.p1, p2: sim.p2,
      servo: Array.isArray(sim.servo) ? sim.servo : [],
      enabled: sim.enabled, moves: sim.moves,
    };
  }
  const p = state.robot && state.robot.pose;
  if (!p) {
    return null;
  }
  const source = { state: 'controller\'s report', log: 'controller output', home: 'controller (home pose assumed at start-up)' };
  return {
    source: source[p.source] || 'controller',
    x: p.x, y: p.y, z: p.z, cable: p.cable, p1: p.p1, p2: p.p2, servo: p.servo,
    enabled: state.robot.reported ? state.robot.energised : undefined,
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

// The allowed region: the anchors' triangle shrunk by the margin (seen from
// above) and the band of allowed heights (seen from the side).
let drawnEnvelope = '';
function drawEnvelope(env) {
  const key = JSON.stringify(env);
  if (key === drawnEnvelope) {
    return;
  }
  drawnEnvelope = key;
  const a = env.anchors;
  // Each edge moved inwards by the margin; neighbouring edges meet in the
  // corners of the inner triangle.
  const lines = [0, 1, 2].map((i) => {
    const p = a[i];
    const q = a[(i + 1) % 3];
    const r = a[(i + 2) % 3];
    const ex = q[0] - p[0];
    const ey = q[1] - p[1];
    const len = Math.hypot(ex, ey);
    let nx = -ey / len;
    let ny = ex / len;
    if (nx * (r[0] - p[0]) + ny * (r[1] - p[1]) < 0) {
      nx = -nx;
      ny = -ny;
    }
    return { px: p[0] + nx * env.margin, py: p[1] + ny * env.margin, dx: ex, dy: ey };
  });
  const corners = [0, 1, 2].map((i) => {
    const l1 = lines[(i + 2) % 3];
    const l2 = lines[i];
    const det = l1.dx * l2.dy - l1.dy * l2.dx;
    const t = ((l2.px - l1.px) * l2.dy - (l2.py - l1.py) * l2.dx) / det;
    return [l1.px + t * l1.dx, l1.py + t * l1.dy];
  });
  $('top-view').querySelector('.envelope').setAttribute('points', corners.map((c) => `${c[0]},${-c[1]}`).join(' '));
  const xs = corners.map((c) => c[0]);
  const band = $('side-view').querySelector('.envelope');
  band.setAttribute('x', Math.min(...xs));
  band.setAttribute('width', Math.max(...xs) - Math.min(...xs));
  band.setAttribute('y', -env.z_max);
  band.setAttribute('height', env.z_max - env.z_min);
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
  if (state.robot && state.robot.envelope) {
    drawEnvelope(state.robot.envelope);
  }
  if (pose) {
    $('pos-compact').textContent = `x ${fmt(pose.x)}, y ${fmt(pose.y)}, z ${fmt(pose.z)}`;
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
  const robot = state.robot || {};
  let words = reported
    ? `last move to ${reported.x}, ${reported.y}, ${reported.z}; servos ${reported.s3}°, ${reported.s4}°, ${reported.s5}°`
    : state.controller.log_found ? 'no move reported yet' : 'no output yet';
  if (robot.last_stop) {
    words += `; ${robot.last_stop}`;
  }
  $('reported').textContent = words;
  renderWarnings(state);
  renderHold(state);
  renderMachine(state);
  renderReplay(state);
  renderConsole(state);
  renderOrders(state.orders || []);
  const log = $('log');
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  // A replay prints each record without a line end and its move right
  // after it: shown on lines of their own.
  const text = state.controller.lines.join('\n').replace(/(sleep=-?\d+)(?=Moving to )/g, '$1\n');
  if (log.textContent !== text) {
    log.textContent = text;
    if (atBottom) {
      log.scrollTop = log.scrollHeight;
    }
  }
}

// The pose may be wrong: the controller warned at start-up that the last
// run did not end at home (or ended with a hard stop). The warning says the
// cause the controller gives and goes as soon as its state says the pose is
// certain again (after INIT or a winch jog). A controller that writes no
// state is followed through its warning line since its last start.
function renderWarnings(state) {
  if (renderPoseUnknown(state)) {
    return;
  }
  const robot = state.robot || {};
  let cause = null;
  if (robot.reported) {
    if (robot.uncertain) {
      cause = robot.uncertain_why || 'the last run did not end at home';
    }
  } else {
    const lines = state.controller.lines || [];
    let lastStart = -1;
    lines.forEach((l, i) => { if (/^Koordinates in steps:/.test(l)) lastStart = i; });
    const warned = lines.slice(Math.max(0, lastStart))
      .find((l) => /^Warning: the robot may not be at home/.test(l));
    if (warned) {
      cause = warned.replace(/^Warning: the robot may not be at home: /, '').replace(/\. The controller.*$/, '');
    }
  }
  const box = $('uncertain');
  if (cause) {
    box.textContent = `The pose shown may be wrong: ${cause}. Check where the robot really is before ` +
      'moving it; bring it to the origin and send INIT, or calibrate with a winch jog.';
    box.hidden = false;
  } else {
    box.hidden = true;
  }
}

function renderReplay(state) {
  const replay = state.robot && state.robot.replay;
  const box = $('replay');
  if (!replay || !finite(replay.record) || !finite(replay.records)) {
    box.hidden = true;
    return;
  }
  const elapsed = finite(replay.started) ? Math.max(0, state.time - replay.started) : null;
  let text = `Replay: record ${replay.record} of ${replay.records}`;
  if (elapsed !== null) {
    text += `, ${elapsed.toFixed(0)} s`;
    if (finite(replay.expected_s)) {
      text += ` of about ${replay.expected_s.toFixed(0)} s`;
    }
  }
  box.textContent = text;
  box.hidden = false;
}

function renderOrders(orders) {
  const list = $('orders');
  list.replaceChildren();
  for (const o of orders.slice().reverse()) {
    const li = document.createElement('li');
    const time = o.time.replace('T', ' ').replace('Z', ' UTC');
    li.textContent = `${time}  ${o.order}  (${o.user === '-' ? '' : o.user + ' from '}${o.client})`;
    list.append(li);
  }
}

// Values are greyed while they may be old: no fresh state from the server,
// or a controller that no longer runs.
function renderStale() {
  const old = Date.now() - lastStateAt > STALE_MS;
  const dead = lastState && lastState.robot && lastState.robot.reported && lastState.robot.alive === false;
  document.body.classList.toggle('stale', old || Boolean(dead));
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
    if (response.status === 401) {
      showRelogin();
      setStatus('Logged out: log in again', 'down');
      return;
    }
    if (!response.ok || !state.ok) {
      throw new Error(state.error || `status ${response.status}`);
    }
    lastState = state;
    lastStateAt = Date.now();
    if (state.pending) {
      if (!busy || busy.phase !== 'sending') {
        busy = { order: state.pending.order, phase: state.pending.executing ? 'running' : 'waiting' };
      }
    } else if (busy && busy.phase !== 'sending' && started > acceptedAtPoll) {
      lastOrderDone = busy.order;
      busy = null;
    }
    if (stopping && !state.pending && started > acceptedAtPoll) {
      stopping = false;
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
  renderStale();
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
    const response = await post('api/sequence.php', { sequence: await file.text() });
    const answer = await answerOf(response);
    if (response.ok && answer.ok) {
      note.className = 'note good';
      note.textContent = `Stored ${file.name}: ${answer.records.length} records` +
        (answer.completed ? ' (the missing final ";" of a record was added).' : '.');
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
  if (button.dataset.prefix && /^M[123],$/.test(button.dataset.prefix) && !confirmWinchJog(button)) {
    return;
  }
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

// Keyboard jogging by the chosen step size: arrows move in x and y, Page Up
// and Page Down in z, Esc stops. Keys reach the page only while it has the
// focus; they are left alone while the operator types in a field.
const KEYS = {
  ArrowLeft: ['X,', -1], ArrowRight: ['X,', 1], ArrowUp: ['Y,', 1], ArrowDown: ['Y,', -1],
  PageUp: ['Z,', 1], PageDown: ['Z,', -1],
};

function onKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) {
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    sendStop();
    return;
  }
  const target = event.target;
  if (target && (target.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName)) &&
      target.type !== 'radio') {
    return;
  }
  const jog = KEYS[event.key];
  if (!jog || !document.hasFocus()) {
    return;
  }
  event.preventDefault();
  if (event.repeat || busy) {
    return;
  }
  try {
    sendOrder(jog[0] + String(stepSize() * jog[1]));
  } catch (e) {
    showError(e.message);
  }
}

function renderKeysHint() {
  $('keys-hint').classList.toggle('active', document.hasFocus());
}

function start() {
  drawStatic();
  $('stop').addEventListener('click', sendStop);
  $('hold').addEventListener('click', sendHoldOrResume);
  document.addEventListener('keydown', onKey);
  window.addEventListener('focus', renderKeysHint);
  window.addEventListener('blur', renderKeysHint);
  renderKeysHint();
  document.querySelectorAll('button[data-prefix], button[data-order]').forEach((b) => {
    b.addEventListener('click', onOrderButton);
  });
  $('step-value').addEventListener('focus', () => { $('step-typed').checked = true; });
  $('upload').addEventListener('click', uploadSequence);
  startConsole();
  startMachine();
  poll();
}

// ---------------------------------------------------------------------
// The console: who is logged in and the login again when it has ended, the
// absolute move, the progress of the order in progress, the calibration
// jogs, the last order's outcome, and the controller's story in words.

const LOGIN_PATH = '/login';
const LOGOUT_PATH = '/logout';
// False while the page waits for the operator to log in again.
let loggedIn = true;

// "Ready", with how the last order ended when the controller reports it.
function readyText(state) {
  const last = state && state.robot && state.robot.last_order;
  if (last && typeof last.order === 'string' && typeof last.outcome === 'string') {
    return `Ready (last order ${last.order} ${last.outcome})`;
  }
  return lastOrderDone ? `Ready (last order ${lastOrderDone} done)` : 'Ready';
}

function showRelogin() {
  if (!loggedIn) {
    return;
  }
  loggedIn = false;
  clearTimeout(pollTimer);
  $('relogin-error').textContent = '';
  $('relogin').hidden = false;
  const user = $('relogin-user');
  if (!user.value && lastState && lastState.user && lastState.user !== '-') {
    user.value = lastState.user;
  }
  (user.value ? $('relogin-password') : user).focus();
}

// Logs in again without leaving the page, so that nothing typed is lost.
async function relogin(event) {
  event.preventDefault();
  const body = new URLSearchParams({ user: $('relogin-user').value, password: $('relogin-password').value });
  let answer;
  try {
    const response = await fetch(LOGIN_PATH, {
      method: 'POST', body, headers: { Accept: 'application/json' }, credentials: 'same-origin',
    });
    answer = await answerOf(response);
  } catch (e) {
    answer = { ok: false, error: `the server did not answer (${e.message})` };
  }
  $('relogin-password').value = '';
  if (!answer.ok) {
    $('relogin-error').textContent = `Not logged in: ${answer.error}.`;
    return;
  }
  $('relogin').hidden = true;
  loggedIn = true;
  showError('');
  schedulePoll(0);
}

async function logout() {
  try {
    await fetch(LOGOUT_PATH, { method: 'POST', headers: { Accept: 'application/json' }, credentials: 'same-origin' });
  } catch (e) { /* the login form says the rest */ }
  window.location.assign(LOGIN_PATH);
}

function renderSession(state) {
  const user = state.user;
  $('session').hidden = !user || user === '-';
  $('session-user').textContent = user && user !== '-' ? user : '';
}

function confirmWinchJog(button) {
  let n;
  try {
    n = stepSize() * Number(button.dataset.sign);
  } catch (e) {
    return true;            // the order's own check says what is wrong
  }
  return window.confirm(`Calibration: the winch jog ${button.dataset.prefix}${n} turns one winch and then ` +
    'takes the place reached as the new origin. Go on?');
}

// The absolute move: the typed target, checked against the envelope before
// it is sent.
function sendGoto(event) {
  event.preventDefault();
  const values = ['goto-x', 'goto-y', 'goto-z'].map((id) => $(id).value.trim());
  const bad = values.findIndex((v) => !/^[+-]?[0-9]+$/.test(v) || Math.abs(Number(v)) > INT32_MAX);
  if (bad >= 0) {
    showError(`Go to not sent: ${'XYZ'[bad]} "${values[bad]}" is no whole number of steps.`);
    return;
  }
  sendOrder(`GOTO,${values.map(Number).join(',')}`);
}

// A bar for the order in progress: the time since the controller took it
// and the time it should take. That time is kept as first seen: the
// scripts work it out from the pose the controller reports, which moves on
// with the order (from halfway, a relative move's rest is no measure).
let progressExpected = { key: null, seconds: null };

function renderProgress(state) {
  const box = $('progress');
  const robot = state.robot || {};
  const pending = state.pending;
  if (!pending) {
    progressExpected = { key: null, seconds: null };
  } else if (progressExpected.key !== pending.order || !finite(progressExpected.seconds)) {
    progressExpected = { key: pending.order, seconds: pending.expected_s };
  }
  if (!pending || !pending.executing || !finite(robot.order_started)) {
    box.hidden = true;
    return;
  }
  const replay = robot.replay;
  const expected = replay && finite(replay.expected_s) ? replay.expected_s : progressExpected.seconds;
  const elapsed = Math.max(0, state.time - robot.order_started);
  let text = `${pending.order}: ${elapsed.toFixed(1)} s`;
  const bar = $('progress-bar');
  if (finite(expected) && expected > 0) {
    text += ` of about ${expected.toFixed(1)} s`;
    bar.max = expected;
    bar.value = Math.min(elapsed, expected);
  } else {
    bar.removeAttribute('value');
  }
  $('progress-text').textContent = text;
  box.hidden = false;
}

function highlightReplayRecord(state) {
  const replay = state.robot && state.robot.replay;
  const current = replay && finite(replay.record) ? replay.record - 1 : -1;
  $('records').querySelectorAll('tr').forEach((tr, i) => tr.classList.toggle('current', i === current));
}

const STORY_LENGTH = 40;
// What a replay echoes of a record before its record line, and that line.
const ECHO = '[-+0-9,; "\\t]*';
const RECORD = 'X=-?\\d+, Y=-?\\d+, Z=-?\\d+, S3=-?\\d+, S4=-?\\d+, S5=-?\\d+, sleep=-?\\d+';

// One controller line in plain words, or null for the lines that tell
// nothing new (echoes of the sequence file, timing and geometry).
function storyOf(line) {
  let m;
  const xyz = (a, b, c) => `x ${a}, y ${b}, z ${c}`;
  if ((m = /^commandsLine='(.*)'?$/.exec(line))) {
    const order = m[1].replace(/'$/, '');
    return order === 'STOP' || order.startsWith('STOP') ? ['order', 'Stop asked for'] : ['order', `Order ${order}`];
  }
  // In a replay the echo of the record's numbers and the record line come
  // first; a comment's '#' never passes.
  if ((m = new RegExp(`^(?:${ECHO}${RECORD})?Moving to X=(-?\\d+), Y=(-?\\d+), Z=(-?\\d+)`).exec(line))) {
    return ['move', `Moving to ${xyz(m[1], m[2], m[3])}`];
  }
  if ((m = /^Stopped at X=(-?\d+), Y=(-?\d+), Z=(-?\d+)[^,]*(?:, length\d=\d+)*(.*)$/.exec(line))) {
    return ['stop', `Stopped at ${xyz(m[1], m[2], m[3])}${m[4]}`];
  }
  if ((m = /^Refused (.*)$/.exec(line))) {
    return ['refused', `Refused ${m[1]}`];
  }
  if ((m = /^Warning: (.*)$/.exec(line))) {
    return ['warning', m[1]];
  }
  if (/^Replaying coordinates\.bot/.test(line)) {
    return ['move', 'Replaying the stored sequence'];
  }
  if ((m = new RegExp(`^${ECHO}X=(-?\\d+), Y=(-?\\d+), Z=(-?\\d+), S3=(-?\\d+), S4=(-?\\d+), S5=(-?\\d+), sleep=(-?\\d+)`).exec(line))) {
    return ['move', `Record: ${xyz(m[1], m[2], m[3])}, servos ${m[4]}°, ${m[5]}°, ${m[6]}°, pause ${m[7]} s`];
  }
  if (/^M[123] moved/.test(line)) {
    return ['done', 'Winch jog done: the place reached is the new origin'];
  }
  if (/^P[12] moved!/.test(line)) {
    return ['done', 'Tool jog done: its attitude is the new zero'];
  }
  if (/^\.\.\.done!/.test(line)) {
    return ['done', 'Done'];
  }
  if (/^Koordinates in steps:/.test(line)) {
    return ['order', 'The controller started'];
  }
  if (/^Can't /.test(line)) {
    return ['refused', line];
  }
  return null;
}

let storyText = '';
function renderStory(state) {
  const entries = (state.controller.lines || []).map(storyOf).filter(Boolean).slice(-STORY_LENGTH);
  const key = JSON.stringify(entries);
  if (key === storyText) {
    return;
  }
  storyText = key;
  const list = $('story');
  list.replaceChildren(...entries.map(([kind, text]) => {
    const li = document.createElement('li');
    li.className = kind;
    li.textContent = text;
    return li;
  }));
  list.scrollTop = list.scrollHeight;
}

// The effector is drawn where the simulated board has it; the controller
// counts its pose in its own home frame, which a winch jog (or a slipping
// cable) moves. When the two differ, both are shown.
function renderFrames(state) {
  const sim = state.sim && state.sim.effector;
  const p = state.robot && state.robot.reported && state.robot.pose;
  const row = $('frames');
  if (!sim || !p || !finite(sim.x) || !finite(p.x)) {
    row.hidden = true;
    return;
  }
  const apart = Math.max(Math.abs(sim.x - p.x), Math.abs(sim.y - p.y), Math.abs(sim.z - p.z));
  row.hidden = apart <= 2;
  $('frames-text').textContent = `the controller counts x ${p.x}, y ${p.y}, z ${p.z} in its home frame; ` +
    `the board has the effector at x ${fmt(sim.x)}, y ${fmt(sim.y)}, z ${fmt(sim.z)} (drawn)`;
}

function renderConsole(state) {
  renderFrames(state);
  renderJobsOnChange(state);
  renderSession(state);
  renderProgress(state);
  highlightReplayRecord(state);
  renderStory(state);
}

function startConsole() {
  startJobs();
  $('relogin-form').addEventListener('submit', relogin);
  $('logout').addEventListener('click', logout);
  $('goto').addEventListener('submit', sendGoto);
}

// ---------------------------------------------------------------------
// The job library: named sequences, loaded into the stored sequence and
// replayed, and the backups of the stored sequence.

let jobsStamp = null;

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

function actionButton(label, handler, danger) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (danger) {
    b.className = 'danger';
  }
  b.addEventListener('click', handler);
  return b;
}

function downloadLink(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  a.textContent = 'Download';
  return a;
}

function jobNote(text, good) {
  const note = $('job-result');
  note.className = good === undefined ? 'note' : good ? 'note good' : 'note bad';
  note.textContent = text;
}

async function jobAction(data, done) {
  try {
    const response = await post('api/jobs.php', data);
    const answer = await answerOf(response);
    if (response.status === 401) {
      showRelogin();
    }
    if (!response.ok || !answer.ok) {
      jobNote(`${answer.error || 'status ' + response.status}.`, false);
      return null;
    }
    jobNote(done(answer), true);
    loadJobs();
    return answer;
  } catch (e) {
    jobNote(`The server did not answer (${e.message}).`, false);
    return null;
  }
}

const when = (seconds) => new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');

function renderJobs(answer) {
  const body = $('jobs');
  body.replaceChildren(...answer.jobs.map((job) => {
    const tr = document.createElement('tr');
    const actions = document.createElement('td');
    actions.className = 'actions';
    const q = encodeURIComponent(job.name);
    actions.append(
      actionButton('Replay', () => replayJob(job.name)),
      actionButton('Load', () => jobAction({ action: 'load', name: job.name },
        (a) => `Job ${job.name} is the stored sequence now (${a.records.length} records).`)),
      actionButton('Rename', () => {
        const to = window.prompt(`New name of the job ${job.name}:`, job.name);
        if (to && to !== job.name) {
          jobAction({ action: 'rename', name: job.name, to }, () => `Job ${job.name} is now ${to}.`);
        }
      }),
      downloadLink(`api/jobs.php?job=${q}&download=1`, `${job.name}.bot`),
      actionButton('Delete', () => {
        if (window.confirm(`Delete the job ${job.name}?`)) {
          jobAction({ action: 'delete', name: job.name }, () => `Job ${job.name} deleted.`);
        }
      }, true));
    const saved = cell(when(job.modified).slice(5, 16));
    saved.className = 'when';
    saved.title = when(job.modified);
    tr.append(cell(job.name), cell(String(job.records)), saved, actions);
    return tr;
  }));
  $('jobs-empty').hidden = answer.jobs.length > 0;
  $('backups').replaceChildren(...answer.backups.map((b) => {
    const tr = document.createElement('tr');
    const actions = document.createElement('td');
    actions.className = 'actions';
    actions.append(
      actionButton('Restore', () => {
        if (window.confirm(`Make the backup of ${when(b.time)} the stored sequence? The present one is backed up.`)) {
          jobAction({ action: 'restore', backup: b.file }, (a) => `The backup of ${when(b.time)} is the stored sequence now (${a.records.length} records).`);
        }
      }),
      downloadLink(`api/jobs.php?backup=${encodeURIComponent(b.file)}&download=1`, b.file));
    tr.append(cell(when(b.time)), cell(String(b.bytes)), actions);
    return tr;
  }));
  const l = answer.limits;
  $('backup-limits').textContent = `Kept: the newest ${l.backups} backups, ${Math.round(l.backup_bytes / 1024)} KiB at most.`;
}

async function loadJobs() {
  try {
    const response = await fetch('api/jobs.php', { cache: 'no-store' });
    const answer = await answerOf(response);
    if (response.ok && answer.ok) {
      renderJobs(answer);
    }
  } catch (e) { /* the next change of the sequence tries again */ }
}

// Replay one job: it becomes the stored sequence, then REPLAY plays it.
async function replayJob(name) {
  if (busy) {
    jobNote('An order is in progress; replay the job once it has finished.', false);
    return;
  }
  const loaded = await jobAction({ action: 'load', name }, (a) => `Replaying job ${name} (${a.records.length} records).`);
  if (loaded) {
    await sendOrder('REPLAY');
  }
}

async function saveJob(event) {
  event.preventDefault();
  const name = $('job-name').value.trim();
  if (!name) {
    jobNote('Give the job a name.', false);
    return;
  }
  const file = $('job-file').files[0];
  let sequence;
  try {
    if (file) {
      sequence = await file.text();
    } else {
      const response = await fetch('api/sequence.php', { cache: 'no-store' });
      const answer = await answerOf(response);
      if (!answer.ok || !answer.exists) {
        jobNote('No sequence is stored: choose a file to save.', false);
        return;
      }
      sequence = answer.text;
    }
  } catch (e) {
    jobNote(`The sequence could not be read (${e.message}).`, false);
    return;
  }
  const exists = [...$('jobs').querySelectorAll('tr td:first-child')].some((td) => td.textContent === name);
  if (exists && !window.confirm(`Replace the job ${name}?`)) {
    return;
  }
  await jobAction({ action: 'save', name, sequence, replace: exists },
    (a) => `Saved job ${name}: ${a.records} records.`);
}

function startJobs() {
  $('job-save').addEventListener('submit', saveJob);
  loadJobs();
}

// The list follows the stored sequence: every change of it may have made
// a backup.
function renderJobsOnChange(state) {
  if (state.sequence_stamp !== jobsStamp) {
    jobsStamp = state.sequence_stamp;
    loadJobs();
  }
}

// ---------------------------------------------------------------------------
// Hold-to-jog, emergency stop and homing.
//
// A held jog button (or, when chosen, a held arrow key) starts the order
// JOG,AXIS,DIR through api/jog.php and renews it every 100 ms while held;
// release, loss of focus, a hidden page or a server that cannot be reached
// end it. The controller ends the jog by itself once the renewals stop.

const HOLD_RENEW_MS = 100;
// A renewal that takes longer than this counts as a lost server.
const HOLD_RENEW_TIMEOUT_MS = 400;
const HOLD_KEYS = {
  ArrowLeft: ['X', -1], ArrowRight: ['X', 1], ArrowUp: ['Y', 1], ArrowDown: ['Y', -1],
  PageUp: ['Z', 1], PageDown: ['Z', -1],
};

// The jog held now: null, or {axis, dir, source, timer, started, released}.
let holding = null;

async function jogRequest(data, timeoutMs) {
  const abort = new AbortController();
  const timer = timeoutMs ? setTimeout(() => abort.abort(), timeoutMs) : null;
  try {
    const response = await fetch('api/jog.php', {
      method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(data), signal: abort.signal, keepalive: true,
    });
    return { response, answer: await answerOf(response) };
  } finally {
    clearTimeout(timer);
  }
}

function markHeld(axis, dir, on) {
  document.querySelectorAll('button[data-hold-axis]').forEach((b) => {
    b.classList.toggle('holding', on && b.dataset.holdAxis === axis && Number(b.dataset.holdDir) === dir);
  });
}

async function holdStart(axis, dir, source) {
  if (holding) {
    return;
  }
  const hold = { axis, dir, source, timer: null, started: false, released: false, renewing: false };
  holding = hold;
  markHeld(axis, dir, true);
  showError('');
  try {
    const { response, answer } = await jogRequest({ action: 'start', axis, dir });
    if (!response.ok || !answer.ok) {
      throw new Error(answer.error || `status ${response.status}`);
    }
  } catch (e) {
    if (holding === hold) {
      holding = null;
      markHeld(axis, dir, false);
    }
    showError(`Jog ${axis}${dir > 0 ? '+' : '-'} not started: ${e.message}.`);
    return;
  }
  hold.started = true;
  if (hold.released) {
    holdStop(hold);
    return;
  }
  hold.timer = setInterval(() => holdRenew(hold), HOLD_RENEW_MS);
  schedulePoll(0);
}

async function holdRenew(hold) {
  if (hold.renewing || holding !== hold) {
    return;
  }
  hold.renewing = true;
  try {
    const { response, answer } = await jogRequest({ action: 'renew' }, HOLD_RENEW_TIMEOUT_MS);
    if (!response.ok || !answer.ok) {
      throw new Error(answer.error || `status ${response.status}`);
    }
    if (!answer.jogging && holding === hold) {
      // The controller ended the jog (at the envelope's edge, for instance).
      holdStop(hold);
    }
  } catch (e) {
    if (holding === hold) {
      holdStop(hold);
      showError(`Jog stopped: the server cannot be reached (${e.message}).`);
    }
  } finally {
    hold.renewing = false;
  }
}

function holdStop(hold) {
  hold = hold || holding;
  if (!hold) {
    return;
  }
  hold.released = true;
  if (holding === hold) {
    holding = null;
    markHeld(hold.axis, hold.dir, false);
  }
  clearInterval(hold.timer);
  if (hold.started) {
    jogRequest({ action: 'stop' }).catch(() => {}).finally(() => schedulePoll(0));
  }
}

function onHoldPointerDown(event) {
  if (event.button !== 0) {
    return;
  }
  const b = event.currentTarget;
  event.preventDefault();
  b.setPointerCapture(event.pointerId);
  holdStart(b.dataset.holdAxis, Number(b.dataset.holdDir), b);
}

function onHoldPointerUp(event) {
  if (holding && holding.source === event.currentTarget) {
    holdStop();
  }
}

// With the option chosen, the arrow keys and Page Up/Down jog while held;
// the discrete keyboard jog does not see them then.
function onHoldKey(event) {
  const jog = HOLD_KEYS[event.key];
  const target = event.target;
  if (!jog || !$('hold-keys').checked || event.altKey || event.ctrlKey || event.metaKey ||
      (target && (target.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName)) &&
       target.type !== 'radio' && target.type !== 'checkbox')) {
    return;
  }
  event.preventDefault();
  event.stopImmediatePropagation();
  if (event.type === 'keydown' && !event.repeat) {
    holdStart(jog[0], jog[1], event.key);
  } else if (event.type === 'keyup' && holding && holding.source === event.key) {
    holdStop();
  }
}

// INIT takes the present place for home: with limit switches and a pose
// not known, the operator confirms that the robot stands at home.
function onInitConfirm(event) {
  const robot = (lastState && lastState.robot) || {};
  if (robot.switches && robot.uncertain &&
      !window.confirm('The pose is unknown. INIT assumes the robot stands at home; HOME finds it with ' +
                      'the limit switches. Send INIT anyway?')) {
    event.stopImmediatePropagation();
  }
}

function bannerButton(label, order) {
  const b = document.createElement('button');
  b.textContent = label;
  b.addEventListener('click', () => sendOrder(order));
  return b;
}

function renderMachine(state) {
  const robot = state.robot || {};
  const estop = robot.estop || {};
  const box = $('estop');
  const text = estop.input
    ? 'EMERGENCY STOP: the emergency-stop input is active; every order but Stop is refused. ' +
      'Make the machine safe and release the button, then send HOME (or INIT once the robot stands at home).'
    : estop.latched
      ? 'Emergency stop released: send HOME (or INIT once the robot stands at home) before any other order.'
      : '';
  const key = `${text}|${robot.switches}`;
  if (box.dataset.text !== key) {
    box.dataset.text = key;
    box.replaceChildren(text);
    if (estop.latched && !estop.input) {
      // Without limit switches only INIT can end the emergency stop.
      const order = robot.switches ? 'HOME' : 'INIT';
      box.append(bannerButton(order, order));
    }
  }
  box.hidden = !text;
  if (text && holding) {
    holdStop();
  }
}

// The warning when the controller says why the pose is not known; homing is
// offered first. Returns false when there is no such warning to show.
function renderPoseUnknown(state) {
  const robot = state.robot || {};
  const warn = $('uncertain');
  if (robot.uncertain && robot.uncertain_reason) {
    const why = `The pose is not known (${robot.uncertain_reason}). ` +
      (robot.switches ? 'Send HOME to find it with the limit switches, or INIT once the robot stands at home.'
        : 'Bring the robot home, then send INIT.');
    if (warn.dataset.text !== why) {
      warn.dataset.text = why;
      warn.replaceChildren(why);
      if (robot.switches) {
        warn.append(bannerButton('HOME', 'HOME'));
      }
    }
    warn.hidden = false;
    return true;
  }
  delete warn.dataset.text;
  return false;
}

function startMachine() {
  document.querySelectorAll('button[data-hold-axis]').forEach((b) => {
    b.addEventListener('pointerdown', onHoldPointerDown);
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      b.addEventListener(type, onHoldPointerUp);
    }
    b.addEventListener('contextmenu', (e) => e.preventDefault());
  });
  // Capture on the window: seen before the page's own key handler.
  window.addEventListener('keydown', onHoldKey, true);
  window.addEventListener('keyup', onHoldKey, true);
  window.addEventListener('blur', () => holdStop());
  window.addEventListener('pagehide', () => holdStop());
  document.addEventListener('visibilitychange', () => { if (document.hidden) holdStop(); });
  const init = document.querySelector('button[data-order="INIT"]');
  if (init) {
    init.addEventListener('click', onInitConfirm, true);
  }
}

start();
