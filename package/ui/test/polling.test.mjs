// The page's polling schedule (page/polling.js) with a simulated clock: what each round asks,
// how the pace slows while the same thing moves, and the calls a minute it comes to.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {Schedule, TIMES, callsOver} from '../page/polling.js';

const SIGN_IN = 'netbird:needs-login';

// Runs the timer's rounds from `start` for `ms`, with what moves given by `movingAt(now)`;
// returns every round as {at, delay, ask}.
function run(schedule, ms, movingAt, start = 0, extra = {}) {
  const rounds = [];
  let now = start;
  while (now < start + ms) {
    const moving = movingAt(now);
    const ask = schedule.round(now, {timed: now !== 0, moving, portsMoving: false, binariesMoving: false, ...extra});
    const delay = schedule.delay(now, moving);
    rounds.push({at: now, delay, ask});
    now += delay;
  }
  return rounds;
}

test('one sign-in slows from 2 s to 5 s after 30 s and to 10 s after 2 minutes', () => {
  const rounds = run(new Schedule(), 10 * 60000, () => SIGN_IN);
  for (const [from, to, delay] of [[0, 30000, 2000], [30000, 120000, 5000], [120000, 600000, 10000]]) {
    const inside = rounds.filter((r) => r.at >= from + 2000 && r.at < to - 2000);
    assert.ok(inside.length > 0);
    assert.deepEqual([...new Set(inside.map((r) => r.delay))], [delay], `${from}..${to}`);
  }
});

test('something else starting to move is fast again, and the end of it is asked at once', () => {
  const schedule = new Schedule();
  run(schedule, 200000, () => SIGN_IN);
  assert.equal(schedule.delay(200000, SIGN_IN), TIMES.slow);
  assert.equal(schedule.delay(200000, `${SIGN_IN} tailscale:starting`), TIMES.fast);
  assert.equal(schedule.delay(202000, null), TIMES.calm);
  const ask = schedule.round(232000, {timed: true, moving: null, portsMoving: false, binariesMoving: false});
  assert.deepEqual(ask, {ports: true, ipv6: true, binaries: false}, 'what changed after the sign-in ended');
});

test('the slower parts ride along only when due', () => {
  const cases = [
    // what, the round's facts, the part, how many rounds in ten minutes at most (and at least)
    ['ports while a sign-in waits', {}, 'ports', 34, 30],
    ['ports while their mappings settle', {portsMoving: true}, 'ports', 81, 81],
    ['ipv6 while a sign-in waits', {}, 'ipv6', 11, 10],
    ['programs while a sign-in waits', {}, 'binaries', 11, 10],
    ['programs while a job runs', {binariesMoving: true}, 'binaries', 81, 81],
  ];
  for (const [what, extra, part, most, least] of cases) {
    const rounds = run(new Schedule(), 10 * 60000, () => SIGN_IN, 0, extra);
    const asked = rounds.filter((r) => r.ask[part]).length;
    assert.ok(asked <= most && asked >= least, `${what}: ${asked} of ${rounds.length} rounds`);
  }
});

test('an action is asked with the services, and one on the programs with them too', () => {
  const schedule = new Schedule();
  run(schedule, 120000, () => null);
  const facts = {moving: null, portsMoving: false, binariesMoving: false};
  assert.deepEqual(schedule.round(95000, {timed: false, ...facts}), {ports: true, ipv6: false, binaries: false});
  schedule.touchBinaries();
  assert.deepEqual(schedule.round(96000, {timed: false, ...facts}), {ports: true, ipv6: false, binaries: true});
  assert.deepEqual(schedule.round(97000, {timed: true, ...facts}), {ports: false, ipv6: false, binaries: false});
});

test('calls a minute: at most 20 over a 10-minute sign-in, at most 7 when calm', () => {
  assert.ok(callsOver(10, {moving: SIGN_IN}) / 10 <= 20);
  assert.ok(callsOver(10) / 10 <= 7);
  assert.ok(callsOver(60) / 60 <= 7);
});

test('a scale shortens every wait alike', () => {
  const schedule = new Schedule(0.01);
  const rounds = run(schedule, 10 * 600, () => SIGN_IN);
  assert.equal(rounds[0].delay, TIMES.fast * 0.01);
  assert.equal(rounds.at(-1).delay, TIMES.slow * 0.01);
  assert.equal(new Schedule(0.01).delay(0, null), TIMES.calm * 0.01);
  for (const bad of [0, -1, NaN, Infinity]) assert.equal(new Schedule(bad).delay(0, null), TIMES.calm, String(bad));
});
