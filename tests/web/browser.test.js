// The operator's page in a real headless Chromium, against the running
// system: zorval, php-cgi and Tetherix2 on the simulated board, started by
// test_web_browser.py, which passes
//   WEB_MODE            drive: orders, sequence, keyboard, go-to, calibration,
//                       the start-up warning (board at full speed)
//                       stop: Stop on a phone-sized page, progress (board in real time)
//                       https: the login form over HTTPS, the session, the
//                       limiter, an ended login, logout
//                       hold: press-and-hold jog (board in real time);
//                       WEB_ZORVAL_PID, the server, is killed at its end
//                       estop: the emergency-stop banner (WEB_SIM_INPUTS)
//   WEB_USER, WEB_PASSWORD  the login (https)
//   WEB_URL             address of the page
//   WEB_WORKDIR         the controller's working directory
//   WEB_SIM_STATE       the simulator's state file
//   WEB_CONTROLLER_PID  the controller's process id
//   WEB_SCREENSHOT      (optional) where to save a picture of the page
// Exits 0 when every check held; prints what failed otherwise.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium, request } = require('playwright-core');

const mode = process.env.WEB_MODE || 'drive';
const url = process.env.WEB_URL;
const workdir = process.env.WEB_WORKDIR;
const simStatePath = process.env.WEB_SIM_STATE;
const controllerPid = Number(process.env.WEB_CONTROLLER_PID);
const commandFile = path.join(workdir, 'TetherixCommands.txt');
const sequenceFile = path.join(workdir, 'coordinates.bot');
const stateFile = path.join(workdir, 'TetherixState.json');
const controllerLog = path.join(workdir, 'controller.log');

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) { /* next */ }
    }
  }
  return '/usr/bin/chromium';
}

function simState() {
  return JSON.parse(fs.readFileSync(simStatePath, 'utf8'));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = await test();
    } catch (e) {
      value = false;
    }
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting until ${what}`);
    }
    await sleep(25);
  }
}

// Waits until the controller has executed the order (deleted the command
// file) and the page shows that it is ready again.
async function orderDone(page, order) {
  await until(`the controller took ${order}`, () => !fs.existsSync(commandFile));
  await until(`the page is ready after ${order}`, async () =>
    (await page.textContent('#status')).startsWith('Ready'));
}

async function press(page, label, order) {
  await page.getByRole('button', { name: label, exact: true }).click();
  await orderDone(page, order);
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tetherix-chromium-'));
  const options = {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: mode === 'stop' ? { width: 390, height: 844 } : { width: 1500, height: 1000 },
  };
  if (mode === 'https') {
    // The test's own self-signed certificate.
    options.ignoreHTTPSErrors = true;
  }
  const context = await chromium.launchPersistentContext(userDataDir, options);
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const first = await page.goto(url);
    if (mode === 'https') {
      await loginForm(page);
    } else {
      securityHeaders(first.headers());
    }
    await until('the page is ready', async () => (await page.textContent('#status')).startsWith('Ready'));
    if (mode === 'stop') {
      await stopChecks(page);
    } else if (mode === 'hold') {
      await holdChecks(page);
    } else if (mode === 'estop') {
      await estopChecks(page);
    } else if (mode === 'https') {
      await keyboardJog(page, 'ArrowUp', 'y', 10);
      await sessionChecks(page, context);
    } else {
      await driveChecks(page);
    }
    assert.deepEqual(pageErrors, [], 'the page raised no script error');
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

function securityHeaders(h) {
  assert.match(h['content-security-policy'] || '', /default-src 'self'/);
  assert.match(h['content-security-policy'] || '', /frame-ancestors 'none'/);
  assert.equal(h['x-content-type-options'], 'nosniff');
  assert.equal(h['referrer-policy'], 'same-origin');
}

// Opening the page without a login leads to the login form; a wrong
// password shows it again with the user kept; the right one leads back.
async function loginForm(page) {
  assert.match(page.url(), /\/login\?next=\/$/);
  assert.equal(await page.title(), 'Log in: Tetherix2 operator');
  await page.fill('input[name=user]', process.env.WEB_USER);
  await page.fill('input[name=password]', 'not the password');
  await page.click('button[type=submit]');
  await until('the form says the password is wrong', async () =>
    /Wrong user name or password/.test(await page.textContent('body')));
  assert.equal(await page.inputValue('input[name=user]'), process.env.WEB_USER);
  await page.fill('input[name=password]', process.env.WEB_PASSWORD);
  await page.click('button[type=submit]');
  await until('the page is open', async () => new URL(page.url()).pathname === '/');
  await until('the page names the user', async () =>
    (await page.textContent('#session-user')) === process.env.WEB_USER);
  assert.ok(await page.locator('#logout').isVisible());
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'zv_session');
  assert.ok(session && session.httpOnly && session.secure && session.sameSite === 'Strict',
    `the session cookie is HttpOnly, Secure and SameSite=Strict: ${JSON.stringify(session)}`);
}

async function sessionChecks(page, context) {
  // The login ends (here: its cookie is gone): the page asks for the login
  // in place, and what the operator typed stays.
  await page.check('#step-typed');
  await page.fill('#step-value', '123');
  await page.fill('#goto-x', '400');
  await context.clearCookies();
  await until('the page asks to log in again', () => page.locator('#relogin').isVisible());
  assert.ok(await inView(page, '#stop'), 'Stop stays in view while the page asks for the login');
  assert.equal(await page.inputValue('#relogin-user'), process.env.WEB_USER);
  await page.fill('#relogin-password', 'wrong again');
  await page.click('#relogin button[type=submit]');
  await until('the wrong password is said', async () =>
    /Not logged in: wrong user name or password/.test(await page.textContent('#relogin-error')));
  await page.fill('#relogin-password', process.env.WEB_PASSWORD);
  await page.click('#relogin button[type=submit]');
  await until('the page goes on', async () => page.locator('#relogin').isHidden());
  assert.equal(await page.inputValue('#step-value'), '123', 'the typed step size stays');
  assert.equal(await page.inputValue('#goto-x'), '400', 'the typed target stays');
  await until('the page is ready again', async () => (await page.textContent('#status')).startsWith('Ready'));

  // Ten wrong passwords from the operator's own address (another client
  // behind the same router): its guesses are held back, the session is not.
  const other = await request.newContext({ ignoreHTTPSErrors: true });
  try {
    let status = 0;
    for (let i = 0; i < 10 && status !== 429; i++) {
      status = (await other.post(url + 'login', { form: { user: process.env.WEB_USER, password: `guess ${i}` } })).status();
    }
    const r = await other.post(url + 'login', { form: { user: process.env.WEB_USER, password: process.env.WEB_PASSWORD } });
    assert.equal(r.status(), 429, 'the address is blocked for password guesses');
  } finally {
    await other.dispose();
  }
  await keyboardJog(page, 'ArrowDown', 'y', 10);

  // Log out: back at the login form, and the scripts no longer answer.
  await page.click('#logout');
  await until('the login form is shown', async () => new URL(page.url()).pathname === '/login');
  const after = await page.request.get(url + 'api/state.php');
  assert.equal(after.status(), 401);
}

// A key moves the effector by the chosen step along one axis.
async function keyboardJog(page, key, axis, step) {
  await page.check(`input[name=step][value="${step}"]`);
  // Keys count only while the page has the focus; the hint says so.
  await page.locator('#robot-title').click();
  await until('the key hint shows the keys work', async () =>
    page.locator('#keys-hint.active').isVisible());
  const before = simState();
  await page.keyboard.press(key);
  await until('the controller took the keyboard jog', () =>
    fs.readFileSync(controllerLog, 'utf8').includes(`commandsLine='${axis.toUpperCase()},${key === 'ArrowDown' || key === 'ArrowLeft' || key === 'PageDown' ? -step : step}'`));
  await orderDone(page, `the ${key} jog`);
  const after = simState();
  const sign = ['ArrowDown', 'ArrowLeft', 'PageDown'].includes(key) ? -1 : 1;
  assert.ok(Math.abs(after.effector[axis] - before.effector[axis] - sign * step) <= 1.5,
    `${key} moved ${axis} from ${before.effector[axis]} to ${after.effector[axis]}`);
}

// True when the element's centre lies in the viewport and nothing covers it.
async function inView(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    return !el.disabled && x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight &&
      document.elementFromPoint(x, y) === el;
  }, selector);
}

async function scrollToEnd(page) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
}

// Effector z of the simulated board, read twice some time apart: equal when
// the robot stands still.
async function standsStill() {
  const a = simState().effector.z;
  await sleep(400);
  return Math.abs(simState().effector.z - a) < 0.01;
}

async function stopChecks(page) {
  // On a phone the robot views follow the jog pad, before the other orders.
  const top = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().top + window.scrollY);
  const views = await top('#top-view');
  assert.ok(views > await top('.effector') && views < await top('#goto'),
    'the views come right after the jog pad');

  // The Stop button stays in view and usable at the end of a phone-sized
  // page, also while an order is pending.
  await scrollToEnd(page);
  assert.ok(await inView(page, '#stop'), 'Stop is visible at the bottom of the page');

  if (!fs.existsSync(stateFile)) {
    console.log('stop checks skipped: this controller does not report its state, so it has no STOP');
    return;
  }

  // A long move is stopped on its way.
  await page.check('#step-typed');
  await page.fill('#step-value', '15000');
  await page.getByRole('button', { name: 'Z −', exact: true }).click();
  await until('the move is under way', () => simState().effector.z < -300);
  // Every running order shows its progress, not only a replay.
  await until('the progress of the move shows', async () =>
    /^Z,-15000: [0-9.]+ s of about [0-9.]+ s$/.test(await page.textContent('#progress-text')));
  assert.ok(await page.$eval('#progress-bar', (b) => b.value > 0 && b.value <= b.max), 'the bar fills');
  // The expected time is the whole move's, however far it has come.
  const expectedOf = async () => /of about ([0-9.]+) s$/.exec(await page.textContent('#progress-text'))[1];
  const firstExpected = await expectedOf();
  await until('the move goes deeper', () => simState().effector.z < -3000);
  assert.equal(await expectedOf(), firstExpected, 'the expected time stays that of the whole move');
  assert.ok(await page.getByRole('button', { name: 'Z +', exact: true }).isDisabled());
  await scrollToEnd(page);
  assert.ok(await inView(page, '#stop'), 'Stop is visible and enabled during the move');
  // Hold brings it to rest and the button offers Resume; Resume lets it go
  // on. Then Stop ends it.
  const held = () => JSON.parse(fs.readFileSync(stateFile, 'utf8')).held === true;
  await page.click('#hold');
  await until('the controller holds the move', held, 5000);
  await until('the robot stands still while held', standsStill, 5000);
  await until('the button offers Resume', async () => (await page.textContent('#hold')) === 'Resume');
  // Held, the order is still in progress: the status says so and no other
  // order can be sent meanwhile.
  await until('the status says the order is held', async () =>
    (await page.textContent('#status')) === 'Order Z,-15000: held');
  assert.ok(await page.isDisabled('#goto-send'), 'no other order while one is held');
  const heldZ = simState().effector.z;
  await page.click('#hold');
  await until('the move goes on', () => !held() && simState().effector.z < heldZ - 50, 5000);
  await until('the status says the order runs again', async () =>
    (await page.textContent('#status')) === 'Order Z,-15000: running');
  await until('the button offers Hold again', async () => (await page.textContent('#hold')) === 'Hold');
  await page.click('#stop');
  await until('the controller took the stop', () => !fs.existsSync(commandFile), 5000);
  await until('the robot stands still', standsStill, 5000);
  const stoppedZ = simState().effector.z;
  assert.ok(stoppedZ > -14500, `the move was stopped on its way (z ${stoppedZ})`);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /Stopped at/);
  await until('the page is ready after the stop', async () =>
    (await page.textContent('#status')).startsWith('Ready'));
  // A stopped order is told as stopped, not done.
  await until('the status says the order was stopped', async () =>
    (await page.textContent('#status')) === 'Ready (last order Z,-15000 stopped)');
  assert.ok(await page.locator('#progress').isHidden());

  // A slow replay is stopped too, and its progress is shown while it runs.
  await page.setInputFiles('#upload-file', {
    name: 'slow.bot', mimeType: 'text/plain', buffer: Buffer.from('0, 0, -15000, 90, 90, 90, -1\n'),
  });
  await page.click('#upload');
  await until('the sequence is stored', async () =>
    /^Stored slow\.bot: 1 records/.test(await page.textContent('#upload-result')));
  assert.equal(fs.readFileSync(sequenceFile, 'utf8'), '0, 0, -15000, 90, 90, 90, -1;\n');
  const startZ = simState().effector.z;
  await page.getByRole('button', { name: 'REPLAY', exact: true }).click();
  await until('the page shows the replay progress', async () =>
    /record 1 of 1/.test(await page.textContent('#replay')));
  await until('the record being replayed is highlighted', async () =>
    (await page.locator('#records tr.current').count()) === 1);
  await until('the replay moves', () => simState().effector.z < startZ - 50);
  await page.click('#stop');
  await until('the controller took the stop', () => !fs.existsSync(commandFile), 5000);
  await until('the robot stands still', standsStill, 5000);
  assert.ok(simState().effector.z > -14500, 'the replay was stopped on its way');
  await until('the page is ready after the stopped replay', async () =>
    (await page.textContent('#status')).startsWith('Ready'));
  assert.ok(await page.locator('#replay').isHidden(), 'no replay progress once it was stopped');
}

// The effector moves while a hold-to-jog button or key is held and stands
// still soon after its release.
async function holdChecks(page) {
  const held = async (what, press, release, axis, sign) => {
    const start = simState().effector[axis];
    await press();
    await until(`${what} moves while held`, () => sign * (simState().effector[axis] - start) > 200, 5000);
    await sleep(300);
    const during = simState().effector[axis];
    assert.ok(sign * (during - start) > 400, `${what} keeps moving while held (${start} -> ${during})`);
    await release();
    const released = Date.now();
    await until(`${what} stands still after the release`, async () => {
      const a = simState().effector[axis];
      await sleep(150);
      return Math.abs(simState().effector[axis] - a) < 0.01;
    }, 3000);
    // Within half a second of the release, and the 150 ms this look takes.
    assert.ok(Date.now() - released < 900, `${what} stopped in time (${Date.now() - released} ms)`);
    await until(`${what} is done`, () => !fs.existsSync(commandFile), 3000);
    assert.equal(simState().cable.join(), JSON.parse(fs.readFileSync(stateFile, 'utf8')).pose.cable.join(),
      'the controller counts the cables the simulator sees');
  };
  // Presses the button where it is now (a message in the header moves it).
  const pressHold = async (p, name) => {
    const button = p.getByRole('button', { name, exact: true });
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
  };
  await held('the button', () => pressHold(page, 'Hold X +'), () => page.mouse.up(), 'x', 1);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^Jog X\+ ended at /m);
  await until('the page is ready after the jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  await page.check('#hold-keys');
  await page.locator('#robot-title').click();
  await held('the held key', () => page.keyboard.down('ArrowUp'), () => page.keyboard.up('ArrowUp'), 'y', 1);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^commandsLine='JOG,Y,1'$/m);
  await until('the page is ready after the key jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  // A server that cannot be reached any more: the page says so and stops
  // renewing, the controller ends the jog by itself.
  await held('the jog cut from the server', () => pressHold(page, 'Hold X +'), async () => {
    await page.route('**/api/jog.php', (route) => route.abort());
  }, 'x', 1);
  await until('the page says the server is lost', async () =>
    /Jog stopped: the server cannot be reached/.test(await page.textContent('#error')));
  await page.mouse.up();
  await page.unroute('**/api/jog.php');
  await until('the page is ready after the cut jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  // Closing the tab in the middle of a held jog.
  const other = await page.context().newPage();
  await other.goto(url);
  await until('the second page is ready', async () => (await other.textContent('#status')).startsWith('Ready'));
  await held('the jog of a closed tab', () => pressHold(other, 'Hold Y −'), () => other.close(), 'y', -1);

  // The web server killed during a held jog.
  const zorvalPid = Number(process.env.WEB_ZORVAL_PID);
  if (zorvalPid > 0) {
    // A hidden page ends its jogs: the first page comes to the front again.
    await page.bringToFront();
    await held('the jog whose server was killed', () => pressHold(page, 'Hold X +'),
      () => process.kill(zorvalPid, 'SIGKILL'), 'x', 1);
    await page.mouse.up();
  }
}

// The emergency-stop input shows a red banner in the header with what to do,
// until it is released and INIT is sent.
async function estopChecks(page) {
  const inputs = process.env.WEB_SIM_INPUTS;
  const switches = 'limit1 25000\nlimit2 25000\nlimit3 25000\n';
  fs.writeFileSync(inputs, 'estop 0\n' + switches);

  // With limit switches the pose is unknown until HOME: the warning offers
  // it, and INIT asks first.
  const warning = page.locator('#uncertain');
  await until('the page says the pose is unknown', async () =>
    /The pose is not known \(not homed since the controller started\)/.test(await warning.textContent()));
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.getByRole('button', { name: 'INIT', exact: true }).click();
  await until('INIT asked to confirm', () => /The pose is unknown/.test(asked));
  await sleep(300);
  assert.ok(!fs.existsSync(commandFile), 'a declined INIT is not sent');
  await warning.getByRole('button', { name: 'HOME', exact: true }).click();
  await orderDone(page, 'HOME');
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^Homed: /m);
  await until('the warning is gone after HOME', () => warning.isHidden());

  const banner = page.locator('#estop');
  assert.ok(await banner.isHidden(), 'no banner while the input is released');
  fs.writeFileSync(inputs, 'estop 1\n' + switches);
  await until('the banner shows the emergency stop', async () =>
    (await banner.isVisible()) && /EMERGENCY STOP/.test(await banner.textContent()));
  assert.match(await banner.textContent(), /release the button, then send HOME \(or INIT/);
  const colour = await banner.evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.equal(colour, 'rgb(176, 0, 32)', 'the banner is red');
  const top = await banner.evaluate((el) => el.closest('header') !== null);
  assert.ok(top, 'the banner sits in the sticky header');
  fs.writeFileSync(inputs, 'estop 0\n' + switches);
  await until('the banner says the button was released', async () =>
    /Emergency stop released/.test(await banner.textContent()));
  await page.getByRole('button', { name: 'INIT', exact: true }).click();
  await orderDone(page, 'INIT');
  await until('the banner is gone', () => banner.isHidden());
}

async function driveChecks(page) {
  {
    // The controller started after a run that ended away from home: the
    // page says so with that cause, until INIT makes the pose certain.
    await until('the start-up warning shows', () => page.locator('#uncertain').isVisible());
    assert.match(await page.textContent('#uncertain'), /the last run ended away from home at X=500/);
    await press(page, 'INIT', 'INIT');
    await until('the warning is gone after INIT', () => page.locator('#uncertain').isHidden());

    // X +10 with the controller held: the page shows the order waiting and
    // sends nothing else until it has run.
    const before = simState();
    await page.check('input[name=step][value="10"]');
    process.kill(controllerPid, 'SIGSTOP');
    try {
      await page.getByRole('button', { name: 'X +', exact: true }).click();
      await until('the page shows the pending order', async () =>
        /X,10/.test(await page.textContent('#status')));
      assert.equal(fs.readFileSync(commandFile, 'utf8'), 'X,10');
      assert.ok(await page.getByRole('button', { name: 'Y +', exact: true }).isDisabled(),
        'order buttons stay disabled while an order is pending');
      assert.ok(await page.getByRole('button', { name: 'INIT', exact: true }).isDisabled());
      assert.ok(await page.locator('#stop').isEnabled(), 'Stop is never disabled');
      await page.getByRole('button', { name: 'Y +', exact: true }).click({ force: true, timeout: 2000 }).catch(() => {});
      await sleep(300);
      assert.equal(fs.readFileSync(commandFile, 'utf8'), 'X,10', 'no second order was written');
    } finally {
      process.kill(controllerPid, 'SIGCONT');
    }
    await orderDone(page, 'X,10');
    const moved = simState();
    assert.equal(moved.moves, before.moves + 1);
    assert.ok(Math.abs(moved.effector.x - before.effector.x - 10) <= 1.5,
      `effector x moved from ${before.effector.x} to ${moved.effector.x}`);
    assert.ok(Math.abs(moved.effector.y - before.effector.y) <= 1.5);
    assert.ok(Math.abs(moved.effector.z - before.effector.z) <= 1.5);
    await until('the page shows the new x', async () =>
      Math.abs(Number(await page.textContent('#pos-x')) - moved.effector.x) <= 0.06);
    assert.match(await page.textContent('#reported'), /last move to 10, 0, 0/);
    assert.equal(await page.textContent('#cable-1'), String(moved.cable[0]));

    // STORE, INIT, REPLAY: the sequence brings the robot back to the pose.
    await press(page, 'STORE', 'STORE');
    await until('the page lists the stored pose', async () =>
      (await page.locator('#records tr').count()) === 1);
    const row = await page.locator('#records tr td').allTextContents();
    assert.deepEqual(row, ['1', '10', '0', '0', '90', '90', '90', '0']);
    await press(page, 'INIT', 'INIT');
    const home = simState();
    assert.ok(Math.abs(home.effector.x - before.effector.x) <= 1.5, 'INIT went back to the origin');
    await press(page, 'REPLAY', 'REPLAY');
    const replayed = simState();
    assert.deepEqual(replayed.cable, moved.cable, 'REPLAY restored the cable lengths');
    assert.deepEqual(replayed.servo, moved.servo);
    assert.ok(Math.abs(replayed.effector.x - moved.effector.x) <= 0.5);

    // A broken sequence is refused and the stored one stays.
    const stored = fs.readFileSync(sequenceFile, 'utf8');
    await page.setInputFiles('#upload-file', {
      name: 'broken.bot', mimeType: 'text/plain', buffer: Buffer.from('100, 0, 0, 90, 90,\n'),
    });
    await page.click('#upload');
    await until('the page reports the refusal', async () =>
      /^Refused broken\.bot: .*7 fields/.test(await page.textContent('#upload-result')));
    assert.equal(fs.readFileSync(sequenceFile, 'utf8'), stored);
    assert.equal(await page.locator('#records tr').count(), 1);

    // A refused order is explained in words.
    await page.check('#step-typed');
    await page.fill('#step-value', '3000000000');
    await page.getByRole('button', { name: 'Z +', exact: true }).click();
    assert.match(await page.textContent('#error'), /not a whole number from 1 to 2147483647/);
    assert.ok(!fs.existsSync(commandFile));

    // A target outside the envelope is refused in words before anything is
    // sent; so is a servo beyond its range.
    await page.fill('#step-value', '100000');
    await page.getByRole('button', { name: 'X +', exact: true }).click();
    assert.match(await page.textContent('#error'), /not sent: .*outside the working envelope/);
    await page.getByRole('button', { name: 'S3 +', exact: true }).click();
    assert.match(await page.textContent('#error'), /servo 3 would go from 90 to 100090 degrees/);
    await sleep(300);
    assert.ok(!fs.existsSync(commandFile), 'nothing was sent');
    assert.ok((await page.locator('#top-view .envelope').getAttribute('points')).split(' ').length === 3,
      'the envelope is drawn in the top view');

    // Keyboard jogging.
    await keyboardJog(page, 'ArrowRight', 'x', 10);
    await keyboardJog(page, 'PageDown', 'z', 100);

    await consoleChecks(page);

    if (process.env.WEB_SCREENSHOT) {
      // A pose away from the origin, so that the drawing shows something.
      await page.fill('#step-value', '6000');
      await press(page, 'X +', 'X,6000');
      await press(page, 'Y −', 'Y,-6000');
      await press(page, 'Z −', 'Z,-6000');
      await page.check('input[name=step][value="10"]');
      await press(page, 'S5 +', 'Servo5,10');
      await page.check('input[name=step][value="100"]');
      await page.evaluate(() => { document.getElementById('error').hidden = true; });
      await page.screenshot({ path: process.env.WEB_SCREENSHOT, fullPage: true });
    }
  }
}

// Go to, the calibration jogs, the story of the controller, and a sequence
// comment that reads like a move.
async function consoleChecks(page) {
  await page.fill('#goto-x', '1000');
  await page.fill('#goto-y', '-500');
  await page.fill('#goto-z', '-2000');
  await page.click('#goto-send');
  await orderDone(page, 'GOTO,1000,-500,-2000');
  let sim = simState();
  assert.ok(Math.abs(sim.effector.x - 1000) <= 1.5 && Math.abs(sim.effector.y + 500) <= 1.5 &&
    Math.abs(sim.effector.z + 2000) <= 1.5, `GOTO reached ${JSON.stringify(sim.effector)}`);
  assert.match(await page.textContent('#status'), /last order GOTO,1000,-500,-2000 done/);
  assert.match(await page.textContent('#story'), /Order GOTO,1000,-500,-2000.*Moving to x 1000, y -500, z -2000/s);
  await page.fill('#goto-x', '90000');
  await page.click('#goto-send');
  assert.match(await page.textContent('#error'), /Order GOTO,90000,-500,-2000 not sent: .*outside the working envelope/);
  await page.fill('#goto-x', '1.5');
  await page.click('#goto-send');
  assert.match(await page.textContent('#error'), /X "1.5" is no whole number/);
  await sleep(300);
  assert.ok(!fs.existsSync(commandFile), 'nothing was sent');

  // A winch jog re-homes: it asks first, and nothing goes out unless the
  // operator agrees.
  await page.check('input[name=step][value="10"]');
  const questions = [];
  page.once('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
  await page.getByRole('button', { name: 'M1 +', exact: true }).click();
  await sleep(300);
  assert.ok(!fs.existsSync(commandFile), 'a dismissed winch jog sends nothing');
  assert.match(questions[0], /^Calibration: the winch jog M1,10 .*new origin/);
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'M1 +', exact: true }).click();
  await orderDone(page, 'M1,10');
  assert.equal(simState().effector.x !== undefined, true);
  const st = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  assert.deepEqual([st.pose.x, st.pose.y, st.pose.z], [0, 0, 0], 'the place reached is the origin');
  // The board's effector and the controller's frame now differ: both shown.
  await until('both frames are shown', () => page.locator('#frames').isVisible());
  assert.match(await page.textContent('#frames-text'), /^the controller counts x 0, y 0, z 0 in its home frame/);

  // A comment in a sequence that reads like a move is echoed by the replay
  // but is not taken for the last move.
  await page.setInputFiles('#upload-file', {
    name: 'forged.bot', mimeType: 'text/plain',
    buffer: Buffer.from('# Moving to X=9999, Y=9999, Z=9999, Servo3=1, Servo4=1, Servo5=1\n0, 0, -100, 90, 90, 90, 0;\n'),
  });
  await page.click('#upload');
  await until('the sequence is stored', async () =>
    /^Stored forged\.bot: 1 records/.test(await page.textContent('#upload-result')));
  await press(page, 'REPLAY', 'REPLAY');
  await until('the last move is the replayed record', async () =>
    /last move to 0, 0, -100/.test(await page.textContent('#reported')));
  assert.doesNotMatch(await page.textContent('#reported'), /9999/);
  assert.doesNotMatch(await page.textContent('#story'), /9999/);

  await libraryChecks(page);
}

// The job library: save the stored sequence and a file as jobs, rename,
// replay one, delete one; restore a backup.
async function libraryChecks(page) {
  const jobRows = async () => (await page.locator('#jobs tr td:first-child').allTextContents());
  await page.fill('#job-name', 'down a little');
  await page.click('#job-save-send');
  await until('the job is listed', async () => (await jobRows()).includes('down a little'));
  await page.setInputFiles('#job-file', {
    name: 'side.bot', mimeType: 'text/plain', buffer: Buffer.from('300, 0, -100, 90, 90, 90, 0;\n'),
  });
  await page.fill('#job-name', 'side');
  await page.click('#job-save-send');
  await until('the second job is listed', async () => (await jobRows()).join('|') === 'down a little|side');
  const row = (name) => page.locator('#jobs tr', { has: page.locator('td:first-child', { hasText: name }) });
  page.once('dialog', (d) => d.accept('to the side'));
  await row('side').getByRole('button', { name: 'Rename' }).click();
  await until('the job is renamed', async () => (await jobRows()).join('|') === 'down a little|to the side');
  const replays = () => fs.readFileSync(controllerLog, 'utf8').split("commandsLine='REPLAY'").length;
  const before = replays();
  await row('to the side').getByRole('button', { name: 'Replay' }).click();
  await until('the job was loaded and replayed', () =>
    replays() > before && fs.readFileSync(sequenceFile, 'utf8') === '300, 0, -100, 90, 90, 90, 0;\n');
  await orderDone(page, 'REPLAY of the job');
  const pose = JSON.parse(fs.readFileSync(stateFile, 'utf8')).pose;
  assert.deepEqual([pose.x, pose.y, pose.z], [300, 0, -100], 'the job moved the robot');
  await until('the replayed record is listed', async () => (await page.locator('#records tr').count()) === 1);
  page.once('dialog', (d) => d.accept());
  await row('to the side').getByRole('button', { name: 'Delete' }).click();
  await until('the job is gone', async () => (await jobRows()).join('|') === 'down a little');
  // The sequence before the job was backed up; restoring brings it back.
  await page.click('details.backups summary');
  await until('a backup is listed', async () => (await page.locator('#backups tr').count()) > 0);
  page.once('dialog', (d) => d.accept());
  await page.locator('#backups tr').first().getByRole('button', { name: 'Restore' }).click();
  await until('the backup is the stored sequence', () =>
    /9999/.test(fs.readFileSync(sequenceFile, 'utf8')));
}

// A check that hangs fails the test instead of stalling it; closing the
// context on exit is left to Playwright's own exit handler.
const watchdog = setTimeout(() => {
  console.error('browser test failed: it did not end within 150 s');
  process.exit(1);
}, 150000);
watchdog.unref();

main().then(() => {
  console.log('browser test: all checks held');
}, (e) => {
  console.error('browser test failed:', e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
