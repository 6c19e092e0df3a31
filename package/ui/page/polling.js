// When the page asks the app again, and for what. Every call starts the app (and DSM's session
// check behind it) on the NAS, so the page asks often only while something has just begun to
// move, and less the longer the same thing moves: every 2 s for its first 30 s, every 5 s until
// 2 minutes, then every 10 s; every 30 s when calm. The slower parts ride along only when they are
// due: the services ("ports.list") every 15 s while something moves and every minute when calm,
// or on every round while their own mappings settle; the IPv6 status every minute; the client
// programs' statuses while a job runs, after an action on them, or every minute. Pure: the
// caller passes the time, so tests and the benchmark run minutes in milliseconds.

export const TIMES = {
  fast: 2000,           // the first 30 s of something moving
  middle: 5000,         // until it has moved for 2 minutes
  slow: 10000,          // after that
  calm: 30000,          // nothing moves
  fastFor: 30000,
  middleFor: 120000,
  portsMoving: 15000,
  portsCalm: 60000,
  ipv6: 60000,
  binaries: 60000,
};

export class Schedule {
  // `scale` multiplies every duration (tests run the page with a small one).
  constructor(scale = 1) {
    this.scale = scale > 0 && Number.isFinite(scale) ? scale : 1;
    this.episode = null;    // {key, since}: what moves, and since when
    this.asked = {};        // part -> when it was last asked
    this.binariesDue = true;
    this.changed = true;    // what moves changed: everything is asked once
  }

  ms(duration) {
    return duration * this.scale;
  }

  // A part asked `period` ago is due again; half a fast round early, so timer jitter cannot
  // push it a whole round later.
  due(part, now, period) {
    const at = this.asked[part];
    return at === undefined || now - at >= this.ms(period) - this.ms(TIMES.fast) / 2;
  }

  // The client programs are asked on the next round (an action on them).
  touchBinaries() {
    this.binariesDue = true;
  }

  // What a round at `now` asks besides the connection status. `timed`: the round is the
  // timer's (not an action's or the page's becoming visible); `moving`: the key of what moved
  // at the last look (null when calm); `portsMoving`, `binariesMoving`: those parts move.
  round(now, {timed, moving, portsMoving, binariesMoving}) {
    const fresh = !timed || this.changed;
    const ask = {
      ports: fresh || portsMoving || this.due('ports', now, moving === null ? TIMES.portsCalm : TIMES.portsMoving),
      ipv6: this.changed || this.due('ipv6', now, TIMES.ipv6),
      binaries: this.binariesDue || binariesMoving || this.due('binaries', now, TIMES.binaries),
    };
    this.binariesDue = false;
    this.changed = false;
    for (const [part, yes] of Object.entries(ask)) {
      if (yes) this.asked[part] = now;
    }
    return ask;
  }

  // The wait before the next round, after a round at `now` that found `moving` (a key naming
  // what moves, or null).
  delay(now, moving) {
    const key = moving ?? null;
    if ((this.episode?.key ?? null) !== key) {
      this.changed = true;
      this.episode = key === null ? null : {key, since: now};
    }
    if (this.episode === null) return this.ms(TIMES.calm);
    const age = now - this.episode.since;
    if (age < this.ms(TIMES.fastFor)) return this.ms(TIMES.fast);
    if (age < this.ms(TIMES.middleFor)) return this.ms(TIMES.middle);
    return this.ms(TIMES.slow);
  }
}

// The page's calls over `minutes` of one unchanging situation, by the schedule alone: the
// rounds the timer makes, each with the connection status and whatever is due. For tests and
// the benchmark.
export function callsOver(minutes, {moving = null, portsMoving = false, binariesMoving = false} = {}) {
  const schedule = new Schedule();
  const end = minutes * 60000;
  let calls = 0;
  let now = 0;
  let timed = false;
  let first = true;
  while (now < end) {
    const ask = schedule.round(now, {timed, moving: first ? null : moving, portsMoving, binariesMoving});
    calls += 1 + (ask.ports ? 1 : 0) + (ask.ipv6 ? 1 : 0) + (ask.binaries ? 3 : 0);
    first = false;
    now += schedule.delay(now, moving);
    timed = true;
  }
  return calls;
}
